// The 32-value block formats: reference quantizers, dequantizers, the activation quantizers of
// q8_0 and q8_1, and the whole-chunk quantizers with their importance-weighted searches.
#include "quants/quants_impl.h"
#include "kernels/kernels.h"

#include <climits>

namespace {

constexpr int QK = 32;

void pack_nibbles(const int * q, uint8_t * qs) {
    for (int j = 0; j < QK / 2; j++) {
        qs[j] = (uint8_t) ((q[j] & 15) | ((q[j + QK / 2] & 15) << 4));
    }
}

uint32_t high_bits(const int * q) {
    uint32_t qh = 0;
    for (int i = 0; i < QK; i++) {
        qh |= (uint32_t) ((q[i] >> 4) & 1) << i;
    }
    return qh;
}

// min and max scanned from value 0 with strict comparisons.
void min_max(const float * x, float * mn, float * mx) {
    *mn = *mx = x[0];
    for (int i = 1; i < QK; i++) {
        if (x[i] < *mn) *mn = x[i];
        if (x[i] > *mx) *mx = x[i];
    }
}

// What the vector conversion and the saturating narrowing do: ties to even, anything outside
// the int32 range (and NaN) becomes INT_MIN, then the result saturates to a byte.
int8_t round_even_to_i8(float v) {
    const float r = nearbyintf(v);
    int q = (r >= -2147483648.0f && r < 2147483648.0f) ? (int) r : INT_MIN;
    return (int8_t) clamp_int(q, -128, 127);
}

} // namespace

namespace {

// q4_0 and q5_0: d = max / -half with max the signed maximum; code = min(2 half - 1,
// trunc(x id + half + 0.5)), the product and the sum rounded separately.
float symmetric_codes(const float * x, int half, int * q) {
    const float max = signed_max(x, QK);
    const float d = max / (float) -half;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    const float bias = (float) half + 0.5f;
    for (int i = 0; i < QK; i++) {
        const int v = (int) (x[i] * id + bias);
        q[i] = v < 2 * half - 1 ? v : 2 * half - 1;
    }
    return d;
}

// q4_1 and q5_1: d = (max - min) / top, m = min; code = trunc((x - min) id + 0.5), at most top.
float offset_codes(const float * x, int top, float * min, int * q) {
    float mn, mx;
    min_max(x, &mn, &mx);
    const float d = (mx - mn) / (float) top;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    for (int i = 0; i < QK; i++) {
        const int v = (int) ((x[i] - mn) * id + 0.5f);
        q[i] = v < top ? v : top;
    }
    *min = mn;
    return d;
}

} // namespace

namespace {

// Codes into nibbles, and bit 4 of each into qh for the 5-bit formats.
template <typename B>
void store_codes(B & y, const int * q) {
    pack_nibbles(q, y.qs);
    if constexpr (requires { y.qh; }) {
        const uint32_t qh = high_bits(q);
        memcpy(y.qh, &qh, 4);
    }
}

template <typename B, int half>
void reference_symmetric(const float * x, B * y, int64_t k) {
    const int nb = (int) (k / QK);
    for (int b = 0; b < nb; b++, x += QK) {
        int q[QK];
        y[b].d = TEZO_FP32_TO_FP16(symmetric_codes(x, half, q));
        store_codes(y[b], q);
    }
}

template <typename B, int top>
void reference_offset(const float * x, B * y, int64_t k) {
    const int nb = (int) (k / QK);
    for (int b = 0; b < nb; b++, x += QK) {
        int q[QK];
        float mn;
        y[b].d = TEZO_FP32_TO_FP16(offset_codes(x, top, &mn, q));
        y[b].m = TEZO_FP32_TO_FP16(mn);
        store_codes(y[b], q);
    }
}

} // namespace

void quantize_row_q4_0_reference(const float * x, block_q4_0 * y, int64_t k) { reference_symmetric<block_q4_0, 8>(x, y, k); }
void quantize_row_q5_0_reference(const float * x, block_q5_0 * y, int64_t k) { reference_symmetric<block_q5_0, 16>(x, y, k); }
void quantize_row_q4_1_reference(const float * x, block_q4_1 * y, int64_t k) { reference_offset<block_q4_1, 15>(x, y, k); }
void quantize_row_q5_1_reference(const float * x, block_q5_1 * y, int64_t k) { reference_offset<block_q5_1, 31>(x, y, k); }

