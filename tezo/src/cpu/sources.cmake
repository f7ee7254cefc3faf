list(APPEND TEZO_SOURCES
  src/cpu/isa.cpp
  src/cpu/features.cpp
  src/cpu/plan.cpp
  src/cpu/executor.cpp
  src/cpu/thread-stacks.cpp
  src/cpu/dispatch.cpp
  src/cpu/platform-vec.cpp
  src/cpu/blas.cpp
  src/cpu/ops/vec_dot.cpp
  src/cpu/ops/binary.cpp
  src/cpu/ops/unary.cpp
  src/cpu/ops/reduce.cpp
  src/cpu/ops/broadcast.cpp
)
list(APPEND TEZO_AVX2_SOURCES
  src/cpu/ops/x86/platform_vec_avx2.cpp
  src/cpu/ops/x86/vec_dot_avx2.cpp
  src/cpu/ops/x86/unary_avx2.cpp
)
include(src/cpu/ops/matmul.cmake)
include(src/cpu/ops/transformer.cmake)
