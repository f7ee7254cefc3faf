// The engine running its loop over a factory model: completions end to end, streamed and not,
// multi-prompt requests, prompt truncation and reuse, deferral when every slot is busy, and
// cancellation.
#include "engine_fixture.h"

#include <chrono>
#include <thread>

namespace {

using namespace server_test;

// An engine whose loop runs on its own thread until the fixture ends.
struct running_engine {
    std::unique_ptr<server_context> engine;
    std::thread                     loop;

    explicit running_engine(const gpt_params & p = engine_params()) : engine(make_engine(p)) {
        engine->bind_callbacks();
        engine->update_slots();  // the loop's first, idle turn (its one cache clear) before any request
        loop = std::thread([this] { engine->task_queue.start_loop(); });
    }
    ~running_engine() {
        engine->task_queue.terminate();
        loop.join();
    }

    // Posts a request and collects its results up to the last one (or an error).
    std::vector<server_task_result> run(const json & body, bool embedding = false) {
        const int32_t id = engine->task_queue.get_new_id();
        engine->result_channel.add_waiting_task_id(id);
        engine->request_completion(id, -1, body, false, embedding);
        std::vector<server_task_result> out;
        while (true) {
            out.push_back(engine->result_channel.recv(id));
            if (out.back().stop || out.back().error) break;
        }
        engine->result_channel.remove_waiting_task_id(id);
        return out;
    }
};

std::vector<int> ids_from(int first, int n) {
    std::vector<int> v;
    for (int i = 0; i < n; i++) v.push_back(first + (i % 200));
    return v;
}

TEST(EngineTurn, CompletionStreamedAndNot) {
    running_engine r;
    const json body = { { "prompt", "the of and" }, { "n_predict", 6 }, { "temperature", 0 }, { "ignore_eos", true } };
    const std::vector<server_task_result> plain = r.run(body);
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_FALSE(plain[0].error) << plain[0].data.dump();
    EXPECT_EQ(plain[0].data["tokens_predicted"], 6);
    EXPECT_EQ(plain[0].data["stopped_limit"], true);

    json streamed_body = body;
    streamed_body["stream"] = true;
    const std::vector<server_task_result> streamed = r.run(streamed_body);
    std::string text;
    for (size_t i = 0; i + 1 < streamed.size(); i++) {
        EXPECT_FALSE(streamed[i].stop);
        text += streamed[i].data["content"].get<std::string>();
    }
    EXPECT_TRUE(streamed.back().stop);
    EXPECT_EQ(streamed.back().data["content"], "");
    EXPECT_EQ(text, plain[0].data["content"].get<std::string>()) << "temperature 0 gives the same text";
}

TEST(EngineTurn, MultiPromptCombined) {
    running_engine r;
    const std::vector<server_task_result> res =
        r.run({ { "prompt", json::array({ "the", "of", "and" }) }, { "n_predict", 2 }, { "stream", true } });
    ASSERT_EQ(res.size(), 1u);
    ASSERT_FALSE(res[0].error) << res[0].data.dump();
    EXPECT_EQ(res[0].data["results"].size(), 3u);
    EXPECT_EQ(r.engine->task_queue.n_multitasks(), 0u);
}

// Slot context 512, n_keep 0: a 600-token prompt keeps tokens 256 to 599; with n_keep -1 the
// first 508 and the last 2.
TEST(EngineTurn, TruncationOfALongPrompt) {
    running_engine r(engine_params(1, 512));
    json body = { { "prompt", ids_from(10, 600) }, { "n_predict", 1 } };
    std::vector<server_task_result> res = r.run(body);
    ASSERT_FALSE(res.back().error) << res.back().data.dump();
    EXPECT_EQ(res.back().data["tokens_evaluated"], 344);
    EXPECT_EQ(res.back().data["truncated"], true);

    body["n_keep"] = -1;
    res = r.run(body);
    ASSERT_FALSE(res.back().error) << res.back().data.dump();
    EXPECT_EQ(res.back().data["tokens_evaluated"], 510);
}

// The same prompt twice with cache_prompt evaluates one token the second time.
TEST(EngineTurn, RepeatedPromptEvaluatesOneToken) {
    running_engine r(engine_params(1, 256));
    const json body = { { "prompt", ids_from(10, 40) }, { "n_predict", 1 }, { "cache_prompt", true } };
    std::vector<server_task_result> res = r.run(body);
    EXPECT_EQ(res.back().data["timings"]["prompt_n"], 40);
    res = r.run(body);
    EXPECT_EQ(res.back().data["timings"]["prompt_n"], 1);
}

// An embedding larger than the micro-batch can never fit: 400.
TEST(EngineTurn, OversizedEmbeddingRefused) {
    gpt_params p = engine_params(1, 256);
    p.embedding = true;
    p.pooling_type = VEMBA_POOLING_TYPE_NONE;
    running_engine r(p);
    std::vector<server_task_result> res = r.run({ { "prompt", ids_from(10, 100) } }, true);
    ASSERT_TRUE(res.back().error);
    EXPECT_EQ(res.back().data["code"], 400);
    res = r.run({ { "prompt", ids_from(10, 20) } }, true);
    ASSERT_FALSE(res.back().error) << res.back().data.dump();
    EXPECT_EQ(res.back().data["embedding"].size(), (size_t) vemba_n_embd(r.engine->model));
}

// One slot: a second request waits (deferred) until the first one is cancelled. The first has
// no length limit (the context shifts when it is full), so that it cannot end on its own while
// this thread is held off the processor on a loaded machine.
TEST(EngineTurn, DeferredUntilCancelFreesTheSlot) {
    running_engine r(engine_params(1, 256));
    const int32_t first = r.engine->task_queue.get_new_id();
    r.engine->result_channel.add_waiting_task_id(first);
    r.engine->request_completion(first, -1, { { "prompt", "the" }, { "stream", true }, { "ignore_eos", true }, { "n_predict", -1 } },
                                 false, false);
    (void) r.engine->result_channel.recv(first);  // generating

    const int32_t second = r.engine->task_queue.get_new_id();
    r.engine->result_channel.add_waiting_task_id(second);
    r.engine->request_completion(second, -1, { { "prompt", "of" }, { "n_predict", 2 } }, false, false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (r.engine->task_queue.n_deferred() == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the second request was never deferred";
        std::this_thread::yield();
    }

    r.engine->request_cancel(first);
    r.engine->result_channel.remove_waiting_task_id(first);
    const server_task_result res = r.engine->result_channel.recv(second);
    EXPECT_TRUE(res.stop);
    EXPECT_EQ(res.data["tokens_predicted"], 2);
    r.engine->result_channel.remove_waiting_task_id(second);
}

} // namespace
