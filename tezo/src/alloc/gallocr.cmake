list(APPEND TEZO_SOURCES
  src/alloc/planner.cpp
  src/alloc/gallocr.cpp
)
