# Model library benchmarks.
vk_bench(bench_vemba_load SOURCES vemba_load_bench.cpp LIBS vemba)
target_include_directories(bench_vemba_load PRIVATE ${CMAKE_SOURCE_DIR}/vemba/src)
