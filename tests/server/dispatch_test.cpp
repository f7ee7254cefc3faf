// The engine's task dispatch: which slot a completion gets, deferral when every slot is busy, the
// metrics task, and saving, restoring and erasing a slot's cache.
#include "engine_turns.h"

#include <sys/stat.h>

namespace {

using namespace server_test;

const json short_body = { { "prompt", token_run(10, 4) }, { "n_predict", 1 } };

// The slot serving task id, or -1.
int slot_of(const server_context & e, int32_t id) {
    for (const server_slot & s : e.slots) {
        if (s.id_task == id) return s.id;
    }
    return -1;
}

TEST(Dispatch, SlotChoice) {
    auto engine = make_turn_engine(engine_params(2, 256));
    server_context & e = *engine;

    // Never-used slots in order; then the one released longest ago.
    const int32_t a = post(e, short_body);
    run_until_done(e, a);
    EXPECT_EQ(slot_of(e, a), 0);
    turn(e);  // the release
    const int32_t b = post(e, short_body);
    run_until_done(e, b);
    EXPECT_EQ(slot_of(e, b), 1) << "slot 1 was never used, so it is the least recently used";
    turn(e);
    const int32_t c = post(e, short_body);
    run_until_done(e, c);
    EXPECT_EQ(slot_of(e, c), 0) << "slot 0 was released before slot 1";
    turn(e);

    // "id_slot" naming a busy slot: another free slot serves the request.
    const int32_t busy = post(e, { { "prompt", token_run(10, 4) }, { "n_predict", 100 }, { "ignore_eos", true }, { "id_slot", 1 } });
    turn(e);
    ASSERT_EQ(slot_of(e, busy), 1);
    json pinned = short_body;
    pinned["id_slot"] = 1;
    const int32_t d = post(e, pinned);
    turn(e);
    EXPECT_EQ(slot_of(e, d), 0);
}

// Every slot busy: the completion waits, counted as deferred, and runs once a slot is free.
TEST(Dispatch, DeferralAndMetrics) {
    auto engine = make_turn_engine(engine_params(1, 256));
    server_context & e = *engine;
    const int32_t busy = post(e, { { "prompt", token_run(10, 4) }, { "n_predict", 100 }, { "ignore_eos", true } });
    turn(e);
    const int32_t waiting = post(e, short_body);
    for (int t = 0; t < 3; t++) turn(e);
    EXPECT_EQ(e.task_queue.n_deferred(), 1u);
    EXPECT_TRUE(drain(e, waiting).empty());

    const int32_t m = post_task(e, TASK_METRICS, json::object());
    run_queued(e);
    std::vector<server_task_result> metrics = drain(e, m);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].data["deferred"], 1);
    EXPECT_EQ(metrics[0].data["processing"], 1);
    EXPECT_EQ(metrics[0].data["idle"], 0);
    EXPECT_EQ(metrics[0].data["slots"].size(), 1u);
    EXPECT_EQ(metrics[0].data["slots"][0]["id_task"], busy);
    EXPECT_EQ(metrics[0].data["n_prompt_tokens_processed"], 4);

    // Without the slot entries (which copy each slot's last request) the counts are the same.
    const int32_t counts = post_task(e, TASK_METRICS, { { "slots", false } });
    run_queued(e);
    const json bare = drain(e, counts).at(0).data;
    EXPECT_EQ(bare["slots"], json::array());
    EXPECT_EQ(bare["processing"], 1);
    EXPECT_EQ(bare["deferred"], 1);

    e.request_cancel(busy);
    const std::vector<server_task_result> res = run_until_done(e, waiting, 10);
    ASSERT_FALSE(res.empty());
    EXPECT_TRUE(res.back().stop);
    EXPECT_EQ(e.task_queue.n_deferred(), 0u);

    // A scrape changes nothing, even one that asks for a reset: two in a row agree.
    turn(e);
    const int32_t m1 = post_task(e, TASK_METRICS, { { "reset_bucket", true } });
    run_queued(e);
    const json before = drain(e, m1).at(0).data;
    EXPECT_GT(before["n_tokens_predicted"].get<uint64_t>(), 0u);
    const int32_t m2 = post_task(e, TASK_METRICS, json::object());
    run_queued(e);
    const json after = drain(e, m2).at(0).data;
    EXPECT_EQ(after["n_tokens_predicted"], before["n_tokens_predicted"]);
    EXPECT_EQ(after["n_prompt_tokens_processed"], before["n_prompt_tokens_processed"]);
    EXPECT_EQ(after["n_tokens_predicted_total"], before["n_tokens_predicted_total"]);
}

// A metrics task in the turn that launched a completion sees its slot still idle.
TEST(Dispatch, MetricsInTheLaunchTurnSeeTheSlotIdle) {
    auto engine = make_turn_engine(engine_params(2, 256));
    server_context & e = *engine;
    post(e, short_body);
    const int32_t m = post_task(e, TASK_METRICS, json::object());
    run_queued(e);
    const json data = drain(e, m).at(0).data;
    EXPECT_EQ(data["idle"], 2);
    EXPECT_EQ(data["processing"], 0);
}

