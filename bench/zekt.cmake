vk_bench(bench_zekt SOURCES zekt_bench.cpp LIBS tezo)
