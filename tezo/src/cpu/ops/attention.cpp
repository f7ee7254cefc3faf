// Fused attention kernels. FLASH_ATTN_EXT: out = softmax(scale * q.K^T + slope * mask) . V per
// query row in one pass over the keys (running maximum, running sum, rescaled accumulator),
// with grouped key/value heads. FLASH_ATTN: the older form with scale 1/sqrt(D), a causal flag
// and a two-pass soft-max. FLASH_FF: out = c0 . gelu(b0 . a + b1) + c1. FLASH_ATTN_BACK: the
// gradients of FLASH_ATTN with respect to q, k and v.
#include "cpu/ops/fa_rows_blocks.h"
#include "cpu/ops/transformer_kernels.h"
#include "cpu/platform_vec.h"
#include "ops/ops_impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tezo::cpu {

namespace scalar {

// Adds s * v to acc with one rounding per element. The attention kernels build their weighted sums
// of rows from this, so a vector form has to fuse as well to give the same bits.
void fma_row_f32(int64_t n, float * acc, const float * v, float s) {
    for (int64_t i = 0; i < n; i++) {
        acc[i] = std::fmaf(v[i], s, acc[i]);
    }
}

// Same update with half-precision input; the widening is exact, so the fused add remains the only
// rounding.
void fma_row_f16(int64_t n, float * acc, const tezo_fp16_t * v, float s) {
    for (int64_t i = 0; i < n; i++) {
        acc[i] = std::fmaf(tezo_compute_fp16_to_fp32(v[i]), s, acc[i]);
    }
}

// The eight-lane f16 dot of the fused attention rows.
float fa_dot(int64_t D, const tezo_fp16_t * k, const tezo_fp16_t * q) {
    // Lane j gathers the products at indices j, j + 8, j + 16 and so on. The inner loop reads
    // eight elements without a tail, so D has to be a multiple of 8: D = 12 would read up to index
    // 15.
    float l[8] = {};
    for (int64_t i = 0; i < D; i += 8) {
        for (int j = 0; j < 8; j++) {
            l[j] = std::fmaf(tezo_compute_fp16_to_fp32(k[i + j]), tezo_compute_fp16_to_fp32(q[i + j]), l[j]);
        }
    }
    // Lanes four apart are added first, then neighbours, as a register fold would do. Float
    // addition is not associative, so another order could change the result.
    return ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
}

namespace {

// The two accumulator steps handed to the shared block loop as a template argument: scale shrinks
// what has been gathered so far, add brings in one value row with weight p.
struct fa_ops {
    static void scale(int64_t D, float * acc, float e) {
        for (int64_t i = 0; i < D; i++) acc[i] = acc[i] * e;
    }
    static void add(int64_t D, float * acc, const tezo_fp16_t * v, float p) { fma_row_f16(D, acc, v, p); }
};

} // namespace

// Builds the portable row function from the shared block loop, with the dot product and the
// accumulator steps above plugged in at compile time.
void fa_rows_f16(const tezo_fa_rows & r) { fa_rows_in_blocks<fa_dot, fa_ops>(r); }

} // namespace scalar

} // namespace tezo::cpu

using namespace tezo::cpu;

