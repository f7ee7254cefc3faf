// Shared pieces of the graph-allocator and scheduler tests: weights placed in a backend's
// buffer, and a small transformer-shaped graph built from the operations the CPU engine runs.
#pragma once

#include "support/rng.h"
#include "support/test_backend.h"
#include "tezo-alloc.h"
#include "tezo-backend.h"
#include "tezo/backend/backend_fixture.h"

#include <cstring>
#include <vector>

namespace sched_test {

using backend_test::assert_regex;

// Header-only tensors of one kind (weights, or a graph's tensors), freed with the object.
struct tensor_ctx {
    tezo_context * ctx;
    explicit tensor_ctx(size_t n_tensors, bool no_alloc = true, size_t data_bytes = 0)
        : ctx(tezo_init({ n_tensors * tezo_tensor_overhead() + tezo_graph_overhead_custom(4096, false) + data_bytes,
                          nullptr, no_alloc })) {}
    ~tensor_ctx() { tezo_free(ctx); }
    tensor_ctx(const tensor_ctx &) = delete;
    tensor_ctx & operator=(const tensor_ctx &) = delete;
};

// Weights in one buffer of buft, marked as weights and filled with seeded values in [-1, 1).
struct weights {
    tensor_ctx tensors{ 64 };
    tezo_backend_buffer * buffer = nullptr;

    tezo_tensor * add(const char * name, int64_t ne0, int64_t ne1 = 1) {
        return tezo_set_name(tezo_new_tensor_2d(tensors.ctx, TEZO_TYPE_F32, ne0, ne1), name);
    }
    void place(tezo_backend_buffer_type * buft, uint64_t seed) {
        buffer = tezo_backend_alloc_ctx_tensors_from_buft(tensors.ctx, buft);
        if (buffer == nullptr) {
            return;  // no weights of this kind
        }
        tezo_backend_buffer_set_usage(buffer, TEZO_BACKEND_BUFFER_USAGE_WEIGHTS);
        vk_test::rng rng(seed);
        for (tezo_tensor * t = tezo_get_first_tensor(tensors.ctx); t != nullptr; t = tezo_get_next_tensor(tensors.ctx, t)) {
            std::vector<float> v = rng.uniform_vector((size_t) tezo_nelements(t), -1.0f, 1.0f);
            tezo_backend_tensor_set(t, v.data(), 0, tezo_nbytes(t));
        }
    }
    ~weights() { tezo_backend_buffer_free(buffer); }
};

inline std::vector<float> read(const tezo_tensor * t) {
    std::vector<float> v((size_t) tezo_nelements(t));
    tezo_backend_tensor_get(t, v.data(), 0, tezo_nbytes(t));
    return v;
}

inline void write(tezo_tensor * t, const std::vector<float> & v) {
    tezo_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// A decoder-shaped stack: per layer a normalising scale, a gated projection with SiLU, a view
// that rearranges the rows, and a residual add. Element-wise products stand in for the matrix
// products, which have the same dependency shape.
struct layer_weights {
    tezo_tensor * norm;
    tezo_tensor * gate;
    tezo_tensor * up;
    tezo_tensor * down;
};

constexpr int64_t N_EMBD = 64;
constexpr int64_t N_TOKENS = 4;

inline layer_weights make_layer(weights & w, int il) {
    char name[64];
    layer_weights l{};
    snprintf(name, sizeof(name), "blk.%d.norm", il);
    l.norm = w.add(name, N_EMBD);
    snprintf(name, sizeof(name), "blk.%d.gate", il);
    l.gate = w.add(name, N_EMBD, N_TOKENS);
    snprintf(name, sizeof(name), "blk.%d.up", il);
    l.up = w.add(name, N_EMBD, N_TOKENS);
    snprintf(name, sizeof(name), "blk.%d.down", il);
    l.down = w.add(name, N_EMBD, N_TOKENS);
    return l;
}

inline tezo_tensor * build_layer(tezo_context * ctx, tezo_tensor * h, const layer_weights & l, int il) {
    tezo_tensor * n = tezo_format_name(tezo_mul(ctx, h, l.norm), "norm-%d", il);
    tezo_tensor * g = tezo_format_name(tezo_silu(ctx, tezo_mul(ctx, n, l.gate)), "gate-%d", il);
    tezo_tensor * u = tezo_format_name(tezo_mul(ctx, n, l.up), "up-%d", il);
    tezo_tensor * gu = tezo_format_name(tezo_mul(ctx, g, u), "ffn-%d", il);
    tezo_tensor * r = tezo_reshape_2d(ctx, gu, N_EMBD * 2, N_TOKENS / 2);
    tezo_tensor * d = tezo_format_name(tezo_mul(ctx, tezo_reshape_2d(ctx, r, N_EMBD, N_TOKENS), l.down), "down-%d", il);
    return tezo_format_name(tezo_add(ctx, h, d), "res-%d", il);
}

} // namespace sched_test
