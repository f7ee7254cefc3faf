# Model library benchmarks.
vk_bench(bench_vemba_load SOURCES vemba_load_bench.cpp LIBS vemba)
target_include_directories(bench_vemba_load PRIVATE ${CMAKE_SOURCE_DIR}/vemba/src)

# Context costs around the arithmetic; its models come from the tests' tiny-model factory.
if(TARGET vk_test_support)
  vk_bench(bench_vemba_context SOURCES vemba_context_bench.cpp LIBS vemba vk_test_support)
  target_include_directories(bench_vemba_context PRIVATE ${CMAKE_SOURCE_DIR}/vemba/src ${CMAKE_SOURCE_DIR}/tests)
endif()

# Decoding speed: a tiny model, random models of about 1.1e9 weights, and the same f32 model
# through PyTorch (bench/torch_decode.py).
if(TARGET vk_test_support)
  vk_bench(bench_vemba_decode SOURCES vemba_decode_bench.cpp big_model.cpp LIBS vemba vk_test_support)
  target_include_directories(bench_vemba_decode PRIVATE ${CMAKE_SOURCE_DIR}/vemba/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_vemba_decode PRIVATE VK_BENCH_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
endif()
