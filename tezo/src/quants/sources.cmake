# The block-quantized formats (listed in kernels/formats.inc), a room for each family, each room
# with its x86/ (AVX2) and arm/ (arm64) forms. Here, what every family shares: the quantizers'
# searches, the quantization entry, the dispatching row functions, row validation, and the arm64
# dot products of the families instantiated once per way of summing 8-bit products (plain
# Advanced SIMD, the dot-product instructions).
list(APPEND TEZO_SOURCES
  src/quants/search.cpp
  src/quants/dispatch.cpp
  src/quants/validate.cpp
  src/quants/quantize_entry.cpp
)
list(APPEND TEZO_ARM_SOURCES
  src/quants/arm/dot_neon.cpp
)
list(APPEND TEZO_ARM_DOT_SOURCES
  src/quants/arm/dot_dotprod.cpp
)

# quants/block: the 32-value formats q4_0, q4_1, q5_0, q5_1, q8_0 and q8_1 (reference and
# whole-chunk quantizers, dequantizers, dot products), and the activation quantizers' vector
# forms, whose one body (block/q8_rows.inc) also walks q8_K.
list(APPEND TEZO_SOURCES
  src/quants/block/blocks.cpp
  src/quants/block/dot.cpp
)
list(APPEND TEZO_AVX2_SOURCES
  src/quants/block/x86/blocks_avx2.cpp
  src/quants/block/x86/dot_avx2.cpp
)
list(APPEND TEZO_ARM_SOURCES
  src/quants/block/arm/blocks_neon.cpp
)

# quants/kquant: the K-quants q2_K .. q6_K with their importance-weighted quantizers, dequantizers
# and dot products, and q8_K, their activation format.
list(APPEND TEZO_SOURCES
  src/quants/kquant/q8k.cpp
  src/quants/kquant/kquants.cpp
  src/quants/kquant/kquants_imatrix.cpp
  src/quants/kquant/dot.cpp
)
list(APPEND TEZO_AVX2_SOURCES
  src/quants/kquant/x86/kquants_avx2.cpp
  src/quants/kquant/x86/dot_avx2.cpp
)
list(APPEND TEZO_ARM_SOURCES
  src/quants/kquant/arm/kquants_neon.cpp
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
