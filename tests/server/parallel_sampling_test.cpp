// Slots sampled in parallel give the same bytes, in the same order, as slots sampled one after
// another: eight seeded streams under different sampler settings (the chain, probabilities,
// a grammar, mirostat, penalties, greedy, a logit bias with dynamic temperature), run once with
// every view's slots sampled on several threads and once with each slot in its turn.
#include "engine_turns.h"

namespace {

using namespace server_test;

std::vector<json> eight_requests() {
    const std::vector<int> prompt = token_run(20, 6);
    const auto body = [&](int seed, bool stream) {
        return json{ { "prompt", prompt }, { "n_predict", 24 }, { "ignore_eos", true }, { "seed", seed },
                     { "stream", stream } };
    };
    std::vector<json> r(8);
    r[0] = body(1, true);
    r[1] = body(2, false);
    r[1]["n_probs"] = 3;
    r[2] = body(3, true);
    r[2]["temperature"] = 1.5;
    r[2]["top_k"] = 0;
    r[2]["top_p"] = 1.0;
    r[2]["min_p"] = 0.0;
    r[3] = body(4, false);
    r[3]["grammar"] = "root ::= [a-zA-Z ]+";
    r[4] = body(5, true);
    r[4]["mirostat"] = 2;
    r[5] = body(6, true);
    r[5]["repeat_penalty"] = 1.3;
    r[5]["frequency_penalty"] = 0.5;
    r[5]["presence_penalty"] = 0.2;
    r[6] = body(7, false);
    r[6]["temperature"] = 0.0;
    r[6]["n_probs"] = 2;
    r[7] = body(8, true);
    r[7]["logit_bias"] = json::array({ json::array({ piece_id("Hi"), 3.0 }) });
    r[7]["dynatemp_range"] = 0.5;
    return r;
}

struct run_outcome {
    std::vector<std::string> results;  // every result in delivery order, its timings left out
    int32_t n_sample = 0;
    int64_t n_sampled_in_parallel = 0;
};

run_outcome run_eight(int32_t min_vocab) {
    gpt_params p = engine_params(8, 8 * 96);
    p.n_threads = 4;
    p.n_threads_batch = 4;
    auto engine = make_turn_engine(p);
    server_context & e = *engine;
    e.sampler.min_vocab = min_vocab;

    std::vector<int32_t> ids;
    for (const json & body : eight_requests()) ids.push_back(post(e, body));

    run_outcome out;
    size_t n_done = 0;
    for (int t = 0; t < 200 && n_done < ids.size(); t++) {
        turn(e);
        std::unique_lock<std::mutex> lock(e.result_channel.mutex_results);
        for (server_task_result & r : e.result_channel.queue_results) {
            EXPECT_FALSE(r.error) << r.data.dump();
            n_done += r.stop ? 1 : 0;
            r.data.erase("timings");
            // Its bytes as they are: a text may hold part of a character.
            const std::vector<uint8_t> bytes = json::to_msgpack(r.data);
            out.results.push_back(std::to_string(r.id - ids[0]) + (r.stop ? " stop " : " ") +
                                  std::string(bytes.begin(), bytes.end()));
        }
        e.result_channel.queue_results.clear();
    }
    EXPECT_EQ(n_done, ids.size());
    out.n_sample = vemba_get_timings(e.ctx).n_sample;
    out.n_sampled_in_parallel = e.sampler.n_sampled;
    return out;
}

TEST(ParallelSampling, SameBytesInTheSameOrderAsOneSlotAtATime) {
    const run_outcome parallel = run_eight(0);
    const run_outcome serial = run_eight(INT32_MAX);

    // Seven of the eight slots take the parallel path (mirostat draws from the context's own
    // generator, in slot order), in every turn that samples them all.
    EXPECT_GE(parallel.n_sampled_in_parallel, 7 * 20);
    EXPECT_EQ(serial.n_sampled_in_parallel, 0);

    ASSERT_EQ(parallel.results.size(), serial.results.size());
    for (size_t i = 0; i < serial.results.size(); i++) {
        EXPECT_EQ(parallel.results[i], serial.results[i]) << "result " << i;
    }
    EXPECT_EQ(parallel.n_sample, serial.n_sample) << "each slot's sampling counts in the context's timings";
    EXPECT_GE(serial.n_sample, 8 * 24);
}

} // namespace
