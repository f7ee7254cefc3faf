// Contexts over factory models: creation with its derived sizes, the cache tensors, the output
// buffer and the worst-case reservation; the refusals; a vocabulary-only model; freeing.
#include "context/context.h"
#include "decode/decode.h"
#include "model/model.h"
#include "vemba/context_fixture.h"
#include "vemba/log_capture.h"

#include "tezo-backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using testing::HasSubstr;
using vk_test::context_ptr;
using vk_test::tiny_model_spec;

namespace {

// Each row pairs a name with two edits, one applied to a default model spec and one to the small
// context parameters, so a row states only what differs from the defaults. The creation test runs
// the same assertions on every row and derives its expected values from the edited parameters. The
// refusal test uses the same pattern with an expected message added, and the last two tests cover
// a context without a cache and freeing null.
struct creation_case {
    const char * name;
    std::function<void(tiny_model_spec &)> model;
    std::function<void(vemba_context_params &)> params;
};

// Rows with quantized keys raise n_embd to 128 because a key type whose blocks are wider than a
// head is refused, and the default heads hold only 16 values. The row with quantized values also
// turns on flash attention, without which creation refuses them.
const creation_case CREATIONS[] = {
    { "f32 weights", [](auto &) {}, [](auto &) {} },
    { "f16 weights", [](auto & s) { s.type = TEZO_TYPE_F16; }, [](auto &) {} },
    { "experts", [](auto & s) { s.n_expert = 4; s.n_expert_used = 2; }, [](auto &) {} },
    { "one expert used", [](auto & s) { s.n_expert = 4; s.n_expert_used = 1; }, [](auto &) {} },
    { "biases and a tied output", [](auto & s) { s.attn_biases = true; s.tied_output = true; }, [](auto &) {} },
    { "flash attention", [](auto &) {}, [](auto & p) { p.flash_attn = true; } },
    { "cache layers in host memory", [](auto &) {}, [](auto & p) { p.offload_kqv = false; } },
    { "q8_0 keys", [](auto & s) { s.n_embd = 128; }, [](auto & p) { p.type_k = TEZO_TYPE_Q8_0; } },
    { "q4_0 keys and q8_0 values with flash attention", [](auto & s) { s.n_embd = 128; },
      [](auto & p) { p.type_k = TEZO_TYPE_Q4_0; p.type_v = TEZO_TYPE_Q8_0; p.flash_attn = true; } },
    { "f32 caches and several sequences", [](auto &) {},
      [](auto & p) { p.type_k = TEZO_TYPE_F32; p.type_v = TEZO_TYPE_F32; p.n_seq_max = 4; } },
    { "a micro-batch smaller than the batch", [](auto &) {}, [](auto & p) { p.n_ubatch = 16; } },
};

// A failed ASSERT leaves the whole test, so later rows do not run, while a failed EXPECT lets the
// row continue. In each iteration the context is declared after the model and is therefore freed
// before it, which matters because the context hands out a pointer to that model.
TEST(Context, CreatesReservesAndFreesOverFactoryModels) {
    for (const creation_case & c : CREATIONS) {
        SCOPED_TRACE(c.name);
        tiny_model_spec spec;
        c.model(spec);
        auto model = vk_test::load_tiny_model(spec);
        ASSERT_NE(model, nullptr);
        // The request for 100 cells makes the rounding visible: the context gets 128, or 256 with
        // flash attention, while n_batch stays at 100.
        vemba_context_params params = vk_test::small_context_params(100);
        c.params(params);

        vk_test::log_capture logs;
        // Creation is called directly because new_quiet_context would install its own log
        // callback, and the messages are checked below.
        context_ptr ctx(vemba_new_context_with_model(model.get(), params));
        ASSERT_NE(ctx, nullptr) << logs.text();
        const vemba_hparams & hp = model->hparams;
        const uint32_t n_ctx = params.flash_attn ? 256 : 128;

        EXPECT_EQ(vemba_n_ctx(ctx.get()), n_ctx);
        EXPECT_EQ(vemba_n_batch(ctx.get()), std::min(n_ctx, params.n_batch));
        // The limits chain: min(128, 100) gives a batch of 100, and a requested micro-batch of 16
        // then stays min(100, 16) = 16.
        EXPECT_EQ(vemba_n_ubatch(ctx.get()), std::min(vemba_n_batch(ctx.get()), params.n_ubatch));
        // This getter reports the number of cells, not params.n_seq_max; the row that asks for 4
        // sequences still expects 128 here.
        EXPECT_EQ(vemba_n_seq_max(ctx.get()), n_ctx);
        EXPECT_EQ(vemba_pooling_type(ctx.get()), VEMBA_POOLING_TYPE_NONE);
        EXPECT_EQ(vemba_get_model(ctx.get()), model.get());
        EXPECT_EQ(vemba_n_ctx_train(model.get()), (int32_t) spec.n_ctx_train);
        // Comparing addresses proves that the context returns the model's own map and not a copy.
        EXPECT_EQ(&vemba_internal_get_tensor_map(ctx.get()), &model->tensors_by_name);

        // The cache: a K and a V tensor per layer, a row per cell, zeros throughout.
        const vemba_kv_cache & kv = ctx->kv_self;
        EXPECT_EQ(kv.size, n_ctx);
        EXPECT_EQ(kv.used, 0u);
        // The flag is the inverse of flash attention.
        EXPECT_EQ(kv.v_trans, !params.flash_attn);
        ASSERT_EQ(kv.k_l.size(), hp.n_layer);
        // Number of key values one cell holds in a layer: the head width times the number of
        // key/value heads.
        const int64_t gqa = hp.n_embd_head_k * hp.n_head_kv;
        for (uint32_t il = 0; il < hp.n_layer; il++) {
            EXPECT_EQ(kv.k_l[il]->type, params.type_k);
            EXPECT_EQ(kv.v_l[il]->type, params.type_v);
            // The whole tensor is measured as one row of gqa * n_ctx values, so the same
            // expression covers plain types and block-quantized ones.
            EXPECT_EQ(tezo_nbytes(kv.k_l[il]), tezo_row_size(params.type_k, gqa * n_ctx));
            EXPECT_EQ(std::string(tezo_get_name(kv.v_l[il])), "cache_v_l" + std::to_string(il));
        }
        ASSERT_EQ(kv.bufs.size(), 1u) << "one buffer type: the CPU";
        EXPECT_STREQ(tezo_backend_buffer_name(kv.bufs[0]), "CPU");
        std::vector<uint8_t> bytes(tezo_nbytes(kv.k_l[0]));
        tezo_backend_tensor_get(kv.k_l[0], bytes.data(), 0, bytes.size());
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));

