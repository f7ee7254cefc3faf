// The decode call around the arithmetic: batch records, the results and their messages, a batch
// that does not fit leaving the cache as it was, micro-batches and the cache head, thread counts,
// and the getters with the reasons they refuse for.
#include "decode/decode.h"
#include "cpu/cpu_impl.h"
#include "vemba/decode/decode_fixture.h"
#include "vemba/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using testing::HasSubstr;
using vk_test::context_ptr;
using vk_test::logits_rows;
using vk_test::owned_batch;
using vk_test::tiny_model_spec;

// Drives vemba_decode and the calls around it on tiny models, checking return codes, log text and
// the context's own fields. A test builds its context with tiny_context, passes a view batch or an
// owned_batch to the decode, then reads the outcome through the getters, which see what the last
// decode left behind. Log captures open just before the calls under test, so exact comparisons
// hold no setup output. Where a failed decode must leave the cache unchanged, snapshots of its
// cells from before and after are compared.
struct cell_state {
    int32_t pos;
    uint64_t seqs;
    bool operator==(const cell_state & o) const { return pos == o.pos && seqs == o.seqs; }
};

// Copies position and sequence ids of every cell in cell order, so comparing two results with ==
// covers the whole cache and shows cells that moved. The copy stays as it was when a later decode
// changes the cache. The stored keys and values are not part of it.
std::vector<cell_state> cells_of(const vemba_kv_cache & kv) {
    std::vector<cell_state> out;
    for (const vemba_kv_cell & c : kv.cells) {
        out.push_back({ c.pos, c.seq_id.small_ids() });
    }
    return out;
}

TEST(DecodeBatch, InitAllocatesEveryArrayAndFreeReleasesThem) {
    // An embedding size of 0 selects the token array and leaves embd null; the 3 is the number of
    // sequence ids each token has room for.
    vemba_batch b = vemba_batch_init(8, 0, 3);
    ASSERT_NE(b.token, nullptr);
    EXPECT_EQ(b.embd, nullptr);
    ASSERT_NE(b.pos, nullptr);
    ASSERT_NE(b.n_seq_id, nullptr);
    ASSERT_NE(b.logits, nullptr);
    ASSERT_NE(b.seq_id, nullptr);
    for (int i = 0; i < 8; i++) {
        ASSERT_NE(b.seq_id[i], nullptr);
        b.seq_id[i][2] = i;  // room for n_seq_max ids per token
    }
    // Index 8 is one past the eight tokens, so the array holds nine pointers.
    EXPECT_EQ(b.seq_id[8], nullptr) << "the terminator the free function stops at";
    EXPECT_EQ(b.n_tokens, 0);
    vemba_batch_free(b);

    // A nonzero embedding size turns the choice round: embd is allocated and token stays null.
    vemba_batch e = vemba_batch_init(4, 16, 1);
    EXPECT_EQ(e.token, nullptr);
    ASSERT_NE(e.embd, nullptr);
    // Writes the last float of 4 rows of 16, index 63, so an allocation that is too small shows
    // under a memory checker.
    e.embd[4 * 16 - 1] = 1.0f;
    vemba_batch_free(e);

    // A negative count gives a record with null arrays, and the free function has to accept that
    // record too.
    const vemba_batch bad = vemba_batch_init(-1, 0, 1);
    EXPECT_EQ(bad.token, nullptr);
    EXPECT_EQ(bad.seq_id, nullptr);
    vemba_batch_free(bad);
}

