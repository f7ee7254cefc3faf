// Launching a slot: the settings a request gives, the defaults it does not override, and the
// errors (each one 400 result under the task's id, the slot left free).
#include "engine_fixture.h"

#include <cmath>
#include <functional>

namespace {

using namespace server_test;

// Runs launch requests against a test engine and compares the resulting slot settings or the error
// result with what each case expects. A table of cases goes through one helper, which resets a
// slot, launches the request as task 50, drains that task's results and checks the outcome that
// the case's error field calls for. Only after a launch that held does the table loop run the
// case's own check on the engine and slot. Cases of the table share one engine and its slot 0, so
// they run in order on reused state, while the later tests build their own engine to follow what a
// slot keeps between launches.
struct launch_case {
    const char * name;
    json         request;
    // Compared as a prefix of the result's message, so a case can give just the fixed start, such
    // as "\"json_schema\": ", and leave the converter's own text open.
    const char * error;  // null: the launch succeeds
    // A nullptr in the table makes an empty function, which means there is nothing to look at
    // beyond what the launch helper itself checks.
    std::function<void(const server_context &, const server_slot &)> check;
};

// Launches request into slot id_slot as task 50 and returns whether it held; on failure checks the
// single 400 result.
bool launch(server_context & engine, int id_slot, const json & request, const char * error, const char * name) {
    // A reference into the engine's own slots, so the settings stay there for the caller to read
    // once this returns. The reset comes before the task id is set, and the tests below count on
    // some fields outlasting it.
    server_slot & slot = engine.slots[id_slot];
    slot.reset();
    slot.id_task = 50;
    server_task task;
    task.id = 50;
    task.data = request;
    // The id is registered before the launch and removed only after the drain, so it is waiting
    // for the whole time in which a result can be sent.
    engine.result_channel.add_waiting_task_id(50);
    const bool ok = engine.launch_slot_with_task(slot, task);
    // Drained on success too: a launch that holds must leave no result behind, and a leftover
    // could otherwise be mistaken for that of the next case, which uses the same id.
    std::vector<server_task_result> results = drain(engine, 50);
    engine.result_channel.remove_waiting_task_id(50);
    if (error == nullptr) {
        // On an unexpected failure the first result's text goes into the message; the empty test
        // keeps results[0] from being read when nothing was sent.
        EXPECT_TRUE(ok) << name << ": " << (results.empty() ? "" : results[0].data.dump());
        EXPECT_TRUE(results.empty()) << name;
        // A launch that holds ends by ordering the slot to load its prompt. Nothing here runs the
        // engine's update, so the order is still pending and can be checked.
        EXPECT_EQ(slot.command, SLOT_ORDER_LOAD_PROMPT) << name;
        slot.command = SLOT_ORDER_NONE;  // free again for the next case
    } else {
        EXPECT_FALSE(ok) << name;
        EXPECT_TRUE(slot.available()) << name;
        // EXPECT macros do not stop the function, so the count needs a real early return: with no
        // result, the reads of results[0] below would be out of bounds.
        if (results.size() != 1) {
            ADD_FAILURE() << name << ": " << results.size() << " results";
            return ok;
        }
        EXPECT_TRUE(results[0].error) << name;
        EXPECT_EQ(results[0].data["code"], 400) << name;
        EXPECT_EQ(results[0].data["type"], "invalid_request_error") << name;
        // rfind with position 0 can match only at index 0, which makes this a starts-with test: it
        // gives 0 on a match and npos otherwise.
        EXPECT_EQ(results[0].data["message"].get<std::string>().rfind(error, 0), 0u)
            << name << ": " << results[0].data["message"];
    }
    // This is the engine's own answer, not whether the expectations above held.
    return ok;
}

// The bias that rules a token out altogether: the cases below expect it for a logit bias of false
// and for ignore_eos.
const float NEG_INF = -std::numeric_limits<float>::infinity();

TEST(Launch, Table) {
    auto engine = make_engine();
    // Read from the engine so that the n_discard cases sit exactly on the edge: n_ctx_slot is
    // refused and n_ctx_slot - 1 accepted.
    const int32_t n_ctx_slot = engine->slots[0].n_ctx;
    // The logit bias case names this word as text, and the number of tokens it makes depends on
    // the vocabulary, so the expected ids are computed and not written out.
    const std::vector<vemba_token> word_toks = vemba_tokenize(engine->model, "the", false);

    // The two n_probs cases of 1000000 pin the candidate limit from both sides, with n_probs
    // counted as no more than the vocabulary. The limit is 4194304, so 10,000 tokens pass with up
    // to 419 candidates each and 11,000 fail from 382 up; the pair therefore needs a vocabulary
    // between those sizes. Counted as asked, 1000000 times 10,000 would fail as well.
    const std::vector<launch_case> cases = {
        { "only a prompt: built-in sampling defaults", { { "prompt", "hi" } }, nullptr,
          [](const server_context & e, const server_slot & s) {
              EXPECT_FLOAT_EQ(s.sparams.temp, 0.8f);
              EXPECT_EQ(s.sparams.top_k, 40);
              EXPECT_EQ(s.sparams.seed, 4294967295u);
              // Each sampler is stored as one letter, so the chain reads as a string in the order
              // it is applied; k is top_k and t is temperature, as the samplers case below shows.
              EXPECT_EQ(std::string(s.sparams.samplers.begin(), s.sparams.samplers.end()), "kfypmt");
              EXPECT_EQ(e.get_formated_generation(s)["stream"], false);
              EXPECT_FALSE(s.oaicompat);
              EXPECT_EQ(s.sparams.grammar, "");
          } },
        { "wrong types take the default", { { "prompt", "hi" }, { "temperature", "hot" }, { "top_k", 3.9 }, { "seed", -1 } },
          nullptr,
          [](const server_context &, const server_slot & s) {
              EXPECT_FLOAT_EQ(s.sparams.temp, 0.8f);
              // A number of the wrong kind is converted, not replaced: 3.9 is cut to 3, while the
              // string "hot" falls back to 0.8.
              EXPECT_EQ(s.sparams.top_k, 3);
              // The seed is unsigned, so -1 wraps to 4294967295, the same value as the default.
              EXPECT_EQ(s.sparams.seed, 4294967295u);
          } },
        { "empty prompt string", { { "prompt", "" } }, nullptr, nullptr },
        { "no prompt", { { "n_predict", 4 } }, "Either \"prompt\" or \"messages\" must be provided", nullptr },
        { "empty prompt array", { { "prompt", json::array() } }, "\"prompt\" cannot be an empty array", nullptr },
        { "schema and grammar both", { { "prompt", "x" }, { "json_schema", { { "type", "string" } } }, { "grammar", "root ::= \"a\"" } },
          "Either \"json_schema\" or \"grammar\" can be specified, but not both", nullptr },
        { "both checked before the prompt", { { "json_schema", json::object() }, { "grammar", "root ::= \"a\"" } },
          "Either \"json_schema\" or \"grammar\"", nullptr },
        { "null schema beside a grammar", { { "prompt", "x" }, { "json_schema", nullptr }, { "grammar", "root ::= \"a\"" } }, nullptr,
          [](const server_context &, const server_slot & s) { EXPECT_EQ(s.sparams.grammar, "root ::= \"a\""); } },
        { "schema beside a null grammar: no grammar", { { "prompt", "x" }, { "json_schema", { { "type", "string" } } }, { "grammar", nullptr } },
          nullptr, [](const server_context &, const server_slot & s) { EXPECT_EQ(s.sparams.grammar, ""); } },
        { "schema converted", { { "prompt", "x" }, { "json_schema", { { "type", "boolean" } } } }, nullptr,
          [](const server_context &, const server_slot & s) { EXPECT_NE(s.sparams.grammar.find("root ::="), std::string::npos); } },
        { "schema that does not convert", { { "prompt", "x" }, { "json_schema", { { "$ref", "#/definitions/missing" } } } },
          "\"json_schema\": ", nullptr },
        { "grammar without root", { { "prompt", "x" }, { "grammar", "a ::= \"b\"" } }, "Failed to parse grammar", nullptr },
        { "left-recursive grammar", { { "prompt", "x" }, { "grammar", "root ::= root \"a\" | \"b\"" } }, "Failed to parse grammar", nullptr },
        { "a valid grammar after the failures", { { "prompt", "x" }, { "grammar", "root ::= \"b\"" } }, nullptr,
          [](const server_context &, const server_slot & s) { EXPECT_NE(s.ctx_sampling, nullptr); } },
        { "logit bias pairs",
          { { "prompt", "x" },
            { "logit_bias", json::array({ json::array({ 100, false }), json::array({ "the", -1.5 }),
                                          json::array({ N_VOCAB + 5, 2.0 }), json::array({ 1, true }), json::array({ 7 }) }) } },
          nullptr,
          [word_toks](const server_context &, const server_slot & s) {
              // Token 100 gives one entry and the word one for each of its tokens. The id past the
              // vocabulary, the bias of true and the pair with one element add none. The sum holds
              // as long as the word's tokens are distinct and none of them is 100.
              EXPECT_EQ(s.sparams.logit_bias.size(), 1 + word_toks.size());
              EXPECT_EQ(s.sparams.logit_bias.at(100), NEG_INF);
              for (const vemba_token t : word_toks) EXPECT_FLOAT_EQ(s.sparams.logit_bias.at(t), -1.5f);
              EXPECT_EQ(s.sparams.logit_bias.count(1), 0u);
          } },
        { "logit bias beyond the float range held to it; ids beyond any integer skipped",
          { { "prompt", "x" },
            { "logit_bias", json::array({ json::array({ 5, 1e300 }), json::array({ 6, -1e300 }), json::array({ 7, 1e39 }),
                                          json::array({ 18446744073709551615ULL, 1.0 }), json::array({ 9223372036854775808ULL, 1.0 }),
                                          json::array({ 8.0, 1.0 }) }) } },
          nullptr,
          [](const server_context & e, const server_slot & s) {
              const float max = std::numeric_limits<float>::max();
              // Only ids 5, 6 and 7 remain. The two huge ids are 2^64 - 1 and 2^63, which no
              // signed 64-bit integer holds, and 8.0 is a JSON float and so not taken as an id.
              EXPECT_EQ(s.sparams.logit_bias.size(), 3u);
              EXPECT_EQ(s.sparams.logit_bias.at(5), max);
              EXPECT_EQ(s.sparams.logit_bias.at(6), -max);
              // 1e39 lies just past the largest float, about 3.4e38, so this covers the near edge
              // where 1e300 covers the far one.
              EXPECT_EQ(s.sparams.logit_bias.at(7), max);
              // The settings are reported as JSON, which has no infinity: nlohmann would write one
              // as null, so a large finite request must come back as a finite number.
              for (const json & pair : e.get_formated_generation(s)["logit_bias"]) {
                  EXPECT_TRUE(std::isfinite(pair[1].get<double>())) << pair.dump() << ": a finite bias";
              }
          } },
        { "logit bias as an object is ignored", { { "prompt", "x" }, { "logit_bias", { { "5", 1.0 } } } }, nullptr,
          [](const server_context &, const server_slot & s) { EXPECT_TRUE(s.sparams.logit_bias.empty()); } },
        { "ignore_eos then an explicit eos bias", { { "prompt", "x" }, { "ignore_eos", true }, { "logit_bias", json::array({ json::array({ EOS_ID, 0 }) }) } },
          nullptr,
          [](const server_context & e, const server_slot & s) {
              // The explicit pair wins over the flag, whose minus infinity it replaces with 0.
              EXPECT_EQ(s.sparams.logit_bias.at(EOS_ID), 0.0f);
              // The reported flag follows the bias that resulted, not the request, which said
              // true.
              EXPECT_EQ(e.get_formated_generation(s)["ignore_eos"], false);
          } },
        { "ignore_eos", { { "prompt", "x" }, { "ignore_eos", true } }, nullptr,
          [](const server_context & e, const server_slot & s) {
              EXPECT_EQ(s.sparams.logit_bias.at(EOS_ID), NEG_INF);
              EXPECT_EQ(e.get_formated_generation(s)["ignore_eos"], true);
          } },
        { "stop: empty elements and the empty string skipped",
          { { "prompt", "x" }, { "stop", json::array({ "\n", nullptr, json::array(), "", "###", json::object() }) } }, nullptr,
          [](const server_context &, const server_slot & s) {
              // Order is kept and null, [], "" and {} drop out. The library's empty() is true for
              // null, [] and {} but false for a string of no characters, so "" is a case of its
              // own. Non-empty values of other types are errors in the cases that follow.
              EXPECT_EQ(s.params.antiprompt.to_json(), json::array({ "\n", "###" }));
          } },
        { "stop: a number", { { "prompt", "x" }, { "stop", json::array({ "a", 5 }) } }, "\"stop\" must be an array of strings", nullptr },
        { "stop: a boolean", { { "prompt", "x" }, { "stop", json::array({ true }) } }, "\"stop\" must be an array of strings", nullptr },
        { "stop: a nested array", { { "prompt", "x" }, { "stop", json::array({ json::array({ "b" }) }) } }, "\"stop\" must be an array of strings", nullptr },
        { "stop: a string, not an array, is ignored", { { "prompt", "x" }, { "stop", "abc" } }, nullptr,
          [](const server_context &, const server_slot & s) { EXPECT_TRUE(s.params.antiprompt.empty()); } },
        { "samplers: canonical names only", { { "prompt", "x" }, { "samplers", json::array({ "top_k", 3, "nucleus", "temperature" }) } }, nullptr,
          [](const server_context &, const server_slot & s) {
              // The number 3 and the unknown name are passed over without an error, and the two
              // known names keep their order.
              EXPECT_EQ(std::string(s.sparams.samplers.begin(), s.sparams.samplers.end()), "kt");
          } },
        { "samplers: a chain of 64 runs", { { "prompt", "x" }, { "samplers", json(std::vector<std::string>(64, "temperature")) } }, nullptr,
          [](const server_context &, const server_slot & s) { EXPECT_EQ(s.sparams.samplers.size(), 64u); } },
        // Each sampler runs over the candidates at every token: a longer chain would cost every
        // slot its length at each token.
        { "samplers: a longer chain", { { "prompt", "x" }, { "samplers", json(std::vector<std::string>(65, "temperature")) } },
          "\"samplers\" names more than 64 samplers", nullptr },
        { "samplers: unknown names do not count", { { "prompt", "x" }, { "samplers", json(std::vector<std::string>(100000, "nucleus")) } },
          nullptr, [](const server_context &, const server_slot & s) { EXPECT_TRUE(s.sparams.samplers.empty()); } },
        // Each token keeps its best candidates for the final result: at most 2^22 of them in all.
        { "n_probs past the vocabulary, for 10,000 tokens", { { "prompt", "x" }, { "n_probs", 1000000 }, { "n_predict", 10000 } }, nullptr,
          [](const server_context &, const server_slot & s) { EXPECT_EQ(s.sparams.n_probs, 1000000); } },
        { "n_probs past the vocabulary, for 11,000 tokens", { { "prompt", "x" }, { "n_probs", 1000000 }, { "n_predict", 11000 } },
          "\"n_probs\" of 1000000 for up to 11000 tokens", nullptr },
        { "n_probs of every candidate without a limit: the training context's tokens", { { "prompt", "x" }, { "n_probs", 3000 } },
          nullptr, nullptr },
        { "n_discard below 0", { { "prompt", "x" }, { "n_discard", -1 } }, "\"n_discard\" must be at least 0", nullptr },
        { "n_discard at the slot context", { { "prompt", "x" }, { "n_discard", n_ctx_slot } }, "\"n_discard\" must be at least 0", nullptr },
        { "n_discard just below the slot context", { { "prompt", "x" }, { "n_discard", n_ctx_slot - 1 } }, nullptr,
          [n_ctx_slot](const server_context &, const server_slot & s) { EXPECT_EQ(s.params.n_discard, n_ctx_slot - 1); } },
        { "OpenAI form without a model: the alias", { { "prompt", "x" }, { "__oaicompat", nullptr } }, nullptr,
          [](const server_context &, const server_slot & s) {
              // The value sent was null, so it is the presence of the key that selects this form.
              EXPECT_TRUE(s.oaicompat);
              EXPECT_EQ(s.oaicompat_model, "kjv-test");
          } },
        { "OpenAI form with a model", { { "prompt", "x" }, { "__oaicompat", true }, { "model", "m1" } }, nullptr,
          [](const server_context &, const server_slot & s) { EXPECT_EQ(s.oaicompat_model, "m1"); } },
        { "penalty prompt of ids: out-of-range ones skipped", { { "prompt", "x" }, { "penalty_prompt", json::array({ 5, -1, N_VOCAB, 7, "w" }) } }, nullptr,
          [](const server_context &, const server_slot & s) {
              EXPECT_TRUE(s.sparams.use_penalty_prompt_tokens);
              // Valid ids run from 0 to N_VOCAB - 1, so -1 and N_VOCAB fall just outside on either
              // side; the string "w" is dropped too.
              EXPECT_EQ(s.sparams.penalty_prompt_tokens, (std::vector<vemba_token>{ 5, 7 }));
          } },
        { "penalty prompt of another type", { { "prompt", "x" }, { "penalty_prompt", 5 } }, nullptr,
          [](const server_context &, const server_slot & s) { EXPECT_FALSE(s.sparams.use_penalty_prompt_tokens); } },
    };

    // Must be set before the loop, since the case without a model expects this alias in its slot.
    engine->params.model_alias = "kjv-test";
    for (const launch_case & c : cases) {
        // The check is tested for null because calling an empty std::function throws. The launch
        // stands first, so it runs for every case, with or without a check.
        if (launch(*engine, 0, c.request, c.error, c.name) && c.check) {
            c.check(*engine, engine->slots[0]);
        }
    }
}

// "n_keep" alone keeps the slot's previous value; a fresh slot holds 0.
TEST(Launch, KeepInheritsPerSlot) {
    auto engine = make_engine();
    launch(*engine, 0, { { "prompt", "a" }, { "n_keep", 5 } }, nullptr, "n_keep 5");
    launch(*engine, 0, { { "prompt", "a" } }, nullptr, "no n_keep");
    // The value 5 outlasts the slot reset at the start of the second launch.
    EXPECT_EQ(engine->slots[0].params.n_keep, 5);
    launch(*engine, 1, { { "prompt", "a" } }, nullptr, "fresh slot");
    EXPECT_EQ(engine->slots[1].params.n_keep, 0);
}

// The server's limit lowers a larger request; without one the request's value stays. Prompt
// caching is off with self-extend.
TEST(Launch, ServerLimitsAndSelfExtend) {
    auto engine = make_engine();
    server_slot & slot = engine->slots[0];
    // This field is the server's limit for the slot, while slot.params.n_predict is the value the
    // launch settles on. The limit is set once and must survive the reset inside each launch.
    slot.n_predict = 128;
    launch(*engine, 0, { { "prompt", "a" }, { "n_predict", 500 } }, nullptr, "limit 128");
    EXPECT_EQ(slot.params.n_predict, 128);
    launch(*engine, 0, { { "prompt", "a" }, { "n_predict", -1 } }, nullptr, "unlimited request");
    // The value -1 asks for no limit and is stored as it came, even with the slot's limit at 128.
    EXPECT_EQ(slot.params.n_predict, -1);
    // On the slot, -1 likewise means that no limit applies, so 500 now passes through whole.
    slot.n_predict = -1;
    launch(*engine, 0, { { "prompt", "a" }, { "n_predict", 500 } }, nullptr, "no limit");
    EXPECT_EQ(slot.params.n_predict, 500);

    // A group factor above 1 turns self-extend on and 1 turns it off. The request is the same both
    // times, so the difference comes from the slot alone.
    slot.ga_n = 4;
    launch(*engine, 0, { { "prompt", "a" }, { "cache_prompt", true } }, nullptr, "self-extend");
    EXPECT_FALSE(slot.params.cache_prompt);
    slot.ga_n = 1;
    launch(*engine, 0, { { "prompt", "a" }, { "cache_prompt", true } }, nullptr, "no self-extend");
    EXPECT_TRUE(slot.params.cache_prompt);
}

} // namespace
