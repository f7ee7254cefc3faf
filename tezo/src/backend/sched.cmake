list(APPEND TEZO_SOURCES
  src/backend/sched.cpp
  src/backend/sched-compute.cpp
  src/backend/graph-copy.cpp
)
