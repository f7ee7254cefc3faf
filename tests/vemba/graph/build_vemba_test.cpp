// The reference builder computes the reference architecture: logits of factory models through
// the graph, the cache and the scheduler against a plain scalar forward pass in double precision
// over the same weights, for a prompt and for a continuation that reads the prompt's cache.
#include "context/context.h"
#include "graph/build_graph.h"
#include "model/model.h"
#include "support/rng.h"
#include "vemba/context_fixture.h"

#include "tezo-backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

using vk_test::context_ptr;
using vk_test::tiny_model_spec;

namespace {

// ---------------------------------------------------------------------------------------------
// The scalar reference

using vec = std::vector<double>;

struct weights_view {
    const vemba_model & model;

    // Copies the tensor's bytes out through the backend getter and widens them to double, so the
    // scalar pass computes from the very weights the graph uses. The tensor has to be F16 or F32,
    // because any type other than F16 is read as 32-bit floats.
    vec get(const tezo_tensor * t) const {
        const int64_t n = tezo_nelements(t);
        std::vector<uint8_t> bytes(tezo_nbytes(t));
        tezo_backend_tensor_get(t, bytes.data(), 0, bytes.size());
        vec out(n);
        for (int64_t i = 0; i < n; i++) {
            // Widening a half to a float and then to a double is exact, so with F16 weights both
            // computations start from the same rounded values.
            out[i] = t->type == TEZO_TYPE_F16 ? tezo_fp16_to_fp32(((const tezo_fp16_t *) bytes.data())[i])
                                              : ((const float *) bytes.data())[i];
        }
        return out;
    }
};

// y = W x for W stored as rows of n_in values (extents n_in, n_out), at an offset of matrices.
vec matvec(const vec & w, const vec & x, size_t n_out, size_t offset = 0) {
    // The row length comes from x rather than from w. An x of the wrong length would read shifted
    // rows instead of failing.
    const size_t n_in = x.size();
    vec y(n_out, 0.0);
    for (size_t j = 0; j < n_out; j++) {
        double s = 0;
        // The offset counts values, not matrices: with 3 inputs and 2 outputs a matrix holds 6
        // values, so the second of a stack starts at offset 6.
        for (size_t i = 0; i < n_in; i++) s += w[offset + j * n_in + i] * x[i];
        y[j] = s;
    }
    return y;
}

// Divides x by the root of its mean square, then scales each value by its weight. With x = {3, 4}
// and a negligible eps, the mean square is 12.5 and the scale 0.283, giving {0.849, 1.131} before
// the weights. Since eps sits inside the root, a row of zeros stays zero instead of dividing by
// zero.
vec rms_norm(const vec & x, const vec & w, double eps) {
    double ss = 0;
    for (double v : x) ss += v * v;
    const double scale = 1.0 / std::sqrt(ss / x.size() + eps);
    vec y(x.size());
    for (size_t i = 0; i < x.size(); i++) y[i] = x[i] * scale * w[i];
    return y;
}

// Rotates neighbouring pairs of one head in place, each pair by an angle that shrinks with its
// index. With n_dims 4, base 10000 and pos 3, the first pair turns by 3 radians and the second by
// 3 / 100 = 0.03. Position 0 changes nothing, and n_dims must be even.
void rope(double * x, int n_dims, int32_t pos, double base) {
    for (int i0 = 0; i0 < n_dims; i0 += 2) {
        const double theta = pos * std::pow(base, -(double) i0 / n_dims);
        // Both old values are saved first, because the second result still needs the x0 that the
        // first assignment overwrites.
        const double x0 = x[i0], x1 = x[i0 + 1];
        x[i0] = x0 * std::cos(theta) - x1 * std::sin(theta);
        x[i0 + 1] = x0 * std::sin(theta) + x1 * std::cos(theta);
    }
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }

// A null tensor means the model has no such bias, and y stays as it is. Otherwise the bias needs
// at least as many values as y.
void add_bias(vec & y, const tezo_tensor * b, const weights_view & w) {
    if (b == nullptr) return;
    const vec bias = w.get(b);
    for (size_t i = 0; i < y.size(); i++) y[i] += bias[i];
}

// Logits of every token of one sequence.
std::vector<vec> reference_logits(const vemba_model & model, const std::vector<vemba_token> & tokens) {
    // The whole sequence goes through at once with no cache, a token's position being its index.
    // Token t attends only to tokens 0 to t, so its row does not depend on how many tokens follow,
    // and one pass serves as reference for both the prompt and the continuation.
    const weights_view w{ model };
    const vemba_hparams & hp = model.hparams;
    const size_t E = hp.n_embd, H = hp.n_head, HKV = hp.n_head_kv, D = hp.n_embd_head_k, V = hp.n_vocab;
    const size_t F = hp.n_ff, T = tokens.size();
    const double eps = hp.f_norm_rms_eps, base = hp.rope_freq_base_train;

    const vec embd = w.get(model.token_embd_weight);
    std::vector<vec> h(T);
    // The embedding table holds E values per token id: with E = 64, token 5 takes values 320 to
    // 383.
    for (size_t t = 0; t < T; t++) h[t] = vec(embd.begin() + tokens[t] * E, embd.begin() + (tokens[t] + 1) * E);

    for (uint32_t il = 0; il < hp.n_layer; il++) {
        const vemba_layer & L = model.layers[il];
        const vec wq = w.get(L.attn_q_weight), wk = w.get(L.attn_k_weight), wv = w.get(L.attn_v_weight);
        const vec wo = w.get(L.attn_output_weight), an = w.get(L.attn_norm_weight), fn = w.get(L.ffn_norm_weight);
        std::vector<vec> q(T), k(T), v(T);
        // Queries, keys and values of all tokens are taken from the layer's input here, before the
        // next loop starts adding to h.
        for (size_t t = 0; t < T; t++) {
            const vec x = rms_norm(h[t], an, eps);
            q[t] = matvec(wq, x, H * D);
            k[t] = matvec(wk, x, HKV * D);
            v[t] = matvec(wv, x, HKV * D);
            add_bias(q[t], L.attn_q_bias, w);
            add_bias(k[t], L.attn_k_bias, w);
            add_bias(v[t], L.attn_v_bias, w);
            // Each head is rotated on its own, after the biases are added, since a bias added to a
            // rotated vector would give another result. Values are not rotated.
            for (size_t hh = 0; hh < H; hh++) rope(&q[t][hh * D], (int) hp.n_rot, (int32_t) t, base);
            for (size_t hh = 0; hh < HKV; hh++) rope(&k[t][hh * D], (int) hp.n_rot, (int32_t) t, base);
        }
        for (size_t t = 0; t < T; t++) {
            vec att(H * D, 0.0);
            for (size_t hh = 0; hh < H; hh++) {
                // Consecutive query heads share one key and value head. With H = 4 and HKV = 2,
                // heads 0 and 1 read group 0 and heads 2 and 3 read group 1; with HKV = 1 all read
                // group 0. H must be a multiple of HKV.
                const size_t g = hh / (H / HKV);
                // Holding scores for tokens 0 to t only takes the place of a causal mask.
                vec s(t + 1);
                double m = -std::numeric_limits<double>::infinity();
                for (size_t u = 0; u <= t; u++) {
                    double dot = 0;
                    for (size_t d = 0; d < D; d++) dot += q[t][hh * D + d] * k[u][g * D + d];
                    s[u] = dot / std::sqrt((double) D);
                    m = std::max(m, s[u]);
                }
                double z = 0;
                // Softmax in one pass: each score is replaced by its exponential while z sums
                // them. Subtracting the largest score first makes the largest term 1, so nothing
                // overflows and z is at least 1.
                for (double & x : s) z += (x = std::exp(x - m));
                for (size_t u = 0; u <= t; u++)
                    for (size_t d = 0; d < D; d++) att[hh * D + d] += s[u] / z * v[u][g * D + d];
            }
            vec o = matvec(wo, att, E);
            add_bias(o, L.attn_output_bias, w);
            for (size_t i = 0; i < E; i++) h[t][i] += o[i];

            // The feed-forward part reads h[t] with the attention output already added, and its
            // own result is added to that in turn.
            const vec x = rms_norm(h[t], fn, eps);
            vec y(E, 0.0);
            // A layer without the expert router has one dense feed-forward network; the other
            // branch mixes several.
            if (L.ffn_gate_inp_weight == nullptr) {
                const vec g = matvec(w.get(L.ffn_gate_weight), x, F), up = matvec(w.get(L.ffn_up_weight), x, F);
                vec a(F);
                for (size_t i = 0; i < F; i++) a[i] = silu(g[i]) * up[i];
                y = matvec(w.get(L.ffn_down_weight), a, E);
            } else {
                const size_t X = hp.n_expert, XU = hp.n_expert_used;
                const vec logits = matvec(w.get(L.ffn_gate_inp_weight), x, X);
                const double m = *std::max_element(logits.begin(), logits.end());
                vec p(X);
                double z = 0;
                for (size_t e = 0; e < X; e++) z += (p[e] = std::exp(logits[e] - m));
                for (double & pe : p) pe /= z;
                std::vector<size_t> order(X);
                std::iota(order.begin(), order.end(), 0);
                // Expert indices are ordered by falling probability, so the first XU entries are
                // the experts used. The order of equal probabilities is unspecified.
                std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p[a] > p[b]; });
                double wsum = 0;
                // The chosen probabilities are rescaled to sum to 1. If the two best are 0.5 and
                // 0.3, their weights become 0.625 and 0.375; a single chosen expert gets weight 1.
                for (size_t s = 0; s < XU; s++) wsum += p[order[s]];
                const vec gate = w.get(L.ffn_gate_exps_weight), up = w.get(L.ffn_up_exps_weight);
                const vec down = w.get(L.ffn_down_exps_weight);
                for (size_t s = 0; s < XU; s++) {
                    const size_t e = order[s];
                    // The experts' matrices are stacked in one tensor, so expert e starts e whole
                    // matrices in. Gate and up have F rows of E values, down has E rows of F.
                    const vec g = matvec(gate, x, F, e * E * F), u = matvec(up, x, F, e * E * F);
                    vec a(F);
                    for (size_t i = 0; i < F; i++) a[i] = silu(g[i]) * u[i];
                    const vec d = matvec(down, a, E, e * F * E);
                    for (size_t i = 0; i < E; i++) y[i] += p[e] / wsum * d[i];
                }
            }
            for (size_t i = 0; i < E; i++) h[t][i] += y[i];
        }
    }
    const vec on = w.get(model.output_norm_weight), out = w.get(model.output_weight);
    std::vector<vec> logits(T);
    for (size_t t = 0; t < T; t++) logits[t] = matvec(out, rms_norm(h[t], on, eps), V);
    return logits;
}

