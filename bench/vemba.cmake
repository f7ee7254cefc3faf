# Model library benchmarks.
vk_bench(bench_vemba_load SOURCES vemba_load_bench.cpp LIBS vemba)
target_include_directories(bench_vemba_load PRIVATE ${CMAKE_SOURCE_DIR}/vemba/src)

# Sampling primitives and the grammar step.
vk_bench(bench_sampling SOURCES sampling_bench.cpp LIBS vemba common)
target_include_directories(bench_sampling PRIVATE ${CMAKE_SOURCE_DIR}/vemba/src)