        // Outputs sized for n_seq_max rows, the mapping for a whole batch.
        EXPECT_EQ(ctx->output_size, std::max(1u, params.n_seq_max));
        // With 4 sequences the buffer holds 4 * n_vocab floats; the row count does not follow the
        // batch size.
        EXPECT_EQ(ctx->logits_size, (size_t) hp.n_vocab * ctx->output_size);
        // No row sets params.embeddings, so no space for embeddings is expected behind the logits.
        EXPECT_EQ(ctx->embd, nullptr);
        // One entry per batch position, 100 here, and not one per cell.
        EXPECT_EQ(ctx->output_ids.size(), vemba_n_batch(ctx.get()));
        EXPECT_EQ(ctx->backends.size(), 1u);
        EXPECT_EQ(ctx->backend_metal, nullptr);

        // The reservation's graph and what creation reported of it.
        const std::string text = logs.text();
        EXPECT_THAT(text, HasSubstr("KV self size  = "));
        EXPECT_THAT(text, HasSubstr("CPU  output buffer size = "));
        EXPECT_THAT(text, HasSubstr("CPU compute buffer size = "));
        EXPECT_THAT(text, HasSubstr("graph splits = 1"));
        // Reaching the end of the messages means that none was logged at error level.
        EXPECT_EQ(logs.messages.end(), std::find_if(logs.messages.begin(), logs.messages.end(), [](const auto & m) {
                      return m.first == TEZO_LOG_LEVEL_ERROR;
                  }));
        tezo_cgraph * gf = nullptr;
        // Reserving again yields a graph to inspect. The log text was copied before this call, so
        // the node count compared below is the one creation reported.
        ASSERT_TRUE(vemba_reserve_worst_case(*ctx, &gf));
        // Must hold before the last node is read, since an empty graph would make the index -1.
        ASSERT_GT(gf->n_nodes, 0);
        EXPECT_STREQ(gf->nodes[gf->n_nodes - 1]->name, "result_output");
        EXPECT_THAT(text, HasSubstr("graph nodes  = " + std::to_string(gf->n_nodes)));
    }
}

