// What the model library asks of a GPU backend, in one place. This machine has none: the seam
// answers "no GPU buffer type", so weight placement keeps every layer and the output on the CPU
// whatever n_gpu_layers says. A GPU backend plugs in behind the same functions by installing its
// hooks; tests install a GPU-like buffer type of their own to exercise two-buffer-type placement.
#pragma once

#include "tezo.h"

#include <cstddef>

struct tezo_backend_buffer_type;
struct tezo_backend_buffer;

// The operations of one GPU backend. Every member must be set.
struct vemba_gpu_hooks {
    // The backend's buffer type, never null.
    tezo_backend_buffer_type * (*buffer_type)(void);
    // A buffer of that type over existing host memory, without copying; null on failure.
    // max_tensor_size is the largest tensor the buffer will hold.
    tezo_backend_buffer * (*buffer_from_ptr)(void * data, size_t size, size_t max_tensor_size);
    // Replaces the backend's own log target.
    void (*log_set)(tezo_log_callback callback, void * user_data);
};

// Installs a GPU backend's hooks (null removes them) and hands it the model library's current log
// callback. Not thread-safe: install before any model loads. The hooks must outlive their use.
void vemba_gpu_install(const vemba_gpu_hooks * hooks);

// The GPU buffer type, or null when no GPU backend is present.
tezo_backend_buffer_type * vemba_gpu_buffer_type(void);

// A GPU buffer over host memory; null when no GPU backend is present or the backend refuses.
tezo_backend_buffer * vemba_gpu_buffer_from_ptr(void * data, size_t size, size_t max_tensor_size);

// Forwards the model library's log callback to the GPU backend; does nothing without one.
void vemba_gpu_log_set(tezo_log_callback callback, void * user_data);
