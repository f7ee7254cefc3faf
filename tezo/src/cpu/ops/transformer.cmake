# Transformer-layer kernels: normalisation, rows and scaling, masks and soft-max, rotary
# embedding, fused attention and state-space.
list(APPEND TEZO_SOURCES
  src/cpu/ops/norm.cpp
  src/cpu/ops/rows.cpp
  src/cpu/ops/softmax.cpp
  src/cpu/ops/rope.cpp
  src/cpu/ops/attention.cpp
  src/cpu/ops/ssm.cpp
)
list(APPEND TEZO_AVX2_SOURCES
  src/cpu/ops/x86/norm_avx2.cpp
  src/cpu/ops/x86/softmax_avx2.cpp
  src/cpu/ops/x86/rope_avx2.cpp
  src/cpu/ops/x86/attention_avx2.cpp
)
