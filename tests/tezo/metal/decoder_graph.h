// One decoder layer of a transformer as a graph, for the GPU tests and benchmark: RMS norm,
// rotary-embedded attention heads with a causal mask padded to whole rows of 8, soft-max, a
// gated SiLU feed-forward block and the residual adds. The weights lie in one buffer of the
// "Metal" type marked as weights, seeded; the graph's inputs (token rows, positions, mask) are
// flagged INPUT and filled by set_inputs. Header-only: the benchmark includes it too.
#pragma once

#include "tezo-alloc.h"
#include "tezo-backend.h"
#include "tezo-metal.h"
#include "tezo.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace metal_test {

struct decoder_shape {
    int64_t n_embd = 64;
    int64_t n_head = 4;
    int64_t n_ff = 128;
    int64_t n_tokens = 7;
};

class decoder_layer {
public:
    explicit decoder_layer(decoder_shape s) : s_(s) {
        wctx_ = tezo_init({ 16 * tezo_tensor_overhead(), nullptr, true });
        attn_norm_ = weight(s.n_embd, 1);
        wq_ = weight(s.n_embd, s.n_embd);
        wk_ = weight(s.n_embd, s.n_embd);
        wv_ = weight(s.n_embd, s.n_embd);
        wo_ = weight(s.n_embd, s.n_embd);
        ffn_norm_ = weight(s.n_embd, 1);
        w_gate_ = weight(s.n_embd, s.n_ff);
        w_up_ = weight(s.n_embd, s.n_ff);
        w_down_ = weight(s.n_ff, s.n_embd);
        wbuf_ = tezo_backend_alloc_ctx_tensors_from_buft(wctx_, tezo_backend_metal_buffer_type());
        if (wbuf_ != nullptr) {
            tezo_backend_buffer_set_usage(wbuf_, TEZO_BACKEND_BUFFER_USAGE_WEIGHTS);
            std::mt19937 gen(77);
            for (tezo_tensor * t = tezo_get_first_tensor(wctx_); t != nullptr; t = tezo_get_next_tensor(wctx_, t)) {
                // Norm weights near 1, projections scaled to keep the activations of order 1.
                const bool norm = t->ne[1] == 1;
                const float scale = norm ? 0.2f : 1.0f / std::sqrt((float) t->ne[0]);
                std::uniform_real_distribution<float> u(-1.0f, 1.0f);
                std::vector<float> v((size_t) tezo_nelements(t));
                for (float & x : v) {
                    x = (norm ? 1.0f : 0.0f) + scale * u(gen);
                }
                tezo_backend_tensor_set(t, v.data(), 0, tezo_nbytes(t));
            }
        }
    }
    ~decoder_layer() {
        tezo_backend_buffer_free(wbuf_);
        tezo_free(wctx_);
        tezo_free(gctx_);
    }
    decoder_layer(const decoder_layer &) = delete;
    decoder_layer & operator=(const decoder_layer &) = delete;

    bool placed() const { return wbuf_ != nullptr; }

