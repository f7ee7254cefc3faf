/*
 * Answers buffer requests from the installed hooks when there are any, otherwise from the Metal
 * backend if a device is present. Log changes go to both, and the last target is remembered in
 * file-level state beside the hook pointer. Hooks and log target can therefore be set in either
 * order.
 */
#include "gpu_seam.h"

#include "tezo-metal.h"
#include "vemba.h"

namespace {

// Null: the GPU backend itself. Set before loading starts, read-only while models load.
constinit const vemba_gpu_hooks * g_gpu = nullptr;

// The model library's log target, remembered so hooks installed later start with it.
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
    if (g_gpu != nullptr) {
        return g_gpu->buffer_type();
    }
    return tezo_backend_metal_device_present() ? tezo_backend_metal_buffer_type() : nullptr;
}

tezo_backend_buffer * vemba_gpu_buffer_from_ptr(void * data, size_t size, size_t max_tensor_size) {
    if (g_gpu != nullptr) {
        return g_gpu->buffer_from_ptr(data, size, max_tensor_size);
    }
    return tezo_backend_metal_device_present() ? tezo_backend_metal_buffer_from_ptr(data, size, max_tensor_size)
                                               : nullptr;
}

tezo_backend * vemba_gpu_backend_init(void) {
    if (g_gpu != nullptr || !tezo_backend_metal_device_present()) {
        return nullptr;
    }
    return tezo_backend_metal_init();
}

void vemba_gpu_log_set(tezo_log_callback callback, void * user_data) {
    // Stored even when no hooks are installed, so that a later vemba_gpu_install passes on this
    // target rather than the default.
    g_log_callback  = callback;
    g_log_user_data = user_data;
    tezo_backend_metal_log_set_callback(callback, user_data);
    if (g_gpu != nullptr) {
        g_gpu->log_set(callback, user_data);
    }
}

void vemba_gpu_set_n_threads(tezo_backend * backend, int n_threads) {
    if (tezo_backend_is_metal(backend)) {
        tezo_backend_metal_set_n_cb(backend, n_threads);
    }
}

// Tests for a buffer type, not a compute backend: with hooks installed it is true although
// vemba_gpu_backend_init returns null.
bool vemba_supports_gpu_offload(void) {
    return vemba_gpu_buffer_type() != nullptr;
}

// Independent of the device check: the answer is 1 even without a GPU.
size_t vemba_max_devices(void) {
    return 1;
}
