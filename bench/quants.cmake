vk_bench(bench_quants SOURCES quants_matvec_bench.cpp LIBS tezo)
