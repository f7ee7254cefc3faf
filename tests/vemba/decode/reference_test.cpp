// Decoded logits against the float64 forward pass of tests/reference, which reads the same model
// file and shares no code with the library: whole prompts, prompts continued token by token, F32
// and F16 caches, with and without grouped-query attention, and the last hidden states that
// embeddings return.
#include "vemba/decode/decode_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using vk_test::logits_rows;
using vk_test::owned_batch;
using vk_test::tiny_model_spec;

struct reference_case {
    const char * name;
    std::function<void(tiny_model_spec &)> spec;
    tezo_type kv_type;
    double    tol;  // relative to each row's largest logit
};

TEST(DecodeReference, LogitsMatchTheFloat64ForwardPass) {
    // F32 caches leave only the f32 rounding of the kernels: 1e-4 of the row's scale. An F16
    // cache rounds every key and value to 11 significant bits: 2e-3.
    const reference_case cases[] = {
        { "grouped heads, f32 cache", [](tiny_model_spec &) {}, TEZO_TYPE_F32, 1e-4 },
        { "grouped heads, f16 cache", [](tiny_model_spec &) {}, TEZO_TYPE_F16, 2e-3 },
        { "one key-value head per head, f32 cache", [](tiny_model_spec & s) { s.n_head_kv = s.n_head; },
          TEZO_TYPE_F32, 1e-4 },
        { "one key-value head per head, f16 cache", [](tiny_model_spec & s) { s.n_head_kv = s.n_head; },
          TEZO_TYPE_F16, 2e-3 },
        { "one key-value head, three layers, biases, tied output",
          [](tiny_model_spec & s) {
              s.n_layer = 3;
              s.n_head_kv = 1;
              s.attn_biases = true;
              s.tied_output = true;
          },
          TEZO_TYPE_F32, 1e-4 },
        { "experts, f32 cache", [](tiny_model_spec & s) { s.n_expert = 4; s.n_expert_used = 2; }, TEZO_TYPE_F32, 1e-4 },
        { "experts, f16 cache", [](tiny_model_spec & s) { s.n_expert = 4; s.n_expert_used = 2; }, TEZO_TYPE_F16, 2e-3 },
    };
    for (const reference_case & c : cases) {
        SCOPED_TRACE(c.name);
        tiny_model_spec spec;
        c.spec(spec);
        const vk_test::model_on_disk m(spec);
        ASSERT_NE(m.model, nullptr);
        vemba_context_params params = vk_test::small_context_params();
        params.type_k = params.type_v = c.kv_type;
        params.logits_all = true;
        auto ctx = vk_test::new_quiet_context(m.model.get(), params);
        ASSERT_NE(ctx, nullptr);

        const std::vector<vemba_token> tokens = vk_test::random_tokens(12, spec.n_vocab, 7);
        vk_test::reference_options opt;
        opt.kv_f16 = c.kv_type == TEZO_TYPE_F16;
        const vk_test::reference_result ref = vk_test::run_reference(m, tokens, opt);
        ASSERT_EQ(ref.logits.size(), tokens.size());

        // A prompt of nine tokens, every one an output, then three single tokens reading its cache.
        owned_batch b(16);
        b.add_run(tokens, 0, 9, 0, 0, true);
        logits_rows got = vk_test::decode_rows(ctx.get(), b.get());
        for (size_t t = 9; t < tokens.size(); t++) {
            vemba_batch one = vemba_batch_get_one(const_cast<vemba_token *>(&tokens[t]), 1, (int32_t) t, 0);
            const logits_rows next = vk_test::decode_rows(ctx.get(), one);
            got.insert(got.end(), next.begin(), next.end());
        }
        ASSERT_EQ(got.size(), tokens.size());
        double worst = 0.0;
        for (size_t t = 0; t < tokens.size(); t++) {
            const double err = vk_test::relative_error(got[t], ref.logits[t]);
            worst = std::max(worst, err);
            EXPECT_LE(err, c.tol) << "token " << t;
        }
        std::printf("%-55s worst relative error %.2e (limit %.0e)\n", c.name, worst, c.tol);
    }
}

TEST(DecodeReference, EmbeddingsAreTheLastHiddenStates) {
    const vk_test::model_on_disk m(tiny_model_spec{});
    ASSERT_NE(m.model, nullptr);
    const std::vector<vemba_token> tokens = vk_test::random_tokens(6, 256, 3);
    const size_t n_embd = m.model->hparams.n_embd;

    for (const bool causal : { true, false }) {
        SCOPED_TRACE(causal ? "causal" : "every token attends the whole sequence");
        vemba_context_params params = vk_test::small_context_params();
        params.type_k = params.type_v = TEZO_TYPE_F32;
        params.embeddings = true;
        auto ctx = vk_test::new_quiet_context(m.model.get(), params);
        ASSERT_NE(ctx, nullptr);
        vemba_set_causal_attn(ctx.get(), causal);

        vk_test::reference_options opt;
        opt.non_causal = !causal;
        const vk_test::reference_result ref = vk_test::run_reference(m, tokens, opt);
        ASSERT_EQ(ref.hidden.size(), tokens.size());

        owned_batch b(8);
        b.add_run(tokens, 0, tokens.size(), 0, 0, true);
        ASSERT_EQ(vemba_decode(ctx.get(), b.get()), 0);
        for (size_t t = 0; t < tokens.size(); t++) {
            const float * e = vemba_get_embeddings_ith(ctx.get(), (int32_t) t);
            ASSERT_NE(e, nullptr);
            EXPECT_LE(vk_test::relative_error(std::vector<float>(e, e + n_embd), ref.hidden[t]), 1e-4) << "token " << t;
        }
        // Without causality the graph stops at the hidden states: there are no logits at all.
        if (causal) {
            const logits_rows got = vk_test::read_outputs(ctx.get(), b.get());
            for (size_t t = 0; t < tokens.size(); t++) {
                EXPECT_LE(vk_test::relative_error(got[t], ref.logits[t]), 1e-4) << "token " << t;
            }
        } else {
            EXPECT_EQ(vemba_get_logits(ctx.get()), nullptr);
        }
    }
}

} // namespace
