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
