// The i-quant dequantizers, scalar form: the fallback and the oracle of the AVX2 forms. Scale
// arithmetic in f32 in one order: the half-precision scale widened, times the sub-block factor,
// times the grid or table value.
#include "quants/quants_impl.h"
#include "quants/iq_tables.h"
#include "cpu/kernels.h"

namespace {

// The copy through memcpy lets p have any alignment; the word takes the machine's byte order, and
// the callers cut bit fields out of it by shifting.
inline uint32_t load_u32(const uint8_t * p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Eight weights of one 8-weight group: db * grid byte, negated where bit j of signs is set (a
// flip of the sign bit, which the AVX2 form also does, NaNs included).
inline void put_group8(float * y, float db, uint64_t grid, uint8_t signs) {
    for (int j = 0; j < 8; j++) {
        // Byte j counts from the low end of grid, and the cast to uint8_t reads it as 0..255, so
        // the sign comes from the mask alone.
        const float v = db * (float) (uint8_t) (grid >> (8 * j));
        y[j] = (signs >> j) & 1 ? -v : v;
    }
}


} // namespace

namespace tezo::cpu::scalar {

// Each block writes eight runs of 32 values and y moves on inside the inner loop, so QK_K has to
// be 256; k is cut down to whole blocks. Each run takes 8 bytes: four grid indices, then a word
// with four 7-bit sign codes below a 4-bit scale.
void dequantize_row_iq2_xxs(const block_iq2_xxs * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = TEZO_FP16_TO_FP32(x[b].d);
        const uint8_t * q = (const uint8_t *) x[b].qs;
        for (int ib = 0; ib < 8; ib++, y += 32) {
            const uint32_t w = load_u32(q + 8 * ib + 4);
            // The factor is (2s + 1) / 8 for the top four bits s: s = 3 gives 3.5 * 0.25 = 0.875
            // times d.
            const float db = d * (0.5f + (float) (w >> 28)) * 0.25f;
            for (int l = 0; l < 4; l++) {
                // For l = 3 the sign code is bits 21..27, ending just under the scale; the table
                // turns seven bits into the eight-bit mask.
                put_group8(y + 8 * l, db, iq2xxs_grid[q[8 * ib + l]], ksigns_iq2xs[(w >> (7 * l)) & 127]);
            }
        }
    }
}

void dequantize_row_iq2_xs(const block_iq2_xs * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = TEZO_FP16_TO_FP32(x[b].d);
        for (int ib = 0; ib < 8; ib++, y += 32) {
            float db[2];
            iq2_half_scales(d, x[b].scales[ib], db);
            for (int l = 0; l < 4; l++) {
                const uint16_t q = x[b].qs[4 * ib + l];
                // Nine bits pick the grid entry and the upper seven the signs: q = 0x0605 gives
                // entry 5 and sign code 3. Groups 0 and 1 share db[0], groups 2 and 3 db[1].
                put_group8(y + 8 * l, db[l / 2], iq2xs_grid[q & 511], ksigns_iq2xs[q >> 9]);
            }
        }
    }
}

void dequantize_row_iq2_s(const block_iq2_s * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = TEZO_FP16_TO_FP32(x[b].d);
        for (int ib = 0; ib < 8; ib++, y += 32) {
            float db[2];
            iq2_half_scales(d, x[b].scales[ib], db);
            for (int l = 0; l < 4; l++) {
                const int g = 4 * ib + l;
                // The ten-bit index takes its top two bits from qh: with l = 2, qh[ib] = 0x30 and
                // a low byte of 5 it is 5 + 3 * 256 = 773.
                const int index = x[b].qs[g] | (((x[b].qh[ib] >> (2 * l)) & 3) << 8);
                // Sign masks are stored whole here, in the 32 bytes after the indices, so no sign
                // table is needed.
                put_group8(y + 8 * l, db[l / 2], iq2s_grid[index], x[b].qs[32 + g]);
            }
        }
    }
}

void dequantize_row_iq3_xxs(const block_iq3_xxs * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = TEZO_FP16_TO_FP32(x[b].d);
        const uint8_t * q = x[b].qs;
        for (int ib = 0; ib < 8; ib++, y += 32) {
            // The scale and sign words follow all 64 index bytes instead of alternating with them.
            const uint32_t w = load_u32(q + 64 + 4 * ib);
            const float db = d * (0.5f + (float) (w >> 28)) * 0.5f;
            for (int l = 0; l < 4; l++) {
                // Each entry covers four values, the first in the low half. Widening before the
                // shift matters, since shifting a 32-bit value by 32 is undefined.
                const uint64_t grid = (uint64_t) iq3xxs_grid[q[8 * ib + 2 * l]] |
                                      ((uint64_t) iq3xxs_grid[q[8 * ib + 2 * l + 1]] << 32);
                put_group8(y + 8 * l, db, grid, ksigns_iq2xs[(w >> (7 * l)) & 127]);
            }
        }
    }
}

