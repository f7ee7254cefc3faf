// A loaded tiny model and contexts over it, for the tests of contexts, caches and graphs: the
// factory's file is written, loaded quietly and freed with the fixture.
#pragma once

#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "vemba.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vk_test {

struct context_deleter {
    void operator()(vemba_context * ctx) const { vemba_free(ctx); }
};
using context_ptr = std::unique_ptr<vemba_context, context_deleter>;

struct model_deleter_ {
    void operator()(vemba_model * m) const { vemba_free_model(m); }
};
using model_handle = std::unique_ptr<vemba_model, model_deleter_>;

inline void quiet_log(tezo_log_level, const char *, void *) {}
inline bool quiet_progress(float, void *) { return true; }

// Writes the fixture and loads it quietly; fails the test (naming what) when it does not load.
// n_gpu_layers -1 keeps the library's default.
inline model_handle load_model_fixture(const model_fixture & f, bool vocab_only = false, int n_gpu_layers = -1,
                                       const std::string & what = "the fixture model") {
    temp_dir dir;
    const std::string path = f.write(dir, "tiny.zekt");
    vemba_model_params params = vemba_model_default_params();
    params.progress_callback = quiet_progress;
    params.vocab_only = vocab_only;
    if (n_gpu_layers >= 0) {
        params.n_gpu_layers = n_gpu_layers;
    }
    vemba_log_set(quiet_log, nullptr);
    model_handle model(vemba_load_model_from_file(path.c_str(), params));
    vemba_log_set(nullptr, nullptr);
    EXPECT_NE(model, nullptr) << what << " does not load";
    return model;
}

// Loads the factory model of spec; fails the test when it does not load.
inline model_handle load_tiny_model(const tiny_model_spec & spec, bool vocab_only = false, int n_gpu_layers = -1) {
    return load_model_fixture(tiny_model(spec), vocab_only, n_gpu_layers, "the factory model of " + spec.arch);
}

// Context parameters for tests: a small context, a fixed seed.
inline vemba_context_params small_context_params(uint32_t n_ctx = 64) {
    vemba_context_params p = vemba_context_default_params();
    p.seed = 1234;
    p.n_ctx = n_ctx;
    p.n_batch = n_ctx;
    p.n_ubatch = n_ctx;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    return p;
}

inline context_ptr new_quiet_context(vemba_model * model, const vemba_context_params & params) {
    vemba_log_set(quiet_log, nullptr);
    context_ptr ctx(vemba_new_context_with_model(model, params));
    vemba_log_set(nullptr, nullptr);
    return ctx;
}

// A batch of n tokens of one sequence at positions pos0, pos0 + 1, ..., with the per-token
// arrays decoding fills; the token ids are the caller's (or none).
struct one_sequence_batch {
    std::vector<int32_t>   pos, n_seq, seq;
    std::vector<int32_t *> seq_ptrs;
    vemba_batch            batch = {};

    one_sequence_batch(int32_t n, int32_t pos0, int32_t seq_id, const vemba_token * tokens = nullptr)
        : pos(n), n_seq(n, 1), seq(n, seq_id), seq_ptrs(n) {
        for (int32_t i = 0; i < n; i++) {
            pos[i] = pos0 + i;
            seq_ptrs[i] = &seq[i];
        }
        batch.n_tokens = n;
        batch.token = const_cast<vemba_token *>(tokens);
        batch.pos = pos.data();
        batch.n_seq_id = n_seq.data();
        batch.seq_id = seq_ptrs.data();
    }
    one_sequence_batch(const one_sequence_batch &) = delete;
    one_sequence_batch & operator=(const one_sequence_batch &) = delete;
};

// A factory model and a context over it.
struct model_with_context {
    model_handle model;
    context_ptr  ctx;
};

// Loads the default spec as edit_spec changes it, and quietly creates a context with the small
// parameters as edit_params changes them. model is null when the model does not load (the test
// has failed then), ctx when creation refused.
template <typename S, typename P> model_with_context tiny_context(S && edit_spec, P && edit_params) {
    tiny_model_spec spec;
    edit_spec(spec);
    model_with_context mc;
    mc.model = load_tiny_model(spec);
    if (mc.model == nullptr) {
        return mc;
    }
    vemba_context_params params = small_context_params();
    edit_params(params);
    mc.ctx = new_quiet_context(mc.model.get(), params);
    return mc;
}

// A vocabulary-only factory model, a context over it (the sampling and grammar functions use only
// its vocabulary and counters) and the piece of every token, special tokens not rendered.
struct vocab_context {
    model_handle             model;
    context_ptr              ctx;
    std::vector<std::string> pieces;

    vocab_context(tiny_vocab kind, uint32_t n_vocab) : model(load_tiny_model(vocab_only_spec(kind, n_vocab), true)) {
        if (!model) {
            return;
        }
        ctx = new_quiet_context(model.get(), small_context_params());
        for (vemba_token id = 0; id < vemba_n_vocab(model.get()); ++id) {
            std::string piece(16, '\0');
            int32_t n = vemba_token_to_piece(model.get(), id, piece.data(), (int32_t) piece.size(), false);
            if (n < 0) {
                piece.resize((size_t) -n);
                n = vemba_token_to_piece(model.get(), id, piece.data(), (int32_t) piece.size(), false);
            }
            piece.resize(n > 0 ? (size_t) n : 0);
            pieces.push_back(std::move(piece));
        }
    }
};

} // namespace vk_test
