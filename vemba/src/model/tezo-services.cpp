#include "model/tezo-services.h"

#include "tezo.h"
#include "tezo-backend.h"

void vemba_tezo_buffer_free(tezo_backend_buffer * buffer) {
    tezo_backend_buffer_free(buffer);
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

bool vemba_tezo_buffer_is_host(const tezo_backend_buffer * buffer) {
    // The wrappers take mutable buffers for the implementations' sake; a query changes nothing.
    return tezo_backend_buffer_is_host(const_cast<tezo_backend_buffer *>(buffer));
}

size_t vemba_tezo_buffer_alignment(const tezo_backend_buffer * buffer) {
    return tezo_backend_buffer_get_alignment(const_cast<tezo_backend_buffer *>(buffer));
}

void vemba_tezo_tensor_alloc(tezo_backend_buffer * buffer, tezo_tensor * tensor, void * addr) {
    tezo_backend_tensor_alloc(buffer, tensor, addr);
}

void vemba_tezo_tensor_set(tezo_tensor * tensor, const void * data, size_t offset, size_t size) {
    tezo_backend_tensor_set(tensor, data, offset, size);
}
