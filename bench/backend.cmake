# The CPU backend's overhead per graph against the engine called directly.
vk_bench(bench_backend SOURCES backend_bench.cpp LIBS tezo)
# The scheduler's reset, split and allocation per graph against computing the graph.
vk_bench(bench_sched SOURCES sched_bench.cpp LIBS tezo)
