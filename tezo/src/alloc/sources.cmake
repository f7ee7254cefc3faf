list(APPEND TEZO_SOURCES
  src/alloc/tallocr.cpp
  src/alloc/placement.cpp
)
include(${CMAKE_CURRENT_LIST_DIR}/gallocr.cmake)