namespace {

// The 8-bit blocks: d = amax / 127, codes x / d rounded with ties away from zero (the
// references) or to even (the activation quantizers, as the vector conversion rounds).
template <bool TiesToEven>
float q8_codes(const float * x, int8_t * qs, int * sum) {
    float amax = 0.0f;
    for (int i = 0; i < QK; i++) {
        const float a = fabsf(x[i]);
        amax = amax > a ? amax : a;
    }
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    *sum = 0;
    for (int i = 0; i < QK; i++) {
        qs[i] = TiesToEven ? round_even_to_i8(x[i] * id) : (int8_t) roundf(x[i] * id);
        *sum += qs[i];
    }
    return d;
}

// q8_1 also keeps s = d * (sum of the codes), with d before its half-precision rounding.
template <typename B, bool TiesToEven>
void q8_row(const float * x, B * y, int64_t k) {
    const int nb = (int) (k / QK);
    for (int b = 0; b < nb; b++, x += QK) {
        int sum;
        const float d = q8_codes<TiesToEven>(x, y[b].qs, &sum);
        y[b].d = TEZO_FP32_TO_FP16(d);
        if constexpr (requires { y[b].s; }) {
            y[b].s = TEZO_FP32_TO_FP16(d * (float) sum);
        }
    }
}

} // namespace

void quantize_row_q8_0_reference(const float * x, block_q8_0 * y, int64_t k) { q8_row<block_q8_0, false>(x, y, k); }
void quantize_row_q8_1_reference(const float * x, block_q8_1 * y, int64_t k) { q8_row<block_q8_1, false>(x, y, k); }

void quantize_row_q4_0(const float * x, void * y, int64_t k) { quantize_row_q4_0_reference(x, (block_q4_0 *) y, k); }
void quantize_row_q4_1(const float * x, void * y, int64_t k) { quantize_row_q4_1_reference(x, (block_q4_1 *) y, k); }
void quantize_row_q5_0(const float * x, void * y, int64_t k) { quantize_row_q5_0_reference(x, (block_q5_0 *) y, k); }
void quantize_row_q5_1(const float * x, void * y, int64_t k) { quantize_row_q5_1_reference(x, (block_q5_1 *) y, k); }

// ---------------------------------------------------------------------------------------------
// Portable forms of the activation quantizers and the dequantizers

namespace tezo::cpu::scalar {

void quantize_row_q8_0(const float * x, block_q8_0 * y, int64_t k) { q8_row<block_q8_0, true>(x, y, k); }
void quantize_row_q8_1(const float * x, block_q8_1 * y, int64_t k) { q8_row<block_q8_1, true>(x, y, k); }

void dequantize_row_q4_0(const block_q4_0 * x, float * y, int64_t k) {
    const int nb = (int) (k / QK);
    for (int b = 0; b < nb; b++, y += QK) {
        const float d = TEZO_FP16_TO_FP32(x[b].d);
        for (int j = 0; j < QK / 2; j++) {
            y[j] = (float) ((x[b].qs[j] & 15) - 8) * d;
            y[j + QK / 2] = (float) ((x[b].qs[j] >> 4) - 8) * d;
        }
    }
}

void dequantize_row_q4_1(const block_q4_1 * x, float * y, int64_t k) {
    const int nb = (int) (k / QK);
    for (int b = 0; b < nb; b++, y += QK) {
        const float d = TEZO_FP16_TO_FP32(x[b].d);
        const float m = TEZO_FP16_TO_FP32(x[b].m);
        for (int j = 0; j < QK / 2; j++) {
            y[j] = fmaf((float) (x[b].qs[j] & 15), d, m);
            y[j + QK / 2] = fmaf((float) (x[b].qs[j] >> 4), d, m);
        }
    }
}

void dequantize_row_q5_0(const block_q5_0 * x, float * y, int64_t k) {
    const int nb = (int) (k / QK);
    for (int b = 0; b < nb; b++, y += QK) {
        const float d = TEZO_FP16_TO_FP32(x[b].d);
        uint32_t qh;
        memcpy(&qh, x[b].qh, 4);
        for (int j = 0; j < QK / 2; j++) {
            const int q0 = (x[b].qs[j] & 15) | (int) (((qh >> j) & 1) << 4);
            const int q1 = (x[b].qs[j] >> 4) | (int) (((qh >> (j + 16)) & 1) << 4);
            y[j] = (float) (q0 - 16) * d;
            y[j + QK / 2] = (float) (q1 - 16) * d;
        }
    }
}

void dequantize_row_q5_1(const block_q5_1 * x, float * y, int64_t k) {
    const int nb = (int) (k / QK);
    for (int b = 0; b < nb; b++, y += QK) {
        const float d = TEZO_FP16_TO_FP32(x[b].d);
        const float m = TEZO_FP16_TO_FP32(x[b].m);
        uint32_t qh;
        memcpy(&qh, x[b].qh, 4);
        for (int j = 0; j < QK / 2; j++) {
            const int q0 = (x[b].qs[j] & 15) | (int) (((qh >> j) & 1) << 4);
            const int q1 = (x[b].qs[j] >> 4) | (int) (((qh >> (j + 16)) & 1) << 4);
            y[j] = fmaf((float) q0, d, m);
            y[j + QK / 2] = fmaf((float) q1, d, m);
        }
    }
}

void dequantize_row_q8_0(const block_q8_0 * x, float * y, int64_t k) {
    const int nb = (int) (k / QK);
    for (int b = 0; b < nb; b++, y += QK) {
        const float d = TEZO_FP16_TO_FP32(x[b].d);
        for (int i = 0; i < QK; i++) {
            y[i] = (float) x[b].qs[i] * d;
        }
    }
}

} // namespace tezo::cpu::scalar

