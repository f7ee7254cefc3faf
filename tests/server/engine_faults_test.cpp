// Requests whose next token cannot be chosen, next to requests that generate: a grammar at a dead
// end, an infill on a model without fill-in-the-middle tokens, token ids outside the vocabulary in
// the infill parts, a decode that fails for a cause other than a full cache; and "ignore_eos" on
// a model that has no end-of-sequence token. Each fault ends its own request alone.
#include "engine_turns.h"

namespace {

using namespace server_test;

// A greedy stream that no end token stops: the one every fault below runs next to.
json steady_stream() {
    return { { "prompt", token_run(10, 6) }, { "n_predict", 24 }, { "temperature", 0 }, { "seed", 7 },
             { "ignore_eos", true }, { "stream", true } };
}

// The text and token count of a finished stream, and whether any result was an error.
struct stream_outcome {
    std::string text;
    int         n_tokens = 0;
    bool        error    = false;
    bool        finished = false;
};

stream_outcome outcome_of(const std::vector<server_task_result> & results) {
    stream_outcome out;
    for (const server_task_result & r : results) {
        out.error = out.error || r.error;
        if (r.error) continue;
        out.text += r.data.value("content", "");
        if (r.stop) {
            out.finished = true;
            out.n_tokens = r.data.value("tokens_predicted", -1);
        }
    }
    return out;
}

// Posts an infill request (the fixture's post() sends completions).
int32_t post_infill(server_context & e, const json & body) {
    const int32_t id = e.task_queue.get_new_id();
    e.result_channel.add_waiting_task_id(id);
    e.request_completion(id, -1, body, true, false);
    return id;
}

// Runs the steady stream while fault is posted one turn after it started; returns the stream's
// outcome and every result of the fault.
std::pair<stream_outcome, std::vector<server_task_result>> beside_steady_stream(
    server_context & e, const std::function<int32_t(server_context &)> & fault) {
    const int32_t steady = post(e, steady_stream());
    std::vector<server_task_result> steady_results;
    turn(e);
    const int32_t bad = fault(e);
    std::vector<server_task_result> bad_results;
    for (int t = 0; t < 200; t++) {
        turn(e);
        for (server_task_result & r : drain(e, steady)) steady_results.push_back(std::move(r));
        for (server_task_result & r : drain(e, bad)) bad_results.push_back(std::move(r));
        const stream_outcome s = outcome_of(steady_results);
        if ((s.finished || s.error) && !bad_results.empty() && (bad_results.back().stop || bad_results.back().error)) {
            break;
        }
    }
    return { outcome_of(steady_results), bad_results };
}

stream_outcome steady_stream_alone() {
    auto engine = make_turn_engine(engine_params(3, 384));
    return outcome_of(run_until_done(*engine, post(*engine, steady_stream())));
}

TEST(EngineFaults, AFaultyRequestEndsAloneAndTheOtherStreamGetsAllItsTokens) {
    const stream_outcome alone = steady_stream_alone();
    ASSERT_TRUE(alone.finished);
    ASSERT_EQ(alone.n_tokens, 24);

    struct fault_case {
        const char * name;
        std::function<int32_t(server_context &)> post_fault;
        int          code;           // of the fault's error
        const char * message_part;   // a part of its message
        int          n_partial;      // results the fault streams before its error
    };
    const fault_case cases[] = {
        // No token of the vocabulary is a NUL character: nothing can begin the output.
        { "grammar that admits no first token",
          [](server_context & e) {
              return post(e, { { "prompt", token_run(40, 4) }, { "n_predict", 8 }, { "stream", true },
                               { "grammar", "root ::= [\\x00]" } });
          },
          400, "admits none of the model's tokens as the first token", 0 },
        // The byte token "H" is admitted, then nothing can follow it.
        { "grammar at a dead end after its first token",
          [](server_context & e) {
              return post(e, { { "prompt", token_run(40, 4) }, { "n_predict", 8 }, { "stream", true },
                               { "temperature", 0 }, { "grammar", "root ::= \"H\" [\\x00]" } });
          },
          400, "after 1 token", 1 },
        // Every choice of the schema's optional letters is its own parse position: more than
        // the grammar engine follows.
        { "schema whose grammar is too ambiguous to follow",
          [](server_context & e) {
              return post(e, { { "prompt", token_run(40, 4) }, { "n_predict", 8 }, { "stream", true },
                               { "json_schema", { { "type", "string" }, { "pattern", "^((a?){1000}){5}b$" } } } });
          },
          400, "too ambiguous", 0 },
        { "infill on a model without fill-in-the-middle tokens",
          [](server_context & e) {
              return post_infill(e, { { "prompt", "" }, { "input_prefix", "Hi" }, { "input_suffix", "ed" },
                                      { "n_predict", 4 }, { "stream", true } });
          },
          501, "fill-in-the-middle", 0 },
    };

    for (const fault_case & c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = make_turn_engine(engine_params(3, 384));
        const auto [steady, bad] = beside_steady_stream(*engine, c.post_fault);

        EXPECT_FALSE(steady.error) << "the other stream sees no error";
        EXPECT_TRUE(steady.finished);
        EXPECT_EQ(steady.n_tokens, alone.n_tokens);
        EXPECT_EQ(steady.text, alone.text) << "the same tokens as when it ran alone";

        ASSERT_FALSE(bad.empty());
        ASSERT_TRUE(bad.back().error) << bad.back().data.dump();
        EXPECT_EQ(bad.back().data["code"], c.code) << bad.back().data.dump();
        EXPECT_NE(bad.back().data["message"].get<std::string>().find(c.message_part), std::string::npos)
            << bad.back().data.dump();
        EXPECT_EQ((int) bad.size() - 1, c.n_partial) << "partial results before the error";

        // The faulty request's slot is free again at the next turn, and serves the next request.
        const std::vector<server_task_result> next =
            run_until_done(*engine, post(*engine, { { "prompt", token_run(60, 4) }, { "n_predict", 3 },
                                                   { "ignore_eos", true } }));
        ASSERT_FALSE(next.back().error) << next.back().data.dump();
        EXPECT_EQ(next.back().data["tokens_predicted"], 3);
    }
}

// The infill parts may hold token ids; one outside the vocabulary never enters the batch.
TEST(EngineFaults, InfillTokenIdsOutsideTheVocabularyAreRefused) {
    static vk_test::temp_dir dir;
    vk_test::tiny_model_spec spec;
    spec.vocab   = vk_test::tiny_vocab::spm;
    spec.n_vocab = N_VOCAB;
    vk_test::model_fixture f = vk_test::tiny_model(spec);
    // Three word pieces serve as the prefix, suffix and middle markers.
    f.set_u32("tokenizer.tezo.prefix_token_id", 300)
        .set_u32("tokenizer.tezo.suffix_token_id", 301)
        .set_u32("tokenizer.tezo.middle_token_id", 302);
    gpt_params p = engine_params(3, 384);
    p.model = f.write(dir, "fim.zekt");

    for (const json & prefix : { json::array({ 5, -1 }), json::array({ (int) N_VOCAB }) }) {
        SCOPED_TRACE(prefix.dump());
        auto engine = make_turn_engine(p);
        const auto [steady, bad] = beside_steady_stream(*engine, [&](server_context & e) {
            return post_infill(e, { { "prompt", "" }, { "input_prefix", prefix }, { "input_suffix", "ed" },
                                    { "n_predict", 4 } });
        });
        EXPECT_FALSE(steady.error);
        EXPECT_EQ(steady.n_tokens, 24);
        ASSERT_EQ(bad.size(), 1u);
        ASSERT_TRUE(bad[0].error);
        EXPECT_EQ(bad[0].data["code"], 400) << bad[0].data.dump();
        EXPECT_NE(bad[0].data["message"].get<std::string>().find("outside the vocabulary"), std::string::npos)
            << bad[0].data.dump();
    }

    // With the markers in place, an infill generates.
    auto engine = make_turn_engine(p);
    const int32_t id = post_infill(*engine, { { "prompt", "" }, { "input_prefix", "Hi" }, { "input_suffix", "ed" },
                                              { "n_predict", 3 }, { "ignore_eos", true } });
    const std::vector<server_task_result> res = run_until_done(*engine, id);
    ASSERT_FALSE(res.back().error) << res.back().data.dump();
    EXPECT_EQ(res.back().data["tokens_predicted"], 3);
}

// A decode that fails for a cause other than room in the cache says so: here a token the engine
// itself got wrong (a stand-in for any fault of its own), which the model refuses as malformed.
TEST(EngineFaults, ADecodeFailureNamesItsCause) {
    auto engine = make_turn_engine(engine_params(2, 256));
    server_context & e = *engine;
    const int32_t id = post(e, { { "prompt", token_run(10, 4) }, { "n_predict", 8 }, { "ignore_eos", true } });
    turn(e);
    ASSERT_TRUE(e.slots[0].is_processing());
    e.slots[0].sampled = (vemba_token) N_VOCAB;

    bool kv_full = false;
    std::string logged_reason;
    for (const json & l : logged_lines([&] { turn(e); })) {
        const std::string msg = l["msg"];
        if (msg.find("KV cache is full") != std::string::npos) kv_full = true;
        if (msg.rfind("failed to decode the batch", 0) == 0) logged_reason = l.value("reason", "");
    }
    EXPECT_FALSE(kv_full);
    EXPECT_NE(logged_reason.find("malformed"), std::string::npos) << logged_reason;

    const std::vector<server_task_result> res = drain(e, id);
    ASSERT_EQ(res.size(), 1u);
    ASSERT_TRUE(res[0].error);
    EXPECT_EQ(res[0].data["code"], 500);
    const std::string message = res[0].data["message"];
    EXPECT_EQ(message.find("KV size"), std::string::npos) << message;
    EXPECT_NE(message.find("malformed"), std::string::npos) << message;
}

// A vocabulary without an end-of-sequence token (word pieces): "ignore_eos" has nothing to ban,
// and the request generates as asked.
TEST(EngineFaults, IgnoreEosOnAModelWithoutAnEndToken) {
    static vk_test::temp_dir dir;
    vk_test::tiny_model_spec spec;
    spec.vocab   = vk_test::tiny_vocab::wpm;
    spec.n_vocab = 200;
    gpt_params p = engine_params(2, 256);
    p.model = vk_test::write_tiny_model(dir, spec, "no_eos.zekt");
    auto engine = make_turn_engine(p);
    ASSERT_EQ(vemba_token_eos(engine->model), -1);

    for (const bool stream : { false, true }) {
        SCOPED_TRACE(stream ? "streamed" : "whole");
        const std::vector<server_task_result> res = run_until_done(
            *engine, post(*engine, { { "prompt", "a b c" }, { "n_predict", 5 }, { "ignore_eos", true }, { "stream", stream } }));
        ASSERT_FALSE(res.back().error) << res.back().data.dump();
        EXPECT_EQ(res.back().data["tokens_predicted"], 5);
    }
}

} // namespace
