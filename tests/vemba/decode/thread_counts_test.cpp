// A model wide enough that its products are shared between threads (and the projections that read
// one input run in one phase) gives the same bits at every thread count: a prompt, then tokens one
// by one, plain and fused attention.
#include "vemba/decode/decode_fixture.h"

#include <gtest/gtest.h>

namespace {

using vk_test::context_ptr;
using vk_test::logits_rows;
using vk_test::owned_batch;

logits_rows decode_all(vemba_model * model, bool flash, uint32_t n_threads, const std::vector<vemba_token> & toks) {
    vemba_context_params p = vk_test::small_context_params(128);
    p.flash_attn = flash;
    p.n_threads = p.n_threads_batch = n_threads;
    const context_ptr ctx = vk_test::new_quiet_context(model, p);
    EXPECT_NE(ctx, nullptr);
    logits_rows rows;
    if (ctx == nullptr) return rows;
    owned_batch prompt(8);
    prompt.add_run(toks, 0, 8, 0, 0, true);
    rows = vk_test::decode_rows(ctx.get(), prompt.get());
    owned_batch one(1);
    for (size_t i = 8; i < toks.size(); i++) {
        one.clear();
        one.add(toks[i], (int32_t) i, { 0 }, true);
        const logits_rows r = vk_test::decode_rows(ctx.get(), one.get());
        rows.insert(rows.end(), r.begin(), r.end());
    }
    return rows;
}

TEST(DecodeThreads, EveryThreadCountGivesTheSameBits) {
    vk_test::tiny_model_spec spec;
    spec.n_embd = 256;
    spec.n_ff = 512;
    spec.type = 1;  // f16 matrices
    const vk_test::model_on_disk m(spec);
    ASSERT_NE(m.model, nullptr);
    const std::vector<vemba_token> toks = vk_test::random_tokens(16, spec.n_vocab, 41);
    for (const bool flash : { false, true }) {
        SCOPED_TRACE(flash ? "fused attention" : "plain attention");
        const logits_rows one = decode_all(m.model.get(), flash, 1, toks);
        ASSERT_EQ(one.size(), toks.size());
        for (const uint32_t n_threads : { 4u, 15u }) {
            const logits_rows got = decode_all(m.model.get(), flash, n_threads, toks);
            ASSERT_EQ(got.size(), one.size());
            for (size_t i = 0; i < got.size(); i++) {
                ASSERT_EQ(got[i], one[i]) << n_threads << " threads, token " << i;
            }
        }
    }
}

} // namespace
