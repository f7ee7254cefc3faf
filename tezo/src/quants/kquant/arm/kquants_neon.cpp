// The K-quant dequantizers with Advanced SIMD: the group's multiplier first, then one multiply
// (and one subtract) per value, the scalar form's operations in its order.
#include "quants/arm/simd_neon.h"

namespace {

// Bits 2k and 2k + 1 of every byte (k = 0..3).
inline uint8x16_t two_bits(uint8x16_t v, int k) {
    // A negative count makes vshlq_u8 shift right, and it takes k at run time where the immediate
    // shift needs a constant. For the byte 0xE4 and k = 2 the shift by 4 gives 0x0E and the mask
    // leaves 2.
    return vandq_u8(vshlq_u8(v, vdupq_n_s8((int8_t) (-2 * k))), vdupq_n_u8(3));
}

// 16 signed codes as four vectors of f32.
inline void codes_f32(int8x16_t q, float32x4_t * f) {
    // Low halves are widened before high halves, so f[0] to f[3] keep the order of the codes.
    // Eight-bit integers convert to f32 exactly, which leaves the rounding to store_group.
    const int16x8_t a = vmovl_s8(vget_low_s8(q)), b = vmovl_high_s8(q);
    f[0] = vcvtq_f32_s32(vmovl_s16(vget_low_s16(a)));
    f[1] = vcvtq_f32_s32(vmovl_high_s16(a));
    f[2] = vcvtq_f32_s32(vmovl_s16(vget_low_s16(b)));
    f[3] = vcvtq_f32_s32(vmovl_high_s16(b));
}

// y = dl * q, or y = dl * q - ml, for 16 codes.
inline void store_group(int8x16_t q, float dl, float * y) {
    float32x4_t f[4];
    codes_f32(q, f);
    const float32x4_t vd = vdupq_n_f32(dl);
    for (int i = 0; i < 4; i++) {
        vst1q_f32(y + 4 * i, vmulq_f32(vd, f[i]));
    }
}
inline void store_group(int8x16_t q, float dl, float ml, float * y) {
    float32x4_t f[4];
    codes_f32(q, f);
    const float32x4_t vd = vdupq_n_f32(dl), vm = vdupq_n_f32(ml);
    for (int i = 0; i < 4; i++) {
        // Multiply and subtract stay two separately rounded steps. A fused multiply-subtract
        // rounds once and could differ in the last bit.
        vst1q_f32(y + 4 * i, vsubq_f32(vmulq_f32(vd, f[i]), vm));
    }
}

inline int8x16_t s8(uint8x16_t v) { return vreinterpretq_s8_u8(v); }

// Shared by q4_K and q5_K, eight groups of 32 values per block. Groups 2c and 2c + 1 read the same
// 32 bytes of qs, one from each nibble. With FifthBit false the qh branch is discarded at compile
// time. Values past the last whole QK_K are not written.
template <typename B, bool FifthBit>
void dequantize_row_k(const B * x, float * y, int64_t k) {
    const int64_t nb = k / QK_K;
    const uint8x16_t m15 = vdupq_n_u8(15);
    for (int64_t b = 0; b < nb; b++, y += QK_K) {
        const float d = arm_fp16(x[b].d), dmin = arm_fp16(x[b].dmin);
        for (int g = 0; g < 8; g++) {
            uint8_t sc, m;
            unpack_k_scale_min(g, x[b].scales, &sc, &m);
            const float d1 = d * (float) sc, m1 = dmin * (float) m;
            const uint8_t * qs = x[b].qs + 32 * (g / 2);
            for (int h = 0; h < 2; h++) {
                uint8x16_t q = vld1q_u8(qs + 16 * h);
                q = g % 2 ? vshrq_n_u8(q, 4) : vandq_u8(q, m15);
                if constexpr (FifthBit) {
                    // Byte l of qh holds the fifth bit of value l for all eight groups, one bit
                    // per group. vtstq_u8 turns a set bit into 0xFF, which the mask of 16 cuts
                    // down to the value of that bit.
                    const uint8x16_t bits = vtstq_u8(vld1q_u8(x[b].qh + 16 * h), vdupq_n_u8((uint8_t) (1 << g)));
                    q = vorrq_u8(q, vandq_u8(bits, vdupq_n_u8(16)));
                }
                store_group(s8(q), d1, m1, y + 32 * g + 16 * h);
            }
        }
    }
}

} // namespace

