// The output buffer of a context: what a reservation keeps, clears and resets, and where the
// embedding rows stand behind the logits.
#include "context/context.h"
#include "model/model.h"
#include "vemba/context_fixture.h"

#include "tezo-backend.h"

#include <gtest/gtest.h>

#include <algorithm>

using vk_test::context_ptr;
using vk_test::tiny_model_spec;

namespace {

// Decoding writes every row a getter may read, so only a new buffer is cleared: a reservation
// that keeps the buffer leaves its bytes and resets the mapping.
TEST(Context, OutputReserveGrowsNeverShrinksAndClearsOnlyANewBuffer) {
    auto model = vk_test::load_tiny_model(tiny_model_spec{});
    ASSERT_NE(model, nullptr);
    context_ptr ctx = vk_test::new_quiet_context(model.get(), vk_test::small_context_params());
    ASSERT_NE(ctx, nullptr);
    vemba_context & lctx = *ctx;
    const size_t n_vocab = model->hparams.n_vocab;

    ASSERT_EQ(vemba_output_reserve(lctx, 8), 8u);
    EXPECT_TRUE(std::all_of(lctx.logits, lctx.logits + 8 * n_vocab, [](float x) { return x == 0.0f; }))
        << "a new buffer starts cleared";
    tezo_backend_buffer * buf = lctx.buf_output;
    std::fill(lctx.logits, lctx.logits + lctx.logits_size, 3.0f);
    lctx.output_ids[0] = 5;
    lctx.n_outputs = 3;

    EXPECT_EQ(vemba_output_reserve(lctx, 2), 2u);
    EXPECT_EQ(lctx.buf_output, buf) << "a smaller request keeps the buffer";
    EXPECT_EQ(lctx.logits_size, 2 * n_vocab);
    EXPECT_EQ(lctx.output_size, 2u);
    EXPECT_EQ(lctx.n_outputs, 0);
    EXPECT_TRUE(std::all_of(lctx.output_ids.begin(), lctx.output_ids.end(), [](int32_t id) { return id == -1; }));
    EXPECT_EQ(lctx.logits[0], 3.0f) << "the rows are not cleared again";

    EXPECT_EQ(vemba_output_reserve(lctx, 0), 1u) << "never fewer rows than sequences";
    EXPECT_EQ(vemba_output_reserve(lctx, 40), 40u);
    EXPECT_GE(tezo_backend_buffer_get_size(lctx.buf_output), 40 * n_vocab * sizeof(float));
    EXPECT_EQ(lctx.output_ids.size(), 64u) << "the mapping keeps its first size";
}

TEST(Context, EmbeddingsFollowTheLogits) {
    auto model = vk_test::load_tiny_model(tiny_model_spec{});
    ASSERT_NE(model, nullptr);
    vemba_context_params params = vk_test::small_context_params();
    params.embeddings = true;
    params.n_seq_max = 3;
    context_ptr ctx = vk_test::new_quiet_context(model.get(), params);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->output_size, 3u);
    EXPECT_EQ(ctx->embd_size, 3u * model->hparams.n_embd);
    EXPECT_EQ(ctx->embd, ctx->logits + ctx->logits_size);
}

} // namespace
