// q8_K: the activation format of the 256-value weight formats, with per-16 code sums so that
// the dot products can apply group offsets without touching the codes again.
#include "quants/quants_impl.h"
#include "kernels/kernels.h"

void tezo::cpu::scalar::quantize_row_q8_K(const float * x, block_q8_K * y, int64_t k) {
    const int64_t nb = k / QK_K;
    for (int64_t b = 0; b < nb; b++, x += QK_K) {
        const float max = signed_max(x, QK_K);
        if (max == 0.0f) {
            // The dot products read bsums, so an empty block writes them too.
            memset(&y[b], 0, sizeof(block_q8_K));
            continue;
        }
        const float iscale = -127.0f / max;
        for (int i = 0; i < QK_K; i++) {
            const int v = fast_round_int(iscale * x[i]);
            y[b].qs[i] = (int8_t) (v < 127 ? v : 127);
        }
        for (int g = 0; g < QK_K / 16; g++) {
            int sum = 0;
            for (int i = 0; i < 16; i++) {
                sum += y[b].qs[16 * g + i];
            }
            y[b].bsums[g] = (int16_t) sum;
        }
        y[b].d = 1.0f / iscale;
    }
}

// The activation quantizer has one rule, so the reference is the quantizer of the running machine.
void quantize_row_q8_K_reference(const float * x, block_q8_K * y, int64_t k) { quantize_row_q8_K(x, y, k); }

void dequantize_row_q8_K(const block_q8_K * x, float * y, int64_t k) {
    const int64_t nb = k / QK_K;
    for (int64_t b = 0; b < nb; b++, y += QK_K) {
        for (int i = 0; i < QK_K; i++) {
            y[i] = (float) x[b].qs[i] * x[b].d;
        }
    }
}