// ---------------------------------------------------------------------------------------------
// Running one micro-batch through the graph, filling its inputs as decoding does for one sequence.

struct eval_names {
    std::set<std::string> seen;
    // Names are recorded only on calls with ask set, and a name met again adds nothing to the set.
    static bool observe(tezo_tensor * t, bool ask, void * user_data) {
        if (ask) static_cast<eval_names *>(user_data)->seen.insert(t->name);
        return true;
    }
};

// Decodes tokens at positions pos0.. of sequence 0 and returns the logits of the outputs, which
// are the last n_out tokens.
std::vector<std::vector<float>> run_batch(vemba_context & lctx, const std::vector<vemba_token> & tokens, int32_t pos0,
                                          int32_t n_out, eval_names * names) {
    const int32_t n = (int32_t) tokens.size();
    vk_test::one_sequence_batch b(n, pos0, 0, tokens.data());
    const vemba_batch & batch = b.batch;
    const std::vector<int32_t> & pos = b.pos;

    vemba_kv_cache & kv = lctx.kv_self;
    // The slot has to be found before the window is sized, because the window is derived from the
    // cells in use.
    EXPECT_TRUE(vemba_kv_cache_find_slot(kv, batch));
    const uint32_t pad = lctx.cparams.flash_attn ? 256 : 32;
    // The window is rounded up to a multiple of pad, is at least one pad and never exceeds the
    // cache. With pad 32, a cell count of 7 gives 32 and one of 40 gives 64.
    kv.n = std::min(kv.size, std::max(pad, (uint32_t) TEZO_PAD(vemba_kv_cache_cell_max(kv), pad)));
    lctx.n_outputs = n_out;

    tezo_backend_sched_reset(lctx.sched);
    tezo_backend_sched_set_eval_callback(lctx.sched, names ? eval_names::observe : nullptr, names);
    tezo_cgraph * gf = vemba_build_graph(lctx, batch, false);
    EXPECT_TRUE(tezo_backend_sched_alloc_graph(lctx.sched, gf));

    tezo_backend_tensor_set(lctx.inp_tokens, tokens.data(), 0, n * sizeof(int32_t));
    tezo_backend_tensor_set(lctx.inp_pos, pos.data(), 0, n * sizeof(int32_t));
    const int64_t n_kv = lctx.inp_KQ_mask->ne[0], rows = lctx.inp_KQ_mask->ne[1];
    // Everything starts masked, and only the first n rows are opened below. Any rows the tensor
    // has beyond the batch's tokens stay closed.
    std::vector<float> mask(n_kv * rows, -INFINITY);
    for (int32_t j = 0; j < n; j++) {
        for (int64_t i = 0; i < n_kv; i++) {
            const vemba_kv_cell & c = kv.cells[i];
            // A cell is visible if it belongs to sequence 0 and is not later than the token. In
            // the continuation, the token at position 7 sees positions 0 to 7 but not its
            // neighbour at 8.
            if (c.has_seq_id(0) && c.pos <= pos[j]) mask[j * n_kv + i] = 0.0f;
        }
    }
    tezo_backend_tensor_set(lctx.inp_KQ_mask, mask.data(), 0, mask.size() * sizeof(float));
    std::vector<int32_t> out_ids(n_out);
    // Two tokens with one output give {1}; seven with seven give 0 to 6.
    std::iota(out_ids.begin(), out_ids.end(), n - n_out);
    tezo_backend_tensor_set(lctx.inp_out_ids, out_ids.data(), 0, n_out * sizeof(int32_t));

    tezo_backend_cpu_set_n_threads(lctx.backend_cpu, 2);
    EXPECT_EQ(tezo_backend_sched_graph_compute(lctx.sched, gf), TEZO_STATUS_SUCCESS);
    // Moves the head past the cells just filled, so that the next call continues after them.
    kv.head += n;

    const tezo_tensor * res = gf->nodes[gf->n_nodes - 1];
    EXPECT_STREQ(res->name, "result_output");
    const int64_t n_vocab = res->ne[0];
    EXPECT_EQ(res->ne[1], n_out);
    std::vector<float> all(n_vocab * n_out);
    tezo_backend_tensor_get(res, all.data(), 0, all.size() * sizeof(float));
    std::vector<std::vector<float>> out;
    for (int32_t r = 0; r < n_out; r++) out.emplace_back(all.begin() + r * n_vocab, all.begin() + (r + 1) * n_vocab);
    // The callback holds a pointer to the caller's names, so it is removed before that object can
    // go out of scope.
    tezo_backend_sched_set_eval_callback(lctx.sched, nullptr, nullptr);
    return out;
}