// ---------------------------------------------------------------------------------------------
// Whole-chunk quantizers

namespace {

// Mean square of a row, the floor under every importance weight.
float row_sigma2(const float * x, int64_t n) {
    float sum = 0.0f;
    for (int64_t i = 0; i < n; i++) {
        sum = fmaf(x[i], x[i], sum);
    }
    return sum / (float) n;
}

void block_weights(const float * x, const float * qw, float sigma2, float * w) {
    for (int i = 0; i < QK; i++) {
        w[i] = qw[i] * sqrtf(fmaf(x[i], x[i], sigma2));
    }
}

// One row with importance weights: each block's weights are floored by the row's mean square.
template <typename Block, void (*Weighted)(const float *, const float *, float, Block *)>
void weighted_row(const float * x, const float * qw, Block * y, int64_t n_per_row) {
    const float sigma2 = row_sigma2(x, n_per_row);
    const int nb = (int) (n_per_row / QK);
    for (int b = 0; b < nb; b++) {
        Weighted(x + QK * b, qw + QK * b, sigma2, y + b);
    }
}

template <typename B, int half>
void weighted_symmetric(const float * x, const float * qw, float sigma2, B * y) {
    float w[QK];
    block_weights(x, qw, sigma2, w);
    int8_t L[QK];
    y->d = TEZO_FP32_TO_FP16(make_signed_swept_quants(QK, half, x, L, w));
    int q[QK];
    for (int i = 0; i < QK; i++) q[i] = L[i];
    store_codes(*y, q);
}

// The stored minimum is the negated offset with its half-precision sign flipped.
template <typename B, int top>
void weighted_offset(const float * x, const float * qw, float sigma2, B * y) {
    float w[QK];
    block_weights(x, qw, sigma2, w);
    uint8_t L[QK], Laux[QK];
    float neg_min;
    y->d = TEZO_FP32_TO_FP16(make_qkx3_quants(QK, top, x, w, L, &neg_min, Laux));
    y->m = (tezo_fp16_t) (TEZO_FP32_TO_FP16(neg_min) ^ 0x8000);
    int q[QK];
    for (int i = 0; i < QK; i++) q[i] = L[i];
    store_codes(*y, q);
}

} // namespace

size_t quantize_q4_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return quantize_chunk<block_q4_0, quantize_row_q4_0_reference, weighted_row<block_q4_0, weighted_symmetric<block_q4_0, 8>>>(
        src, dst, nrows, n_per_row, qw, TEZO_TYPE_Q4_0);
}
size_t quantize_q4_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return quantize_chunk<block_q4_1, quantize_row_q4_1_reference, weighted_row<block_q4_1, weighted_offset<block_q4_1, 15>>>(
        src, dst, nrows, n_per_row, qw, TEZO_TYPE_Q4_1);
}
size_t quantize_q5_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return quantize_chunk<block_q5_0, quantize_row_q5_0_reference, weighted_row<block_q5_0, weighted_symmetric<block_q5_0, 16>>>(
        src, dst, nrows, n_per_row, qw, TEZO_TYPE_Q5_0);
}
size_t quantize_q5_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return quantize_chunk<block_q5_1, quantize_row_q5_1_reference, weighted_row<block_q5_1, weighted_offset<block_q5_1, 31>>>(
        src, dst, nrows, n_per_row, qw, TEZO_TYPE_Q5_1);
}

size_t quantize_q8_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    (void) qw;
    quantize_row_q8_0_reference(src, (block_q8_0 *) dst, nrows * n_per_row);
    return (size_t) nrows * tezo_row_size(TEZO_TYPE_Q8_0, n_per_row);
}
