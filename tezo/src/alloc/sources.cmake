# Placing tensors: the linear allocator, context placement, and the graph allocator with its
# offset planner.
list(APPEND TEZO_SOURCES
  src/alloc/tallocr.cpp
  src/alloc/placement.cpp
  src/alloc/planner.cpp
  src/alloc/gallocr.cpp
)
