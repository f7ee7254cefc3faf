# Inference contexts as records: parameters, the key-value cache and its defragmentation plan, the
# output buffer, batches, timings and the control vector. Building and running their graphs is
# decode/'s.
list(APPEND VEMBA_SOURCES
  src/context/context_params.cpp
  src/context/accessors.cpp
  src/context/output.cpp
  src/context/output_read.cpp
  src/context/batch.cpp
  src/context/timings.cpp
  src/context/control_vector.cpp
  src/context/kv_cache_cells.cpp
  src/context/kv_cache_view.cpp
  src/context/kv_cache_defrag_plan.cpp
  src/context/kv_cache_init.cpp
)
