# The CPU engine: feature queries, plan, executor with its worker pool, waits and thread stacks,
# the kernel dispatch, the BLAS layer, and the kernels of cpu/ops (scalar forms here, AVX2 forms
# in cpu/ops/x86, arm64 Advanced SIMD forms in cpu/ops/arm; the f16 and bf16 row converters'
# scalar forms are core's conversion rules, core/fp16.cpp).
list(APPEND TEZO_SOURCES
  src/cpu/features.cpp
  src/cpu/plan.cpp
  src/cpu/executor.cpp
  src/cpu/thread_stacks.cpp
  src/cpu/wait.cpp
  src/cpu/workers.cpp
  src/cpu/dispatch.cpp
  src/cpu/blas.cpp
  # the platform vector routines, element-wise, reductions, broadcasts
  src/cpu/ops/platform_vec.cpp
  src/cpu/ops/vec_dot.cpp
  src/cpu/ops/binary.cpp
  src/cpu/ops/unary.cpp
  src/cpu/ops/reduce.cpp
  src/cpu/ops/broadcast.cpp
  # matrix products and copies
  src/cpu/ops/matmul.cpp
  src/cpu/ops/matmul_path.cpp
  src/cpu/ops/copy.cpp
  # transformer layers: normalisation, rows, soft-max, rotary embedding, attention, state-space
  src/cpu/ops/norm.cpp
  src/cpu/ops/rows.cpp
  src/cpu/ops/softmax.cpp
  src/cpu/ops/rope.cpp
  src/cpu/ops/attention.cpp
  src/cpu/ops/attention_f16.cpp
  src/cpu/ops/ssm.cpp
  # images: transposed convolutions, patches, pooling, upscaling, padding
  src/cpu/ops/conv.cpp
  src/cpu/ops/pool.cpp
  # sequence utilities: ranges, time-step embeddings, the per-row sort, windows, relative positions
  src/cpu/ops/sequence.cpp
  # caller functions in graphs, and the training loss
  src/cpu/ops/custom.cpp
  src/cpu/ops/loss.cpp
)
list(APPEND TEZO_AVX2_SOURCES
  src/cpu/ops/x86/fp16_f16c.cpp
  src/cpu/ops/x86/platform_vec_avx2.cpp
  src/cpu/ops/x86/vec_dot_avx2.cpp
  src/cpu/ops/x86/unary_avx2.cpp
  src/cpu/ops/x86/matmul_avx2.cpp
  src/cpu/ops/x86/norm_avx2.cpp
  src/cpu/ops/x86/softmax_avx2.cpp
  src/cpu/ops/x86/rope_avx2.cpp
  src/cpu/ops/x86/attention_avx2.cpp
)
list(APPEND TEZO_ARM_SOURCES
  src/cpu/ops/arm/fp16_neon.cpp
  src/cpu/ops/arm/platform_vec_neon.cpp
  src/cpu/ops/arm/vec_dot_neon.cpp
  src/cpu/ops/arm/unary_neon.cpp
  src/cpu/ops/arm/matmul_neon.cpp
  src/cpu/ops/arm/norm_neon.cpp
  src/cpu/ops/arm/softmax_neon.cpp
  src/cpu/ops/arm/rope_neon.cpp
  src/cpu/ops/arm/attention_neon.cpp
)
