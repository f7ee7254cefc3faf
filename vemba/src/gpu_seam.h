// What the model library asks of a GPU backend, in one place. The GPU backend is the tensor
// library's: it exists when the process has a device (on this machine, only when the stand-in
// device is switched on), and then weight placement offloads layers to its buffer type and
// contexts compute on it. Without a device the seam answers "no GPU": every layer and the output
// stay on the CPU whatever n_gpu_layers says. Tests may install hooks of a GPU-like buffer type
// of their own, which take the backend's place, to exercise two-buffer-type placement.
#pragma once

#include "tezo.h"

#include <cstddef>

struct tezo_backend;
struct tezo_backend_buffer_type;
struct tezo_backend_buffer;

// The operations of a GPU-like buffer type. Every member must be set.
struct vemba_gpu_hooks {
    // The backend's buffer type, never null.
    tezo_backend_buffer_type * (*buffer_type)(void);
    // A buffer of that type over existing host memory, without copying; null on failure.
    // max_tensor_size is the largest tensor the buffer will hold.
    tezo_backend_buffer * (*buffer_from_ptr)(void * data, size_t size, size_t max_tensor_size);
    // Replaces the backend's own log target.
    void (*log_set)(tezo_log_callback callback, void * user_data);
};

// Installs hooks (null removes them) in place of the GPU backend and hands them the model
// library's current log callback. Not thread-safe: install before any model loads. The hooks
// must outlive their use.
void vemba_gpu_install(const vemba_gpu_hooks * hooks);

// The GPU buffer type: the installed hooks', else the GPU backend's when the process has a
// device; null otherwise.
tezo_backend_buffer_type * vemba_gpu_buffer_type(void);

// A GPU buffer over host memory; null when there is no GPU or it refuses the memory.
tezo_backend_buffer * vemba_gpu_buffer_from_ptr(void * data, size_t size, size_t max_tensor_size);

// A new GPU compute backend, freed with tezo_backend_free; null when the process has no device,
// when the backend cannot be set up (the reasons are in the log), or when installed hooks stand
// in for the GPU (they have no compute backend).
tezo_backend * vemba_gpu_backend_init(void);

// Forwards the model library's log callback to the GPU backend (and to installed hooks).
void vemba_gpu_log_set(tezo_log_callback callback, void * user_data);

// Before a computation on n_threads threads: the GPU backend encodes its part of the graph into
// as many command buffers, one per thread. Nothing when backend is null or not the GPU's.
void vemba_gpu_set_n_threads(tezo_backend * backend, int n_threads);
