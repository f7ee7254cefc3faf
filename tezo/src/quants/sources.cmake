# The block-quantized formats (listed in formats.inc): 32-value blocks, q8_K and the K-quants,
# the quantizers' searches, the dot products and their dispatch, row validation, and the tiled
# matrix kernel.
list(APPEND TEZO_SOURCES
  src/quants/blocks.cpp
  src/quants/q8k.cpp
  src/quants/kquants.cpp
  src/quants/kquants_imatrix.cpp
  src/quants/search.cpp
  src/quants/dot.cpp
  src/quants/dispatch.cpp
  src/quants/validate.cpp
  src/quants/sgemm.cpp
)
list(APPEND TEZO_AVX2_SOURCES
  src/quants/x86/blocks_avx2.cpp
  src/quants/x86/dot_avx2.cpp
  src/quants/x86/sgemm_avx2.cpp
)
list(APPEND TEZO_ARM_SOURCES
  src/quants/arm/blocks_neon.cpp
  src/quants/arm/kquants_neon.cpp
  src/quants/arm/dot_neon.cpp
  src/quants/arm/sgemm_neon.cpp
)
list(APPEND TEZO_ARM_DOT_SOURCES
  src/quants/arm/dot_dotprod.cpp
  src/quants/arm/sgemm_dotprod.cpp
)
