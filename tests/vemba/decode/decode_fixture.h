// Helpers of the decoding tests: batches built through the library's own batch functions, decodes
// that collect the logits rows, and factory models kept on disk for the float64 forward pass of
// tests/reference to read the very file the model was loaded from.
#pragma once

#include "context/context.h"
#include "model/model.h"
#include "support/rng.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "vemba.h"
#include "vemba/context_fixture.h"
#include "vemba/reference_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace vk_test {

// A batch from vemba_batch_init, freed with the object; tokens are appended with add().
class owned_batch {
public:
    explicit owned_batch(int32_t capacity, int32_t n_seq_max = 4)
        : batch_(vemba_batch_init(capacity, 0, n_seq_max)), capacity_(capacity), n_seq_max_(n_seq_max) {}
    ~owned_batch() { vemba_batch_free(batch_); }
    owned_batch(const owned_batch &) = delete;
    owned_batch & operator=(const owned_batch &) = delete;

    owned_batch & add(vemba_token token, int32_t pos, std::initializer_list<int32_t> seqs, bool output) {
        const int32_t i = batch_.n_tokens;
        EXPECT_LT(i, capacity_);
        EXPECT_LE((int32_t) seqs.size(), n_seq_max_);
        batch_.token[i] = token;
        batch_.pos[i] = pos;
        batch_.n_seq_id[i] = (int32_t) seqs.size();
        std::copy(seqs.begin(), seqs.end(), batch_.seq_id[i]);
        batch_.logits[i] = output;
        batch_.n_tokens++;
        return *this;
    }
    // Tokens tokens[from, to) at positions pos0 + (i - from) of one sequence, outputs on all of
    // them or only on the last.
    owned_batch & add_run(const std::vector<vemba_token> & tokens, size_t from, size_t to, int32_t pos0, int32_t seq,
                          bool all_outputs) {
        for (size_t i = from; i < to; i++) {
            add(tokens[i], pos0 + (int32_t) (i - from), { seq }, all_outputs || i + 1 == to);
        }
        return *this;
    }

    vemba_batch & get() { return batch_; }
    void clear() { batch_.n_tokens = 0; }

private:
    vemba_batch batch_;
    int32_t     capacity_;
    int32_t     n_seq_max_;
};

using logits_rows = std::vector<std::vector<float>>;

// The logits (or, with embeddings, the token embeddings) of batch tokens [0, n_tokens) that asked
// for an output, in batch order.
inline logits_rows read_outputs(vemba_context * ctx, const vemba_batch & batch, bool embeddings = false) {
    const vemba_hparams & hp = vemba_get_model(ctx)->hparams;
    const int32_t width = (int32_t) (embeddings ? hp.n_embd : hp.n_vocab);
    logits_rows rows;
    for (int32_t i = 0; i < batch.n_tokens; i++) {
        if (batch.logits == nullptr ? i + 1 == batch.n_tokens : batch.logits[i] != 0) {
            const float * l = embeddings ? vemba_get_embeddings_ith(ctx, i) : vemba_get_logits_ith(ctx, i);
            EXPECT_NE(l, nullptr) << "token " << i;
            rows.emplace_back(l ? l : nullptr, l ? l + width : nullptr);
        }
    }
    return rows;
}

// The pooled embedding of a sequence from the last decode; empty (a test failure) when there is
// none.
inline std::vector<float> read_pooled(vemba_context * ctx, int32_t seq) {
    const float * e = vemba_get_embeddings_seq(ctx, seq);
    EXPECT_NE(e, nullptr) << "sequence " << seq;
    return e ? std::vector<float>(e, e + vemba_get_model(ctx)->hparams.n_embd) : std::vector<float>();
}

// Decodes the batch, expects success and returns its outputs.
inline logits_rows decode_rows(vemba_context * ctx, vemba_batch & batch) {
    EXPECT_EQ(vemba_decode(ctx, batch), 0);
    return read_outputs(ctx, batch);
}

inline double relative_error(const std::vector<float> & a, const std::vector<float> & b) {
    return relative_error(a, std::vector<double>(b.begin(), b.end()));
}

// Every row of got against the row of want, within tol relative.
inline void expect_rows_near(const logits_rows & got, const logits_rows & want, double tol, const char * what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t r = 0; r < got.size(); r++) {
        EXPECT_LE(relative_error(got[r], want[r]), tol) << what << ", row " << r;
    }
}

// A factory model (or one edited after the factory wrote it) in a file that outlives the load,
// for the reference to read.
struct model_on_disk {
    temp_dir     dir;
    std::string  path;
    model_handle model;

    explicit model_on_disk(const tiny_model_spec & spec) : model_on_disk(tiny_model(spec)) {}
    explicit model_on_disk(const model_fixture & file) : path(file.write(dir, "model.zekt")) {
        vemba_model_params params = vemba_model_default_params();
        params.progress_callback = quiet_progress;
        vemba_log_set(quiet_log, nullptr);
        model.reset(vemba_load_model_from_file(path.c_str(), params));
        vemba_log_set(nullptr, nullptr);
        EXPECT_NE(model, nullptr) << "the model does not load";
    }
    model_on_disk(const model_on_disk &) = delete;
    model_on_disk & operator=(const model_on_disk &) = delete;
};

// Random token ids below n_vocab.
inline std::vector<vemba_token> random_tokens(size_t n, uint32_t n_vocab, uint64_t seed) {
    rng r(seed);
    std::vector<vemba_token> t(n);
    for (auto & x : t) x = (vemba_token) (r.next_u32() % n_vocab);
    return t;
}

} // namespace vk_test