TEST(DecodeBatch, ViewOverTokensYieldsTheLastOutputOnly) {
    vemba_token tokens[10] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    // Position i is all_pos_0 + i * all_pos_1, so these ten tokens stand at 5 to 14, all in
    // sequence 2.
    const vemba_batch b = vemba_batch_get_one(tokens, 10, 5, 2);
    EXPECT_EQ(b.n_tokens, 10);
    EXPECT_EQ(b.token, tokens);
    EXPECT_EQ(b.embd, nullptr);
    EXPECT_EQ(b.pos, nullptr);
    EXPECT_EQ(b.seq_id, nullptr);
    EXPECT_EQ(b.logits, nullptr);
    EXPECT_EQ(b.all_pos_0, 5);
    EXPECT_EQ(b.all_pos_1, 1);
    EXPECT_EQ(b.all_seq_id, 2);

    // Three sequences allow the ids 0 to 2, which the batch's sequence 2 needs.
    auto mc = vk_test::tiny_context([](tiny_model_spec &) {}, [](vemba_context_params & p) { p.n_seq_max = 3; });
    ASSERT_NE(mc.ctx, nullptr);
    vemba_context * ctx = mc.ctx.get();
    ASSERT_EQ(vemba_decode(ctx, b), 0);
    EXPECT_EQ(ctx->n_outputs, 1);
    // The last token stands at 5 + 9 * 1 = 14.
    EXPECT_EQ(vemba_kv_cache_seq_pos_max(ctx, 2), 14);
    const float * last = vemba_get_logits_ith(ctx, -1);
    ASSERT_NE(last, nullptr);
    // Token 9 owns the only output row, so its batch index, the index -1 counted from the end, and
    // the start of the whole buffer are one address.
    EXPECT_EQ(vemba_get_logits_ith(ctx, 9), last);
    EXPECT_EQ(vemba_get_logits(ctx), last);

    vk_test::log_capture log;
    EXPECT_EQ(vemba_get_logits_ith(ctx, 0), nullptr);
    EXPECT_EQ(log.text(), "vemba_get_logits_ith: invalid logits id 0, reason: batch.logits[0] != true\n");
}

// Every refusal of the row getters, with its reason.
TEST(DecodeOutputs, GettersNameWhyTheyRefuse) {
    struct refusal {
        const char * name;
        // Edits the parameters before the context is created, for settings such as embeddings that
        // a case needs from the start.
        std::function<void(vemba_context_params &)> params;
        std::function<void(vemba_context *)> before;  // after a decode of a 4-token view batch
        std::function<float *(vemba_context *)> get;
        const char * message;
    };
    // The view batch gives one output, so -1 names row 0 and -2 already falls outside [0, 1).
    // Index 64 is the first beyond the output map, while index 2 lies inside the map but has no
    // row.
    const refusal cases[] = {
        { "a negative index before the first output", [](auto &) {}, [](vemba_context *) {},
          [](vemba_context * c) { return vemba_get_logits_ith(c, -2); },
          "vemba_get_logits_ith: invalid logits id -2, reason: negative index out of range [0, 1)\n" },
        { "an index beyond the output map", [](auto &) {}, [](vemba_context *) {},
          [](vemba_context * c) { return vemba_get_logits_ith(c, 64); },
          "vemba_get_logits_ith: invalid logits id 64, reason: out of range [0, 64)\n" },
        { "a token without output", [](auto &) {}, [](vemba_context *) {},
          [](vemba_context * c) { return vemba_get_logits_ith(c, 2); },
          "vemba_get_logits_ith: invalid logits id 2, reason: batch.logits[2] != true\n" },
        { "embeddings of a context without them", [](auto &) {}, [](vemba_context *) {},
          [](vemba_context * c) { return vemba_get_embeddings_ith(c, 3); },
          "vemba_get_embeddings_ith: invalid embeddings id 3, reason: no embeddings\n" },
        { "logits of a context that attends without causality", [](auto & p) { p.embeddings = true; },
          [](vemba_context * c) { vemba_set_causal_attn(c, false); },
          [](vemba_context * c) { return vemba_get_logits_ith(c, 3); },
          "vemba_get_logits_ith: invalid logits id 3, reason: no logits\n" },
        { "embeddings past the last output", [](auto & p) { p.embeddings = true; }, [](vemba_context *) {},
          [](vemba_context * c) { return vemba_get_embeddings_ith(c, -3); },
          "vemba_get_embeddings_ith: invalid embeddings id -3, reason: negative index out of range [0, 1)\n" },
    };
    for (const refusal & c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new context, so a changed attention setting cannot reach the next one.
        auto mc = vk_test::tiny_context([](tiny_model_spec &) {}, c.params);
        ASSERT_NE(mc.ctx, nullptr);
        vemba_context * ctx = mc.ctx.get();
        // Runs ahead of the decode, because the attention setting must be in force when the decode
        // decides which outputs it keeps.
        c.before(ctx);
        vemba_token tokens[4] = { 9, 8, 7, 6 };
        ASSERT_EQ(vemba_decode(ctx, vemba_batch_get_one(tokens, 4, 0, 0)), 0);
        vk_test::log_capture log;
        EXPECT_EQ(c.get(ctx), nullptr);
        // Compares the whole text, so an additional log line fails the case as well.
        EXPECT_EQ(log.text(), c.message);
    }
}

