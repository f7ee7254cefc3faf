# The backend framework: buffers, tensors in buffers, backends, the CPU backend, the registry,
# multi-buffers, and the scheduler with its graph copies.
list(APPEND TEZO_SOURCES
  src/backend/buffer.cpp
  src/backend/tensor.cpp
  src/backend/backend.cpp
  src/backend/cpu_backend.cpp
  src/backend/registry.cpp
  src/backend/multi_buffer.cpp
  src/backend/sched.cpp
  src/backend/sched_compute.cpp
  src/backend/graph_copy.cpp
)
