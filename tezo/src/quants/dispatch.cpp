// The public row functions of the quantized formats, one per kernel of the list of formats: each
// hands its row to the form of the running machine.
#include "kernels/kernels.h"

// Dot products take whole blocks; bs, bx, by and nrc are not read (one row pair per call).
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq)          \
    void tezo_vec_dot_##name##_##act(int n, float * s, size_t bs, const void * x, size_t bx,          \
                                     const void * y, size_t by, int nrc) {                            \
        (void) bs; (void) bx; (void) by; (void) nrc;                                                  \
        tezo::cpu::kernels().vec_dot_##name##_##act(n, s, x, y);                                      \
    }                                                                                                 \
    void dequantize_row_##name(const block_##name * x, float * y, int64_t k) {                        \
        tezo::cpu::kernels().dequantize_row_##name(x, y, k);                                          \
    }
#define TEZO_QUANT_ACTIVATION(T, name, avx2_q, arm_q)                                                        \
    void quantize_row_##name(const float * x, void * y, int64_t k) {                                  \
        tezo::cpu::kernels().quantize_row_##name(x, (block_##name *) y, k);                             \
    }
#include "kernels/formats.inc"
