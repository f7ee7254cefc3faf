# Pre-tokenizer splitting on English text.
vk_bench(bench_unicode SOURCES unicode_bench.cpp LIBS vemba)
target_include_directories(bench_unicode PRIVATE ${CMAKE_SOURCE_DIR}/vemba/src)
