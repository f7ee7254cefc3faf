// Decoded logits against the float64 forward pass of tests/reference, which reads the same model
// file and shares no code with the library: whole prompts, prompts continued token by token, F32
// and F16 caches and weights, with and without grouped-query attention, experts, the fused
// attention kernel, and the last hidden states that embeddings return.
#include "cpu/cpu_impl.h"
#include "vemba/decode/decode_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using vk_test::logits_rows;
using vk_test::owned_batch;
using vk_test::tiny_model_spec;

struct reference_case {
    const char * name;
    std::function<void(tiny_model_spec &)> spec;
    tezo_type kv_type;
    bool      flash_attn;
    double    tol;  // relative to each row's largest logit
};

TEST(DecodeReference, LogitsMatchTheFloat64ForwardPass) {
    if (!vk_test::have_reference()) GTEST_SKIP() << "/usr/bin/python3 with numpy is missing";
    // F32 caches leave only the f32 rounding of the kernels: 1e-4 of the row's scale. An F16
    // cache rounds every key and value to 11 significant bits: 2e-3. F16 weights are exact in the
    // reference too, but their products round each activation row to half precision first: 2e-3.
    const auto experts = [](tiny_model_spec & s) {
        s.n_expert = 4;
        s.n_expert_used = 2;
    };
    const reference_case cases[] = {
        { "grouped heads, f32 cache", [](tiny_model_spec &) {}, TEZO_TYPE_F32, false, 1e-4 },
        { "grouped heads, f16 cache", [](tiny_model_spec &) {}, TEZO_TYPE_F16, false, 2e-3 },
        { "one key-value head per head, f32 cache", [](tiny_model_spec & s) { s.n_head_kv = s.n_head; },
          TEZO_TYPE_F32, false, 1e-4 },
        { "one key-value head per head, f16 cache", [](tiny_model_spec & s) { s.n_head_kv = s.n_head; },
          TEZO_TYPE_F16, false, 2e-3 },
        { "one key-value head, three layers, heads of 32, biases, tied output",
          [](tiny_model_spec & s) {
              s.n_layer = 3;
              s.n_embd = 128;
              s.n_head_kv = 1;
              s.attn_biases = true;
              s.tied_output = true;
          },
          TEZO_TYPE_F32, false, 1e-4 },
        { "f16 weights", [](tiny_model_spec & s) { s.type = TEZO_TYPE_F16; }, TEZO_TYPE_F32, false, 2e-3 },
        { "experts, f32 cache", experts, TEZO_TYPE_F32, false, 1e-4 },
        { "experts, f16 cache", experts, TEZO_TYPE_F16, false, 2e-3 },
        { "one expert used of four", [](tiny_model_spec & s) { s.n_expert = 4; s.n_expert_used = 1; },
          TEZO_TYPE_F32, false, 1e-4 },
        { "fused attention, f32 cache", [](tiny_model_spec &) {}, TEZO_TYPE_F32, true, 1e-4 },
        { "fused attention, f16 cache", [](tiny_model_spec &) {}, TEZO_TYPE_F16, true, 2e-3 },
    };
    const size_t n_tokens = 12;

    struct run {
        const reference_case * c;
        std::unique_ptr<vk_test::model_on_disk> m;
        std::vector<vemba_token> tokens;
    };
    std::vector<run> runs;
    std::vector<vk_test::reference_job> jobs;
    for (const reference_case & c : cases) {
        tiny_model_spec spec;
        c.spec(spec);
        run r{ &c, std::make_unique<vk_test::model_on_disk>(spec), vk_test::random_tokens(n_tokens, spec.n_vocab, 7) };
        ASSERT_NE(r.m->model, nullptr) << c.name;
        jobs.push_back(vk_test::reference_job::decoder(r.m->path, r.tokens, c.kv_type == TEZO_TYPE_F16));
        runs.push_back(std::move(r));
    }
    const std::vector<vk_test::reference_rows> want = vk_test::run_reference(jobs);
    ASSERT_EQ(want.size(), runs.size());

    for (size_t k = 0; k < runs.size(); k++) {
        const run & r = runs[k];
        SCOPED_TRACE(r.c->name);
        ASSERT_EQ(want[k].rows.size(), n_tokens);
        vemba_context_params params = vk_test::small_context_params();
        params.type_k = params.type_v = r.c->kv_type;
        params.flash_attn = r.c->flash_attn;
        params.logits_all = true;
        auto ctx = vk_test::new_quiet_context(r.m->model.get(), params);
        ASSERT_NE(ctx, nullptr);

        // A prompt of nine tokens, every one an output, then three single tokens reading its cache.
        owned_batch b(16);
        b.add_run(r.tokens, 0, 9, 0, 0, true);
        logits_rows got = vk_test::decode_rows(ctx.get(), b.get());
        for (size_t t = 9; t < n_tokens; t++) {
            vemba_batch one = vemba_batch_get_one(const_cast<vemba_token *>(&r.tokens[t]), 1, (int32_t) t, 0);
            const logits_rows next = vk_test::decode_rows(ctx.get(), one);
            got.insert(got.end(), next.begin(), next.end());
        }
        ASSERT_EQ(got.size(), n_tokens);
        double worst = 0.0;
        for (size_t t = 0; t < n_tokens; t++) {
            const double err = vk_test::relative_error(got[t], want[k].rows[t]);
            worst = std::max(worst, err);
            EXPECT_LE(err, r.c->tol) << "token " << t;
        }
        std::printf("%-66s worst relative error %.2e (limit %.0e)\n", r.c->name, worst, r.c->tol);
    }
}

