vk_bench(bench_cpu_executor SOURCES cpu/executor_bench.cpp LIBS tezo)
vk_bench(bench_cpu_vec_dot SOURCES cpu/vec_dot_bench.cpp LIBS tezo)