void dequantize_row_iq3_s(const block_iq3_s * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = TEZO_FP16_TO_FP32(x[b].d);
        for (int ib = 0; ib < 8; ib++, y += 32) {
            // One byte serves two runs, the even one in the low nibble; the factor below is then
            // odd, 1 to 31.
            const int s = ib % 2 == 0 ? (x[b].scales[ib / 2] & 15) : (x[b].scales[ib / 2] >> 4);
            const float db = d * (float) (1 + 2 * s);
            for (int l = 0; l < 4; l++) {
                const int g0 = 8 * ib + 2 * l;
                // Bits 2l and 2l + 1 of qh[ib] are the ninth index bits of the group's two
                // entries.
                const uint64_t grid =
                    (uint64_t) iq3s_grid[x[b].qs[g0] | (((x[b].qh[ib] >> (2 * l)) & 1) << 8)] |
                    ((uint64_t) iq3s_grid[x[b].qs[g0 + 1] | (((x[b].qh[ib] >> (2 * l + 1)) & 1) << 8)] << 32);
                put_group8(y + 8 * l, db, grid, x[b].signs[4 * ib + l]);
            }
        }
    }
}

void dequantize_row_iq1_s(const block_iq1_s * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = TEZO_FP16_TO_FP32(x[b].d);
        for (int ib = 0; ib < 8; ib++, y += 32) {
            // Bits 0..11 hold four 3-bit index tops, bits 12..14 the scale and bit 15 the sign of
            // delta.
            const uint16_t h = x[b].qh[ib];
            const float dl = d * (float) (2 * ((h >> 12) & 7) + 1);
            const float delta = h & 0x8000 ? -IQ1S_DELTA : IQ1S_DELTA;
            for (int l = 0; l < 4; l++) {
                const uint64_t grid = iq1s_grid[x[b].qs[4 * ib + l] | (((h >> (3 * l)) & 7) << 8)];
                // These grid bytes are signed, so put_group8 does not fit; delta is added before
                // scaling.
                for (int j = 0; j < 8; j++) y[8 * l + j] = dl * ((float) (int8_t) (grid >> (8 * j)) + delta);
            }
        }
    }
}

void dequantize_row_iq1_m(const block_iq1_m * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = iq1m_super_scale(x[b], tezo_compute_fp16_to_fp32);
        uint16_t sc[4];
        memcpy(sc, x[b].scales, 8);
        for (int ib = 0; ib < 8; ib++, y += 32) {
            // Each 16-bit word serves two runs with six bits apiece, three per pair of groups: run
            // 3 reads bits 6..8 and 9..11 of sc[1].
            const int shift = 6 * (ib % 2);
            const float dl[2] = { d * (float) (2 * ((sc[ib / 2] >> shift) & 7) + 1),
                                  d * (float) (2 * ((sc[ib / 2] >> (shift + 3)) & 7) + 1) };
            for (int l = 0; l < 4; l++) {
                // Each nibble serves one group: three index bits, then the sign of delta. For even
                // l the other nibble stays in h, and the masks below drop it.
                const uint8_t h = x[b].qh[2 * ib + l / 2] >> (4 * (l % 2));
                const uint64_t grid = iq1s_grid[x[b].qs[4 * ib + l] | ((h & 7) << 8)];
                const float delta = h & 8 ? -IQ1M_DELTA : IQ1M_DELTA;
                for (int j = 0; j < 8; j++) {
                    y[8 * l + j] = dl[l / 2] * ((float) (int8_t) (grid >> (8 * j)) + delta);
                }
            }
        }
    }
}

void dequantize_row_iq4_nl(const block_iq4_nl * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK4_NL; b++, y += QK4_NL) {
        const float d = TEZO_FP16_TO_FP32(x[b].d);
        for (int j = 0; j < 16; j++) {
            // Low nibbles fill the first 16 values and high nibbles the last 16, not alternating
            // pairs.
            y[j] = d * (float) kvalues_iq4nl[x[b].qs[j] & 15];
            y[j + 16] = d * (float) kvalues_iq4nl[x[b].qs[j] >> 4];
        }
    }
}

void dequantize_row_iq4_xs(const block_iq4_xs * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = TEZO_FP16_TO_FP32(x[b].d);
        for (int ib = 0; ib < 8; ib++, y += 32) {
            // Six bits, four from scales_l and two from scales_h, biased by 32: a nibble of 5 with
            // top bits 2 gives 37, hence a factor of 5. The range is -32..31, so dl can be
            // negative or zero.
            const int ls = ((x[b].scales_l[ib / 2] >> (4 * (ib % 2))) & 15) | (((x[b].scales_h >> (2 * ib)) & 3) << 4);
            const float dl = d * (float) (ls - 32);
            const uint8_t * q = x[b].qs + 16 * ib;
            for (int j = 0; j < 16; j++) {
                y[j] = dl * (float) kvalues_iq4nl[q[j] & 15];
                y[j + 16] = dl * (float) kvalues_iq4nl[q[j] >> 4];
            }
        }
    }
}

} // namespace tezo::cpu::scalar
