// Importance-weighted K-quant quantization: every group search weighs each value by its
// column's importance, and the super-block scales come from a weighted fit over the group
// scales instead of from the largest one.
#include "quants/quants_impl.h"

namespace {

// w_i = c_i * sqrt(sigma2 + x_i^2), sigma2 = scale * (sum of x^2) / 256; W[g] sums group g.
void superblock_weights(const float * x, const float * c, float scale, int group, float * w, float * W) {
    float sum_x2 = 0.0f;
    for (int i = 0; i < QK_K; i++) {
        sum_x2 += x[i] * x[i];
    }
    // The sigma2 term keeps small values from losing all their weight: where the mean square is 4
    // and scale is 1, a value of 0 still weighs 2c. Scale 2 flattens the weights further, to about
    // 2.83c for the same value.
    const float sigma2 = scale * sum_x2 / QK_K;
    for (int i = 0; i < QK_K; i++) {
        w[i] = c[i] * sqrtf(sigma2 + x[i] * x[i]);
    }
    // Writes QK_K / group sums, so W needs 16 entries for groups of 16 and 8 for groups of 32.
    for (int g = 0; g < QK_K / group; g++) {
        float sum = 0.0f;
        for (int i = 0; i < group; i++) {
            sum += w[group * g + i];
        }
        W[g] = sum;
    }
}

// Works in two levels: each group of 16 gets its own scale and minimum, then the 16 scales and the
// 16 minimums are each fitted to 4-bit codes, with the group sums W as weights. A group that
// carries more importance thus pulls d and dmin towards its own values.
void weighted_q2_K(const float * x, const float * qw, block_q2_K * y) {
    float w[QK_K], W[16], scales[16], mins[16];
    uint8_t L[QK_K], Laux[16], a[16], b[16];
    superblock_weights(x, qw, 1.0f, 16, w, W);
    for (int g = 0; g < 16; g++) {
        scales[g] = make_qkx3_quants(16, 3, x + 16 * g, w + 16 * g, L + 16 * g, &mins[g], Laux);
    }
    const float d = make_unsigned_code_quants(16, 15, scales, a, W);
    const float m = make_unsigned_code_quants(16, 15, mins, b, W);
    y->d = TEZO_FP32_TO_FP16(d);
    y->dmin = TEZO_FP32_TO_FP16(m);
    for (int g = 0; g < 16; g++) {
        // Both codes must stay within 0..15 to share the byte: a = 5 and b = 9 give 5 | 144 = 149.
        y->scales[g] = (uint8_t) (a[g] | (b[g] << 4));
    }
    // Comes last because it receives only x, L and y, so the stored scales, d and dmin must
    // already be in y.
    requantize_pack_q2_K(x, L, y);
}

void weighted_q3_K(const float * x, const float * qw, block_q3_K * y) {
    float w[QK_K], W[16], scales[16];
    int8_t L[QK_K], a[16];
    superblock_weights(x, qw, 2.0f, 16, w, W);
    for (int g = 0; g < 16; g++) {
        scales[g] = make_signed_swept_quants(16, 4, x + 16 * g, L + 16 * g, w + 16 * g);
    }
    // Sixteen 6-bit codes share twelve bytes, so the bytes are cleared once before the groups are
    // packed one at a time.
    memset(y->scales, 0, sizeof(y->scales));
    // The group scales are themselves fitted as signed codes, since a group's scale may be
    // negative; this format stores no minimums.
    const float d = make_signed_swept_quants(16, 32, scales, a, W);
    for (int g = 0; g < 16; g++) {
        pack_q3_K_scale(g, a[g], y->scales);
    }
    y->d = TEZO_FP32_TO_FP16(d);
    requantize_pack_q3_K(x, L, y);
}

// Does the part q4_K and q5_K have in common, with nmax 15 or 31 setting the code range. It fills
// L and the scale fields of y but packs no codes, so the caller must follow with its own
// requantize step.
template <typename Block>
void weighted_k(const float * x, const float * qw, Block * y, uint8_t * L, int nmax) {
    float w[QK_K], W[8], scales[8], mins[8];
    uint8_t Laux[32], a[8], b[8];
    superblock_weights(x, qw, 2.0f, 32, w, W);
    for (int g = 0; g < 8; g++) {
        scales[g] = make_qkx3_quants(32, nmax, x + 32 * g, w + 32 * g, L + 32 * g, &mins[g], Laux);
    }
    // The limit 63 is what six bits hold; eight scales and eight minimums then take 96 bits, the
    // twelve bytes of y->scales.
    const float d = make_unsigned_code_quants(8, 63, scales, a, W);
    const float m = make_unsigned_code_quants(8, 63, mins, b, W);
    pack_k_scales(a, b, y->scales);
    y->d = TEZO_FP32_TO_FP16(d);
    y->dmin = TEZO_FP32_TO_FP16(m);
}

void weighted_q4_K(const float * x, const float * qw, block_q4_K * y) {
    uint8_t L[QK_K];
    weighted_k(x, qw, y, L, 15);
    requantize_pack_q4_K(x, L, y);
}

void weighted_q5_K(const float * x, const float * qw, block_q5_K * y) {
    uint8_t L[QK_K];
    weighted_k(x, qw, y, L, 31);
    requantize_pack_q5_K(x, L, y);
}

void weighted_q6_K(const float * x, const float * qw, block_q6_K * y) {
    int8_t L[QK_K];
    float scales[16];
    for (int g = 0; g < 16; g++) {
        // The importances go in as they are, without the sigma2 term the other formats add, so a
        // column of importance 0 has weight 0 here whatever its value.
        scales[g] = make_signed_swept_quants(16, 32, x + 16 * g, L + 16 * g, qw + 16 * g);
    }
    finish_q6_K(x, scales, L, y);
}

// Moves through values, importances and blocks in step. Only whole blocks are written: 600 values
// per row would give two blocks and leave the last 88 unread.
template <typename Block, void (*Weighted)(const float *, const float *, Block *)>
void weighted_row(const float * x, const float * qw, Block * y, int64_t n_per_row) {
    const int nb = (int) (n_per_row / QK_K);
    for (int b = 0; b < nb; b++) {
        Weighted(x + QK_K * b, qw + QK_K * b, y + b);
    }
}

} // namespace

size_t quantize_q2_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return quantize_chunk<block_q2_K, quantize_row_q2_K_reference, weighted_row<block_q2_K, weighted_q2_K>>(
        src, dst, nrows, n_per_row, qw, TEZO_TYPE_Q2_K);
}
size_t quantize_q3_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return quantize_chunk<block_q3_K, quantize_row_q3_K_reference, weighted_row<block_q3_K, weighted_q3_K>>(
        src, dst, nrows, n_per_row, qw, TEZO_TYPE_Q3_K);
}
size_t quantize_q4_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return quantize_chunk<block_q4_K, quantize_row_q4_K_reference, weighted_row<block_q4_K, weighted_q4_K>>(
        src, dst, nrows, n_per_row, qw, TEZO_TYPE_Q4_K);
}
size_t quantize_q5_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return quantize_chunk<block_q5_K, quantize_row_q5_K_reference, weighted_row<block_q5_K, weighted_q5_K>>(
        src, dst, nrows, n_per_row, qw, TEZO_TYPE_Q5_K);
}
size_t quantize_q6_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return quantize_chunk<block_q6_K, quantize_row_q6_K_reference, weighted_row<block_q6_K, weighted_q6_K>>(
        src, dst, nrows, n_per_row, qw, TEZO_TYPE_Q6_K);
}
