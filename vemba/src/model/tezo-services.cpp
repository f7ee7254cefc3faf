#include "model/tezo-services.h"

#include "tezo.h"
#include "tezo-backend.h"

void vemba_tezo_buffer_free(tezo_backend_buffer * buffer) {
    tezo_backend_buffer_free(buffer);
}

void vemba_tezo_numa_init(int32_t strategy) {
    tezo_numa_init((tezo_numa_strategy) strategy);
}

void vemba_tezo_quantize_free(void) {
    // No quantization lookup tables are built yet, so there is nothing to release.
}

bool vemba_tezo_is_numa(void) {
    return tezo_is_numa();
}

// The backend framework is in: the loader's buffer questions go straight to it. The buffer
// handles stay const towards the loader, which never changes a buffer it only asks about.

bool vemba_tezo_buffer_is_host(const tezo_backend_buffer * buffer) {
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
