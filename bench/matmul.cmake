# Matrix products. The tiled kernel is measured against OpenBLAS's sgemm in the same program.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(OPENBLAS QUIET IMPORTED_TARGET openblas)
endif()
if(OPENBLAS_FOUND)
  vk_bench(bench_sgemm SOURCES sgemm_bench.cpp LIBS tezo PkgConfig::OPENBLAS)
else()
  message(STATUS "OpenBLAS not found: bench_sgemm is skipped")
endif()

# MUL_MAT through the executor: against direct sgemm calls, against memory bandwidth, and the
# BLAS path against the tiled path for prompt-sized products.
if(OPENBLAS_FOUND)
  vk_bench(bench_mul_mat SOURCES mul_mat_bench.cpp LIBS tezo PkgConfig::OPENBLAS)
endif()
