// Scalar f16 conversion rules, bit-exact with the processor's conversion instructions; inline so
// that kernels can use them in their tails.
#pragma once

#include "tezo.h"

#include <cstring>

static inline uint32_t tezo_f32_bits(float f) { uint32_t u; memcpy(&u, &f, 4); return u; }
static inline float    tezo_bits_f32(uint32_t u) { float f; memcpy(&f, &u, 4); return f; }

// Exact for every pattern; a NaN keeps its payload at the top and becomes quiet.
static inline float tezo_compute_fp16_to_fp32(tezo_fp16_t h) {
    const uint32_t sign = (uint32_t) (h & 0x8000) << 16;
    const uint32_t exp  = (h >> 10) & 0x1f;
    const uint32_t mant = h & 0x3ff;
    if (exp == 0x1f) {
        return tezo_bits_f32(sign | 0x7f800000 | (mant ? 0x00400000 | (mant << 13) : 0));
    }
    if (exp == 0) {
        // subnormal: mant * 2^-24 is exact in f32
        const float v = (float) mant * 0x1p-24f;
        return tezo_bits_f32(sign | tezo_f32_bits(v));
    }
    return tezo_bits_f32(sign | ((exp + 112) << 23) | (mant << 13));
}

// Round to nearest, ties to even; overflow to infinity; subnormals kept; NaN stays a quiet NaN
// with sign and the top payload bits.
static inline tezo_fp16_t tezo_compute_fp32_to_fp16(float f) {
    const uint32_t x = tezo_f32_bits(f);
    const uint32_t sign = (x >> 16) & 0x8000;
    const uint32_t ax = x & 0x7fffffff;
    if (ax > 0x7f800000) {
        return (tezo_fp16_t) (sign | 0x7e00 | ((ax >> 13) & 0x3ff));
    }
    if (ax >= 0x477ff000) {           // 65520 and above round to infinity
        return (tezo_fp16_t) (sign | 0x7c00);
    }
    if (ax >= 0x38800000) {           // normal f16 range
        const uint32_t r = ax - 0x38000000;
        return (tezo_fp16_t) (sign | ((r + 0xfff + ((r >> 13) & 1)) >> 13));
    }
    if (ax <= 0x33000000) {           // at most 2^-25: rounds to zero (the tie goes to even 0)
        return (tezo_fp16_t) sign;
    }
    const uint32_t e = ax >> 23;
    const uint32_t m = (ax & 0x7fffff) | 0x800000;
    const uint32_t shift = 126 - e;   // 14..24
    uint32_t q = m >> shift;
    const uint32_t rem = m & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    if (rem > half || (rem == half && (q & 1))) {
        q++;
    }
    return (tezo_fp16_t) (sign | q);
}

static inline float tezo_compute_bf16_to_fp32(tezo_bf16_t h) {
    return tezo_bits_f32((uint32_t) h.bits << 16);
}

static inline tezo_bf16_t tezo_compute_fp32_to_bf16(float s) {
    const uint32_t u = tezo_f32_bits(s);
    tezo_bf16_t h;
    if ((u & 0x7fffffff) > 0x7f800000) {          // NaN: keep sign and payload, force quiet
        h.bits = (uint16_t) ((u >> 16) | 0x40);
    } else if (!(u & 0x7f800000)) {               // zero or subnormal: flush to signed zero
        h.bits = (uint16_t) ((u >> 16) & 0x8000);
    } else {                                      // round to nearest, ties to even
        h.bits = (uint16_t) ((u + 0x7fff + ((u >> 16) & 1)) >> 16);
    }
    return h;
}
