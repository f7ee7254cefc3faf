# Sampling primitives over candidate lists, what they use of an inference context, and beam search.
set(VEMBA_SAMPLE_SOURCES
  src/sample/softmax.cpp
  src/sample/top_k.cpp
  src/sample/filters.cpp
  src/sample/penalties.cpp
  src/sample/pickers.cpp
  src/sample/context_hooks.cpp
  src/sample/beam_search.cpp
)
# The float operations keep the order they are written in.
set_source_files_properties(${VEMBA_SAMPLE_SOURCES} PROPERTIES COMPILE_OPTIONS "${VK_FP_FLAGS}")
list(APPEND VEMBA_SOURCES ${VEMBA_SAMPLE_SOURCES})
