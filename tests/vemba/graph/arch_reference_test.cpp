// What every architecture's graph computes, through vemba_decode and the output getters, against
// the float64 reference (tests/reference/forward_reference.py): the logits of a prompt and of a
// continuation that reads its cache, the token and pooled embeddings of encoder batches of
// several sequences, and the state-space model's states carried across decodes. ALiBi models
// take their distances from decoding's mask. The evaluation callback sees each family's nodes
// under their names, the result last.
#include "context/context.h"
#include "model/model.h"
#include "vemba/decode/decode_fixture.h"
#include "vemba/graph/arch_cases.h"
#include "vemba/log_capture.h"
#include "vemba/reference_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

using testing::Contains;
using testing::IsSupersetOf;
using vk_test::arch_case;
using vk_test::logits_rows;
using vk_test::owned_batch;

namespace {

// The names of computed nodes: the graph's inputs are leaves, which the evaluation callback is
// never offered.
std::vector<std::string> computed_names(const std::vector<std::string> & names) {
    static const std::set<std::string> inputs = { "inp_tokens", "inp_pos", "KQ_mask", "inp_out_ids", "inp_mean",
                                                  "inp_cls", "inp_s_mask", "inp_s_seq" };
    std::vector<std::string> out;
    for (const std::string & n : names) {
        if (!inputs.count(n)) out.push_back(n);
    }
    return out;
}

bool is_mamba(const arch_case & c) { return c.spec.arch == "mamba"; }

// F32 weights and caches leave float rounding only: 1e-4 of each row's scale. GELU is a
// half-precision table lookup: an input on the edge of two half-precision steps may round either
// way in the two computations, which moves that activation by one step (2^-11 relative) and the
// results by up to a few 1e-4 of the row's scale. Half-precision caches round keys and values (as
// the reference does too); the fused attention rounds its own partial results as well: 2e-3.
double tolerance(const arch_case & c) {
    static const std::set<std::string> gelu = { "falcon", "grok", "gpt2", "starcoder", "mpt", "bert", "jina-bert-v2",
                                                "bloom", "phi2", "codeshell", "gemma", "starcoder2" };
    if (c.f16_cache) return 2e-3;
    return gelu.count(c.spec.arch) ? 5e-4 : 1e-4;
}

// The evaluation callback was offered the case's nodes, the family's result last.
void expect_names_seen(const arch_case & c, const std::vector<std::string> & seen) {
    ASSERT_FALSE(seen.empty());
    EXPECT_THAT(seen, IsSupersetOf(computed_names(c.present)));
    EXPECT_EQ(seen.back(), c.last);
    if (!vk_test::is_encoder(c)) {
        EXPECT_THAT(seen, Contains("result_norm"));
    }
}

void print_error(const std::string & label, double worst, double tol) {
    std::printf("%-62s worst relative error %.2e (limit %.0e)\n", label.c_str(), worst, tol);
}

TEST(ArchReference, DecoderLogitsMatchTheReference) {
    if (!vk_test::have_reference()) GTEST_SKIP() << "/usr/bin/python3 with numpy is missing";

    struct run {
        const arch_case * c;
        std::unique_ptr<vk_test::case_model> m;
        std::vector<vemba_token> tokens;
        logits_rows got;  // the prompt's seven rows, then the continuation's last
    };
    std::vector<run> runs;
    std::vector<vk_test::reference_job> jobs;
    for (const arch_case & c : vk_test::arch_cases()) {
        if (vk_test::is_encoder(c) || is_mamba(c)) continue;
        SCOPED_TRACE(c.label);
        run r{ &c, vk_test::open_case(c), vk_test::random_tokens(9, c.spec.n_vocab, runs.size() + 1), {} };
        ASSERT_NE(r.m->ctx, nullptr);
        vemba_context * ctx = r.m->ctx.get();

        // A prompt of seven tokens with every output, then two more that read its cache.
        owned_batch prompt(7), next(2);
        prompt.add_run(r.tokens, 0, 7, 0, 0, true);
        next.add_run(r.tokens, 7, 9, 7, 0, false);
        r.got = vk_test::decode_rows(ctx, prompt.get());
        expect_names_seen(c, r.m->seen);
        const logits_rows last = vk_test::decode_rows(ctx, next.get());
        ASSERT_EQ(r.got.size(), 7u);
        ASSERT_EQ(last.size(), 1u);
        r.got.push_back(last[0]);

        // Only the file stays for the reference: a process holds few tensor contexts at once.
        r.m->ctx.reset();
        r.m->file->model.reset();
        jobs.push_back(vk_test::reference_job::decoder(r.m->file->path, r.tokens, c.f16_cache));
        runs.push_back(std::move(r));
    }

    const std::vector<vk_test::reference_rows> want = vk_test::run_reference(jobs);
    ASSERT_EQ(want.size(), runs.size());
    for (size_t i = 0; i < runs.size(); i++) {
        const run & r = runs[i];
        SCOPED_TRACE(r.c->label);
        ASSERT_EQ(want[i].rows.size(), 9u);
        const double tol = tolerance(*r.c);
        double worst = 0;
        for (size_t t = 0; t < 8; t++) {
            const double err = vk_test::relative_error(r.got[t], want[i].rows[t < 7 ? t : 8]);
            EXPECT_LE(err, tol) << "token " << (t < 7 ? t : 8);
            worst = std::max(worst, err);
        }
        print_error(r.c->label, worst, tol);
    }
}

// One encoder batch and what the getters return for it.
struct encoder_batch {
    std::vector<int32_t> seq, pos, outputs;  // outputs: the rows asked for without pooling
};

TEST(ArchReference, EncoderEmbeddingsMatchTheReference) {
    if (!vk_test::have_reference()) GTEST_SKIP() << "/usr/bin/python3 with numpy is missing";

    // Two sequences of 4 and 3 tokens, interleaved in one batch; then a batch of 2 tokens of
    // sequence 3, whose pooled row lies beyond the batch's token count but within the context's
    // four sequences.
    const encoder_batch two{ { 0, 0, 1, 0, 1, 0, 1 }, { 0, 1, 0, 2, 1, 3, 2 }, { 0, 2, 3, 6 } };
    const encoder_batch high{ { 3, 3 }, { 0, 1 }, { 0, 1 } };

    struct run {
        const arch_case * c;
        std::unique_ptr<vk_test::case_model> m;
        const encoder_batch * batch;
        std::vector<vemba_token> tokens;
        logits_rows got;  // the output rows, or the pooled rows in sequence order
        std::vector<int32_t> seqs;  // the sequences pooled
    };
    std::vector<run> runs;
    std::vector<vk_test::reference_job> jobs;
    for (const arch_case & c : vk_test::arch_cases()) {
        if (!vk_test::is_encoder(c)) continue;
        SCOPED_TRACE(c.label);
        for (const encoder_batch * shape : { &two, &high }) {
            run r{ &c, vk_test::open_case(c), shape, vk_test::random_tokens(shape->seq.size(), c.spec.n_vocab, runs.size() + 1),
                   {}, {} };
            ASSERT_NE(r.m->ctx, nullptr);
            vemba_context * ctx = r.m->ctx.get();
            const bool pooled = ctx->cparams.pooling_type != VEMBA_POOLING_TYPE_NONE;

            owned_batch b((int32_t) shape->seq.size());
            for (size_t i = 0; i < shape->seq.size(); i++) {
                const bool output = pooled || std::count(shape->outputs.begin(), shape->outputs.end(), (int32_t) i);
                b.add(r.tokens[i], shape->pos[i], { shape->seq[i] }, output);
            }
            ASSERT_EQ(vemba_decode(ctx, b.get()), 0);
            expect_names_seen(c, r.m->seen);
            EXPECT_EQ(vemba_get_kv_cache_used_cells(ctx), 0) << "the encoders keep nothing in the cache";
            if (pooled) {
                const std::set<int32_t> present(shape->seq.begin(), shape->seq.end());
                r.seqs.assign(present.begin(), present.end());
                for (int32_t s : r.seqs) r.got.push_back(vk_test::read_pooled(ctx, s));
                for (int32_t s = 0; s < 4; s++) {
                    if (!std::count(r.seqs.begin(), r.seqs.end(), s)) {
                        EXPECT_EQ(vemba_get_embeddings_seq(ctx, s), nullptr) << "sequence " << s << " is not in the batch";
                    }
                }
                EXPECT_EQ(vemba_get_logits(ctx), nullptr) << "an encoder has no logits";
            } else {
                r.got = vk_test::read_outputs(ctx, b.get(), true);
                EXPECT_EQ(vemba_get_embeddings_seq(ctx, shape->seq[0]), nullptr) << "nothing is pooled";
            }

            const char * pooling = ctx->cparams.pooling_type == VEMBA_POOLING_TYPE_MEAN  ? "mean"
                                 : ctx->cparams.pooling_type == VEMBA_POOLING_TYPE_CLS ? "cls"
                                                                                        : "none";
            jobs.push_back(vk_test::reference_job::encoder(r.m->file->path, r.tokens, shape->seq, shape->pos, pooling));
            r.m->ctx.reset();
            r.m->file->model.reset();
            runs.push_back(std::move(r));
        }
    }

    const std::vector<vk_test::reference_rows> want = vk_test::run_reference(jobs);
    ASSERT_EQ(want.size(), runs.size());
    for (size_t i = 0; i < runs.size(); i++) {
        const run & r = runs[i];
        SCOPED_TRACE(r.c->label + ", " + std::to_string(r.batch->seq.size()) + " tokens");
        const double tol = tolerance(*r.c);
        double worst = 0;
        if (r.seqs.empty()) {
            // The rows of the requested outputs, in batch order.
            ASSERT_EQ(r.got.size(), r.batch->outputs.size());
            for (size_t k = 0; k < r.batch->outputs.size(); k++) {
                worst = std::max(worst, vk_test::relative_error(r.got[k], want[i].rows[r.batch->outputs[k]]));
            }
        } else {
            // One row per sequence of the batch, in the reference's order of sequence ids.
            ASSERT_EQ(want[i].labels, r.seqs);
            for (size_t k = 0; k < r.seqs.size(); k++) {
                worst = std::max(worst, vk_test::relative_error(r.got[k], want[i].rows[k]));
            }
        }
        EXPECT_LE(worst, tol);
        print_error(r.c->label + ", " + std::to_string(r.batch->seq.size()) + " tokens", worst, tol);
    }
}

// Batches an encoder cannot evaluate are refused with a message: a pooled sequence beyond the
// context's sequences, and any batch of a context that keeps no embeddings (an encoder gives
// nothing else).
TEST(ArchReference, EncoderBatchesTheContextCannotHoldAreRefused) {
    const arch_case * bert = nullptr;
    for (const arch_case & c : vk_test::arch_cases()) {
        if (c.spec.arch == "bert" && bert == nullptr) bert = &c;
    }
    ASSERT_NE(bert, nullptr);
    struct refusal {
        const char * name;
        void (*params)(vemba_context_params &);
        int32_t seq;
        const char * message;
    };
    const refusal cases[] = {
        { "sequence 4 of four", [](vemba_context_params &) {}, 4, "token 0 has sequence id 4, outside [0, 4)" },
        { "mean pooling without embeddings", [](vemba_context_params & p) { p.embeddings = false; }, 0,
          "gives embeddings only, and the context has them off" },
        { "no pooling without embeddings",
          [](vemba_context_params & p) {
              p.embeddings = false;
              p.pooling_type = VEMBA_POOLING_TYPE_NONE;
          },
          0, "gives embeddings only, and the context has them off" },
    };
    for (const refusal & r : cases) {
        SCOPED_TRACE(r.name);
        arch_case c = *bert;
        c.params = r.params;
        auto m = vk_test::open_case(c);
        ASSERT_NE(m->ctx, nullptr);
        owned_batch b(2);
        b.add(1, 0, { r.seq }, true).add(2, 1, { r.seq }, true);
        vk_test::log_capture log;
        EXPECT_EQ(vemba_decode(m->ctx.get(), b.get()), -1);
        EXPECT_THAT(log.text(), testing::HasSubstr(r.message));
        EXPECT_EQ(vemba_get_embeddings_seq(m->ctx.get(), r.seq), nullptr);
    }
}

TEST(ArchReference, StateSpaceStatesCarriedAcrossDecodesEqualOneScan) {
    if (!vk_test::have_reference()) GTEST_SKIP() << "/usr/bin/python3 with numpy is missing";
    const arch_case * mamba = nullptr;
    for (const arch_case & c : vk_test::arch_cases()) {
        if (is_mamba(c)) mamba = &c;
    }
    ASSERT_NE(mamba, nullptr);
    auto m = vk_test::open_case(*mamba);
    ASSERT_NE(m->ctx, nullptr);
    vemba_context * ctx = m->ctx.get();
    const uint32_t n_vocab = mamba->spec.n_vocab;
    const std::vector<vemba_token> a = vk_test::random_tokens(6, n_vocab, 7), b = vk_test::random_tokens(4, n_vocab, 8);

    // Sequence 0 in decodes of 3, 1 and 2 tokens.
    logits_rows rows_a;
    size_t done = 0;
    for (size_t step : { 3, 1, 2 }) {
        owned_batch part((int32_t) step);
        part.add_run(a, done, done + step, (int32_t) done, 0, true);
        const logits_rows got = vk_test::decode_rows(ctx, part.get());
        ASSERT_EQ(got.size(), step);
        rows_a.insert(rows_a.end(), got.begin(), got.end());
        done += step;
    }
    expect_names_seen(*mamba, m->seen);

    // Sequence 1 beside it: two tokens each of sequences 1 and 2 interleaved in one batch, then
    // the other two of sequence 1 alone. Sequence 2 repeats b's first two tokens.
    owned_batch mixed(4);
    mixed.add(b[0], 0, { 1 }, true).add(b[0], 0, { 2 }, true).add(b[1], 1, { 1 }, true).add(b[1], 1, { 2 }, true);
    const logits_rows got_mixed = vk_test::decode_rows(ctx, mixed.get());
    ASSERT_EQ(got_mixed.size(), 4u);
    EXPECT_EQ(ctx->kv_self.n, 2u) << "the window spans cells 1 and 2";
    owned_batch rest(2);
    rest.add_run(b, 2, 4, 2, 1, true);
    const logits_rows got_rest = vk_test::decode_rows(ctx, rest.get());
    const logits_rows rows_b = { got_mixed[0], got_mixed[2], got_rest[0], got_rest[1] };
    EXPECT_EQ(got_mixed[1], got_mixed[0]) << "sequence 2 repeats sequence 1";
    EXPECT_EQ(got_mixed[3], got_mixed[2]) << "sequence 2 repeats sequence 1";

    // Sequence 0 dropped and started again: its cell starts from zero states, whatever the cache
    // tensors still hold.
    ASSERT_TRUE(vemba_kv_cache_seq_rm(ctx, 0, -1, -1));
    owned_batch again(3);
    again.add_run(a, 0, 3, 0, 0, true);
    const logits_rows restart = vk_test::decode_rows(ctx, again.get());

    const std::vector<vk_test::reference_rows> want = vk_test::run_reference(
        { vk_test::reference_job::decoder(m->file->path, a), vk_test::reference_job::decoder(m->file->path, b) });
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(want[0].rows.size(), a.size());
    ASSERT_EQ(want[1].rows.size(), b.size());
    const double tol = tolerance(*mamba);
    double worst = 0;
    for (size_t t = 0; t < a.size(); t++) worst = std::max(worst, vk_test::relative_error(rows_a[t], want[0].rows[t]));
    for (size_t t = 0; t < b.size(); t++) worst = std::max(worst, vk_test::relative_error(rows_b[t], want[1].rows[t]));
    for (size_t t = 0; t < 3; t++) worst = std::max(worst, vk_test::relative_error(restart[t], want[0].rows[t]));
    EXPECT_LE(worst, tol);
    print_error("mamba", worst, tol);
}

} // namespace
