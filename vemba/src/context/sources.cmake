# Inference contexts: parameters and creation, the key-value cache, the output buffer, batches
# and decoding, timings.
list(APPEND VEMBA_SOURCES
  src/context/context_params.cpp
  src/context/context_create.cpp
  src/context/accessors.cpp
  src/context/output.cpp
  src/context/output_read.cpp
  src/context/batch.cpp
  src/context/decode.cpp
  src/context/inputs.cpp
  src/context/timings.cpp
  src/context/control_vector.cpp
  src/context/kv_cache_cells.cpp
  src/context/kv_cache_view.cpp
  src/context/kv_cache_defrag_plan.cpp
  src/context/kv_cache_init.cpp
  src/context/kv_cache_update.cpp
)
