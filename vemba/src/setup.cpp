#include "vemba.h"

void vemba_backend_init(void) {
    tezo_time_init();
    // The first context of the process builds the tensor library's conversion tables; do it now
    // rather than in the middle of the first load.
    tezo_context * ctx = tezo_init({ 0, nullptr, false });
    tezo_free(ctx);
}

void vemba_numa_init(int32_t numa) {
    if (numa != 0) {
        tezo_numa_init((tezo_numa_strategy) numa);
    }
}

void vemba_backend_free(void) {
    // The i-quant search tables outlive every context: release them with the back end.
    tezo_quantize_free();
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