TEST(DecodeOutputs, EmbeddingsOfCausalModelsComeWithTheLogits) {
    auto mc = vk_test::tiny_context([](tiny_model_spec &) {}, [](vemba_context_params & p) { p.embeddings = true; });
    ASSERT_NE(mc.ctx, nullptr);
    vemba_context * ctx = mc.ctx.get();
    owned_batch b(6);
    // Flags tokens 1, 3 and 5, which become output rows 0, 1 and 2.
    for (int32_t i = 0; i < 6; i++) {
        b.add(10 + i, i, { 0 }, i % 2 == 1);
    }
    ASSERT_EQ(vemba_decode(ctx, b.get()), 0);
    const float * all = vemba_get_embeddings(ctx);
    ASSERT_NE(all, nullptr);
    // Token 3 is the second flagged token, so it has row 1, and a row is 64 floats long.
    EXPECT_EQ(vemba_get_embeddings_ith(ctx, 3), all + 64);
    EXPECT_EQ(vemba_get_embeddings_ith(ctx, -1), all + 2 * 64);
    EXPECT_NE(vemba_get_logits_ith(ctx, 5), nullptr);
    EXPECT_EQ(vemba_get_embeddings_seq(ctx, 0), nullptr) << "nothing is pooled";
}

TEST(DecodeResults, EmptyAndMalformedBatchesAreRefusedWithAMessage) {
    // The small micro-batch matters only to the checks after the table, where 20 tokens fit
    // n_batch = 64 but not one slice of 16.
    auto mc = vk_test::tiny_context([](tiny_model_spec &) {}, [](vemba_context_params & p) { p.n_ubatch = 16; });
    ASSERT_NE(mc.ctx, nullptr);
    vemba_context * ctx = mc.ctx.get();

    struct bad_batch {
        const char * name;
        std::function<void(vemba_batch &)> edit;  // on a well-formed 4-token batch
        const char * message;
    };
    float embd[4 * 64] = {};
    // Each edit breaks one rule. In the last case token 0 starts at INT32_MAX - 1, token 1 takes
    // the largest 32-bit position, and token 2 has none left and is reported with -1.
    const bad_batch cases[] = {
        { "no tokens", [](vemba_batch & b) { b.n_tokens = 0; }, "vemba_decode_internal: n_tokens == 0" },
        { "tokens and embeddings", [&](vemba_batch & b) { b.embd = embd; }, "either token ids or embeddings" },
        { "neither tokens nor embeddings", [](vemba_batch & b) { b.token = nullptr; }, "either token ids or embeddings" },
        { "more tokens than n_batch", [](vemba_batch & b) { b.n_tokens = 65; }, "more than n_batch = 64" },
        { "a token id beyond the vocabulary", [](vemba_batch & b) { b.token[2] = 256; },
          "token 2 has id 256, outside the vocabulary [0, 256)" },
        { "a negative token id", [](vemba_batch & b) { b.token[0] = -1; }, "token 0 has id -1" },
        { "a negative position", [](vemba_batch & b) { b.pos[1] = -3; }, "token 1 has position -3" },
        { "a token of no sequence", [](vemba_batch & b) { b.n_seq_id[3] = 0; }, "token 3 belongs to no sequence" },
        { "a negative sequence id", [](vemba_batch & b) { b.seq_id[1][0] = -1; }, "token 1 has sequence id -1" },
        { "positions beyond 32 bits", [](vemba_batch & b) { b.pos = nullptr; b.all_pos_0 = INT32_MAX - 1; b.all_pos_1 = 1; },
          "token 2 has position -1" },
    };
    for (const bad_batch & c : cases) {
        SCOPED_TRACE(c.name);
        // Eighty tokens are filled in although four are used, so the case that raises n_tokens to
        // 65 still reads initialised entries. The batch is rebuilt for each case because several
        // edits write into its arrays.
        owned_batch b(80);
        for (int32_t i = 0; i < 80; i++) {
            b.add(i, i, { 0 }, i == 3);
        }
        b.get().n_tokens = 4;
        vemba_batch edited = b.get();  // the record the edit changes; the arrays stay owned
        c.edit(edited);
        vk_test::log_capture log;
        EXPECT_EQ(vemba_decode(ctx, edited), -1);
        EXPECT_THAT(log.text(), HasSubstr(c.message));
        EXPECT_THAT(log.text(), HasSubstr("vemba_decode: failed to decode, ret = -1\n"));
        // All cases share one context, so a cell stored by a refused batch would also be carried
        // into the cases after it.
        EXPECT_EQ(vemba_get_kv_cache_used_cells(ctx), 0);
        EXPECT_EQ(ctx->n_queued_tokens, 0) << "a refused batch books no time";
    }

    // Without causality the whole batch is one graph: it must fit a micro-batch.
    vemba_set_causal_attn(ctx, false);
    owned_batch big(20);
    for (int32_t i = 0; i < 20; i++) {
        big.add(i, i, { 0 }, true);
    }
    vk_test::log_capture log;
    EXPECT_EQ(vemba_decode(ctx, big.get()), -1);
    EXPECT_THAT(log.text(), HasSubstr("non-causal attention requires n_ubatch >= n_tokens (16 < 20)"));

    // Such a graph ends in embeddings, which this context does not keep.
    big.get().n_tokens = 4;
    // Four tokens pass the size check, so the decode gets as far as the check for embeddings.
    EXPECT_EQ(vemba_decode(ctx, big.get()), -1);
    EXPECT_THAT(log.text(), HasSubstr("attention without causality gives embeddings only, and the context has them off"));
    EXPECT_EQ(vemba_get_kv_cache_used_cells(ctx), 0);
}

