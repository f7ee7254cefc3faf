// Advanced SIMD forms of the rotary row functions: four pairs per step, de-interleaved by the
// structure loads (normal layout) or taken from the two halves, each lane rounding as the
// portable form does.
#include "cpu/ops/transformer_kernels.h"

#include <arm_neon.h>
#include <cmath>

namespace tezo::cpu::arm {

namespace {

// The half values travel as raw 16-bit patterns and are only reinterpreted here; widening to f32
// is exact, so rounding enters in the arithmetic and again in narrow.
inline float32x4_t widen(uint16x4_t h) { return vcvt_f32_f16(vreinterpret_f16_u16(h)); }
inline uint16x4_t narrow(float32x4_t f) { return vreinterpret_u16_f16(vcvt_f16_f32(f)); }

} // namespace

// Products and sums round separately here, unlike the fused steps of the f16 and halves forms, so
// swapping in vfmaq would change low bits.
void rope_pairs_f32(int64_t ne0, float * dst, const float * src, const float * cache) {
    int64_t i0 = 0;
    for (; i0 + 8 <= ne0; i0 += 8) {
        const float32x4x2_t x = vld2q_f32(src + i0);      // x0 of four pairs, x1 of four pairs
        const float32x4x2_t cs = vld2q_f32(cache + i0);   // c, s
        float32x4x2_t r;
        r.val[0] = vsubq_f32(vmulq_f32(x.val[0], cs.val[0]), vmulq_f32(x.val[1], cs.val[1]));
        r.val[1] = vaddq_f32(vmulq_f32(x.val[0], cs.val[1]), vmulq_f32(x.val[1], cs.val[0]));
        vst2q_f32(dst + i0, r);
    }
    // src and cache are both interleaved pairs, so advancing every pointer by i0 keeps them in
    // step. With ne0 = 12 one step covers 0..7 and the scalar form gets the last 4.
    scalar::rope_pairs_f32(ne0 - i0, dst + i0, src + i0, cache + i0);
}

void rope_pairs_f16(int64_t ne0, tezo_fp16_t * dst, const tezo_fp16_t * src, const float * cache) {
    int64_t i0 = 0;
    for (; i0 + 8 <= ne0; i0 += 8) {
        const uint16x4x2_t h = vld2_u16(src + i0);
        const float32x4_t x0 = widen(h.val[0]), x1 = widen(h.val[1]);
        const float32x4x2_t cs = vld2q_f32(cache + i0);
        const float32x4_t c = cs.val[0], s = cs.val[1];
        uint16x4x2_t r;
        // Only the x1 product is rounded by itself; x0 * c enters the fused add unrounded. Which
        // product is fused decides the last bit.
        r.val[0] = narrow(vfmaq_f32(vmulq_f32(s, vnegq_f32(x1)), x0, c));
        r.val[1] = narrow(vfmaq_f32(vmulq_f32(c, x1), x0, s));
        vst2_u16(dst + i0, r);
    }
    scalar::rope_pairs_f16(ne0 - i0, dst + i0, src + i0, cache + i0);
}

// Pair i is (src[i], src[i + h]), and the cache likewise holds h cosines and then h sines.
void rope_halves_f32(int64_t n_dims, float * dst, const float * src, const float * cache) {
    const int64_t h = n_dims / 2;
    int64_t i = 0;
    for (; i + 4 <= h; i += 4) {
        const float32x4_t x0 = vld1q_f32(src + i), x1 = vld1q_f32(src + i + h);
        const float32x4_t c = vld1q_f32(cache + i), s = vld1q_f32(cache + h + i);
        vst1q_f32(dst + i, vfmaq_f32(vnegq_f32(vmulq_f32(x1, s)), x0, c));
        vst1q_f32(dst + i + h, vfmaq_f32(vmulq_f32(x1, c), x0, s));
    }
    // The tail takes the index i and not shifted pointers, because the partner still lies h
    // further on. With n_dims = 12, h is 6: one step does pairs 0..3, the tail 4 and 5.
    scalar::rope_halves_tail_f32(i, h, dst, src, cache);
}

void rope_halves_f16(int64_t n_dims, tezo_fp16_t * dst, const tezo_fp16_t * src, const float * cache) {
    const int64_t h = n_dims / 2;
    int64_t i = 0;
    for (; i + 4 <= h; i += 4) {
        const float32x4_t x0 = widen(vld1_u16(src + i)), x1 = widen(vld1_u16(src + i + h));
        const float32x4_t c = vld1q_f32(cache + i), s = vld1q_f32(cache + h + i);
        vst1_u16(dst + i, narrow(vfmaq_f32(vnegq_f32(vmulq_f32(x1, s)), x0, c)));
        vst1_u16(dst + i + h, narrow(vfmaq_f32(vmulq_f32(x1, c), x0, s)));
    }
    scalar::rope_halves_tail_f16(i, h, dst, src, cache);
}

} // namespace tezo::cpu::arm
