# Transformer-layer kernels: fused attention over an f16 cache against the memory read rate,
# and the row kernels' AVX2 forms against their scalar forms.
vk_bench(bench_attention SOURCES attention_bench.cpp LIBS tezo)