TEST(DecodeResults, PooledEmbeddingsOfADecoderAreRefused) {
    // Creating the context with these settings succeeds; the refusal comes only from the decode.
    auto mc = vk_test::tiny_context([](tiny_model_spec &) {}, [](vemba_context_params & p) {
        p.embeddings = true;
        p.pooling_type = VEMBA_POOLING_TYPE_MEAN;
    });
    ASSERT_NE(mc.ctx, nullptr);
    vemba_token t[2] = { 1, 2 };
    vk_test::log_capture log;
    EXPECT_EQ(vemba_decode(mc.ctx.get(), vemba_batch_get_one(t, 2, 0, 0)), -1);
    EXPECT_THAT(log.text(), HasSubstr("pooled embeddings need an encoder model"));
}

TEST(DecodeResults, VocabularyOnlyContextRefusesToDecode) {
    auto model = vk_test::load_tiny_model(tiny_model_spec{}, true);
    ASSERT_NE(model, nullptr);
    // Declared after the model and therefore destroyed before it, so the model outlives the
    // context that uses it.
    const context_ptr ctx = vk_test::new_quiet_context(model.get(), vk_test::small_context_params());
    ASSERT_NE(ctx, nullptr);
    vemba_token t = 1;
    vk_test::log_capture log;
    EXPECT_EQ(vemba_decode(ctx.get(), vemba_batch_get_one(&t, 1, 0, 0)), -1);
    EXPECT_THAT(log.text(), HasSubstr("vocabulary-only"));
    EXPECT_EQ(vemba_get_logits(ctx.get()), nullptr);
}

