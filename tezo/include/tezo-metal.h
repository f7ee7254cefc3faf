// tezo-metal: the GPU backend. Graphs of tensor operations run on the GPU through the mtl layer;
// tensor data lives in host memory that the GPU shares, so CPU and GPU read the same bytes.
//
// On this machine the GPU is a stand-in device that runs the backend's kernels on a simulator.
// It exists only when the environment variable TEZO_METAL_STANDIN names its GPU family
// ("apple7", another "appleN", "metal3" or "none"); without it there is no device, the registry
// offers no "Metal" kind and tezo_backend_metal_init returns null.
//
// Messages go through the backend's own log callback (see tezo_backend_metal_log_set_callback),
// each beginning with the name of the function that logs it.
//
// Threading: create, use and free a backend from one thread at a time; a graph computation
// encodes on worker threads of its own and returns when the GPU is done. The buffer type and its
// buffers follow tezo-backend.h. The log callback and its user data are plain process-wide
// values: set them before backends are in use.
#pragma once

#include "tezo-backend.h"
#include "tezo.h"

// Whether the process has a GPU device: here, whether the stand-in device is switched on (by the
// environment variable, or by a test). Asked anew at every call, and cheap; the registry asks it
// once, when it is first used.
bool tezo_backend_metal_device_present(void);

// A new GPU backend with 4 command buffers per graph; null (after the reasons in the log) when
// there is no device, or its kernel library or a pipeline cannot be made. Free it with
// tezo_backend_free.
tezo_backend * tezo_backend_metal_init(void);

// True for a GPU backend; false for any other backend and for null.
bool tezo_backend_is_metal(tezo_backend * backend);

// The number of command buffers one graph is encoded into (at most 64; a larger value stores
// 64). Fatal unless backend is a GPU backend.
void tezo_backend_metal_set_n_cb(tezo_backend * backend, int n_cb);

// Whether the device belongs to Apple GPU family `family` (7 for Apple7). Fatal unless backend
// is a GPU backend.
bool tezo_backend_metal_supports_family(tezo_backend * backend, int family);

// Captures the next graph computation for a GPU debugger (the stand-in records nothing).
// Fatal unless backend is a GPU backend.
void tezo_backend_metal_capture_next_compute(tezo_backend * backend);

// The registry's creation function of "Metal": ignores both arguments.
tezo_backend * tezo_backend_reg_metal_init(const char * params, void * user_data);

// Replaces the backend's log callback and its user data; null silences the backend. The
// callback may be called from the backend's worker threads.
void tezo_backend_metal_log_set_callback(tezo_log_callback callback, void * user_data);

// The buffer type "Metal": page-rounded host memory shared with the GPU, alignment 32, host
// memory; its largest buffer is the device's. Static, never null. Its buffers serve the GPU
// backend and the CPU backend.
tezo_backend_buffer_type * tezo_backend_metal_buffer_type(void);

// A buffer of that type over size bytes at data that the caller keeps owning (they must stay
// valid until the buffer is freed; freeing it leaves them alone), without copying. max_size is
// the size of the largest tensor that will live in the buffer: a region longer than the
// device's largest buffer is covered by overlapping views, each tensor of at most max_size
// bytes inside one of them. Null, after a message, when the device refuses the memory, when
// the largest tensor plus a page does not fit into one device buffer, or when the region would
// need more than 64 views.
tezo_backend_buffer * tezo_backend_metal_buffer_from_ptr(void * data, size_t size, size_t max_size);
