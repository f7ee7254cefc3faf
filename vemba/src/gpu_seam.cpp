#include "gpu_seam.h"

#include "vemba.h"

namespace {

// Null: no GPU backend. Set before loading starts, read-only while models load.
constinit const vemba_gpu_hooks * g_gpu = nullptr;

// The model library's log target, remembered so a backend installed later starts with it.
constinit tezo_log_callback g_log_callback = vemba_log_callback_default;
constinit void *            g_log_user_data = nullptr;

} // namespace

void vemba_gpu_install(const vemba_gpu_hooks * hooks) {
    g_gpu = hooks;
    if (g_gpu != nullptr) {
        g_gpu->log_set(g_log_callback, g_log_user_data);
    }
}

tezo_backend_buffer_type * vemba_gpu_buffer_type(void) {
    return g_gpu != nullptr ? g_gpu->buffer_type() : nullptr;
}

tezo_backend_buffer * vemba_gpu_buffer_from_ptr(void * data, size_t size, size_t max_tensor_size) {
    return g_gpu != nullptr ? g_gpu->buffer_from_ptr(data, size, max_tensor_size) : nullptr;
}

void vemba_gpu_log_set(tezo_log_callback callback, void * user_data) {
    g_log_callback  = callback;
    g_log_user_data = user_data;
    if (g_gpu != nullptr) {
        g_gpu->log_set(callback, user_data);
    }
}

bool vemba_supports_gpu_offload(void) {
    return g_gpu != nullptr;
}

size_t vemba_max_devices(void) {
    return 1;
}
