# Model library benchmarks.
vk_bench(bench_vemba_load SOURCES vemba_load_bench.cpp LIBS vemba)
target_include_directories(bench_vemba_load PRIVATE ${CMAKE_SOURCE_DIR}/vemba/src)

# Context costs around the arithmetic; its models come from the tests' tiny-model factory.
if(TARGET vk_test_support)
  vk_bench(bench_vemba_context SOURCES vemba_context_bench.cpp LIBS vemba vk_test_support)
  target_include_directories(bench_vemba_context PRIVATE ${CMAKE_SOURCE_DIR}/vemba/src ${CMAKE_SOURCE_DIR}/tests)
endif()

# Sampling primitives and the grammar step.
vk_bench(bench_sampling SOURCES sampling_bench.cpp LIBS vemba common)
target_include_directories(bench_sampling PRIVATE ${CMAKE_SOURCE_DIR}/vemba/src)
