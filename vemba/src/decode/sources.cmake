# Running a context's graphs: its creation, which reserves memory for the largest graph, decoding
# batches with their graph inputs, and the cache maintenance pass that runs the shift, copy and
# defragmentation graphs.
list(APPEND VEMBA_SOURCES
  src/decode/context_create.cpp
  src/decode/decode.cpp
  src/decode/inputs.cpp
  src/decode/kv_cache_update.cpp
)
