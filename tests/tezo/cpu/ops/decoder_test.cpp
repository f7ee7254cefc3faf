// One decoder layer as the model library builds it (rms_norm, projections, rotary embedding,
// fused attention over an f16 cache, output projection, SILU-gated feed-forward, residual
// adds) against a double-precision reference, bit-identical across thread counts.
#include "support/op_harness.h"

using namespace vk_test;

namespace {

// The shapes depend on each other: head * n_head must equal n_embd (16 * 4 = 64), since queries
// and attention output are reshaped between the two forms, and n_head must be a multiple of
// n_head_kv, since here 4 / 2 = 2 query heads share each key/value head.
constexpr int64_t n_embd = 64, n_head = 4, n_head_kv = 2, head = 16, n_ff = 96, n_tok = 5;
constexpr float eps = 1e-5f;

// The input rows, the two norm gains (wn, wf) and the weight matrices. Each matrix is stored as
// output rows of input-many values, which both the graph and the reference rely on.
struct layer {
    std::vector<float> x, wn, wq, wk, wv, wo, wf, wg, wu, wd;
};

layer make_layer() {
    const float s = 0.2f;
    // The initializers are positional and must follow the member order of the struct. Separate
    // seeds keep the vectors different from each other.
    return { random(101, n_embd * n_tok), random(102, n_embd, 0.5f, 1.5f), random(103, n_embd * n_embd, -s, s),
             random(104, n_embd * head * n_head_kv, -s, s), random(105, n_embd * head * n_head_kv, -s, s),
             random(106, n_embd * n_embd, -s, s), random(107, n_embd, 0.5f, 1.5f), random(108, n_embd * n_ff, -s, s),
             random(109, n_embd * n_ff, -s, s), random(110, n_ff * n_embd, -s, s) };
}

// Every run calls this again with its own context, so the graph must depend on nothing but L for
// the bit comparison across thread counts to mean anything.
tezo_tensor * build_layer(tezo_context * ctx, const layer & L) {
    auto w = [&](const std::vector<float> & v, int64_t in, int64_t out) { return make(ctx, TEZO_TYPE_F32, { in, out }, v); };
    tezo_tensor * x = make(ctx, TEZO_TYPE_F32, { n_embd, n_tok }, L.x);
    std::vector<int32_t> p;
    for (int64_t t = 0; t < n_tok; t++) p.push_back((int32_t) t);
    tezo_tensor * pos = make_i32(ctx, { n_tok }, p);

    tezo_tensor * cur = tezo_mul(ctx, tezo_rms_norm(ctx, x, eps), make(ctx, TEZO_TYPE_F32, { n_embd }, L.wn));
    // The 64 values of a token become 4 heads of 16, giving the shape [16, 4, 5]; keys and values
    // become [16, 2, 5].
    tezo_tensor * q = tezo_reshape_3d(ctx, tezo_mul_mat(ctx, w(L.wq, n_embd, n_embd), cur), head, n_head, n_tok);
    tezo_tensor * k = tezo_reshape_3d(ctx, tezo_mul_mat(ctx, w(L.wk, n_embd, head * n_head_kv), cur), head, n_head_kv, n_tok);
    tezo_tensor * v = tezo_reshape_3d(ctx, tezo_mul_mat(ctx, w(L.wv, n_embd, head * n_head_kv), cur), head, n_head_kv, n_tok);
    // The rotation comes before the permute, while dimension 2 still runs over the tokens and
    // matches the length of pos. The permute then swaps heads and tokens, [16, 4, 5] to [16, 5,
    // 4].
    q = tezo_permute(ctx, tezo_rope(ctx, q, pos, head, 0, 0), 0, 2, 1, 3);
    k = tezo_permute(ctx, tezo_rope(ctx, k, pos, head, 0, 0), 0, 2, 1, 3);
    v = tezo_permute(ctx, v, 0, 2, 1, 3);
    // The cache holds f16 keys and values.
    tezo_tensor * k16 = tezo_cpy(ctx, k, tezo_new_tensor_3d(ctx, TEZO_TYPE_F16, head, n_tok, n_head_kv));
    tezo_tensor * v16 = tezo_cpy(ctx, v, tezo_new_tensor_3d(ctx, TEZO_TYPE_F16, head, n_tok, n_head_kv));
    // Rows added by the padding keep -INFINITY throughout and belong to no query. Row j of the
    // first n_tok is zero up to column j, so row 2 reads 0, 0, 0, -inf, -inf.
    const int64_t mask_rows = TEZO_PAD(n_tok, TEZO_KQ_MASK_PAD);
    std::vector<float> m(n_tok * mask_rows, -INFINITY);
    for (int64_t j = 0; j < n_tok; j++)
        for (int64_t i = 0; i <= j; i++) m[j * n_tok + i] = 0.0f;
    tezo_tensor * mask = make(ctx, TEZO_TYPE_F16, { n_tok, mask_rows }, m);
    tezo_tensor * att = tezo_flash_attn_ext(ctx, q, k16, v16, mask, 1.0f / std::sqrt((float) head), 0.0f);
    // No permute is needed before this reshape: the attention result holds the heads of one token
    // next to each other, as att does in the reference.
    att = tezo_mul_mat(ctx, w(L.wo, n_embd, n_embd), tezo_reshape_2d(ctx, att, n_embd, n_tok));
    tezo_tensor * h = tezo_add(ctx, att, x);

    cur = tezo_mul(ctx, tezo_rms_norm(ctx, h, eps), make(ctx, TEZO_TYPE_F32, { n_embd }, L.wf));
    tezo_tensor * gate = tezo_silu(ctx, tezo_mul_mat(ctx, w(L.wg, n_embd, n_ff), cur));
    tezo_tensor * up = tezo_mul_mat(ctx, w(L.wu, n_embd, n_ff), cur);
    tezo_tensor * down = tezo_mul_mat(ctx, w(L.wd, n_ff, n_embd), tezo_mul(ctx, gate, up));
    return tezo_add(ctx, down, h);
}

using mat = std::vector<double>;  // row-major [rows][cols]

// y[t][o] = sum_i W[o][i] x[t][i], W stored as n_out rows of n_in.
mat project(const std::vector<float> & W, const mat & x, int64_t in, int64_t out) {
    mat y(n_tok * out, 0.0);
    for (int64_t t = 0; t < n_tok; t++)
        for (int64_t o = 0; o < out; o++)
            for (int64_t i = 0; i < in; i++) y[t * out + o] += (double) W[o * in + i] * x[t * in + i];
    return y;
}

// Divides each token's row by the root of its mean square, with eps added inside the root, then
// applies the gains. A row of all 2 has ss = 256 and a mean of 4, so each value becomes about 1 *
// g[i].
mat rms(const mat & x, const std::vector<float> & g) {
    mat y(x.size());
    for (int64_t t = 0; t < n_tok; t++) {
        double ss = 0;
        for (int64_t i = 0; i < n_embd; i++) ss += x[t * n_embd + i] * x[t * n_embd + i];
        for (int64_t i = 0; i < n_embd; i++) y[t * n_embd + i] = x[t * n_embd + i] / std::sqrt(ss / n_embd + eps) * g[i];
    }
    return y;
}

// Rotates neighbouring pairs in place, in [token][head][element] order. Token 0 has angle 0 and
// stays as it is; for i = 8 the frequency is 10000^-0.5 = 0.01, so token 3 turns by 0.03.
void rope_rows(mat & y, int64_t heads) {
    for (int64_t t = 0; t < n_tok; t++)
        for (int64_t hh = 0; hh < heads; hh++)
            for (int64_t i = 0; i < head; i += 2) {
                const double th = t * std::pow(10000.0, -(double) i / head);
                double & a = y[(t * heads + hh) * head + i];
                double & b = y[(t * heads + hh) * head + i + 1];
                // Both old values are copied first because a and b refer into y, and the second
                // assignment still needs the old a.
                const double a0 = a, b0 = b;
                a = a0 * std::cos(th) - b0 * std::sin(th);
                b = a0 * std::sin(th) + b0 * std::cos(th);
            }
}

// Rounds as an f16 store does.
void to_f16(mat & y) {
    std::vector<float> f(y.begin(), y.end());
    f = stored_as(TEZO_TYPE_F16, f);
    y.assign(f.begin(), f.end());
}

// Follows the steps of build_layer in the same order but keeps everything in
// [token][head][element] order, so it needs no permutes.
std::vector<double> reference(const layer & L) {
    const mat x = widen(L.x);
    const mat cur = rms(x, L.wn);
    mat q = project(L.wq, cur, n_embd, n_embd), k = project(L.wk, cur, n_embd, head * n_head_kv);
    mat v = project(L.wv, cur, n_embd, head * n_head_kv);
    rope_rows(q, n_head);
    rope_rows(k, n_head_kv);
    to_f16(k);
    to_f16(v);
    to_f16(q);  // q meets the f16 keys in their own type
    mat att(n_tok * n_embd, 0.0);
    const double scale = 1.0 / std::sqrt((double) head);
    for (int64_t hh = 0; hh < n_head; hh++) {
        // Query heads 0 and 1 read key/value head 0, heads 2 and 3 read head 1.
        const int64_t kh = hh / (n_head / n_head_kv);
        for (int64_t j = 0; j < n_tok; j++) {
            // Only positions 0 to j get a score, which has the effect of the causal mask in the
            // graph.
            std::vector<double> s(j + 1);
            double mx = -INFINITY, sum = 0;
            for (int64_t i = 0; i <= j; i++) {
                double d = 0;
                for (int64_t e = 0; e < head; e++) d += q[(j * n_head + hh) * head + e] * k[(i * n_head_kv + kh) * head + e];
                mx = std::max(mx, s[i] = d * scale);
            }
            // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and
            // sum is at least 1. The scores are overwritten by their exponentials, which the next
            // loop divides by sum.
            for (double & e : s) sum += (e = std::exp(e - mx));
            for (int64_t i = 0; i <= j; i++)
                for (int64_t e = 0; e < head; e++) att[(j * n_head + hh) * head + e] += s[i] / sum * v[(i * n_head_kv + kh) * head + e];
        }
    }
    mat h = project(L.wo, att, n_embd, n_embd);
    for (size_t i = 0; i < h.size(); i++) h[i] += x[i];
    const mat c2 = rms(h, L.wf);
    const mat g = project(L.wg, c2, n_embd, n_ff), u = project(L.wu, c2, n_embd, n_ff);
    mat gu(g.size());
    for (size_t i = 0; i < g.size(); i++) gu[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
    mat out = project(L.wd, gu, n_ff, n_embd);
    for (size_t i = 0; i < out.size(); i++) out[i] += h[i];
    return out;
}

TEST(DecoderLayer, MatchesDoubleReferenceAndIsBitIdenticalAcrossThreads) {
    const layer L = make_layer();
    const auto want = reference(L);
    // The single-thread run is the baseline for the bit comparison within each mode. Scalar and
    // SIMD results are not compared with each other, only each with the reference. Eight threads
    // exceed the five tokens.
    for (bool scalar : { false, true }) {
        const auto first = compute([&](tezo_context * ctx) { return build_layer(ctx, L); }, scalar, 1);
        for (int n : { 2, 3, 4, 8 }) {
            EXPECT_TRUE(same_bits(compute([&](tezo_context * ctx) { return build_layer(ctx, L); }, scalar, n), first))
                << (scalar ? "scalar" : "simd") << ", " << n << " threads";
        }
        // Rounding of the f16 cache, where f32 and double values round to neighbouring halves,
        // dominates: about 1e-3 of a unit-size value, carried through two projections.
        EXPECT_TRUE(near(first, want, 2e-3, 2e-3)) << (scalar ? "scalar" : "simd");
    }
}

} // namespace
