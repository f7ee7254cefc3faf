# The block-quantized formats (listed in kernels/formats.inc): 32-value blocks, q8_K and the
# K-quants, the quantizers' searches, the dot products and their dispatch, the quantization entry
# and row validation.
list(APPEND TEZO_SOURCES
  src/quants/blocks.cpp
  src/quants/q8k.cpp
  src/quants/kquants.cpp
  src/quants/kquants_imatrix.cpp
  src/quants/search.cpp
  src/quants/dot.cpp
  src/quants/dispatch.cpp
  src/quants/validate.cpp
  src/quants/quantize_entry.cpp
)
list(APPEND TEZO_AVX2_SOURCES
  src/quants/x86/blocks_avx2.cpp
  src/quants/x86/dot_avx2.cpp
)
list(APPEND TEZO_ARM_SOURCES
  src/quants/arm/blocks_neon.cpp
  src/quants/arm/kquants_neon.cpp
  src/quants/arm/dot_neon.cpp
)
list(APPEND TEZO_ARM_DOT_SOURCES
  src/quants/arm/dot_dotprod.cpp
)

# quants/iquant: the i-quants, their search tables and neighbour lists, dequantizers and dot
# products (AVX2 forms in iquant/x86; arm64 runs the portable forms).
list(APPEND TEZO_SOURCES
  src/quants/iquant/iq_search_tables.cpp
  src/quants/iquant/iq_neighbours.cpp
  src/quants/iquant/iq_dequant.cpp
  src/quants/iquant/iq_dot.cpp
  src/quants/iquant/iq1_quants.cpp
  src/quants/iquant/iq2_quants.cpp
  src/quants/iquant/iq3_quants.cpp
  src/quants/iquant/iq4_quants.cpp
)
list(APPEND TEZO_AVX2_SOURCES
  src/quants/iquant/x86/iq_dot_avx2.cpp
  src/quants/iquant/x86/iq_dequant_avx2.cpp
)

# quants/tiled: the tiled matrix kernel, its tiles per weight family and its packed form for
# prompts (AVX2 tiles and panels in tiled/x86, arm64 tiles in tiled/arm).
list(APPEND TEZO_SOURCES
  src/quants/tiled/sgemm.cpp
  src/quants/tiled/sgemm_packed.cpp
)
list(APPEND TEZO_AVX2_SOURCES
  src/quants/tiled/x86/sgemm_avx2.cpp
  src/quants/tiled/x86/sgemm_panels_avx2.cpp
)
list(APPEND TEZO_ARM_SOURCES
  src/quants/tiled/arm/sgemm_neon.cpp
)
list(APPEND TEZO_ARM_DOT_SOURCES
  src/quants/tiled/arm/sgemm_dotprod.cpp
)