// A batch whose second micro-batch finds no room returns 1 and takes back the cells its first
// micro-batch stored, so that the caller's retry with a smaller batch stores nothing twice.
TEST(DecodeResults, BatchThatDoesNotFitLeavesTheCacheAsItWas) {
    // Shared by both contexts of this test, since the comparison at the end allows no difference
    // between them.
    const auto params = [](vemba_context_params & p) {
        p.type_k = p.type_v = TEZO_TYPE_F32;
        p.n_ubatch = 16;
    };
    auto mc = vk_test::tiny_context([](tiny_model_spec &) {}, params);
    ASSERT_NE(mc.ctx, nullptr);
    vemba_context * ctx = mc.ctx.get();
    const std::vector<vemba_token> tokens = vk_test::random_tokens(96, 256, 21);

    owned_batch b(64);
    b.add_run(tokens, 0, 40, 0, 0, true);
    ASSERT_EQ(vemba_decode(ctx, b.get()), 0);
    // Taken after the successful decode of 40 tokens, this is the state the failed call has to
    // return to.
    const std::vector<cell_state> before = cells_of(ctx->kv_self);
    const uint32_t head = ctx->kv_self.head;

    b.clear();
    // The 32 tokens are cut into two slices of 16. The first takes 16 of the 24 free cells, and
    // the second finds only 8.
    b.add_run(tokens, 40, 72, 40, 0, true);  // 32 tokens; 24 cells are free
    vk_test::log_capture log;
    EXPECT_EQ(vemba_decode(ctx, b.get()), 1);
    EXPECT_EQ(log.text(), "") << "no room is not an error";
    EXPECT_EQ(cells_of(ctx->kv_self), before);
    EXPECT_EQ(ctx->kv_self.head, head);
    EXPECT_EQ(vemba_get_kv_cache_used_cells(ctx), 40);
    EXPECT_EQ(vemba_kv_cache_seq_pos_max(ctx, 0), 39);

    // The rows the first micro-batch copied stay readable; the others are refused.
    EXPECT_EQ(ctx->n_outputs, 16);
    // Index 15 is the last row of the first slice. Token 20 was assigned row 20 when the batch
    // began, but only 16 rows were produced.
    EXPECT_NE(vemba_get_logits_ith(ctx, 15), nullptr);
    EXPECT_EQ(vemba_get_logits_ith(ctx, 20), nullptr);
    EXPECT_THAT(log.text(), HasSubstr("reason: corrupt output buffer (j=20, n_outputs=16)"));

    // The retry with what fits equals decoding it without the failed call.
    b.clear();
    // These 24 tokens fill the 64 cells exactly.
    b.add_run(tokens, 40, 64, 40, 0, true);
    const logits_rows retried = vk_test::decode_rows(ctx, b.get());
    EXPECT_EQ(vemba_get_kv_cache_used_cells(ctx), 64);

    auto clean = vk_test::tiny_context([](tiny_model_spec &) {}, params);
    owned_batch c(64);
    c.add_run(tokens, 0, 40, 0, 0, true);
    ASSERT_EQ(vemba_decode(clean.ctx.get(), c.get()), 0);
    c.clear();
    c.add_run(tokens, 40, 64, 40, 0, true);
    // A tolerance of zero works because both contexts cut the run into the same slices of 16 and
    // 8.
    vk_test::expect_rows_near(retried, vk_test::decode_rows(clean.ctx.get(), c.get()), 0.0, "retried");

    // Nothing fits any more.
    vemba_token t = 1;
    EXPECT_EQ(vemba_decode(ctx, vemba_batch_get_one(&t, 1, 64, 0)), 1);
}

