# Tokenization throughput against the reference encoder (needs the test support library, which
# finds and converts the reference vocabularies).
if(TARGET vk_test_support)
  vk_bench(bench_vocab SOURCES vocab_bench.cpp LIBS vemba vk_test_support)
endif()
