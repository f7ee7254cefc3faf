# The tiled matrix kernel: entry, tiling and thread split, scalar tiles, AVX2 tiles.
list(APPEND TEZO_SOURCES
  src/quants/sgemm.cpp
)
list(APPEND TEZO_AVX2_SOURCES
  src/quants/x86/sgemm_avx2.cpp
)
