// Internal to the quantized formats: the shared rounding rule, scale unpacking, the searches of
// the quantizers, the K-quant dot-product steps both forms share, and the half-precision fields
// of the listed formats. The kernels of every form are declared in kernels/kernels.h.
#pragma once

#include "tezo-quants.h"
#include "core/fp16.h"

#include <cmath>
#include <cstring>

#define TEZO_FP16_TO_FP32(x) tezo_compute_fp16_to_fp32(x)
#define TEZO_FP32_TO_FP16(x) tezo_compute_fp32_to_fp16(x)

// Round to nearest, ties to even, through the f32 sum with 1.5 * 2^23: exact for |v| < 2^22.
static inline int fast_round_int(float v) {
    const float f = v + 12582912.0f;
    int32_t i;
    memcpy(&i, &f, 4);
    return (i & 0x007fffff) - 0x00400000;
}

static inline int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The value of largest magnitude, the first one on ties; zero for a block of zeros, never NaN.
static inline float signed_max(const float * x, int n) {
    float amax = 0.0f, max = 0.0f;
    for (int i = 0; i < n; i++) {
        const float a = fabsf(x[i]);
        if (a > amax) {
            amax = a;
            max = x[i];
        }
    }
    return max;
}

// 6-bit scale code and min code of group j (0..7) of a q4_K or q5_K block.
static inline void unpack_k_scale_min(int j, const uint8_t * q, uint8_t * sc, uint8_t * m) {
    if (j < 4) {
        *sc = q[j] & 63;
        *m = q[j + 4] & 63;
    } else {
        *sc = (uint8_t) ((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
        *m = (uint8_t) ((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

// The sixteen 6-bit scale codes of a q3_K block (0..63; the effective scale is code - 32).
static inline void unpack_q3_k_scales(const uint8_t * scales, int8_t * codes) {
    for (int g = 0; g < 16; g++) {
        const int low = g < 8 ? (scales[g] & 15) : (scales[g - 8] >> 4);
        const int high = (scales[8 + g % 4] >> (2 * (g / 4))) & 3;
        codes[g] = (int8_t) (low | (high << 4));
    }
}

// Symmetric levels -nmax..nmax-1 (stored as L = l + nmax) by 18 trial scales around -nmax/max;
// weights null means x^2. Returns the fitted scale, 0 for a group below 1e-15.
float make_signed_swept_quants(int n, int nmax, const float * x, int8_t * L, const float * weights);

// Asymmetric levels 0..nmax with a non-positive offset by trial scales r0 + 0.1 t, t = 0..nstep;
// the error is |e| or e^2. Stores -offset through neg_min and returns the scale.
float make_qkx2_quants(int n, int nmax, const float * x, const float * weights, uint8_t * L,
                       float * neg_min, uint8_t * Laux, float r0, int nstep, bool use_mad);

// Symmetric levels -nmax..nmax-1 (stored as l + nmax) refined one value at a time, weights x^2.
float make_signed_refined_quants(int n, int nmax, const float * x, int8_t * L);

// Codes 0..nmax for non-negative values (group scales or offsets) by a weighted fit.
float make_unsigned_code_quants(int n, int nmax, const float * x, uint8_t * L, const float * w);

// Packing of the K-quant codes, shared by the reference and the importance-weighted quantizers.
void pack_q2_K_codes(const uint8_t * L, uint8_t * qs);
void requantize_pack_q2_K(const float * x, uint8_t * L, block_q2_K * y);
void requantize_pack_q3_K(const float * x, int8_t * L, block_q3_K * y);
void pack_k_scales(const uint8_t * ls, const uint8_t * lm, uint8_t * scales);
void requantize_pack_q4_K(const float * x, uint8_t * L, block_q4_K * y);
void requantize_pack_q5_K(const float * x, uint8_t * L, block_q5_K * y);
void requantize_pack_q6_K(const float * x, int8_t * L, block_q6_K * y);

// Sets the 6-bit scale code of group g (0..15) in the twelve scale bytes of a q3_K block, whose
// bytes start zeroed.
static inline void pack_q3_K_scale(int g, int code, uint8_t * scales) {
    if (g < 8) {
        scales[g] = (uint8_t) (code & 15);
    } else {
        scales[g - 8] |= (uint8_t) ((code & 15) << 4);
    }
    scales[8 + g % 4] |= (uint8_t) ((code >> 4) << (2 * (g / 4)));
}

// The 6-bit scale codes of q6_K from its sixteen group scales: the group of largest magnitude
// gets -128. Requantizes and packs; a block below 1e-15 becomes 210 zero bytes.
void finish_q6_K(const float * x, const float * group_scales, int8_t * L, block_q6_K * y);

// Whole-chunk driver: without importance weights the reference quantizer runs over all rows as
// one run; with them each row goes through Row, which writes the row's blocks.
template <typename Block, void (*Ref)(const float *, Block *, int64_t),
          void (*Row)(const float *, const float *, Block *, int64_t)>
static size_t quantize_chunk(const float * src, void * dst, int64_t nrows, int64_t n_per_row,
                      const float * qw, tezo_type type) {
    const size_t row_size = tezo_row_size(type, n_per_row);
    if (!qw) {
        Ref(src, (Block *) dst, nrows * n_per_row);
    } else {
        for (int64_t r = 0; r < nrows; r++) {
            Row(src + r * n_per_row, qw, (Block *) ((char *) dst + r * row_size), n_per_row);
        }
    }
    return (size_t) nrows * row_size;
}

// The K-quant dot products per super-block: exact integer sums from the format's own code, then
// one of three float steps. Shared by the scalar and AVX2 forms so that both round alike.
struct kq_sums {
    int isum;    // scales times code products
    int summs;   // min codes times activation sums (formats with minimums)
};
enum class kq_step {
    scale_only,  // sumf = fma(y.d * d, isum, sumf)
    min_first,   // sumf = fma(y.d * d, isum, fma(-(y.d * dmin), summs, sumf))
    min_added,   // sumf = sumf + fma(y.d * d, isum, -(y.d * dmin) * summs)
};

// H widens the half-precision scales: the scalar rule, or the F16C instruction (same bits).
template <typename B, kq_sums (*Int)(const B &, const block_q8_K &), kq_step Step,
          float (*H)(tezo_fp16_t) = tezo_compute_fp16_to_fp32>
static inline float kq_dot(int n, const void * vx, const void * vy) {
    const B * x = (const B *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = (int) ((unsigned) n / QK_K);
    float sumf = 0.0f;
    for (int b = 0; b < nb; b++) {
        const kq_sums t = Int(x[b], y[b]);
        const float dall = y[b].d * H(x[b].d);
        if constexpr (Step == kq_step::scale_only) {
            sumf = fmaf(dall, (float) t.isum, sumf);
        } else {
            const float dmin = y[b].d * H(x[b].dmin);
            if constexpr (Step == kq_step::min_first) {
                sumf = fmaf(dall, (float) t.isum, fmaf(-dmin, (float) t.summs, sumf));
            } else {
                sumf = sumf + fmaf(dall, (float) t.isum, (-dmin) * (float) t.summs);
            }
        }
    }
    return sumf;
}

// The half-precision fields a block stores in the clear (its scales and minimums): n byte
// offsets in block order. n is 0 for a type without such plain fields.
struct tezo_f16_fields {
    int n;
    size_t at[2];
};
tezo_f16_fields tezo_quant_f16_fields(tezo_type type);
