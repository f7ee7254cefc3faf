# The CPU backend's overhead per graph against the engine called directly.
vk_bench(bench_backend SOURCES backend_bench.cpp LIBS tezo)
