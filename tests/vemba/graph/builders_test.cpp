// The graphs of every architecture: each factory model (and the variants of arch_cases) creates a
// context, reserves its worst case with the inputs and node names its family has, and computes
// what the float64 reference (tests/reference/forward_reference.py) computes: the logits of a
// prompt and of a continuation that reads its cache, the token and pooled embeddings of encoder
// batches of several sequences, and the state-space model's states carried across steps.
#include "context/context.h"
#include "graph/build_graph.h"
#include "model/model.h"
#include "support/rng.h"
#include "vemba/context_fixture.h"
#include "vemba/graph/arch_cases.h"
#include "vemba/graph/graph_runner.h"
#include "vemba/graph/reference_client.h"
#include "vemba/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

using testing::Contains;
using testing::IsSupersetOf;
using testing::Not;
using vk_test::arch_case;
using vk_test::graph_batch;
using vk_test::graph_rows;

namespace {

// The names of computed nodes: the graph's inputs are leaves, which the evaluation callback
// does not see.
std::vector<std::string> computed_names(const std::vector<std::string> & names) {
    static const std::set<std::string> inputs = { "inp_tokens", "inp_pos", "KQ_mask", "inp_out_ids", "inp_mean",
                                                  "inp_cls", "inp_s_mask", "inp_s_seq" };
    std::vector<std::string> out;
    for (const std::string & n : names) {
        if (!inputs.count(n)) out.push_back(n);
    }
    return out;
}

bool is_encoder(const arch_case & c) { return c.last != "result_output"; }
bool is_mamba(const arch_case & c) { return c.spec.arch == "mamba"; }

std::vector<vemba_token> random_tokens(size_t n, uint32_t n_vocab, uint64_t seed) {
    vk_test::rng r(seed);
    std::vector<vemba_token> t(n);
    for (auto & v : t) v = (vemba_token) (r.next_u32() % n_vocab);
    return t;
}

// Largest difference between got and want relative to want's scale (at least 1): the logits and
// embeddings here are of about unit size.
double relative_error(const float * got, const std::vector<double> & want) {
    double scale = 1.0, err = 0.0;
    for (double w : want) scale = std::max(scale, std::abs(w));
    for (size_t i = 0; i < want.size(); i++) err = std::max(err, std::abs(got[i] - want[i]));
    return err / scale;
}

// F32 weights and caches leave float rounding only, about 1e-6 relative per layer. GELU is a
// half-precision table lookup: an input on the edge of two half-precision steps may round either
// way in the two computations, which moves that activation by one step (2^-11 relative) and the
// results by a few 1e-5.
double tolerance(const std::string & arch) {
    static const std::set<std::string> gelu = { "falcon", "grok", "gpt2", "starcoder", "mpt", "bert", "jina-bert-v2",
                                                "bloom", "phi2", "codeshell", "gemma", "starcoder2" };
    return gelu.count(arch) ? 5e-4 : 1e-4;
}

TEST(Builders, WorstCaseGraphOfEveryArchitecture) {
    for (const arch_case & c : vk_test::arch_cases()) {
        SCOPED_TRACE(c.label);
        auto m = vk_test::open_case(c);
        ASSERT_NE(m->ctx, nullptr);
        vemba_context & ctx = *m->ctx;
        tezo_cgraph * gf = nullptr;
        ASSERT_TRUE(vemba_reserve_worst_case(ctx, &gf));
        ASSERT_LE(gf->n_nodes, 8192);
        EXPECT_EQ(gf->nodes[gf->n_nodes - 1]->name, c.last);

        const std::vector<std::string> names = vk_test::names_of(gf);
        EXPECT_THAT(names, IsSupersetOf(c.present));
        for (const std::string & n : c.absent) EXPECT_THAT(names, Not(Contains(n)));

        // The inputs of the family, with the worst case's shapes.
        const int64_t n_tokens = ctx.cparams.n_ubatch, n_seq = ctx.cparams.n_seq_max;
        ASSERT_NE(ctx.inp_tokens, nullptr);
        EXPECT_EQ(ctx.inp_tokens->ne[0], n_tokens);
        if (is_mamba(c)) {
            EXPECT_EQ(ctx.inp_KQ_mask, nullptr);
            ASSERT_NE(ctx.inp_s_mask, nullptr);
            ASSERT_NE(ctx.inp_s_seq, nullptr);
            EXPECT_EQ(ctx.inp_s_mask->ne[0], 1);
            EXPECT_EQ(ctx.inp_s_mask->ne[1], n_seq) << "every state cell of the cache";
            EXPECT_EQ(ctx.inp_s_seq->ne[0], n_seq);
            EXPECT_EQ(ctx.inp_s_seq->ne[1], n_tokens);
        } else if (is_encoder(c)) {
            ASSERT_NE(ctx.inp_KQ_mask, nullptr);
            EXPECT_EQ(ctx.inp_KQ_mask->ne[0], n_tokens) << "the batch attends itself";
            ASSERT_NE(ctx.inp_mean, nullptr);
            ASSERT_NE(ctx.inp_cls, nullptr);
            EXPECT_EQ(ctx.inp_mean->ne[0], n_tokens);
            EXPECT_EQ(ctx.inp_mean->ne[1], n_seq) << "a pooled row per sequence id";
            EXPECT_EQ(ctx.inp_cls->ne[0], n_seq);
            EXPECT_EQ(ctx.inp_out_ids != nullptr, c.last == "result_embd");
            EXPECT_EQ(ctx.inp_s_mask, nullptr);
        } else {
            ASSERT_NE(ctx.inp_KQ_mask, nullptr);
            EXPECT_EQ(ctx.inp_KQ_mask->ne[0], ctx.kv_self.size);
            EXPECT_EQ(ctx.inp_KQ_mask->ne[1], TEZO_PAD(n_tokens, 32));
            ASSERT_NE(ctx.inp_out_ids, nullptr);
            EXPECT_EQ(ctx.inp_out_ids->ne[0], n_tokens);
            EXPECT_EQ(ctx.inp_mean, nullptr);
            EXPECT_EQ(ctx.inp_s_mask, nullptr);
        }
        tezo_backend_sched_reset(ctx.sched);
    }
}

// Models that load but whose graph cannot be built: context creation refuses them with the
// reason instead of stopping the program in the builder.
TEST(Builders, ModelsWithoutAGraphAreRefusedAtContextCreation) {
    struct refusal {
        const char * label;
        std::function<void(vk_test::tiny_model_spec &)> spec;
        std::function<void(vk_test::model_fixture &, const vk_test::tiny_model_spec &)> file;
        const char * reason;
    };
    const refusal cases[] = {
        { "baichuan of 24 layers", [](auto & s) { s.arch = "baichuan"; s.n_layer = 24; }, nullptr,
          "only the shapes of 32 and 40 layers have a graph, not 24 layers" },
        { "qwen with grouped key heads", [](auto & s) { s.arch = "qwen"; }, nullptr,
          "a fused projection of 192 rows where the heads take 128" },
        { "qwen2 rotating part of each head", [](auto & s) { s.arch = "qwen2"; },
          [](auto & f, const auto &) { f.set_u32("qwen2.rope.dimension_count", 8); },
          "a rotary width of 8 in heads of 16" },
        { "minicpm with experts", [](auto & s) { s.arch = "minicpm"; },
          [](vk_test::model_fixture & f, const vk_test::tiny_model_spec & s) {
              f.set_u32("minicpm.expert_count", 2).set_u32("minicpm.expert_used_count", 1);
              for (uint32_t il = 0; il < s.n_layer; il++) {
                  const std::string b = "blk." + std::to_string(il) + ".";
                  f.drop(b + "ffn_gate.weight").drop(b + "ffn_down.weight").drop(b + "ffn_up.weight");
                  f.add(b + "ffn_gate_inp.weight", { s.n_embd, 2 }, TEZO_TYPE_F32);
                  for (int e = 0; e < 2; e++) {
                      const std::string x = "." + std::to_string(e) + ".weight";
                      f.add(b + "ffn_gate" + x, { s.n_embd, s.n_ff }, TEZO_TYPE_F32);
                      f.add(b + "ffn_down" + x, { s.n_ff, s.n_embd }, TEZO_TYPE_F32);
                      f.add(b + "ffn_up" + x, { s.n_embd, s.n_ff }, TEZO_TYPE_F32);
                  }
              }
          },
          "no graph for expert layers" },
    };
    for (const refusal & c : cases) {
        SCOPED_TRACE(c.label);
        arch_case ac;
        c.spec(ac.spec);
        ac.label = c.label;
        if (c.file) ac.file = c.file;
        vk_test::temp_dir dir;
        vk_test::model_fixture f = vk_test::tiny_model(ac.spec);
        if (ac.file) ac.file(f, ac.spec);
        const std::string path = f.write(dir, "model.zekt");
        vemba_model_params mp = vemba_model_default_params();
        mp.progress_callback = vk_test::quiet_progress;
        vemba_log_set(vk_test::quiet_log, nullptr);
        vk_test::model_handle model(vemba_load_model_from_file(path.c_str(), mp));
        vemba_log_set(nullptr, nullptr);
        ASSERT_NE(model, nullptr) << "the model loads";

        vk_test::log_capture log;
        vk_test::context_ptr ctx(vemba_new_context_with_model(model.get(), vk_test::small_context_params()));
        EXPECT_EQ(ctx, nullptr);
        EXPECT_THAT(log.text(), testing::HasSubstr(c.reason));
    }
}

TEST(Builders, DecoderLogitsMatchTheReference) {
    if (!vk_test::have_reference()) GTEST_SKIP() << "/usr/bin/python3 with numpy is missing";

    struct run {
        const arch_case * c;
        std::unique_ptr<vk_test::case_model> m;
        std::vector<vemba_token> tokens;
        graph_rows prompt, next;
    };
    std::vector<run> runs;
    std::vector<vk_test::reference_job> jobs;
    for (const arch_case & c : vk_test::arch_cases()) {
        if (is_encoder(c) || is_mamba(c)) continue;
        SCOPED_TRACE(c.label);
        run r{ &c, vk_test::open_case(c), random_tokens(9, c.spec.n_vocab, runs.size() + 1), {}, {} };
        ASSERT_NE(r.m->ctx, nullptr);

        // A prompt of seven tokens with every output, then two more that read its cache.
        std::set<std::string> seen;
        const std::vector<vemba_token> head(r.tokens.begin(), r.tokens.begin() + 7);
        r.prompt = vk_test::run_graph(*r.m->ctx, graph_batch::one_sequence(head, 0, 7), &seen);
        r.next = vk_test::run_graph(*r.m->ctx, graph_batch::one_sequence({ r.tokens[7], r.tokens[8] }, 7, 1));
        ASSERT_EQ(r.prompt.n_rows, 7);
        ASSERT_EQ(r.next.n_rows, 1);
        EXPECT_EQ(r.prompt.name, "result_output");
        // The evaluation callback sees the nodes under the callback's names.
        EXPECT_THAT(seen, IsSupersetOf(computed_names(c.present)));
        // Only the file stays for the reference: a process holds few tensor contexts at once.
        r.m->ctx.reset();
        r.m->model.reset();

        jobs.push_back({ r.m->path, r.tokens, {}, {}, "", c.f16_cache });
        runs.push_back(std::move(r));
    }

    const std::vector<vk_test::reference_rows> want = vk_test::run_reference(jobs);
    ASSERT_EQ(want.size(), runs.size());
    for (size_t i = 0; i < runs.size(); i++) {
        const run & r = runs[i];
        SCOPED_TRACE(r.c->label);
        ASSERT_EQ(want[i].rows.size(), 9u);
        double worst = 0;
        for (int t = 0; t < 7; t++) worst = std::max(worst, relative_error(r.prompt.row(t), want[i].rows[t]));
        worst = std::max(worst, relative_error(r.next.row(0), want[i].rows[8]));
        // Half-precision caches round keys and values (as the reference does too); the fused
        // attention rounds its own partial results to half precision as well: a few 1e-5.
        EXPECT_LT(worst, r.c->f16_cache ? 5e-4 : tolerance(r.c->spec.arch));
        std::printf("%-60s relative error %.2e\n", r.c->label.c_str(), worst);
    }
}

TEST(Builders, EncoderEmbeddingsMatchTheReference) {
    if (!vk_test::have_reference()) GTEST_SKIP() << "/usr/bin/python3 with numpy is missing";

    // Two sequences of 4 and 3 tokens, interleaved in one batch; then a batch of 2 tokens of
    // sequence 3, whose pooled row lies beyond the batch's token count.
    graph_batch two;
    two.seq = { 0, 0, 1, 0, 1, 0, 1 };
    two.pos = { 0, 1, 0, 2, 1, 3, 2 };
    two.outputs = { 0, 2, 3, 6 };
    graph_batch high;
    high.seq = { 3, 3 };
    high.pos = { 0, 1 };
    high.outputs = { 0, 1 };

    struct run {
        const arch_case * c;
        std::unique_ptr<vk_test::case_model> m;
        graph_batch batch;
        graph_rows got;
    };
    std::vector<run> runs;
    std::vector<vk_test::reference_job> jobs;
    for (const arch_case & c : vk_test::arch_cases()) {
        if (!is_encoder(c)) continue;
        SCOPED_TRACE(c.label);
        for (const graph_batch * shape : { &two, &high }) {
            run r{ &c, vk_test::open_case(c), *shape, {} };
            ASSERT_NE(r.m->ctx, nullptr);
            vemba_context & ctx = *r.m->ctx;
            r.batch.tokens = random_tokens(r.batch.seq.size(), c.spec.n_vocab, runs.size() + 1);

            std::set<std::string> seen;
            r.got = vk_test::run_graph(ctx, r.batch, &seen);
            EXPECT_EQ(r.got.name, c.last);
            EXPECT_THAT(seen, IsSupersetOf(computed_names(c.present)));
            EXPECT_EQ(ctx.kv_self.used, 0u) << "the encoders keep nothing in the cache";

            const char * pooling = ctx.cparams.pooling_type == VEMBA_POOLING_TYPE_MEAN  ? "mean"
                                 : ctx.cparams.pooling_type == VEMBA_POOLING_TYPE_CLS ? "cls"
                                                                                       : "none";
            jobs.push_back({ r.m->path, r.batch.tokens, r.batch.seq, r.batch.pos, pooling, false });
            r.m->ctx.reset();
            r.m->model.reset();
            runs.push_back(std::move(r));
        }
    }

    const std::vector<vk_test::reference_rows> want = vk_test::run_reference(jobs);
    ASSERT_EQ(want.size(), runs.size());
    for (size_t i = 0; i < runs.size(); i++) {
        const run & r = runs[i];
        SCOPED_TRACE(r.c->label + ", " + std::to_string(r.batch.seq.size()) + " tokens");
        double worst = 0;
        if (r.c->last == "result_embd") {
            // The rows of the requested outputs, in batch order.
            ASSERT_EQ(r.got.n_rows, (int64_t) r.batch.outputs.size());
            for (size_t k = 0; k < r.batch.outputs.size(); k++) {
                worst = std::max(worst, relative_error(r.got.row(k), want[i].rows[r.batch.outputs[k]]));
            }
        } else {
            // One row per sequence id the context holds; row s belongs to sequence s.
            ASSERT_EQ(r.got.n_rows, 4);
            for (size_t k = 0; k < want[i].labels.size(); k++) {
                worst = std::max(worst, relative_error(r.got.row(want[i].labels[k]), want[i].rows[k]));
            }
        }
        EXPECT_LT(worst, tolerance(r.c->spec.arch));
        std::printf("%-40s %zu tokens: relative error %.2e\n", r.c->label.c_str(), r.batch.seq.size(), worst);
    }
}

TEST(Builders, StateSpaceStatesCarriedAcrossStepsEqualOneScan) {
    if (!vk_test::have_reference()) GTEST_SKIP() << "/usr/bin/python3 with numpy is missing";
    const arch_case * mamba = nullptr;
    for (const arch_case & c : vk_test::arch_cases()) {
        if (is_mamba(c)) mamba = &c;
    }
    ASSERT_NE(mamba, nullptr);
    auto m = vk_test::open_case(*mamba);
    ASSERT_NE(m->ctx, nullptr);
    vemba_context & ctx = *m->ctx;
    const uint32_t n_vocab = mamba->spec.n_vocab;
    const std::vector<vemba_token> a = random_tokens(6, n_vocab, 7), b = random_tokens(4, n_vocab, 8);

    // Each row of a step's result, by token of its sequence.
    std::vector<std::vector<float>> rows_a(a.size()), rows_b(b.size()), restart(3);
    const auto keep = [](const graph_rows & got, std::vector<std::vector<float>> & into, size_t first) {
        for (int64_t r = 0; r < got.n_rows; r++) into[first + r].assign(got.row(r), got.row(r) + got.n_cols);
    };

    // Sequence 0 in steps of 3, 1 and 2 tokens.
    size_t done = 0;
    for (size_t step : { 3, 1, 2 }) {
        const std::vector<vemba_token> part(a.begin() + done, a.begin() + done + step);
        const graph_rows got = vk_test::run_graph(ctx, graph_batch::one_sequence(part, (int32_t) done, (int32_t) step));
        ASSERT_EQ(got.n_rows, (int64_t) step);
        keep(got, rows_a, done);
        done += step;
    }

    // Sequence 1 beside it: two tokens each of sequences 1 and 2 interleaved in one batch, then
    // the other two of sequence 1 alone. Sequence 2 repeats b's first two tokens.
    graph_batch mixed;
    mixed.tokens = { b[0], b[0], b[1], b[1] };
    mixed.seq = { 1, 2, 1, 2 };
    mixed.pos = { 0, 0, 1, 1 };
    mixed.outputs = { 0, 1, 2, 3 };
    std::set<std::string> seen;
    const graph_rows got_mixed = vk_test::run_graph(ctx, mixed, &seen);
    ASSERT_EQ(got_mixed.n_rows, 4);
    EXPECT_EQ(ctx.kv_self.n, 2u) << "the window spans cells 1 and 2";
    EXPECT_THAT(seen, IsSupersetOf(computed_names(mamba->present)));
    const graph_rows got_rest = vk_test::run_graph(ctx, graph_batch::one_sequence({ b[2], b[3] }, 2, 2, 1));
    rows_b[0].assign(got_mixed.row(0), got_mixed.row(1));
    rows_b[1].assign(got_mixed.row(2), got_mixed.row(3));
    keep(got_rest, rows_b, 2);
    for (int k = 0; k < 2; k++) {
        for (int64_t i = 0; i < got_mixed.n_cols; i++) {
            EXPECT_EQ(got_mixed.row(2 * k + 1)[i], got_mixed.row(2 * k)[i]) << "sequence 2 repeats sequence 1";
        }
    }

    // Sequence 0 dropped and started again: its cell starts from zero states, whatever the cache
    // tensors still hold.
    ASSERT_TRUE(vemba_kv_cache_seq_rm(ctx.kv_self, 0, -1, -1));
    const std::vector<vemba_token> first(a.begin(), a.begin() + 3);
    keep(vk_test::run_graph(ctx, graph_batch::one_sequence(first, 0, 3)), restart, 0);

    const std::vector<vk_test::reference_rows> want = vk_test::run_reference({ { m->path, a, {}, {}, "", false },
                                                                              { m->path, b, {}, {}, "", false } });
    ASSERT_EQ(want.size(), 2u);
    double worst = 0;
    for (size_t t = 0; t < a.size(); t++) worst = std::max(worst, relative_error(rows_a[t].data(), want[0].rows[t]));
    for (size_t t = 0; t < b.size(); t++) worst = std::max(worst, relative_error(rows_b[t].data(), want[1].rows[t]));
    for (size_t t = 0; t < 3; t++) worst = std::max(worst, relative_error(restart[t].data(), want[0].rows[t]));
    EXPECT_LT(worst, tolerance("mamba"));
    std::printf("mamba relative error %.2e\n", worst);
}

} // namespace
