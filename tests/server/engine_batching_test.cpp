// The engine's turn over its slots, one turn at a time: the context shift of a full slot, the
// reuse of a cached prefix, how prompts share the batch, the batch halving when the cache has no
// room, continuous batching off, and embeddings that wait for a batch of their own.
#include "engine_turns.h"

#include <algorithm>

namespace {

using namespace server_test;

gpt_params params_with(int32_t n_parallel, int32_t n_ctx, int32_t n_batch, int32_t n_ubatch) {
    gpt_params p = engine_params(n_parallel, n_ctx);
    p.n_batch  = n_batch;
    p.n_ubatch = n_ubatch;
    return p;
}

// Slot context 512, begin-of-text in use, n_keep 0, n_discard 0: at n_past 511 the shift keeps
// the first token, drops positions 1 to 255 and leaves n_past 256 (then the turn's token).
TEST(EngineBatching, ContextShiftOfAFullSlot) {
    auto engine = make_turn_engine(engine_params(1, 512));
    server_context & e = *engine;
    ASSERT_TRUE(e.add_bos_token);
    const std::vector<int> prompt = token_run(10, 500);
    post(e, { { "prompt", prompt }, { "n_predict", 1000 }, { "ignore_eos", true }, { "cache_prompt", true } });

    server_slot & slot = e.slots[0];
    for (int t = 0; t < 100 && slot.n_past < 511; t++) turn(e);
    ASSERT_EQ(slot.n_past, 511);
    ASSERT_TRUE(slot.is_processing());

    std::vector<json> lines = logged_lines([&] { turn(e); });
    const auto shift = std::find_if(lines.begin(), lines.end(), [](const json & l) { return l["msg"] == "slot context shift"; });
    ASSERT_NE(shift, lines.end());
    EXPECT_EQ((*shift)["n_keep"], 1);
    EXPECT_EQ((*shift)["n_left"], 510);
    EXPECT_EQ((*shift)["n_discard"], 255);

    EXPECT_EQ(slot.n_past, 257) << "256 after the shift, then this turn's token";
    EXPECT_TRUE(slot.truncated);
    EXPECT_EQ(extent_of(e.ctx, 1).pos_max, 256);
    ASSERT_EQ(slot.cache_tokens.size(), 257u) << "the cached tokens follow the cache";
    EXPECT_EQ(slot.cache_tokens[0], prompt[0]);
    EXPECT_EQ(slot.cache_tokens[1], prompt[256]);
    EXPECT_EQ(slot.cache_tokens[244], prompt[499]);
}

// A prompt sharing its first 100 tokens with the slot's cache: the cache keeps positions 0 to 99
// and the batch gets the rest from index 100.
TEST(EngineBatching, CachedPrefixIsReused) {
    auto engine = make_turn_engine(engine_params(1, 512));
    server_context & e = *engine;
    const std::vector<int> first = token_run(10, 150);
    run_until_done(e, post(e, { { "prompt", first }, { "n_predict", 1 }, { "cache_prompt", true } }));
    turn(e);  // the release
    ASSERT_EQ(e.slots[0].cache_tokens.size(), 150u);

    std::vector<int> second(first.begin(), first.begin() + 100);
    const std::vector<int> tail = token_run(250, 60);
    second.insert(second.end(), tail.begin(), tail.end());
    const int32_t id = post(e, { { "prompt", second }, { "n_predict", 1 }, { "cache_prompt", true } });
    turn(e);
    ASSERT_EQ(e.batch.n_tokens, 60);
    EXPECT_EQ(e.batch.pos[0], 100);
    EXPECT_EQ(e.batch.token[0], second[100]);
    EXPECT_EQ(e.batch.pos[59], 159);

    std::vector<server_task_result> res = drain(e, id);
    ASSERT_FALSE(res.empty());
    EXPECT_EQ(res.back().data["timings"]["prompt_n"], 60);
    EXPECT_EQ(res.back().data["tokens_evaluated"], 160);
    EXPECT_EQ(extent_of(e.ctx, 1).pos_max, 159);
    EXPECT_EQ(extent_of(e.ctx, 1).cells, 160) << "positions 0 to 99 kept, 100 to 159 new";
    EXPECT_EQ(e.slots[0].cache_tokens, std::vector<vemba_token>(second.begin(), second.end()));
}

// The one clear of the cache in the engine's life (its first idle turn) also forgets what the
// slots had cached, even when a request ran before it: nothing is reused that is gone.
TEST(EngineBatching, TheIdleClearForgetsTheCachedTokens) {
    auto engine = make_engine(engine_params(1, 512));  // no idle turn yet
    server_context & e = *engine;
    const std::vector<int> prompt = token_run(10, 50);
    const json body = { { "prompt", prompt }, { "n_predict", 1 }, { "cache_prompt", true } };
    run_until_done(e, post(e, body));
    ASSERT_EQ(e.slots[0].cache_tokens.size(), 50u);
    turn(e);  // the release, then the first idle turn
    turn(e);
    EXPECT_EQ(extent_of(e.ctx, 1).cells, 0);
    EXPECT_TRUE(e.slots[0].cache_tokens.empty());
    const std::vector<server_task_result> res = run_until_done(e, post(e, body));
    EXPECT_EQ(res.back().data["timings"]["prompt_n"], 50) << "the whole prompt is evaluated again";
}

// Two slots of 4096 tokens loading 3000-token prompts with n_batch 2048: slot 0 takes the first
// turn's whole batch; the next turn holds slot 0's remaining 952 and then 1096 of slot 1's.
TEST(EngineBatching, PromptsShareTheBatchInSlotOrder) {
    auto engine = make_turn_engine(params_with(2, 8192, 2048, 512));
    server_context & e = *engine;
    ASSERT_EQ(e.slots[0].n_ctx, 4096);
    const json body0 = { { "prompt", token_run(10, 3000) }, { "n_predict", 1 } };
    const json body1 = { { "prompt", token_run(20, 3000) }, { "n_predict", 1 } };
    post(e, body0);
    post(e, body1);

    turn(e);
    EXPECT_EQ(e.batch.n_tokens, 2048);
    EXPECT_EQ(batch_tokens_per_seq(e), (std::map<int32_t, int32_t>{ { 1, 2048 } }));
    EXPECT_EQ(e.slots[1].n_past, 0) << "slot 1 waits";

    turn(e);
    EXPECT_EQ(e.batch.n_tokens, 2048);
    EXPECT_EQ(batch_tokens_per_seq(e), (std::map<int32_t, int32_t>{ { 1, 952 }, { 2, 1096 } }));
    EXPECT_EQ(e.batch.seq_id[951][0], 1);
    EXPECT_EQ(e.batch.seq_id[952][0], 2) << "slot 0's tokens come first";
    EXPECT_EQ(e.batch.pos[952], 0);
}

// Fills the cache's free cells but `keep_free` with tokens of sequence 0, which no slot uses.
void fill_cache(server_context & e, int32_t keep_free) {
    const int32_t n_free = (int32_t) vemba_n_ctx(e.ctx) - vemba_get_kv_cache_used_cells(e.ctx) - keep_free;
    vemba_batch fill = vemba_batch_init(32, 0, 1);
    for (int32_t done = 0; done < n_free;) {
        vemba_batch_clear(fill);
        const int32_t n = std::min(32, n_free - done);
        for (int32_t k = 0; k < n; k++) vemba_batch_add(fill, 10 + k, done + k, { 0 }, k == n - 1);
        ASSERT_EQ(vemba_decode(e.ctx, fill), 0);
        done += n;
    }
    vemba_batch_free(fill);
    ASSERT_EQ(vemba_get_kv_cache_used_cells(e.ctx), (int32_t) vemba_n_ctx(e.ctx) - keep_free);
}

// The batch sizes of the retry warnings and of the final error, in order.
std::vector<int> retry_sizes(const std::vector<json> & lines, bool * failed_for_good) {
    std::vector<int> sizes;
    *failed_for_good = false;
    for (const json & l : lines) {
        const std::string msg = l["msg"];
        if (msg.rfind("failed to find free space in the KV cache", 0) == 0) sizes.push_back(l["n_batch"]);
        if (msg.rfind("failed to decode the batch", 0) == 0) *failed_for_good = true;
    }
    return sizes;
}

// A cache with no room: the same tokens are tried in views of 32, 16, 8, 4, 2 and 1, then the
// slot ends with the KV-size error and its sequence is cleared.
TEST(EngineBatching, FullCacheHalvesTheViewThenEndsTheSlot) {
    auto engine = make_turn_engine(params_with(2, 256, 32, 32));
    server_context & e = *engine;
    fill_cache(e, 0);
    const int32_t id = post(e, { { "prompt", token_run(10, 40) }, { "n_predict", 4 } });
    bool failed = false;
    const std::vector<json> lines = logged_lines([&] { turn(e); });
    EXPECT_EQ(retry_sizes(lines, &failed), (std::vector<int>{ 16, 8, 4, 2, 1 })) << "after the views of 32 ... 2";
    EXPECT_TRUE(failed);

    std::vector<server_task_result> res = drain(e, id);
    ASSERT_EQ(res.size(), 1u);
    ASSERT_TRUE(res[0].error);
    EXPECT_EQ(res[0].data["code"], 500);
    EXPECT_EQ(res[0].data["message"], "Input prompt is too big compared to KV size. Please try increasing KV size.");
    EXPECT_EQ(extent_of(e.ctx, 1).pos_max, -1);
    EXPECT_TRUE(e.slots[0].cache_tokens.empty());

    turn(e);
    EXPECT_TRUE(e.slots[0].available()) << "the engine goes on";
}

// One free cell: the generating slot's token (first in the batch) is decoded in a view of 1;
// the next view fails for good and ends only the slot whose prompt was in it.
TEST(EngineBatching, FailedViewEndsOnlyTheSlotsInIt) {
    auto engine = make_turn_engine(params_with(2, 256, 32, 32));
    server_context & e = *engine;
    const int32_t gen = post(e, { { "prompt", token_run(10, 10) }, { "n_predict", 50 }, { "ignore_eos", true }, { "stream", true } });
    turn(e);
    ASSERT_TRUE(e.slots[0].is_processing());
    drain(e, gen);

    const int32_t late = post(e, { { "prompt", token_run(30, 40) }, { "n_predict", 4 } });
    fill_cache(e, 1);
    const int32_t pos_before = extent_of(e.ctx, 1).pos_max;
    const int32_t decoded_before = e.slots[0].n_decoded;
    bool failed = false;
    const std::vector<json> lines = logged_lines([&] { turn(e); });
    EXPECT_EQ(retry_sizes(lines, &failed), (std::vector<int>{ 16, 8, 4, 2, 1 }));
    EXPECT_TRUE(failed);

    std::vector<server_task_result> late_res = drain(e, late);
    ASSERT_EQ(late_res.size(), 1u);
    EXPECT_TRUE(late_res[0].error);
    EXPECT_EQ(extent_of(e.ctx, 2).pos_max, -1);

    EXPECT_TRUE(e.slots[0].is_processing()) << "the slot decoded before the failed view goes on";
    EXPECT_EQ(extent_of(e.ctx, 1).pos_max, pos_before + 1);
    // It sampled this turn's token (a byte token may not be sent yet: no result is checked).
    EXPECT_EQ(e.slots[0].n_decoded, decoded_before + 1);
    for (const server_task_result & r : drain(e, gen)) EXPECT_FALSE(r.error);
}

// Continuous batching off: a newly launched slot loads nothing while another slot generates.
TEST(EngineBatching, NoContinuousBatchingWaitsForTheGeneratingSlot) {
    gpt_params p = engine_params(2, 256);
    p.cont_batching = false;
    auto engine = make_turn_engine(p);
    server_context & e = *engine;
    const int32_t a = post(e, { { "prompt", token_run(10, 5) }, { "n_predict", 6 }, { "ignore_eos", true } });
    turn(e);
    const int32_t b = post(e, { { "prompt", token_run(40, 8) }, { "n_predict", 2 } });

    bool a_done = false, b_loaded = false;
    for (int t = 0; t < 30 && !b_loaded; t++) {
        turn(e);
        const std::map<int32_t, int32_t> seqs = batch_tokens_per_seq(e);
        if (seqs.count(2)) {
            b_loaded = true;
            EXPECT_EQ(seqs.count(1), 0u) << "slot 1 loads only in a batch without slot 0";
            EXPECT_TRUE(a_done) << "slot 1 loads only after slot 0 has finished";
        } else {
            EXPECT_EQ(e.slots[1].n_past, 0);
        }
        if (!drain(e, a).empty()) a_done = true;
    }
    EXPECT_TRUE(b_loaded);
    const std::vector<server_task_result> res = run_until_done(e, b);
    EXPECT_EQ(res.back().data["tokens_predicted"], 2);
}

// An embedding that fits the micro-batch but not the rest of this turn's batch is decoded in a
// later turn, whole.
TEST(EngineBatching, EmbeddingWaitsForRoomAndIsNeverSplit) {
    gpt_params p = engine_params(2, 256);
    p.embedding    = true;
    p.pooling_type = VEMBA_POOLING_TYPE_NONE;  // the factory model attends causally
    auto engine = make_turn_engine(p);
    server_context & e = *engine;
    const int32_t first  = post(e, { { "prompt", token_run(10, 40) } }, true);
    const int32_t second = post(e, { { "prompt", token_run(60, 40) } }, true);

    turn(e);
    EXPECT_EQ(batch_tokens_per_seq(e), (std::map<int32_t, int32_t>{ { 1, 40 } }));
    std::vector<server_task_result> r1 = drain(e, first);
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_EQ(r1[0].data["embedding"].size(), (size_t) vemba_n_embd(e.model));
    EXPECT_TRUE(drain(e, second).empty());

    turn(e);
    EXPECT_EQ(batch_tokens_per_seq(e), (std::map<int32_t, int32_t>{ { 2, 40 } }));
    std::vector<server_task_result> r2 = drain(e, second);
    ASSERT_EQ(r2.size(), 1u);
    ASSERT_FALSE(r2[0].error) << r2[0].data.dump();
    EXPECT_EQ(r2[0].data["embedding"].size(), (size_t) vemba_n_embd(e.model));
}

} // namespace
