list(APPEND TEZO_SOURCES
  src/backend/buffer.cpp
  src/backend/tensor.cpp
  src/backend/backend.cpp
  src/backend/cpu-backend.cpp
  src/backend/registry.cpp
  src/backend/multi-buffer.cpp
)
include(${CMAKE_CURRENT_LIST_DIR}/sched.cmake)
