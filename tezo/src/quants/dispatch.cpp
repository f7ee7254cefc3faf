// The public row functions of the quantized formats, one per kernel of the list of formats: each
// hands its row to the form of the running machine.
#include "cpu/isa.h"
#include "cpu/kernels.h"

#if TEZO_HAVE_X86
#define TEZO_FORM(flag, name) (tezo_isa_use_avx2() ? TEZO_PICK_##flag(tezo::cpu::avx2::name, tezo::cpu::scalar::name) \
                                                   : tezo::cpu::scalar::name)
#else
#define TEZO_FORM(flag, name) tezo::cpu::scalar::name
#endif

// Dot products take whole blocks; bs, bx, by and nrc are not read (one row pair per call).
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, avx2_dot, avx2_deq)                            \
    void tezo_vec_dot_##name##_##act(int n, float * s, size_t bs, const void * x, size_t bx,          \
                                     const void * y, size_t by, int nrc) {                            \
        (void) bs; (void) bx; (void) by; (void) nrc;                                                  \
        TEZO_FORM(avx2_dot, vec_dot_##name##_##act)(n, s, x, y);                                      \
    }                                                                                                 \
    void dequantize_row_##name(const block_##name * x, float * y, int64_t k) {                        \
        TEZO_FORM(avx2_deq, dequantize_row_##name)(x, y, k);                                          \
    }
#define TEZO_QUANT_ACTIVATION(T, name, avx2_q)                                                        \
    void quantize_row_##name(const float * x, void * y, int64_t k) {                                  \
        TEZO_FORM(avx2_q, quantize_row_##name)(x, (block_##name *) y, k);                             \
    }
#include "quants/formats.inc"