    // A fresh graph in a fresh context (the scheduler rewrites the nodes' sources); the result
    // is the last node.
    tezo_cgraph * build() {
        tezo_free(gctx_);
        gctx_ = tezo_init({ 256 * tezo_tensor_overhead() + tezo_graph_overhead(), nullptr, true });
        tezo_context * ctx = gctx_;
        const int64_t hd = s_.n_embd / s_.n_head;
        const int64_t T = s_.n_tokens;
        x_ = input(tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, s_.n_embd, T), "x");
        pos_ = input(tezo_new_tensor_1d(ctx, TEZO_TYPE_I32, T), "pos");
        mask_ = input(tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, T, TEZO_PAD(T, 8)), "mask");

        tezo_tensor * cur = tezo_mul(ctx, tezo_rms_norm(ctx, x_, 1e-5f), attn_norm_);
        tezo_tensor * q = tezo_reshape_3d(ctx, tezo_mul_mat(ctx, wq_, cur), hd, s_.n_head, T);
        tezo_tensor * k = tezo_reshape_3d(ctx, tezo_mul_mat(ctx, wk_, cur), hd, s_.n_head, T);
        tezo_tensor * v = tezo_reshape_3d(ctx, tezo_mul_mat(ctx, wv_, cur), hd, s_.n_head, T);
        q = tezo_rope_custom(ctx, q, pos_, (int) hd, 2, 0, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        k = tezo_rope_custom(ctx, k, pos_, (int) hd, 2, 0, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        q = tezo_permute(ctx, q, 0, 2, 1, 3);  // hd x T x heads
        k = tezo_permute(ctx, k, 0, 2, 1, 3);
        tezo_tensor * kq = tezo_mul_mat(ctx, k, q);  // T (keys) x T (queries) x heads
        kq = tezo_soft_max_ext(ctx, kq, mask_, 1.0f / std::sqrt((float) hd), 0.0f);
        tezo_tensor * vt = tezo_cont(ctx, tezo_permute(ctx, v, 1, 2, 0, 3));  // T x hd x heads
        tezo_tensor * kqv = tezo_mul_mat(ctx, vt, kq);                      // hd x T x heads
        tezo_tensor * merged = tezo_cont(ctx, tezo_permute(ctx, kqv, 0, 2, 1, 3));
        tezo_tensor * attn = tezo_mul_mat(ctx, wo_, tezo_reshape_2d(ctx, merged, s_.n_embd, T));
        tezo_tensor * h = tezo_add(ctx, x_, attn);

        cur = tezo_mul(ctx, tezo_rms_norm(ctx, h, 1e-5f), ffn_norm_);
        tezo_tensor * gate = tezo_silu(ctx, tezo_mul_mat(ctx, w_gate_, cur));
        tezo_tensor * up = tezo_mul_mat(ctx, w_up_, cur);
        out_ = tezo_add(ctx, h, tezo_mul_mat(ctx, w_down_, tezo_mul(ctx, gate, up)));
        tezo_set_output(out_);
        tezo_cgraph * graph = tezo_new_graph(ctx);
        tezo_build_forward_expand(graph, out_);
        return graph;
    }

    // Token rows from seed, positions n_past .. n_past + T - 1, and the causal mask (its padding
    // rows masked everywhere).
    void set_inputs(uint64_t seed, int32_t n_past = 3) {
        std::mt19937 gen((uint32_t) seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> x((size_t) tezo_nelements(x_));
        for (float & v : x) {
            v = u(gen);
        }
        tezo_backend_tensor_set(x_, x.data(), 0, tezo_nbytes(x_));
        std::vector<int32_t> pos((size_t) s_.n_tokens);
        for (int64_t i = 0; i < s_.n_tokens; i++) {
            pos[(size_t) i] = n_past + (int32_t) i;
        }
        tezo_backend_tensor_set(pos_, pos.data(), 0, tezo_nbytes(pos_));
        std::vector<float> mask((size_t) tezo_nelements(mask_), -INFINITY);
        for (int64_t q = 0; q < s_.n_tokens; q++) {
            for (int64_t k = 0; k <= q; k++) {
                mask[(size_t) (q * s_.n_tokens + k)] = 0.0f;
            }
        }
        tezo_backend_tensor_set(mask_, mask.data(), 0, tezo_nbytes(mask_));
    }

    std::vector<float> output() const {
        std::vector<float> v((size_t) tezo_nelements(out_));
        tezo_backend_tensor_get(out_, v.data(), 0, tezo_nbytes(out_));
        return v;
    }

private:
    tezo_tensor * weight(int64_t ne0, int64_t ne1) { return tezo_new_tensor_2d(wctx_, TEZO_TYPE_F32, ne0, ne1); }
    static tezo_tensor * input(tezo_tensor * t, const char * name) {
        tezo_set_name(t, name);
        tezo_set_input(t);
        return t;
    }

    decoder_shape s_;
    tezo_context * wctx_ = nullptr;
    tezo_context * gctx_ = nullptr;
    tezo_backend_buffer * wbuf_ = nullptr;
    tezo_tensor * attn_norm_, * wq_, * wk_, * wv_, * wo_, * ffn_norm_, * w_gate_, * w_up_, * w_down_;
    tezo_tensor * x_ = nullptr;
    tezo_tensor * pos_ = nullptr;
    tezo_tensor * mask_ = nullptr;
    tezo_tensor * out_ = nullptr;
};

} // namespace metal_test