// Counts the graphs a decode runs and the logits rows each produces.
struct graph_counter {
    std::vector<int64_t> output_rows;
    static bool observe(tezo_tensor * t, bool ask, void * user_data) {
        // Counts at the asking call, where the tensor's shape is already known. Since the answer
        // is false, no later call with data is relied on.
        if (ask && strcmp(t->name, "result_output") == 0) {
            // A graph without outputs is recorded too, as 0 rows, so the vector's length is the
            // number of graphs.
            static_cast<graph_counter *>(user_data)->output_rows.push_back(t->ne[1]);
        }
        return false;  // observe nothing: the computation runs as without an observer
    }
};

TEST(DecodeMicroBatches, SlicesOfNUbatchWithTheSingleOutputInTheLast) {
    // Declared before the context, so it is still alive whenever the context calls the observer
    // with its address.
    graph_counter counter;
    auto mc = vk_test::tiny_context([](tiny_model_spec &) {}, [&](vemba_context_params & p) {
        p.n_ubatch = 16;
        p.cb_eval = graph_counter::observe;
        p.cb_eval_user_data = &counter;
    });
    ASSERT_NE(mc.ctx, nullptr);
    vemba_context * ctx = mc.ctx.get();
    std::vector<vemba_token> tokens = vk_test::random_tokens(40, 256, 4);
    ASSERT_EQ(vemba_decode(ctx, vemba_batch_get_one(tokens.data(), 40, 0, 0)), 0);
    EXPECT_EQ(counter.output_rows, (std::vector<int64_t>{ 0, 0, 1 })) << "slices of 16, 16 and 8";
    EXPECT_NE(vemba_get_logits_ith(ctx, 39), nullptr);
    EXPECT_EQ(vemba_get_kv_cache_used_cells(ctx), 40);
    EXPECT_EQ(ctx->kv_self.head, 40u);
}

TEST(DecodeMicroBatches, HeadFollowsTheStoredCellsAndWraps) {
    auto mc = vk_test::tiny_context([](tiny_model_spec &) {}, [](vemba_context_params & p) {
        // With all three sizes at 32, the 28 tokens below run as one slice, and 4 + 28 fills the
        // cache to its last cell.
        p.n_ctx = p.n_batch = p.n_ubatch = 32;
    });
    ASSERT_NE(mc.ctx, nullptr);
    vemba_context * ctx = mc.ctx.get();
    ASSERT_EQ(ctx->kv_self.size, 32u);
    std::vector<vemba_token> tokens = vk_test::random_tokens(32, 256, 4);
    ASSERT_EQ(vemba_decode(ctx, vemba_batch_get_one(tokens.data(), 4, 0, 0)), 0);
    EXPECT_EQ(ctx->kv_self.head, 4u);
    ASSERT_EQ(vemba_decode(ctx, vemba_batch_get_one(tokens.data() + 4, 28, 4, 0)), 0);
    EXPECT_EQ(ctx->kv_self.head, 0u) << "a slice ending at the last cell wraps the head";
    // The window still covers all 32 cells although the head is back at 0.
    EXPECT_EQ(ctx->kv_self.n, 32u);
}

