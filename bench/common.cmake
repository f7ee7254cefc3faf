# The common toolkit: JSON Schema to grammar.
vk_bench(bench_json_schema SOURCES json_schema_bench.cpp LIBS common)
