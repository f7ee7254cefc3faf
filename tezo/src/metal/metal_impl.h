// Internal to the GPU backend: the device context, the buffer context, the pipeline table and
// the functions its parts share.
#pragma once

#include "metal/mtl/mtl.h"
#include "tezo-metal.h"

#include <cstddef>

// The pipeline slots, in the order of kernel_list.inc.
enum tezo_metal_kernel_type : int {
#define TEZO_METAL_KERNEL(id, name, req) TEZO_METAL_KERNEL_TYPE_##id,
#include "metal/kernel_list.inc"
#undef TEZO_METAL_KERNEL
    TEZO_METAL_KERNEL_TYPE_COUNT
};

// The kernel function of a slot.
const char * tezo_metal_kernel_name(tezo_metal_kernel_type type);

#define TEZO_METAL_MAX_COMMAND_BUFFERS 64

struct tezo_metal_kernel {
    tezo::mtl::compute_pipeline_state * pipeline;  // null for a slot the device lacks the feature for
};

// One per GPU backend, from tezo_metal_init to tezo_metal_free.
struct tezo_metal_context {
    int n_cb;  // command buffers per graph
    tezo::mtl::device * device;
    tezo::mtl::command_queue * queue;
    tezo::mtl::dispatch_queue * d_queue;  // encodes command buffers in parallel
    tezo_metal_kernel kernels[TEZO_METAL_KERNEL_TYPE_COUNT];
    bool support_simdgroup_reduction;
    bool support_simdgroup_mm;
    bool should_capture_next_compute;
};

// ---- device context (device.cpp, supports_op.cpp) -------------------------------------------

// A new context with min(n_cb, 64) command buffers per graph, or null after the reasons in the log.
tezo_metal_context * tezo_metal_init(int n_cb);
void                 tezo_metal_free(tezo_metal_context * ctx);
// Whether the backend runs node op.
bool                 tezo_metal_supports_op(const tezo_metal_context * ctx, const tezo_tensor * op);

// ---- log (log.cpp) --------------------------------------------------------------------------

// Formats a message for the backend's log callback; nothing when none is set.
void tezo_metal_log(tezo_log_level level, const char * format, ...) __attribute__((format(printf, 2, 3)));
// Writes text unchanged to standard error.
void tezo_metal_default_log_callback(tezo_log_level level, const char * text, void * user_data);

#define TEZO_METAL_LOG_INFO(...)  tezo_metal_log(TEZO_LOG_LEVEL_INFO, __VA_ARGS__)
#define TEZO_METAL_LOG_WARN(...)  tezo_metal_log(TEZO_LOG_LEVEL_WARN, __VA_ARGS__)
#define TEZO_METAL_LOG_ERROR(...) tezo_metal_log(TEZO_LOG_LEVEL_ERROR, __VA_ARGS__)

// ---- buffers (buffer.cpp) -------------------------------------------------------------------

#define TEZO_METAL_MAX_BUFFERS 64

// A device buffer over [data, data + size) (its device length may run to the next page).
struct tezo_backend_metal_buffer {
    void * data;
    size_t size;
    tezo::mtl::buffer * metal;
};

// The private context of a buffer of the "Metal" type.
struct tezo_backend_metal_buffer_context {
    void * all_data;  // as allocated, or as the caller gave it
    size_t all_size;  // page-rounded when allocated, as given when wrapped
    bool   owned;     // allocated here: returned to the system on free
    int    n_buffers;
    tezo_backend_metal_buffer buffers[TEZO_METAL_MAX_BUFFERS];
};

// Page-granular memory for buffers; null after a message.
void * tezo_metal_host_malloc(size_t n);
// Logs the size of a new device buffer against the device's working set.
void   tezo_backend_metal_log_allocated_size(tezo::mtl::device * device, size_t size_aligned);
// The device buffer that holds all of the tensor's bytes, with the tensor's offset in it; null
// (after a message) when its memory lies in no view of a "Metal" buffer.
tezo::mtl::buffer * tezo_metal_get_buffer(const tezo_tensor * t, size_t * offs);

// ---- backend (backend.cpp) and graphs (encoder.cpp) -----------------------------------------

// The identifier of the GPU backend kind.
tezo_guid_t tezo_backend_metal_guid(void);
// Runs graph gf: SUCCESS when every command buffer completed, FAILED otherwise (with the
// reasons in the log).
tezo_status tezo_metal_graph_compute(tezo_metal_context * ctx, tezo_cgraph * gf);
