#include "model/tezo-services.h"

#include "tezo.h"

void vemba_tezo_buffer_free(tezo_backend_buffer * buffer) {
    // No backend buffer can exist before the backend framework does; one arriving here means
    // that framework is in and this body must call tezo_backend_buffer_free.
    TEZO_ASSERT(buffer == nullptr && "backend buffers need tezo_backend_buffer_free");
}

void vemba_tezo_numa_init(int32_t strategy) {
    // This platform knows no NUMA nodes, so the tensor library has nothing to record.
    (void) strategy;
}

void vemba_tezo_quantize_free(void) {
    // No quantization lookup tables are built yet, so there is nothing to release.
}

bool vemba_tezo_is_numa(void) {
    return false;  // see vemba_tezo_numa_init
}

// Until the backend framework exists no tensor can sit in a backend buffer, so the loader only
// ever meets host tensors without one. A buffer arriving here means that framework is in and
// these bodies must call it.

bool vemba_tezo_buffer_is_host(const tezo_backend_buffer * buffer) {
    TEZO_ASSERT(buffer == nullptr && "backend buffers need tezo_backend_buffer_is_host");
    return true;
}

size_t vemba_tezo_buffer_alignment(const tezo_backend_buffer * buffer) {
    TEZO_ASSERT(buffer == nullptr && "backend buffers need tezo_backend_buffer_get_alignment");
    return 0;
}

void vemba_tezo_tensor_alloc(tezo_backend_buffer * buffer, tezo_tensor * tensor, void * addr) {
    (void) tensor;
    (void) addr;
    TEZO_ASSERT(buffer == nullptr && "backend buffers need tezo_backend_tensor_alloc");
}

void vemba_tezo_tensor_set(tezo_tensor * tensor, const void * data, size_t offset, size_t size) {
    (void) data;
    (void) offset;
    (void) size;
    TEZO_ASSERT(tensor->buffer == nullptr && "backend buffers need tezo_backend_tensor_set");
}
