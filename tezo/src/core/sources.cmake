list(APPEND TEZO_SOURCES
  src/core/assert.cpp
  src/core/fp16.cpp
  src/core/type_traits.cpp
  src/core/names.cpp
  src/core/platform.cpp
  src/core/context.cpp
  src/core/tensor.cpp
  src/core/access.cpp
  src/core/hash_set.cpp
  src/core/graph.cpp
)
