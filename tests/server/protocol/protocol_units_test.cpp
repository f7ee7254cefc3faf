// The protocol's pieces without HTTP: the chat request mapping, the chunk and final objects, the
// chat completion id, slot ids of the path, metric values and the last minute's throughput.
#include "../engine_fixture.h"

#include "engine/throughput_window.h"
#include "http/metrics_text.h"
#include "http/oai_protocol.h"
#include "http/slot_routes.h"

#include <cmath>
#include <limits>
#include <regex>
#include <set>

namespace {

using namespace server_test;

// Items come in the order the object stores them, so comparing this list with an expected one
// checks the order of the keys as well as their presence.
std::vector<std::string> keys(const json & j) {
    std::vector<std::string> out;
    for (const auto & item : j.items()) out.push_back(item.key());
    return out;
}

// The update replaces a key of the same name and appends a new one, so a case can add one field to
// a valid one-message chat without repeating the message.
json body_with(json extra) {
    json body = { { "messages", json::array({ { { "role", "user" }, { "content", "Hi" } } }) } };
    body.update(extra);
    return body;
}

// An empty extra leaves only "messages" in the request, so all the other keys seen here are filled
// in by the mapping itself.
TEST(ChatMapping, DefaultsAndKeyOrder) {
    auto engine = make_engine();
    const json native = oaicompat_completion_params_parse(engine->model, body_with(json::object()), "chatml");
    // "messages" is first in the request but last here: the keys the mapping sets come before the
    // one carried over from the body.
    EXPECT_EQ(keys(native), (std::vector<std::string>{ "__oaicompat", "model", "frequency_penalty", "logit_bias",
                                                       "n_predict", "presence_penalty", "seed", "stream", "temperature",
                                                       "top_p", "prompt", "stop", "messages" }));
    EXPECT_EQ(native["model"], "unknown");
    EXPECT_EQ(native["n_predict"], -1);
    // This is the largest 32-bit unsigned value, the same bits as -1; the unsigned literal keeps
    // the comparison from turning negative.
    EXPECT_EQ(native["seed"], 4294967295u);
    EXPECT_EQ(native["temperature"], 1.0);
    EXPECT_EQ(native["logit_bias"], json::object());
    EXPECT_EQ(native["stop"], json::array());
    // The rendered text ends with an opened assistant turn, which the model's output then
    // continues.
    EXPECT_EQ(native["prompt"], "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
}

TEST(ChatMapping, Table) {
    auto engine = make_engine();
    struct row {
        // Merged into the one-message body, so each row states only what differs from the
        // defaults.
        json        extra;
        const char *key;
        json        want;  // null: the key is absent
    };
    // Several rows fix precedence. "logprobs" gives 20 when it is true or null, while false with
    // "top_logprobs" 5 gives 5, so being present counts rather than being true. "max_tokens" 10
    // becomes "n_predict" 10 unless the request has its own "n_predict", as 20 does here. A
    // "prompt" in the request loses to the rendered messages, and a single stop string is wrapped
    // in an array.
    const row rows[] = {
        { { { "stop", "###" } }, "stop", json::array({ "###" }) },
        { { { "stop", json::array({ "###" }) } }, "stop", json::array({ "###" }) },
        { { { "response_format", { { "type", "json_object" } } } }, "json_schema", json::object() },
        { { { "response_format", { { "type", "json_object" }, { "schema", { { "type", "integer" } } } } } },
          "json_schema", { { "type", "integer" } } },
        { { { "response_format", { { "type", "text" } } } }, "json_schema", nullptr },
        { { { "response_format", json::object() } }, "json_schema", nullptr },
        { { { "logprobs", true } }, "n_probs", 20 },
        { { { "logprobs", false }, { "top_logprobs", 5 } }, "n_probs", 5 },
        { { { "logprobs", nullptr } }, "n_probs", 20 },
        { { { "max_tokens", 10 }, { "n_predict", 20 } }, "n_predict", 20 },
        { { { "max_tokens", 10 } }, "n_predict", 10 },
        { { { "mirostat", 2 } }, "mirostat", 2 },
        { { { "prompt", "replaced?" } }, "prompt", "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n" },
        { { { "logit_bias", { { "17", -100 } } } }, "logit_bias", { { "17", -100 } } },
        { { { "n", 1 } }, "n", 1 },
        { { { "model", "kjv" } }, "model", "kjv" },
    };
    for (const row & r : rows) {
        const json native = oaicompat_completion_params_parse(engine->model, body_with(r.extra), "chatml");
        if (r.want.is_null()) {
            EXPECT_FALSE(native.contains(r.key)) << r.extra.dump();
        } else {
            // A missing key reads as null, which equals no wanted value on this branch, so it
            // fails with the row's text instead of throwing.
            EXPECT_EQ(native.value(r.key, json()), r.want) << r.extra.dump();
        }
    }
}

TEST(ChatMapping, Refusals) {
    auto engine = make_engine();
    // With both "tools" and "tool_choice" present the message names "tools", so the order of the
    // checks is fixed too. The last three rows give one message for absent messages, messages that
    // are not an array, and a body that is not an object.
    const std::pair<json, std::string> refusals[] = {
        { body_with({ { "n", 2 } }), "Only one completion choice is allowed" },
        { body_with({ { "top_logprobs", 5 } }), "top_logprobs requires logprobs to be set to true" },
        { body_with({ { "tools", json::array() } }), "Unsupported param: tools" },
        { body_with({ { "tools", json::array() }, { "tool_choice", "auto" } }), "Unsupported param: tools" },
        { body_with({ { "tool_choice", "auto" } }), "Unsupported param: tool_choice" },
        { body_with({ { "response_format", { { "type", "json_schema" } } } }),
          "response_format type must be one of \"text\" or \"json_object\", but got: json_schema" },
        { json::object(), "\"messages\" must be an array of messages" },
        { json{ { "messages", "Hi" } }, "\"messages\" must be an array of messages" },
        { json::array(), "\"messages\" must be an array of messages" },
    };
    for (const auto & [body, message] : refusals) {
        try {
            oaicompat_completion_params_parse(engine->model, body, "chatml");
            // Reached only when the call returns normally. It records the failure without
            // throwing, so the remaining rows still run.
            ADD_FAILURE() << "accepted " << body.dump();
        } catch (const oaicompat_refusal & e) {
            // The type matters as much as the text: an exception of an unrelated type passes this
            // handler by and fails the test.
            EXPECT_EQ(e.what(), message);
        }
    }
    // An unrecognised template is the server's fault, not the request's.
    EXPECT_THROW(
        {
            try {
                oaicompat_completion_params_parse(engine->model, body_with(json::object()), "no such template {{");
            } catch (const oaicompat_refusal &) {
                // EXPECT_THROW also accepts types derived from the one it names, so a refusal has
                // to be caught separately to be told apart. Once caught here it goes no further,
                // and the outer check then fails as well for want of an exception.
                ADD_FAILURE() << "a template fault must not look like a refusal";
            }
        },
        std::runtime_error);
}

TEST(ChatMapping, FormatChatGrowsTheBufferAndIgnoresPartsContent) {
    auto engine = make_engine();
    // Short contents: the rendered text is longer than twice their length.
    const std::vector<json> messages = {
        { { "role", "system" }, { "content", "a" } },
        { { "role", "user" }, { "content", json::array({ { { "type", "text" }, { "text", "x" } } }) } },
        { { "content", "b" } },
    };
    // Content given as an array of parts renders as nothing, and a message without a role gets an
    // empty role after the opening marker; neither stops the rendering.
    EXPECT_EQ(format_chat(engine->model, "chatml", messages),
              "<|im_start|>system\na<|im_end|>\n<|im_start|>user\n<|im_end|>\n<|im_start|>\nb<|im_end|>\n"
              "<|im_start|>assistant\n");
}

// The flags are merged last, so a row can add a stop reason or override a default. The fixed
// counts, 7 predicted and 3 evaluated, are the source of the usage checked below.
json partial(int ctr, const std::string & content, json flags = json::object()) {
    json r = { { "content", content }, { "stop", false }, { "oaicompat_token_ctr", ctr }, { "model", "m" },
               { "tokens_predicted", 7 }, { "tokens_evaluated", 3 } };
    r.update(flags);
    return r;
}

TEST(ChatChunks, Table) {
    const std::string id = "chatcmpl-x";
    struct row {
        json                     result;
        std::vector<std::string> deltas;  // each chunk's delta, or "{}" for an empty object to skip
        std::string              finish;  // of the last chunk; empty = null
    };
    // A counter of 1 marks the first result: it yields a chunk with the role, and a second chunk
    // if there is text already. Later results without text or stop reason yield a bare empty
    // object. When a stop word and the limit are both flagged, the limit decides and the reason is
    // "length".
    const row rows[] = {
        { partial(1, ""), { R"({"role":"assistant"})" }, "" },
        { partial(1, "In"), { R"({"role":"assistant"})", R"({"content":"In"})" }, "" },
        { partial(2, ""), { "skip" }, "" },
        { partial(2, " the"), { R"({"content":" the"})" }, "" },
        { partial(3, "", { { "stopped_word", true } }), { "{}" }, "stop" },
        { partial(3, "", { { "stopped_eos", true } }), { "{}" }, "stop" },
        { partial(3, "", { { "stopped_word", true }, { "stopped_limit", true } }), { "{}" }, "length" },
    };
    for (const row & r : rows) {
        const std::vector<json> chunks = format_partial_response_oaicompat(r.result, id);
        // This must stop the test on a mismatch, because the loop below indexes the deltas by
        // chunk number and would run past their end.
        ASSERT_EQ(chunks.size(), r.deltas.size()) << r.result.dump();
        for (size_t i = 0; i < chunks.size(); i++) {
            // "skip" expects a chunk that is nothing but an empty object, whereas "{}" expects a
            // full chunk whose delta is empty.
            if (r.deltas[i] == "skip") {
                EXPECT_EQ(chunks[i], json::object());
                continue;
            }
            const json & c = chunks[i];
            // This depends on the row and not on the chunk's place in it, which works because each
            // row with a finish reason expects exactly one chunk.
            const bool last = !r.finish.empty();
            std::vector<std::string> want_keys = { "choices", "created", "id", "model", "object" };
            if (last) want_keys.push_back("usage");
            EXPECT_EQ(keys(c), want_keys);
            EXPECT_EQ(c["id"], id);
            EXPECT_EQ(c["object"], "chat.completion.chunk");
            EXPECT_EQ(keys(c["choices"][0]), (std::vector<std::string>{ "finish_reason", "index", "delta" }));
            EXPECT_EQ(c["choices"][0]["delta"].dump(), r.deltas[i]);
            // While the stream goes on the reason is an explicit JSON null, neither an empty
            // string nor a missing key.
            EXPECT_EQ(c["choices"][0]["finish_reason"], last ? json(r.finish) : json(nullptr));
            if (last) {
                // The total is the sum of the two counts: 7 + 3 = 10.
                EXPECT_EQ(c["usage"].dump(), R"({"completion_tokens":7,"prompt_tokens":3,"total_tokens":10})");
            }
        }
    }
    // A result without the chat keys goes out unchanged.
    const json native = { { "content", "x" } };
    EXPECT_EQ(format_partial_response_oaicompat(native, id), std::vector<json>{ native });
    // A value that is not an object has no keys to look up, and still comes back as the single
    // chunk.
    EXPECT_EQ(format_partial_response_oaicompat(json("text"), id), std::vector<json>{ json("text") });
}

TEST(ChatFinal, ObjectAndFinishReasons) {
    const json request = { { "model", "kjv" } };
    json result = { { "content", "And" }, { "tokens_predicted", 2 }, { "tokens_evaluated", 5 }, { "stopped_word", true } };
    json r = format_final_response_oaicompat(request, result, "chatcmpl-y");
    // The id comes last here, unlike in a chunk, where it follows "created".
    EXPECT_EQ(keys(r), (std::vector<std::string>{ "choices", "created", "model", "object", "usage", "id" }));
    EXPECT_EQ(r["choices"].dump(), R"([{"finish_reason":"stop","index":0,"message":{"content":"And","role":"assistant"}}])");
    EXPECT_EQ(r["usage"].dump(), R"({"completion_tokens":2,"prompt_tokens":5,"total_tokens":7})");
    EXPECT_EQ(r["model"], "kjv");

    // With no stop flag set, the reason falls back to "length"; no separate limit flag is needed.
    result["stopped_word"] = false;
    result["completion_probabilities"] = json::array({ 1 });
    // An empty request has no model to echo, so the name becomes "unknown".
    r = format_final_response_oaicompat(json::object(), result, "chatcmpl-y");
    EXPECT_EQ(r["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(r["model"], "unknown");
    EXPECT_EQ(keys(r).back(), "completion_probabilities");
}

TEST(ChatId, PatternAndDistinct) {
    const std::regex pattern("chatcmpl-[0-9A-Za-z]{32}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; i++) {
        const std::string id = make_chat_completion_id();
        // regex_match must match the whole text, so an id that is too long fails just as a short
        // one does.
        EXPECT_TRUE(std::regex_match(id, pattern)) << id;
        seen.insert(id);
    }
    // With 62 possible characters in 32 places, a repeat within 200 ids means the generator
    // repeats itself, not bad luck.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(SlotRoute, SlotIdOfThePath) {
    // The leading number counts and what follows is ignored, so "2abc" is 2. Space and sign are
    // accepted, and -1 parses: whether such a slot exists is not decided here. One past either the
    // digits or the range gives no value, as 2147483648 does, being one above the 32-bit maximum.
    const std::pair<const char *, std::optional<int32_t>> rows[] = {
        { "0", 0 }, { "2abc", 2 }, { " 3", 3 }, { "+1", 1 }, { "-1", -1 }, { "2147483647", 2147483647 },
        { "-2147483648", INT32_MIN }, { "2147483648", std::nullopt }, { "99999999999", std::nullopt },
        { "abc", std::nullopt }, { "", std::nullopt }, { "-", std::nullopt },
    };
    for (const auto & [text, want] : rows) {
        EXPECT_EQ(parse_slot_id(text), want) << text;
    }
}

TEST(MetricsText, Values) {
    // Whole numbers up to 2^53 = 9007199254740992 are written out in full; the usual six
    // significant digits would turn 1234567 into 1.23457e+06. The infinities and NaN have
    // spellings of their own.
    const std::pair<double, const char *> rows[] = {
        { 0.0, "0" }, { 1000.0, "1000" }, { 1234567.0, "1234567" }, { 0.5, "0.5" }, { 1234.567, "1234.567" },
        { 9007199254740992.0, "9007199254740992" }, { 1e20, "1e+20" }, { 1e-7, "1e-07" }, { -3.0, "-3" },
        { std::numeric_limits<double>::infinity(), "+Inf" }, { -std::numeric_limits<double>::infinity(), "-Inf" },
        { std::nan(""), "NaN" },
    };
    for (const auto & [value, text] : rows) {
        EXPECT_EQ(metric_value_text(value), text);
    }
    // Every finite value reads back to itself.
    for (const double v : { 0.1, 1.0 / 3.0, 2.5e-300, 123456.789012345678, 0.028 }) {
        // The comparison is exact on purpose: a text with too few digits would read back as a
        // neighbouring value.
        EXPECT_EQ(std::stod(metric_value_text(v)), v);
    }
}

TEST(ThroughputWindow, KeepsTheLastSpan) {
    throughput_window w(1000);  // one millisecond, in microseconds
    EXPECT_EQ(w.n_tokens(0), 0u);
    // The arguments are the time of the update, its tokens and the milliseconds they took.
    w.add(100, 5, 2.0);
    w.add(600, 3, 0.5);
    EXPECT_EQ(w.n_tokens(700), 8u);
    EXPECT_DOUBLE_EQ(w.ms(700), 2.5);
    // Reading twice changes nothing.
    EXPECT_EQ(w.n_tokens(700), 8u);
    // The span is open at its old end: the update at 100 is exactly 1000 old at 1100 and no longer
    // counts, which leaves the 3 tokens added at 600.
    EXPECT_EQ(w.n_tokens(1100), 3u);  // the first update is a span old
    EXPECT_DOUBLE_EQ(w.ms(1100), 0.5);
    // The update at 600 expires in the same way at 1600, and both sums return to exactly zero.
    EXPECT_EQ(w.n_tokens(1600), 0u);
    EXPECT_EQ(w.ms(1600), 0.0);
}

} // namespace
