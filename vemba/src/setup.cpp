#include "vemba.h"

#include "model/tezo-services.h"

void vemba_backend_init(void) {
    tezo_time_init();
    // The first context of the process builds the tensor library's conversion tables; do it now
    // rather than in the middle of the first load.
    tezo_context * ctx = tezo_init({ 0, nullptr, false });
    tezo_free(ctx);
}

void vemba_numa_init(int32_t numa) {
    if (numa != 0) {
        vemba_tezo_numa_init(numa);
    }
}

void vemba_backend_free(void) {
    vemba_tezo_quantize_free();
}

int64_t vemba_time_us(void) {
    return tezo_time_us();
}

bool vemba_supports_mmap(void) {
    return true;
}

bool vemba_supports_mlock(void) {
    return true;
}
