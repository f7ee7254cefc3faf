// The i-quant dequantizers, scalar form: the fallback and the oracle of the AVX2 forms. The
// block walkers are shared (iq_dequant_rows.inc); this form supplies the per-group helpers.
#include "quants/quants_impl.h"
#include "quants/iquant/iq_tables.h"
#include "kernels/kernels.h"

namespace tezo::cpu::scalar {

namespace {

inline float half_to_f32(tezo_fp16_t h) {
    return tezo_compute_fp16_to_fp32(h);
}

// Eight weights of one 8-weight group: db * grid byte, negated where bit j of signs is set (a
// flip of the sign bit, which the AVX2 form also does, NaNs included).
inline void put_group8(float * y, float db, uint64_t grid, uint8_t signs) {
    for (int j = 0; j < 8; j++) {
        const float v = db * (float) (uint8_t) (grid >> (8 * j));
        y[j] = (signs >> j) & 1 ? -v : v;
    }
}

// Eight weights of the 1-bit grid: dl * (grid value + delta), grid values -1, 0, +1.
inline void put_group8_1bit(float * y, float dl, uint64_t grid, float delta) {
    for (int j = 0; j < 8; j++) y[j] = dl * ((float) (int8_t) (grid >> (8 * j)) + delta);
}

// 32 values of one block: dl * value[code], codes as in block_iq4_nl.
inline void put32(const uint8_t * qs, float dl, float * y) {
    for (int j = 0; j < 16; j++) {
        y[j] = dl * (float) kvalues_iq4nl[qs[j] & 15];
        y[j + 16] = dl * (float) kvalues_iq4nl[qs[j] >> 4];
    }
}

} // namespace

#include "quants/iquant/iq_dequant_rows.inc"

} // namespace tezo::cpu::scalar
