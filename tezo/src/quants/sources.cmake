list(APPEND TEZO_SOURCES
  src/quants/blocks.cpp
  src/quants/q8k.cpp
  src/quants/kquants.cpp
  src/quants/kquants_imatrix.cpp
  src/quants/search.cpp
  src/quants/dot.cpp
  src/quants/dispatch.cpp
  src/quants/validate.cpp
)
list(APPEND TEZO_AVX2_SOURCES
  src/quants/x86/blocks_avx2.cpp
  src/quants/x86/dot_avx2.cpp
)

# The tiled matrix kernel lists its files apart.
include(src/quants/sgemm.cmake)
