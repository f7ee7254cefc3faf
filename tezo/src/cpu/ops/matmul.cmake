# Matrix products (MUL_MAT, MUL_MAT_ID, OUT_PROD) and copies (DUP, CPY, CONT).
list(APPEND TEZO_SOURCES
  src/cpu/ops/matmul.cpp
  src/cpu/ops/copy.cpp
)
list(APPEND TEZO_AVX2_SOURCES
  src/cpu/ops/x86/matmul_avx2.cpp
)