// One slot-file task; its single result.
server_task_result slot_task(server_context & e, server_task_kind kind, int id_slot, const std::string & path = "") {
    const int32_t id = post_task(e, kind, { { "id_slot", id_slot }, { "filename", "f.bin" }, { "filepath", path } });
    run_queued(e);
    std::vector<server_task_result> res = drain(e, id);
    EXPECT_EQ(res.size(), 1u);
    return res.empty() ? server_task_result() : res[0];
}

TEST(Dispatch, SlotSaveRestoreErase) {
    vk_test::temp_dir dir;
    const std::string file = dir.path() + "/slot.bin";
    auto engine = make_turn_engine(engine_params(2, 1024));
    server_context & e = *engine;
    const std::vector<int> prompt = token_run(10, 300);
    run_until_done(e, post(e, { { "prompt", prompt }, { "n_predict", 1 }, { "cache_prompt", true } }));
    turn(e);
    ASSERT_EQ(e.slots[0].cache_tokens.size(), 300u);

    server_task_result r = slot_task(e, TASK_SLOT_SAVE, 0, file);
    ASSERT_FALSE(r.error) << r.data.dump();
    EXPECT_EQ(r.data["n_saved"], 300);
    EXPECT_GT(r.data["n_written"].get<size_t>(), 0u);
    EXPECT_EQ(keys_of(r.data), (std::vector<std::string>{ "id_slot", "filename", "n_saved", "n_written", "timings" }));

    r = slot_task(e, TASK_SLOT_RESTORE, 1, file);
    ASSERT_FALSE(r.error) << r.data.dump();
    EXPECT_EQ(r.data["n_restored"], 300);
    EXPECT_EQ(e.slots[1].cache_tokens, std::vector<vemba_token>(prompt.begin(), prompt.end()));
    EXPECT_EQ(extent_of(e.ctx, 2).pos_max, 299);
    EXPECT_EQ(extent_of(e.ctx, 2).cells, 300);

    r = slot_task(e, TASK_SLOT_ERASE, 1);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.data["n_erased"], 300);
    EXPECT_EQ(extent_of(e.ctx, 2).pos_max, -1);
    r = slot_task(e, TASK_SLOT_ERASE, 1);
    EXPECT_EQ(r.data["n_erased"], 0);

    // A save that cannot write its file is an error, never a success with nothing written.
    r = slot_task(e, TASK_SLOT_SAVE, 0, dir.path() + "/no/such/dir/slot.bin");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.data["code"], 500);

    // A file holding more tokens than the slot's context: refused, and the slot holds nothing.
    auto small = make_turn_engine(engine_params(2, 256));
    r = slot_task(*small, TASK_SLOT_RESTORE, 0, file);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.data["message"], "Unable to restore slot, no available space in KV cache or invalid slot save file");
    EXPECT_TRUE(small->slots[0].cache_tokens.empty());

    // A busy slot, and a slot the server does not have.
    post(e, { { "prompt", token_run(10, 4) }, { "n_predict", 100 }, { "ignore_eos", true } });
    turn(e);
    const int busy_slot = e.slots[0].is_processing() ? 0 : 1;
    for (server_task_kind kind : { TASK_SLOT_SAVE, TASK_SLOT_RESTORE, TASK_SLOT_ERASE }) {
        for (int id_slot : { busy_slot, 7, -1 }) {
            r = slot_task(e, kind, id_slot, file);
            ASSERT_TRUE(r.error) << "kind " << kind << " slot " << id_slot;
            EXPECT_EQ(r.data["message"], "Invalid slot ID");
            EXPECT_EQ(r.data["code"], 400);
        }
    }
}

// A reply has gone out, but its slot is freed only at the next update: a slot-file task asked for
// in between waits for the release instead of being refused.
TEST(Dispatch, SlotFileTaskRightAfterTheReplyWaitsForTheRelease) {
    vk_test::temp_dir dir;
    auto engine = make_turn_engine(engine_params(2, 1024));
    server_context & e = *engine;
    run_until_done(e, post(e, { { "prompt", token_run(10, 20) }, { "n_predict", 1 }, { "cache_prompt", true } }));
    const int done_slot = e.slots[0].command == SLOT_ORDER_RELEASE ? 0 : 1;
    ASSERT_EQ(e.slots[done_slot].command, SLOT_ORDER_RELEASE);

    const int32_t id = post_task(e, TASK_SLOT_SAVE, { { "id_slot", done_slot }, { "filename", "f.bin" },
                                                     { "filepath", dir.path() + "/f.bin" } });
    run_queued(e);
    EXPECT_TRUE(drain(e, id).empty());
    EXPECT_EQ(e.task_queue.n_deferred(), 1u);

    turn(e);  // the release, which brings the task back
    run_queued(e);
    const std::vector<server_task_result> res = drain(e, id);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_FALSE(res[0].error) << res[0].data.dump();
    EXPECT_EQ(res[0].data["n_saved"], 20);
}

} // namespace