TEST(Context, RefusesWhatItCannotServe) {
    // The message is the part that follows the function name in the log; it is matched as a
    // substring, so a fragment is enough.
    struct refusal {
        const char * name;
        std::function<void(tiny_model_spec &)> model;
        std::function<void(vemba_context_params &)> params;
        const char * message;
    };
    // Each case should fail for one reason only: 1024 values over 4 heads give heads of 256, which
    // keeps head width from being the cause for iq2_xxs. The baichuan model must still load, so
    // its refusal comes from context creation.
    const refusal cases[] = {
        { "quantized values need flash attention", [](auto & s) { s.n_embd = 128; },
          [](auto & p) { p.type_v = TEZO_TYPE_Q8_0; }, "a quantized V cache (q8_0) requires flash_attn" },
        { "blocks wider than a head", [](auto &) {}, [](auto & p) { p.type_k = TEZO_TYPE_Q4_K; },
          "the K cache cannot use type q4_K for heads of 16 values" },
        { "a type without a converter from f32", [](auto & s) { s.n_embd = 1024; s.n_head = 4; },
          [](auto & p) { p.type_k = TEZO_TYPE_IQ2_XXS; }, "the K cache cannot use type iq2_xxs" },
        { "an integer type", [](auto &) {}, [](auto & p) { p.type_v = TEZO_TYPE_I32; }, "the V cache cannot use type i32" },
        { "a shape its architecture has no graph for", [](auto & s) { s.arch = "baichuan"; s.n_layer = 24; },
          [](auto &) {}, "no graph for this baichuan model" },
    };
    for (const refusal & r : cases) {
        SCOPED_TRACE(r.name);
        tiny_model_spec spec;
        r.model(spec);
        auto model = vk_test::load_tiny_model(spec);
        ASSERT_NE(model, nullptr);
        vemba_context_params params = vk_test::small_context_params();
        r.params(params);
        vk_test::log_capture logs;  // after the load, which sets the log callback of its own
        EXPECT_EQ(vemba_new_context_with_model(model.get(), params), nullptr);
        EXPECT_THAT(logs.text(), HasSubstr(std::string("vemba_new_context_with_model: ") + r.message));
    }
}

TEST(Context, VocabularyOnlyModelGivesAnEmptyContext) {
    auto model = vk_test::load_tiny_model(tiny_model_spec{}, true);
    ASSERT_NE(model, nullptr);
    context_ptr ctx = vk_test::new_quiet_context(model.get(), vk_test::small_context_params());
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(ctx->backends.empty());
    EXPECT_EQ(ctx->sched, nullptr);
    EXPECT_EQ(ctx->buf_output, nullptr);
    // With no cells the count is 0, although the parameters asked for 64.
    EXPECT_EQ(vemba_n_seq_max(ctx.get()), 0u);

    // The cache operations find no cells; the maintenance pass refuses with a message.
    EXPECT_TRUE(vemba_kv_cache_seq_rm(ctx.get(), -1, -1, -1));
    // This call and the clear below return nothing to check; the test only needs them to come back
    // without a cache to work on.
    vemba_kv_cache_seq_add(ctx.get(), 0, -1, -1, 4);
    vemba_kv_cache_clear(ctx.get());
    EXPECT_EQ(vemba_get_kv_cache_used_cells(ctx.get()), 0);
    vemba_kv_cache_view view = vemba_kv_cache_view_init(ctx.get(), 2);
    vemba_kv_cache_view_update(ctx.get(), &view);
    EXPECT_EQ(view.n_cells, 0);
    vemba_kv_cache_view_free(&view);
    // Capturing starts here because new_quiet_context resets the log callback to null when it
    // returns.
    vk_test::log_capture logs;
    vemba_kv_cache_update(ctx.get());
    EXPECT_THAT(logs.text(), HasSubstr("vemba_kv_cache_update: the context has no cache"));
}

TEST(Context, FreeingNullDoesNothing) {
    // Called directly because unique_ptr never runs its deleter on a null pointer, so context_ptr
    // would not reach this path.
    vemba_free(nullptr);
}

} // namespace