namespace {

// Address of the first element of row (i1, i2, i3). The strides nb are in bytes, hence the char
// pointer; going through them lets rows be padded or permuted.
inline const char * at(const tezo_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (const char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// The per-head linear position bias: heads below the largest power of two take powers of m0,
// the rest odd powers of m1.
float alibi_slope(float max_bias, uint32_t h, uint32_t n_head_log2, float m0, float m1) {
    // Without a bias the slope is 1, so the mask values are added to the scores as they are.
    if (max_bias <= 0.0f) {
        return 1.0f;
    }
    // With 12 heads and max_bias 8, n_head_log2 is 8, m0 is 2^-1 and m1 is 2^-0.5. Heads 0..7 get
    // 2^-1 to 2^-8, and heads 8..11 get 2^-0.5, 2^-1.5, 2^-2.5 and 2^-3.5, which fall between the
    // first set.
    return h < n_head_log2 ? powf(m0, (float) (h + 1)) : powf(m1, (float) (2 * (h - n_head_log2) + 1));
}

// Requires f32 elements without gaps and strides that do not decrease, which rules out a
// transposed or permuted result. The kernels write whole rows through float pointers and depend on
// the first condition.
void check_result_strides(const tezo_tensor * dst) {
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    TEZO_ASSERT(nb0 == sizeof(float));
    TEZO_ASSERT(nb0 <= nb1);
    TEZO_ASSERT(nb1 <= nb2);
    TEZO_ASSERT(nb2 <= nb3);
}

} // namespace

void tezo_compute_forward_flash_attn_ext(const tezo_compute_params * params, const tezo_tensor * q,
                                         const tezo_tensor * k, const tezo_tensor * v, const tezo_tensor * mask,
                                         tezo_tensor * dst, tezo_compute_state * state) {
    const int32_t prec = tezo_get_op_params_i32(dst, 2);
    if (prec != TEZO_PREC_DEFAULT && prec != TEZO_PREC_F32) {
        TEZO_ASSERT(false);
    }
    const int64_t D = q->ne[0], N = q->ne[1], n_head = q->ne[2], n_batch = q->ne[3];
    const int64_t n_kv = k->ne[1];
    const int64_t ne0 = dst->ne[0], ne2 = dst->ne[2];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const int64_t nek0 = k->ne[0], nev0 = v->ne[0];
    TEZO_ASSERT(ne0 == D);
    // The query index is dimension 2 of the result and the head is dimension 1, the reverse of q.
    // The output address further down swaps the strides to match.
    TEZO_ASSERT(ne2 == N);
    TEZO_ASSERT(nbq0 == tezo_type_size(q->type));
    TEZO_ASSERT(nbk0 == tezo_type_size(k->type));
    TEZO_ASSERT(nbv0 == tezo_type_size(v->type));
    TEZO_ASSERT(nek0 == D);
    TEZO_ASSERT(nev0 == D);
    check_result_strides(dst);
    // The rows read below must exist: q is read as f32, every query head maps onto a key and a
    // value head, every key has a value row, and the mask covers every (query, key) pair.
    TEZO_ASSERT(q->type == TEZO_TYPE_F32);
    TEZO_ASSERT(n_head % k->ne[2] == 0 && n_batch % k->ne[3] == 0);
    TEZO_ASSERT(n_head % v->ne[2] == 0 && n_batch % v->ne[3] == 0);
    TEZO_ASSERT(v->ne[1] == n_kv);
    if (mask != nullptr) {
        TEZO_ASSERT(mask->type == TEZO_TYPE_F16);
        TEZO_ASSERT(mask->ne[0] >= n_kv && mask->ne[1] >= N);
    }
    // K is multiplied in its own dot-product type, into which each q row is converted once; an
    // f32 K takes the q row as it is. V rows are read as f16 or f32, or converted to f32.
    const tezo_type_traits kt = tezo_internal_get_type_traits(k->type);
    // The traits of the type K's dot product expects on its other side; their from_float converts
    // the q row. It may be missing only when that type is f32, since then no conversion takes
    // place.
    const tezo_type_traits qt = tezo_internal_get_type_traits(kt.vec_dot_type);
    if (kt.vec_dot == nullptr || (kt.vec_dot_type != TEZO_TYPE_F32 && qt.from_float == nullptr)) {
        TEZO_ASSERT(false);
    }
    const tezo_to_float_t v_to_float = tezo_internal_get_type_traits(v->type).to_float;
    if (v->type != TEZO_TYPE_F32 && v->type != TEZO_TYPE_F16 && v_to_float == nullptr) {
        TEZO_ASSERT(false);
    }
    if (tezo_is_side_phase(params)) {
        return;
    }

    const float scale = tezo_get_op_params_f32(dst, 0);
    const float max_bias = tezo_get_op_params_f32(dst, 1);
    // Largest power of two not above the head count, for example 8 for 12 heads. It is at least 1
    // as long as there is a head.
    const uint32_t n_head_log2 = 1u << (uint32_t) floor(log2((double) (uint32_t) n_head));
    const float m0 = powf(2.0f, -max_bias / (float) n_head_log2);
    const float m1 = powf(2.0f, -(max_bias * 0.5f) / (float) n_head_log2);
    // The half-precision path takes over completely when it applies and receives the slope
    // constants already computed. Everything below is the general path for the other type
    // combinations.
    if (tezo_flash_attn_ext_f16_applies(q, k, v, mask)) {
        tezo_flash_attn_ext_f16(params, q, k, v, mask, dst, state, scale, max_bias, n_head_log2, m0, m1);
        return;
    }
    // How many consecutive query heads share one key or value head. With 8 query heads and 2 key
    // heads rk2 is 4, so query heads 0..3 read key head 0 and 4..7 read key head 1.
    const int64_t rk2 = n_head / k->ne[2], rk3 = n_batch / k->ne[3];
    const int64_t rv2 = n_head / v->ne[2], rv3 = n_batch / v->ne[3];

    // A task's slice holds D floats of accumulator, D for a converted value row and D for a
    // converted query row, then 16 floats that keep it apart from the next task's slice.
    float * slice = (float *) params->wdata + (size_t) params->ith * (size_t) (3 * D + 16);
    float * vrow = slice + D;
    // The gap after the last slice is not needed, so 16 is taken off before comparing with the
    // buffer size.
    TEZO_ASSERT((size_t) ((params->ith + 1) * (3 * D + 16) - 16) * sizeof(float) <= params->wsize);

    // Consecutive query rows that share their key and value heads (the query heads of one
    // group, or the queries of one head) go over the keys together, so that each key and value
    // row comes from memory once for all of them. Each row keeps its own state and does its
    // arithmetic in the same order as alone, so the grouping never changes a result. The first
    // row of a group lives in the work buffer, the others on the stack (heads up to 256).
    constexpr int group_rows = 8;
    constexpr int64_t group_max_d = 256;
    // One entry for each group row after the first: the accumulator in the first D floats, the
    // converted query in the next D. The shared value row stays in the work buffer.
    alignas(32) float extra[group_rows - 1][2 * group_max_d];
    const int group_max = D <= group_max_d ? group_rows : 1;
    // State of one query row during the pass over the keys. M is the largest score so far, and S
    // and acc are the weight sum and the weighted value sum, both relative to exp(M). That common
    // factor cancels in the final division.
    struct row_state {
        int64_t iq1, iq2, iq3;
        float slope, S, M;
        const tezo_fp16_t * mp;
        const void * qk;
        float * acc;
    };
    row_state st[group_rows];

    const int32_t nr = (int32_t) (N * n_head * n_batch);
    const tezo_row_block rows = tezo_rows_of_task(nr, params->ith, params->nth);
    for (int32_t ir = rows.ir0; ir < rows.ir1;) {
        int g = 0;
        int64_t ik2 = 0, ik3 = 0, iv2 = 0, iv3 = 0;
        for (; ir < rows.ir1 && g < group_max; ir++, g++) {
            // Splits the flat row number into batch, head and query, with the query running
            // fastest. With N = 5 and 2 heads, row 17 gives iq3 = 1, iq2 = (17 - 10) / 5 = 1 and
            // iq1 = 2.
            const int64_t iq3 = ir / (n_head * N);
            const int64_t iq2 = (ir - iq3 * n_head * N) / N;
            const int64_t iq1 = ir - iq3 * n_head * N - iq2 * N;
            // A row with other key or value heads ends the group. The break skips the increment of
            // ir, so that row opens the next group; the first row is accepted without this test,
            // so every group makes progress.
            if (g > 0 && (iq2 / rk2 != ik2 || iq3 / rk3 != ik3 || iq2 / rv2 != iv2 || iq3 / rv3 != iv3)) {
                break;
            }
            ik2 = iq2 / rk2, ik3 = iq3 / rk3;
            iv2 = iq2 / rv2, iv3 = iq3 / rv3;
            row_state & r = st[g];
            r.iq1 = iq1, r.iq2 = iq2, r.iq3 = iq3;
            r.slope = alibi_slope(max_bias, (uint32_t) iq2, n_head_log2, m0, m1);
            r.S = 0.0f;
            // Starting at minus infinity makes the first finite score a new maximum: ms becomes
            // exp(-inf) = 0 and S becomes 0 * 0 + 1 = 1.
            r.M = -INFINITY;
            // The mask row is chosen by the query index alone, so all heads and batches share one
            // mask plane.
            r.mp = mask ? (const tezo_fp16_t *) ((const char *) mask->data + iq1 * mask->nb[1]) : nullptr;
            r.acc = g == 0 ? slice : extra[g - 1];
            memset(r.acc, 0, (size_t) D * sizeof(float));
            void * qconv = g == 0 ? (void *) (slice + 2 * D) : (void *) (extra[g - 1] + D);
            const float * qrow = (const float *) at(q, iq1, iq2, iq3);
            r.qk = qrow;
            if (kt.vec_dot_type != TEZO_TYPE_F32) {
                qt.from_float(qrow, qconv, D);
                r.qk = qconv;
            }
        }
        for (int64_t ic = 0; ic < n_kv; ic++) {
            const char * kp = at(k, ic, ik2, ik3);
            const char * vp = at(v, ic, iv2, iv3);
            // Marks whether vrow already holds this key's value row. The conversion waits for the
            // first query that needs it, so a key masked for the whole group costs none.
            bool converted = false;
            for (int j = 0; j < g; j++) {
                row_state & r = st[j];
                const float mv = r.mp ? r.slope * tezo_compute_fp16_to_fp32(r.mp[ic]) : 0.0f;
                // A masked key is left out before its dot product and leaves M, S and the
                // accumulator untouched. The test comes after the slope is applied; a positive
                // slope keeps minus infinity as it is.
                if (mv == -INFINITY) {
                    continue;
                }
                float s = 0.0f;
                kt.vec_dot((int) D, &s, 0, kp, 0, r.qk, 0, 1);
                // One fused step gives the score as dot * scale + bias, so the product is not
                // rounded before the mask value is added.
                s = std::fmaf(s, scale, mv);
                float ms = 1.0f;
                float vs = 1.0f;
                // A new maximum rescales what was gathered so that the new key has weight 1. For
                // scores 1 and then 3, the second step has ms = exp(-2), about 0.135: acc becomes
                // 0.135 * v0 + v1 and S becomes 1.135. Dividing gives the soft-max without a
                // second pass over the keys.
                if (s > r.M) {
                    ms = expf(r.M - s);
                    r.M = s;
                    vec_scale(r.acc, 1, &ms, r.acc, 1, D);
                } else {
                    // The score is not above the maximum, so the exponent is at most 0 and the
                    // weight at most 1; large scores cannot overflow the exponential.
                    vs = expf(s - r.M);
                }
                if (v->type == TEZO_TYPE_F16) {
                    kernels().fma_row_f16(D, r.acc, (const tezo_fp16_t *) vp, vs);
                } else if (v->type == TEZO_TYPE_F32) {
                    kernels().fma_row_f32(D, r.acc, (const float *) vp, vs);
                } else {
                    if (!converted) {
                        v_to_float(vp, vrow, D);
                        converted = true;
                    }
                    kernels().fma_row_f32(D, r.acc, vrow, vs);
                }
                // Must use the same ms and vs as the accumulator update, or sum and accumulator
                // would refer to different maxima. One of the two factors is 1 on either branch.
                r.S = std::fmaf(r.S, ms, vs);
            }
        }
        for (int j = 0; j < g; j++) {
            const row_state & r = st[j];
            // The query index steps by nb[2] and the head by nb[1], because the result has those
            // two dimensions swapped against q.
            float * out = (float *) ((char *) dst->data + r.iq1 * dst->nb[2] + r.iq2 * dst->nb[1] + r.iq3 * dst->nb[3]);
            // Comparing with exact zero is enough: each new maximum leaves S at 1 or more, and
            // later weights only add to it.
            if (r.S == 0.0f) {
                // No key was visible to this query: it attends to nothing, so its output is
                // zero (dividing would give NaNs that spread through every later layer).
                memset(out, 0, (size_t) D * sizeof(float));
                continue;
            }
            const float inv = 1.0f / r.S;
            vec_scale(r.acc, 1, &inv, r.acc, 1, D);
            memcpy(out, r.acc, (size_t) D * sizeof(float));
        }
    }
}

// Handles one query row at a time: dots with the keys, scaling, soft-max over the finished row,
// then one dot per output element. V is stored transposed, with row ic holding component ic of
// every key, so each output element is a single dot of that row with the weights.
void tezo_compute_forward_flash_attn(const tezo_compute_params * params, bool masked, tezo_tensor * dst) {
    const tezo_tensor * q = dst->src[0];
    const tezo_tensor * k = dst->src[1];
    const tezo_tensor * v = dst->src[2];
    const bool f16 = q->type == TEZO_TYPE_F16;
    if (!f16 && q->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    const int64_t D = q->ne[0], N = q->ne[1], M = k->ne[1];
    // The number of keys that come before the first query's own position. In the causal form query
    // iq1 sees keys 0..P + iq1, which needs P to be non-negative.
    const int64_t P = M - N;
    // The score row is padded to a multiple of 4 so that the exponential runs in whole groups of
    // four. With M = 5 it has 8 entries, 3 of them padding.
    const int64_t Mp = TEZO_PAD(M, 4);
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const int64_t nek0 = k->ne[0], nev1 = v->ne[1];
    TEZO_ASSERT(ne0 == D);
    TEZO_ASSERT(ne1 == N);
    TEZO_ASSERT(P >= 0);
    if (f16) {
        TEZO_ASSERT(nbq0 == sizeof(tezo_fp16_t));
        TEZO_ASSERT(nbk0 == sizeof(tezo_fp16_t));
        TEZO_ASSERT(nbv0 == sizeof(tezo_fp16_t));
    } else {
        TEZO_ASSERT(nbq0 == sizeof(float));
        TEZO_ASSERT(nbk0 == sizeof(float));
        TEZO_ASSERT(nbv0 == sizeof(float));
    }
    TEZO_ASSERT(nek0 == D);
    TEZO_ASSERT(nev1 == D);
    check_result_strides(dst);
    // All three are read in q's type; V's rows hold one value per key; K and V have q's batch.
    TEZO_ASSERT(k->type == q->type && v->type == q->type);
    TEZO_ASSERT(v->ne[0] == M);
    TEZO_ASSERT(k->ne[3] >= q->ne[3] && v->ne[3] >= q->ne[3]);
    if (tezo_is_side_phase(params)) {
        return;
    }
    const float scale = 1.0f / sqrtf((float) D);
    const int64_t n_head = q->ne[2];
    // The f32 path needs only the score row. The f16 path adds a half-precision copy of the
    // weights behind it at S + Mp, within another Mp floats.
    const size_t slice = f16 ? (size_t) (2 * Mp + 16) : (size_t) (Mp + 16);
    float * S = (float *) params->wdata + (size_t) params->ith * slice;
    TEZO_ASSERT(((size_t) (params->ith + 1) * slice - 16) * sizeof(float) <= params->wsize);
    tezo_fp16_t * S16 = (tezo_fp16_t *) (S + Mp);

    const int32_t nr = (int32_t) (N * n_head * q->ne[3]);
    const tezo_row_block rows = tezo_rows_of_task(nr, params->ith, params->nth);
    for (int32_t ir = rows.ir0; ir < rows.ir1; ir++) {
        const int64_t iq3 = ir / (n_head * N);
        const int64_t iq2 = (ir - iq3 * n_head * N) / N;
        const int64_t iq1 = ir - iq3 * n_head * N - iq2 * N;
        // Key and value heads repeat in turn here: with 4 query heads and 2 key heads, query heads
        // 0 and 2 use key head 0. The extended kernel divides instead and gives heads 0 and 1 the
        // same key head.
        const int64_t ik2 = iq2 % k->ne[2];
        const int64_t iv2 = iq2 % v->ne[2];
        // Minus infinity makes the padding weigh exp(-inf) = 0. It has to be refilled for every
        // row, since the soft-max works in place and leaves its results there.
        for (int64_t i = M; i < Mp; i++) {
            S[i] = -INFINITY;
        }
        const char * qrow = at(q, iq1, iq2, iq3);
        float * out = (float *) ((char *) dst->data + iq1 * dst->nb[1] + iq2 * dst->nb[2] + iq3 * dst->nb[3]);
        if (!f16) {
            // With N = 2 and M = 5, P is 3: query 0 sees 4 keys and query 1 sees all 5. Hidden
            // keys get no dot product and are set to minus infinity below.
            const int64_t n_vis = masked ? P + iq1 + 1 : M;
            for (int64_t ic = 0; ic < n_vis; ic++) {
                tezo_vec_dot_f32((int) D, &S[ic], 0, at(k, ic, ik2, iq3), 0, qrow, 0, 1);
            }
            vec_scale(S, 1, &scale, S, 1, n_vis);
            for (int64_t i = n_vis; i < M; i++) {
                S[i] = -INFINITY;
            }
            float max = -INFINITY;
            vec_max(S, 1, &max, n_vis);
            // Runs over the padded length; hidden and padding entries contribute 0 to the sum. The
            // maximum is subtracted first, so the largest exponent is 0 and the exponentials
            // cannot overflow.
            const double sum = kernels().soft_max_exp_row(Mp, S, S, max);
            const float inv = (float) (1.0 / sum);
            // Only the visible weights are normalised, and the value dots below stop at n_vis too.
            vec_scale(S, 1, &inv, S, 1, n_vis);
            for (int64_t ic = 0; ic < D; ic++) {
                tezo_vec_dot_f32((int) n_vis, &out[ic], 0, at(v, ic, iv2, iq3), 0, S, 0, 1);
            }
        } else {
            // This path computes all M dots and hides the later keys afterwards, so its maximum
            // and value dots cover the full row, with zero weights at the hidden keys.
            for (int64_t ic = 0; ic < M; ic++) {
                tezo_vec_dot_f16((int) D, &S[ic], 0, at(k, ic, ik2, iq3), 0, qrow, 0, 1);
            }
            vec_scale(S, 1, &scale, S, 1, M);
            if (masked) {
                for (int64_t i = P; i < M; i++) {
                    if (i > P + iq1) {
                        S[i] = -INFINITY;
                    }
                }
            }
            float max = -INFINITY;
            vec_max(S, 1, &max, M);
            const double sum = kernels().soft_max_exp_row(Mp, S, S, max);
            const float inv = (float) (1.0 / sum);
            for (int64_t i = 0; i < M; i++) {
                // The weights are normalised in f32 and rounded to half once, because the value
                // dot takes both operands as f16.
                S16[i] = tezo_compute_fp32_to_fp16(S[i] * inv);
            }
            for (int64_t ic = 0; ic < D; ic++) {
                tezo_vec_dot_f16((int) M, &out[ic], 0, at(v, ic, iv2, iq3), 0, S16, 0, 1);
            }
        }
    }
}

// Each row of a passes through two matrix products, written as dots with the rows of b0 (M rows of
// length D) and c0 (D rows of length M). The hidden row exists in f32 for the bias and in f16 for
// the second product.
void tezo_compute_forward_flash_ff(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * a = dst->src[0];
    const tezo_tensor * b0 = dst->src[1];
    const tezo_tensor * b1 = dst->src[2];
    const tezo_tensor * c0 = dst->src[3];
    const tezo_tensor * c1 = dst->src[4];
    if (b0->type != TEZO_TYPE_F16) {
        TEZO_ASSERT(false);
    }
    const int64_t D = a->ne[0], M = b0->ne[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t nea0 = a->ne[0], nea1 = a->ne[1], nea2 = a->ne[2];
    const size_t nba0 = a->nb[0], nbb00 = b0->nb[0], nbb10 = b1->nb[0], nbc00 = c0->nb[0], nbc10 = c1->nb[0];
    const int64_t neb00 = b0->ne[0], neb10 = b1->ne[0], neb11 = b1->ne[1];
    const int64_t nec00 = c0->ne[0], nec01 = c0->ne[1], nec10 = c1->ne[0], nec11 = c1->ne[1];
    TEZO_ASSERT(ne0 == nea0);
    TEZO_ASSERT(ne1 == nea1);
    TEZO_ASSERT(ne2 == nea2);
    TEZO_ASSERT(nba0 == sizeof(tezo_fp16_t));
    TEZO_ASSERT(nbb00 == sizeof(tezo_fp16_t));
    TEZO_ASSERT(nbb10 == sizeof(float));
    TEZO_ASSERT(nbc00 == sizeof(tezo_fp16_t));
    TEZO_ASSERT(nbc10 == sizeof(float));
    TEZO_ASSERT(neb00 == D);
    TEZO_ASSERT(neb10 == M);
    TEZO_ASSERT(neb11 == 1);
    TEZO_ASSERT(nec00 == M);
    TEZO_ASSERT(nec01 == D);
    TEZO_ASSERT(nec10 == D);
    TEZO_ASSERT(nec11 == 1);
    check_result_strides(dst);
    // The weights are read at a's planes and a is read as f16.
    TEZO_ASSERT(a->type == TEZO_TYPE_F16 && c0->type == TEZO_TYPE_F16);
    TEZO_ASSERT(b0->ne[2] >= a->ne[2] && b0->ne[3] >= a->ne[3] && c0->ne[2] >= a->ne[2] && c0->ne[3] >= a->ne[3]);
    if (tezo_is_side_phase(params)) {
        return;
    }
    const size_t slice = (size_t) (2 * M + 16);
    float * hidden = (float *) params->wdata + (size_t) params->ith * slice;
    TEZO_ASSERT(((size_t) (params->ith + 1) * slice - 16) * sizeof(float) <= params->wsize);
    tezo_fp16_t * hidden16 = (tezo_fp16_t *) (hidden + M);
    // The biases are read from the start of their data for all rows of a, so one bias row serves
    // every plane, while the weight matrices are taken at the plane of the current row.
    const float * bias1 = (const float *) b1->data;
    const float * bias2 = (const float *) c1->data;
    const int32_t nr = (int32_t) (a->ne[1] * a->ne[2] * a->ne[3]);
    const tezo_row_block rows = tezo_rows_of_task(nr, params->ith, params->nth);
    for (int32_t ir = rows.ir0; ir < rows.ir1; ir++) {
        const int64_t ia3 = ir / (nea2 * nea1);
        const int64_t ia2 = (ir - ia3 * nea2 * nea1) / nea1;
        const int64_t ia1 = ir - ia3 * nea2 * nea1 - ia2 * nea1;
        const char * arow = at(a, ia1, ia2, ia3);
        for (int64_t ic = 0; ic < M; ic++) {
            tezo_vec_dot_f16((int) D, &hidden[ic], 0, at(b0, ic, ia2, ia3), 0, arow, 0, 1);
        }
        vec_add(hidden, 1, bias1, 1, hidden, 1, M);
        for (int64_t i = 0; i < M; i++) {
            // The hidden value is rounded to half and its 16 bits index the table directly. The
            // entry is itself a half, ready for the dot with c0 without another conversion.
            hidden16[i] = tezo_table_gelu_f16[tezo_compute_fp32_to_fp16(hidden[i])];
        }
        float * out = (float *) ((char *) dst->data + ia1 * dst->nb[1] + ia2 * dst->nb[2] + ia3 * dst->nb[3]);
        for (int64_t ic = 0; ic < D; ic++) {
            tezo_vec_dot_f16((int) M, &out[ic], 0, at(c0, ic, ia2, ia3), 0, hidden16, 0, 1);
        }
        vec_add(out, 1, bias2, 1, out, 1, D);
    }
}

// Repeats the forward soft-max for one query, then carries the incoming gradient d back through
// the value product, the soft-max and the scaling, and adds the results to the three gradients.
// Like the forward kernel it expects V transposed.
void tezo_compute_forward_flash_attn_back(const tezo_compute_params * params, bool masked, tezo_tensor * dst) {
    const tezo_tensor * q = dst->src[0];
    const tezo_tensor * k = dst->src[1];
    const tezo_tensor * v = dst->src[2];
    const tezo_tensor * d = dst->src[3];
    if (q->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
    const int64_t D = q->ne[0], N = q->ne[1], M = k->ne[1];
    const int64_t P = M - N;
    const int64_t Mp = TEZO_PAD(M, 4);
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const int64_t nek0 = k->ne[0], nev1 = v->ne[1], ned0 = d->ne[0], ned1 = d->ne[1];
    TEZO_ASSERT(P >= 0);
    TEZO_ASSERT(nbq0 == sizeof(float));
    TEZO_ASSERT(nbk0 == sizeof(float));
    TEZO_ASSERT(nbv0 == sizeof(float));
    TEZO_ASSERT(nek0 == D);
    TEZO_ASSERT(nev1 == D);
    TEZO_ASSERT(ned0 == D);
    TEZO_ASSERT(ned1 == N);
    check_result_strides(dst);
    TEZO_ASSERT(k->type == TEZO_TYPE_F32 && v->type == TEZO_TYPE_F32 && d->type == TEZO_TYPE_F32);
    if (params->type == TEZO_TASK_TYPE_INIT) {
        // The compute phase only adds to the gradients, so they must start at zero. One task
        // clears the whole result in the init phase, before any rows are added.
        if (params->ith == 0) {
            memset(dst->data, 0, (size_t) tezo_nelements(dst) * sizeof(float));
        }
        return;
    }
    if (params->type == TEZO_TASK_TYPE_FINALIZE) {
        return;
    }
    TEZO_ASSERT(tezo_blck_size(dst->type) == 1);
    const float scale = 1.0f / sqrtf((float) D);
    const int64_t nek2 = k->ne[2], nek3 = k->ne[3];
    const int64_t rep = q->ne[2] / nek2;
    const size_t elem = tezo_type_size(dst->type);
    float * grad_q = (float *) dst->data;
    // The result is one block holding the gradients of q, k and v in that order, with the start of
    // the second and third rounded up to 16 bytes from the part before. Strides of dst play no
    // part in addressing them.
    float * grad_k = (float *) ((char *) dst->data + TEZO_PAD((size_t) tezo_nelements(q) * elem, 16));
    float * grad_v = (float *) ((char *) grad_k + TEZO_PAD((size_t) tezo_nelements(k) * elem, 16));

    // S and SM side by side in one slice; a gap between them would not fit the planned buffer
    // for very small heads.
    const int64_t Lmax = std::max(D, Mp);
    const size_t slice = (size_t) (2 * Lmax + 16);
    float * S = (float *) params->wdata + (size_t) params->ith * slice;
    float * SM = S + Lmax;
    TEZO_ASSERT(((size_t) (params->ith + 1) * slice - 16) * sizeof(float) <= params->wsize);

    // Work is split by key head and not by query row. Every query that uses a head adds to the
    // same parts of grad_k and grad_v, so keeping them in one task avoids concurrent writes
    // without locks.
    const int32_t nr = (int32_t) (nek2 * nek3);
    const tezo_row_block rows = tezo_rows_of_task(nr, params->ith, params->nth);
    for (int32_t ir = rows.ir0; ir < rows.ir1; ir++) {
        const int64_t ik3 = ir / nek2;
        const int64_t ik2 = ir - ik3 * nek2;
        for (int64_t irep = 0; irep < rep; irep++) {
            // Visits the query heads that the forward kernel maps onto this key head by its
            // modulo: with 2 key heads and rep = 2, key head 1 serves query heads 1 and 3.
            const int64_t iq2 = ik2 + irep * nek2;
            const int64_t iq3 = ik3;
            for (int64_t iq1 = 0; iq1 < N; iq1++) {
                for (int64_t i = M; i < Mp; i++) {
                    S[i] = -INFINITY;
                }
                const int64_t n_vis = masked ? P + iq1 + 1 : M;
                const float * qrow = (const float *) at(q, iq1, iq2, iq3);
                for (int64_t ic = 0; ic < n_vis; ic++) {
                    tezo_vec_dot_f32((int) D, &S[ic], 0, at(k, ic, ik2, ik3), 0, qrow, 0, 1);
                }
                vec_scale(S, 1, &scale, S, 1, n_vis);
                for (int64_t i = n_vis; i < M; i++) {
                    S[i] = -INFINITY;
                }
                float max = -INFINITY;
                vec_max(S, 1, &max, n_vis);
                // The weights go to SM and not back into S: S is about to be reused for gradients,
                // while SM is still needed for the soft-max derivative and for the gradient of v.
                const double sum = kernels().soft_max_exp_row(Mp, SM, S, max);
                const float inv = (float) (1.0 / sum);
                vec_scale(SM, 1, &inv, SM, 1, n_vis);

                const float * drow = (const float *) at(d, iq1, iq2, iq3);
                // From here S holds gradients. Adding drow[ic] times row ic of V over all
                // components gives the gradient with respect to each key's weight.
                memset(S, 0, (size_t) n_vis * sizeof(float));
                for (int64_t ic = 0; ic < D; ic++) {
                    kernels().fma_row_f32(n_vis, S, (const float *) at(v, ic, ik2, ik3), drow[ic]);
                }
                float g = 0.0f;
                tezo_vec_dot_f32((int) n_vis, &g, 0, SM, 0, S, 0, 1);
                for (int64_t i = 0; i < n_vis; i++) {
                    // The soft-max derivative without forming its matrix: subtract the weighted
                    // mean g, then multiply by the weight. For weights (0.25, 0.75) and gradients
                    // (4, 0), g is 1 and the result is (0.75, -0.75), which sums to 0 as it must,
                    // since shifting all scores equally changes nothing.
                    S[i] = (S[i] - g) * SM[i];
                }
                // The scores were multiplied by scale on the way forward, so their gradient takes
                // the same factor before it reaches q and k.
                vec_scale(S, 1, &scale, S, 1, n_vis);

                // The gradient rows are packed without gaps, so the offset is counted in elements.
                // A score is the dot of q and k, hence q's gradient gathers the key rows weighted
                // by the score gradients.
                float * gq = grad_q + ((iq3 * q->ne[2] + iq2) * N + iq1) * D;
                for (int64_t ic = 0; ic < n_vis; ic++) {
                    kernels().fma_row_f32(D, gq, (const float *) at(k, ic, ik2, ik3), S[ic]);
                }
                for (int64_t ic = 0; ic < n_vis; ic++) {
                    // The mirror image for k: key ic receives the query row times its score
                    // gradient. The rows add up over all queries and repeated heads.
                    float * gk = grad_k + ((ik3 * nek2 + ik2) * M + ic) * D;
                    kernels().fma_row_f32(D, gk, qrow, S[ic]);
                }
                for (int64_t ic = 0; ic < D; ic++) {
                    // The output is linear in V, so row ic of its gradient is the weight row times
                    // drow[ic]. Only visible keys are touched; hidden ones had weight 0.
                    float * gv = grad_v + ((ik3 * nek2 + ik2) * D + ic) * v->ne[0];
                    kernels().fma_row_f32(n_vis, gv, SM, drow[ic]);
                }
            }
        }
    }
}

void tezo_compute_forward_flash_attn_ext_node(const tezo_compute_params * params, tezo_tensor * dst,
                                              tezo_compute_state * state) {
    // The mask is the fourth source and may be null, in which case the kernel adds no bias and
    // skips no key.
    tezo_compute_forward_flash_attn_ext(params, dst->src[0], dst->src[1], dst->src[2], dst->src[3], dst, state);
}

namespace {
// Reads the causal flag from the first parameter word and accepts only 0 or 1, so a damaged
// parameter stops here and is not taken as true.
bool masked_flag(const tezo_tensor * dst) {
    const int32_t t = tezo_get_op_params_i32(dst, 0);
    TEZO_ASSERT(t == 0 || t == 1);
    return t != 0;
}
} // namespace

void tezo_compute_forward_flash_attn_node(const tezo_compute_params * params, tezo_tensor * dst) {
    tezo_compute_forward_flash_attn(params, masked_flag(dst), dst);
}

// Reads the flag from the same parameter slot as the forward node; both passes need the same
// value, or the gradients would belong to a different attention pattern.
void tezo_compute_forward_flash_attn_back_node(const tezo_compute_params * params, tezo_tensor * dst) {
    tezo_compute_forward_flash_attn_back(params, masked_flag(dst), dst);
}