struct forward_case {
    const char * name;
    std::function<void(tiny_model_spec &)> model;
    std::function<void(vemba_context_params &)> params;
    double tol;  // absolute, on logits of about unit size
    // Set for cases that need the CPU's sort kernel to choose experts.
    bool experts = false;
};

TEST(BuildVemba, LogitsEqualTheScalarForwardPass) {
    // Half-precision caches or weights get limits about a hundred times wider than the F32 cases,
    // as the graph's keys and values are rounded and the reference's are not.
    const forward_case cases[] = {
        { "f32 weights and caches", [](auto &) {}, [](auto & p) { p.type_k = p.type_v = TEZO_TYPE_F32; }, 2e-4 },
        { "f16 caches", [](auto &) {}, [](auto &) {}, 2e-2 },
        { "f16 weights", [](auto & s) { s.type = TEZO_TYPE_F16; }, [](auto &) {}, 3e-2 },
        { "experts", [](auto & s) { s.n_expert = 4; s.n_expert_used = 2; },
          [](auto & p) { p.type_k = p.type_v = TEZO_TYPE_F32; }, 2e-4, true },
        { "one expert used", [](auto & s) { s.n_expert = 4; s.n_expert_used = 1; },
          [](auto & p) { p.type_k = p.type_v = TEZO_TYPE_F32; }, 2e-4, true },
        { "biases and a tied output", [](auto & s) { s.attn_biases = true; s.tied_output = true; },
          [](auto & p) { p.type_k = p.type_v = TEZO_TYPE_F32; }, 2e-4 },
        { "flash attention", [](auto &) {}, [](auto & p) { p.flash_attn = true; }, 2e-2 },
        { "three layers, grouped heads of 32", [](auto & s) { s.n_layer = 3; s.n_embd = 128; s.n_head = 4; s.n_head_kv = 1; },
          [](auto & p) { p.type_k = p.type_v = TEZO_TYPE_F32; }, 2e-4 },
    };
    const bool sorts = vk_test::cpu_sorts();
    for (const forward_case & c : cases) {
        SCOPED_TRACE(c.name);
        // Skips this case alone; GTEST_SKIP would return from the test and leave the later cases
        // unrun.
        if (c.experts && !sorts) {
            std::printf("skipped \"%s\": the CPU has no sort kernel to pick experts with yet\n", c.name);
            continue;
        }
        const auto mc = vk_test::tiny_context(c.model, c.params);
        ASSERT_NE(mc.ctx, nullptr);
        vemba_model * model = mc.model.get();
        vemba_context * ctx = mc.ctx.get();

        vk_test::rng r(11);
        std::vector<vemba_token> tokens(9);
        for (auto & t : tokens) t = (vemba_token) (r.next_u32() % model->hparams.n_vocab);
        // The reference covers all nine tokens, while the graph gets them in two batches.
        const std::vector<vec> want = reference_logits(*model, tokens);

        // A prompt of seven tokens with every output, then two more that read its cache.
        eval_names names;
        const auto prompt = run_batch(*ctx, std::vector<vemba_token>(tokens.begin(), tokens.begin() + 7), 0, 7, &names);
        const auto next = run_batch(*ctx, std::vector<vemba_token>(tokens.begin() + 7, tokens.end()), 7, 1, nullptr);
        ASSERT_EQ(prompt.size(), 7u);
        ASSERT_EQ(next.size(), 1u);
        // A failed ASSERT_NEAR returns from this lambda only, so one token reports its first bad
        // logit and the remaining tokens are still compared.
        const auto check = [&](const std::vector<float> & got, const vec & ref, int t) {
            for (size_t i = 0; i < ref.size(); i++) {
                ASSERT_NEAR(got[i], ref[i], c.tol) << "token " << t << " logit " << i;
            }
        };
        for (int t = 0; t < 7; t++) check(prompt[t], want[t], t);
        // The second batch returns only its last token, so row 0 is token 8 and token 7 is not
        // compared.
        check(next[0], want[8], 8);

        // The evaluation observer sees the nodes under the names the callback gave them.
        EXPECT_THAT(names.seen, testing::IsSupersetOf({ "attn_norm-0", "Qcur-0", "kqv_out-1", "ffn_inp-1", "l_out-1",
                                                        "result_norm", "result_output" }));
    }
}

} // namespace
