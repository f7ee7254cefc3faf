# Model library benchmarks.
vk_bench(bench_vemba_load SOURCES vemba_load_bench.cpp LIBS vemba)
target_include_directories(bench_vemba_load PRIVATE ${CMAKE_SOURCE_DIR}/vemba/src)

# Context costs around the arithmetic; its models come from the tests' tiny-model factory.
if(TARGET vk_test_support)
  vk_bench(bench_vemba_context SOURCES vemba_context_bench.cpp LIBS vemba vk_test_support)
  target_include_directories(bench_vemba_context PRIVATE ${CMAKE_SOURCE_DIR}/vemba/src ${CMAKE_SOURCE_DIR}/tests)
  # Building every architecture's graph, against the plain cost of as many nodes.
  vk_bench(bench_vemba_graph SOURCES vemba_graph_bench.cpp LIBS vemba vk_test_support)
  target_include_directories(bench_vemba_graph PRIVATE ${CMAKE_SOURCE_DIR}/vemba/src ${CMAKE_SOURCE_DIR}/tests)
endif()