namespace tezo::cpu::arm {

void dequantize_row_q2_K(const block_q2_K * x, float * y, int64_t k) {
    const int64_t nb = k / QK_K;
    for (int64_t b = 0; b < nb; b++, y += QK_K) {
        const float d = arm_fp16(x[b].d), dmin = arm_fp16(x[b].dmin);
        for (int h = 0; h < 2; h++) {
            for (int j = 0; j < 2; j++) {
                // One load of 16 bytes feeds four groups that are 32 values apart in y, so the
                // output is not written in ascending order. With h = 1, j = 1 and kk = 2 the group
                // is 13 and the values start at 208.
                const uint8x16_t q = vld1q_u8(x[b].qs + 32 * h + 16 * j);
                for (int kk = 0; kk < 4; kk++) {
                    // values 128 h + 32 kk + 16 j .. + 15: group 8 h + 2 kk + j
                    const int g = 8 * h + 2 * kk + j;
                    const float dl = d * (float) (x[b].scales[g] & 15);
                    const float ml = dmin * (float) (x[b].scales[g] >> 4);
                    store_group(s8(two_bits(q, kk)), dl, ml, y + 16 * g);
                }
            }
        }
    }
}

void dequantize_row_q3_K(const block_q3_K * x, float * y, int64_t k) {
    const int64_t nb = k / QK_K;
    const uint8x16_t four = vdupq_n_u8(4);
    for (int64_t b = 0; b < nb; b++, y += QK_K) {
        const float d = arm_fp16(x[b].d);
        int8_t codes[16];
        unpack_q3_k_scales(x[b].scales, codes);
        for (int h = 0; h < 2; h++) {
            for (int j = 0; j < 2; j++) {
                const uint8x16_t q = vld1q_u8(x[b].qs + 32 * h + 16 * j);
                const uint8x16_t hm = vld1q_u8(x[b].hmask + 16 * j);
                for (int kk = 0; kk < 4; kk++) {
                    const int g = 8 * h + 2 * kk + j;
                    const uint8x16_t bit = vdupq_n_u8((uint8_t) (1 << (4 * h + kk)));
                    // Where the high bit is set, vtstq_u8 gives all ones and vbicq_u8 clears the
                    // 4, so nothing is subtracted. Low bits of 2 thus become 2 with the bit set
                    // and -2 with it clear, for a range of -4..3.
                    const int8x16_t c = vsubq_s8(s8(two_bits(q, kk)), s8(vbicq_u8(four, vtstq_u8(hm, bit))));
                    store_group(c, d * (float) (codes[g] - 32), y + 16 * g);
                }
            }
        }
    }
}

void dequantize_row_q4_K(const block_q4_K * x, float * y, int64_t k) { dequantize_row_k<block_q4_K, false>(x, y, k); }
void dequantize_row_q5_K(const block_q5_K * x, float * y, int64_t k) { dequantize_row_k<block_q5_K, true>(x, y, k); }

void dequantize_row_q6_K(const block_q6_K * x, float * y, int64_t k) {
    const int64_t nb = k / QK_K;
    const uint8x16_t m15 = vdupq_n_u8(15);
    const int8x16_t off = vdupq_n_s8(32);
    for (int64_t b = 0; b < nb; b++, y += QK_K) {
        const float d = arm_fp16(x[b].d);
        for (int h = 0; h < 2; h++) {
            for (int j = 0; j < 2; j++) {
                const uint8x16_t qh = vld1q_u8(x[b].qh + 32 * h + 16 * j);
                for (int kk = 0; kk < 4; kk++) {
                    uint8x16_t low = vld1q_u8(x[b].ql + 64 * h + 32 * (kk % 2) + 16 * j);
                    // The run kk picks both the half of ql and the nibble: runs 0 and 2 share the
                    // first 32 bytes, 1 and 3 the second. The upper two bits of the code come from
                    // bits 2 kk and 2 kk + 1 of qh.
                    low = kk < 2 ? vandq_u8(low, m15) : vshrq_n_u8(low, 4);
                    const uint8x16_t code = vorrq_u8(low, vshlq_n_u8(two_bits(qh, kk), 4));
                    const int g = 8 * h + 2 * kk + j;
                    // Codes 0..63 fit a signed byte, so the offset can be removed in int8, giving
                    // -32..31. The scales are signed, so the group's multiplier can be negative.
                    store_group(vsubq_s8(s8(code), off), d * (float) x[b].scales[g], y + 16 * g);
                }
            }
        }
    }
}

} // namespace tezo::cpu::arm
