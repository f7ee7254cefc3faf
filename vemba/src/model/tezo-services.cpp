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