// A prompt of 40 tokens makes every product of the model one of 32 rows or more, which the rule
// gives to the BLAS or to the tiles' packed form: both engines must meet the reference, for f32
// weights at 1e-4 of each row's scale and for f16 weights (whose tiles round the activations to
// half precision) at 2e-3, the prompt and the two tokens that follow it alike.
TEST(DecodeReference, LongPromptsMatchOnBothEngines) {
    if (!vk_test::have_reference()) GTEST_SKIP() << "/usr/bin/python3 with numpy is missing";
    const size_t n_prompt = 40, n_tokens = 42;
    struct weights {
        const char * name;
        uint32_t type;
        double tol;
    };
    const weights kinds[] = { { "f32 weights", TEZO_TYPE_F32, 1e-4 }, { "f16 weights", TEZO_TYPE_F16, 2e-3 } };
    std::vector<std::unique_ptr<vk_test::model_on_disk>> models;
    std::vector<std::vector<vemba_token>> tokens;
    std::vector<vk_test::reference_job> jobs;
    for (const weights & w : kinds) {
        tiny_model_spec spec;
        spec.type = w.type;
        models.push_back(std::make_unique<vk_test::model_on_disk>(spec));
        ASSERT_NE(models.back()->model, nullptr) << w.name;
        tokens.push_back(vk_test::random_tokens(n_tokens, spec.n_vocab, 11));
        jobs.push_back(vk_test::reference_job::decoder(models.back()->path, tokens.back()));
    }
    const std::vector<vk_test::reference_rows> want = vk_test::run_reference(jobs);
    ASSERT_EQ(want.size(), models.size());
    for (size_t k = 0; k < models.size(); k++) {
        ASSERT_EQ(want[k].rows.size(), n_tokens);
        for (int path : { 1, 2 }) {
            const std::string what = std::string(kinds[k].name) + (path == 1 ? ", by the BLAS" : ", by the tiles");
            SCOPED_TRACE(what);
            tezo_mul_mat_force_path(path);
            vemba_context_params params = vk_test::small_context_params();
            params.type_k = params.type_v = TEZO_TYPE_F32;
            params.logits_all = true;
            auto ctx = vk_test::new_quiet_context(models[k]->model.get(), params);
            ASSERT_NE(ctx, nullptr);
            owned_batch b((int32_t) n_prompt);
            b.add_run(tokens[k], 0, n_prompt, 0, 0, true);
            logits_rows got = vk_test::decode_rows(ctx.get(), b.get());
            for (size_t t = n_prompt; t < n_tokens; t++) {
                vemba_batch one = vemba_batch_get_one(&tokens[k][t], 1, (int32_t) t, 0);
                const logits_rows next = vk_test::decode_rows(ctx.get(), one);
                got.insert(got.end(), next.begin(), next.end());
            }
            tezo_mul_mat_force_path(-1);
            ASSERT_EQ(got.size(), n_tokens);
            double worst = 0.0;
            for (size_t t = 0; t < n_tokens; t++) {
                const double err = vk_test::relative_error(got[t], want[k].rows[t]);
                worst = std::max(worst, err);
                EXPECT_LE(err, kinds[k].tol) << "token " << t;
            }
            std::printf("%-66s worst relative error %.2e (limit %.0e)\n", what.c_str(), worst, kinds[k].tol);
        }
    }
}

TEST(DecodeReference, EmbeddingsAreTheLastHiddenStates) {
    if (!vk_test::have_reference()) GTEST_SKIP() << "/usr/bin/python3 with numpy is missing";
    const vk_test::model_on_disk m(tiny_model_spec{});
    ASSERT_NE(m.model, nullptr);
    const std::vector<vemba_token> tokens = vk_test::random_tokens(6, 256, 3);

    // Causal: the logits and the hidden states; every token attends the whole sequence: the
    // hidden states only.
    std::vector<vk_test::reference_job> jobs = {
        vk_test::reference_job::decoder(m.path, tokens), vk_test::reference_job::decoder(m.path, tokens, false, "hidden"),
        vk_test::reference_job::decoder(m.path, tokens, false, "hidden"),
    };
    jobs[2].causal = false;
    const std::vector<vk_test::reference_rows> want = vk_test::run_reference(jobs);
    ASSERT_EQ(want.size(), 3u);

    for (const bool causal : { true, false }) {
        SCOPED_TRACE(causal ? "causal" : "every token attends the whole sequence");
        const vk_test::reference_rows & hidden = want[causal ? 1 : 2];
        ASSERT_EQ(hidden.rows.size(), tokens.size());
        vemba_context_params params = vk_test::small_context_params();
        params.type_k = params.type_v = TEZO_TYPE_F32;
        params.embeddings = true;
        auto ctx = vk_test::new_quiet_context(m.model.get(), params);
        ASSERT_NE(ctx, nullptr);
        vemba_set_causal_attn(ctx.get(), causal);

        owned_batch b(8);
        b.add_run(tokens, 0, tokens.size(), 0, 0, true);
        ASSERT_EQ(vemba_decode(ctx.get(), b.get()), 0);
        const logits_rows embd = vk_test::read_outputs(ctx.get(), b.get(), true);
        ASSERT_EQ(embd.size(), tokens.size());
        for (size_t t = 0; t < tokens.size(); t++) {
            EXPECT_LE(vk_test::relative_error(embd[t], hidden.rows[t]), 1e-4) << "token " << t;
        }
        // Without causality the graph stops at the hidden states: there are no logits at all.
        if (causal) {
            const logits_rows got = vk_test::read_outputs(ctx.get(), b.get());
            for (size_t t = 0; t < tokens.size(); t++) {
                EXPECT_LE(vk_test::relative_error(got[t], want[0].rows[t]), 1e-4) << "token " << t;
            }
        } else {
            EXPECT_EQ(vemba_get_logits(ctx.get()), nullptr);
        }
    }
}

} // namespace
