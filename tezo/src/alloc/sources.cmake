list(APPEND TEZO_SOURCES
  src/alloc/tallocr.cpp
  src/alloc/placement.cpp
)