// From 32 tokens a dense model whose products go to the BLAS is kept to 4 threads; its f32
// weights go to the library's own tiles, which use them all, unless the BLAS is forced.
TEST(DecodeMicroBatches, ThreadCountsFollowTheSliceSize) {
    for (const bool blas : { false, true }) {
    for (const uint32_t n_expert : { 0u, 4u }) {
        SCOPED_TRACE(std::string(n_expert ? "experts" : "dense") + (blas ? ", products by the BLAS" : ""));
        // The path is set without naming a context, so it outlasts this round's model; the round
        // ends by putting -1 back.
        tezo_mul_mat_force_path(blas ? 1 : -1);
        auto mc = vk_test::tiny_context(
            [&](tiny_model_spec & s) {
                s.n_expert = n_expert;
                s.n_expert_used = n_expert ? 2 : 0;
            },
            [](vemba_context_params & p) {
                p.n_threads = 3;
                p.n_threads_batch = 7;
            });
        ASSERT_NE(mc.ctx, nullptr);
        const vemba_context & ctx = *mc.ctx;
        // A single token uses n_threads, and any larger slice n_threads_batch, up to the cap
        // tested below.
        EXPECT_EQ(vemba_decode_n_threads(ctx, 1), 3u);
        EXPECT_EQ(vemba_decode_n_threads(ctx, 31), 7u);
        // The expectation depends on the build: without a BLAS, or with one on the GPU, the 7
        // threads stay.
        const bool capped = blas && n_expert == 0 && tezo_cpu_has_blas() && !tezo_cpu_has_gpublas();
        EXPECT_EQ(vemba_decode_n_threads(ctx, 32), capped ? 4u : 7u);
        vemba_set_n_threads(mc.ctx.get(), 2, 5);
        EXPECT_EQ(vemba_decode_n_threads(ctx, 1), 2u);
        EXPECT_EQ(vemba_decode_n_threads(ctx, 2), 5u);
        tezo_mul_mat_force_path(-1);
    }
    }
}

TEST(DecodeMicroBatches, SmallWindowsNeverQueueDefragmentation) {
    auto mc = vk_test::tiny_context([](tiny_model_spec &) {}, [](vemba_context_params & p) {
        p.n_ctx = p.n_batch = p.n_ubatch = 96;
        // At a threshold of 0 any hole would be enough, so only the size of the window can keep
        // the request from being queued.
        p.defrag_thold = 0.0f;
    });
    ASSERT_NE(mc.ctx, nullptr);
    vemba_context * ctx = mc.ctx.get();
    std::vector<vemba_token> tokens = vk_test::random_tokens(90, 256, 4);
    ASSERT_EQ(vemba_decode(ctx, vemba_batch_get_one(tokens.data(), 70, 0, 0)), 0);
    ASSERT_TRUE(vemba_kv_cache_seq_rm(ctx, 0, 0, 60));
    // Leaves 11 used cells in a window of 96, a share of holes of about 0.89.
    ASSERT_EQ(vemba_decode(ctx, vemba_batch_get_one(tokens.data() + 70, 1, 70, 0)), 0);
    EXPECT_EQ(ctx->kv_self.n, 96u);
    EXPECT_FALSE(ctx->kv_self.do_defrag) << "a window below 128 cells counts as unfragmented";
}

TEST(DecodeMicroBatches, AnAbortedComputationIsNotAnError) {
    auto mc = vk_test::tiny_context([](tiny_model_spec &) {}, [](vemba_context_params &) {});
    ASSERT_NE(mc.ctx, nullptr);
    vemba_context * ctx = mc.ctx.get();
    int asked = 0;
    // Counts each call and asks for the abort at once by returning true.
    vemba_set_abort_callback(ctx, [](void * data) { ++*static_cast<int *>(data); return true; }, &asked);
    vemba_token tokens[3] = { 1, 2, 3 };
    EXPECT_EQ(vemba_decode(ctx, vemba_batch_get_one(tokens, 3, 0, 0)), 0);
    // Shows that the callback was really consulted; otherwise the 0 above would prove nothing
    // about aborting.
    EXPECT_GT(asked, 0);
    vemba_set_abort_callback(ctx, nullptr, nullptr);
    // Continues at position 3 as if the aborted call had stored its three tokens, and shows the
    // context still decodes once the callback is removed.
    EXPECT_EQ(vemba_decode(ctx, vemba_batch_get_one(tokens, 3, 3, 0)), 0);
}

} // namespace
