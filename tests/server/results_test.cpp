// The result objects, fixed by snapshot: the key order of partial, final and embedding results,
// the generation settings of a fresh slot, the timings and their log lines; and the engine's
// slots, system prompt and multitask result.
#include "engine_fixture.h"

#include <cmath>

namespace {

using namespace server_test;

TEST(Results, GenerationSettingsSnapshot) {
    auto engine = make_engine();
    const std::string want =
        R"({"n_ctx":128,"n_predict":-1,"model":"unknown","seed":4294967295,"temperature":0.800000011920929,)"
        R"("dynatemp_range":0.0,"dynatemp_exponent":1.0,"top_k":40,"top_p":0.949999988079071,)"
        R"("min_p":0.05000000074505806,"tfs_z":1.0,"typical_p":1.0,"repeat_last_n":64,"repeat_penalty":1.0,)"
        R"("presence_penalty":0.0,"frequency_penalty":0.0,"penalty_prompt_tokens":[],)"
        R"("use_penalty_prompt_tokens":false,"mirostat":0,"mirostat_tau":5.0,"mirostat_eta":0.10000000149011612,)"
        R"("penalize_nl":false,"stop":[],"n_keep":0,"n_discard":0,"ignore_eos":false,"stream":true,)"
        R"("logit_bias":[],"n_probs":0,"min_keep":0,"grammar":"",)"
        R"("samplers":["top_k","tfs_z","typical_p","top_p","min_p","temperature"]})";
    EXPECT_EQ(engine->get_formated_generation(engine->slots[0]).dump(), want);

    // The default settings are slot 0's with the seed shown as -1.
    json defaults = json::parse(want, nullptr, true, false);
    defaults["seed"] = -1;
    EXPECT_EQ(engine->default_generation_settings.dump(), defaults.dump());
}

TEST(Results, SlotsShareTheContext) {
    auto engine = make_engine(engine_params(3, 256));
    ASSERT_EQ(engine->slots.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(engine->slots[i].id, i);
        EXPECT_EQ(engine->slots[i].n_ctx, 256 / 3);
        EXPECT_TRUE(engine->slots[i].available());
    }
    EXPECT_EQ(keys_of(engine->model_meta()),
              (std::vector<std::string>{ "vocab_type", "n_vocab", "n_ctx_train", "n_embd", "n_params", "size" }));
    EXPECT_EQ(engine->model_meta()["n_vocab"], N_VOCAB);
}

TEST(Results, TimingsOfThe250msExample) {
    server_slot slot;
    slot.n_prompt_tokens_processed = 10;
    slot.t_prompt_processing = 250.0;
    slot.n_decoded = 20;
    slot.t_token_generation = 1000.0;
    EXPECT_EQ(slot.get_formated_timings().dump(),
              R"({"prompt_n":10,"prompt_ms":250.0,"prompt_per_token_ms":25.0,"prompt_per_second":40.0,)"
              R"("predicted_n":20,"predicted_ms":1000.0,"predicted_per_token_ms":50.0,"predicted_per_second":20.0})");
    EXPECT_EQ(format_prompt_timing(250.0, 10),
              "prompt eval time     =     250.00 ms /    10 tokens (   25.00 ms per token,    40.00 tokens per second)");
    EXPECT_EQ(format_generation_timing(1000.0, 20),
              "generation eval time =    1000.00 ms /    20 runs   (   50.00 ms per token,    20.00 tokens per second)");
    EXPECT_EQ(format_total_timing(1250.0), "          total time =    1250.00 ms");

    // Rates over zero counts are not finite numbers: the JSON writer shows null.
    server_slot empty;
    const json t = empty.get_formated_timings();
    EXPECT_TRUE(t["prompt_per_token_ms"].is_number_float());
    EXPECT_EQ(t.dump().find("\"prompt_per_token_ms\":null"), t.dump().find("\"prompt_per_token_ms\""));
}

// A finished slot ready for its final result, as the update loop leaves it.
void prepare_finished(server_context & engine, server_slot & slot, const json & request, const std::vector<std::string> & pieces) {
    slot.reset();
    slot.id_task = 70;
    server_task task;
    task.id = 70;
    task.data = request;
    ASSERT_TRUE(engine.launch_slot_with_task(slot, task));
    slot.state = SLOT_PROCESSING;
    slot.command = SLOT_ORDER_NONE;
    slot.n_decoded = 0;
    slot.n_prompt_tokens = 2;
    for (const std::string & p : pieces) {
        completion_token_output out;
        out.tok = piece_id(p);
        out.probs = { { out.tok, 0.75f }, { 5, 0.25f } };
        slot.n_decoded++;
        if (!engine.process_token(out, slot)) break;
    }
}

TEST(Results, FinalAndPartialKeyOrder) {
    auto engine = make_engine();
    server_slot & slot = engine->slots[0];
    engine->result_channel.add_waiting_task_id(70);

    const std::vector<std::string> base = { "content", "id_slot", "stop", "model", "tokens_predicted", "tokens_evaluated",
                                            "generation_settings", "prompt", "truncated", "stopped_eos", "stopped_word",
                                            "stopped_limit", "stopping_word", "tokens_cached", "timings" };

    // Not streamed, ended by 'User:' with n_probs 2: the content ends before the stop word and
    // the probabilities leave out as many entries as the stop word has tokens.
    prepare_finished(*engine, slot, { { "prompt", "x" }, { "stop", { "User:" } }, { "n_probs", 2 } }, { "Hi", "User:" });
    engine->send_final_response(slot);
    std::vector<server_task_result> r = drain(*engine, 70);
    ASSERT_EQ(r.size(), 1u);
    std::vector<std::string> keys = base;
    keys.push_back("completion_probabilities");
    EXPECT_EQ(keys_of(r[0].data), keys);
    EXPECT_TRUE(r[0].stop);
    EXPECT_EQ(r[0].data["content"], "Hi");
    EXPECT_EQ(r[0].data["stopping_word"], "User:");
    const size_t stop_tokens = vemba_tokenize(engine->model, "User:", false).size();
    EXPECT_EQ(r[0].data["completion_probabilities"].size(), 2 - std::min<size_t>(2, stop_tokens));
    EXPECT_EQ(r[0].data["model"], "unknown");

    // OpenAI form, streamed: the partials end with the counter and the model, the final result
    // holds no text, the request's model fourth and the counter last.
    prepare_finished(*engine, slot, { { "prompt", "x" }, { "stream", true }, { "__oaicompat", true }, { "model", "m1" }, { "n_predict", 1 } },
                     { "Hi" });
    engine->send_final_response(slot);
    r = drain(*engine, 70);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(keys_of(r[0].data), (std::vector<std::string>{ "content", "stop", "id_slot", "multimodal", "oaicompat_token_ctr", "model" }));
    EXPECT_EQ(r[0].data["content"], "Hi");
    keys = base;
    keys.push_back("oaicompat_token_ctr");
    EXPECT_EQ(keys_of(r[1].data), keys);
    EXPECT_EQ(r[1].data["content"], "");
    EXPECT_EQ(r[1].data["model"], "m1");
    EXPECT_EQ(r[1].data["tokens_predicted"], 1);
}

TEST(Results, TokenDisplayText) {
    auto engine = make_engine();
    EXPECT_EQ(tokens_to_output_formatted_string(engine->ctx, -1), "");
    EXPECT_EQ(tokens_to_output_formatted_string(engine->ctx, byte_id(0xE2)), "byte: \\xe2");
    EXPECT_EQ(tokens_to_output_formatted_string(engine->ctx, byte_id('A')), "A");
    EXPECT_EQ(tokens_to_output_formatted_string(engine->ctx, piece_id("Hi")), "Hi");
    EXPECT_EQ(tokens_to_output_formatted_string(engine->ctx, EOS_ID), "</s>");

    completion_token_output out;
    out.tok = piece_id("Hi");
    out.probs = { { piece_id("Hi"), 0.5f }, { byte_id(0xE2), 0.25f } };
    EXPECT_EQ(probs_vector_to_json(engine->ctx, { out }).dump(),
              R"([{"content":"Hi","probs":[{"tok_str":"Hi","prob":0.5},{"tok_str":"byte: \\xe2","prob":0.25}]}])");
    EXPECT_EQ(probs_vector_to_json(engine->ctx, {}), json::array());

    const std::vector<vemba_token> toks = { piece_id("Hi"), EOS_ID, piece_id("ed") };
    EXPECT_EQ(tokens_to_str(engine->ctx, toks.data(), toks.data() + toks.size()), "Hi</s>ed");
    EXPECT_EQ(tokens_to_str(engine->ctx, toks.data(), toks.data()), "");
}

// An embedding: the normalised vector of the slot's sequence, under the one key "embedding".
TEST(Results, EmbeddingOfTheSlotSequence) {
    gpt_params p = engine_params(1, 64);
    p.embedding = true;
    p.pooling_type = VEMBA_POOLING_TYPE_NONE;  // no pooled vector: the token's own row serves
    auto engine = make_engine(p);
    server_slot & slot = engine->slots[0];
    slot.id_task = 80;
    engine->result_channel.add_waiting_task_id(80);

    vemba_batch_clear(engine->batch);
    const std::vector<vemba_token> prompt = engine->tokenize("the of and", true);
    for (size_t i = 0; i < prompt.size(); i++) {
        vemba_batch_add(engine->batch, prompt[i], (int32_t) i, { slot.id + 1 }, i + 1 == prompt.size());
    }
    ASSERT_EQ(vemba_decode(engine->ctx, engine->batch), 0);
    engine->send_embedding(slot, engine->batch);
    std::vector<server_task_result> r = drain(*engine, 80);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].stop);
    EXPECT_EQ(keys_of(r[0].data), (std::vector<std::string>{ "embedding" }));
    const json & e = r[0].data["embedding"];
    ASSERT_EQ(e.size(), (size_t) vemba_n_embd(engine->model));
    double norm = 0.0;
    for (const json & v : e) norm += v.get<double>() * v.get<double>();
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
}

// Changing the system prompt stops the generating slots, and each of their tasks gets a 503
// error result; a slot still loading its prompt and an idle slot are untouched.
TEST(SystemPrompt, SetEndsGeneratingTasksWithAnError) {
    auto engine = make_engine(engine_params(3, 192));
    for (int i = 0; i < 3; i++) {
        engine->slots[i].id_task = 90 + i;
        engine->result_channel.add_waiting_task_id(90 + i);
    }
    engine->slots[0].state = SLOT_PROCESSING;
    engine->slots[1].command = SLOT_ORDER_LOAD_PROMPT;
    engine->slots[2].state = SLOT_PROCESSING;

    EXPECT_TRUE(engine->system_prompt_set("the of and"));
    EXPECT_TRUE(engine->system_need_update);
    EXPECT_EQ(engine->slots[0].command, SLOT_ORDER_RELEASE);
    EXPECT_EQ(engine->slots[1].command, SLOT_ORDER_LOAD_PROMPT);
    EXPECT_EQ(engine->slots[2].command, SLOT_ORDER_RELEASE);
    for (const int i : { 0, 2 }) {
        std::vector<server_task_result> r = drain(*engine, 90 + i);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_TRUE(r[0].error);
        EXPECT_EQ(r[0].data.dump(),
                  R"({"code":503,"message":"generation stopped: the system prompt was changed","type":"unavailable_error"})");
    }
    EXPECT_TRUE(drain(*engine, 91).empty());

    // A second change finds them already released: no second error.
    engine->system_prompt_set("the");
    EXPECT_TRUE(drain(*engine, 90).empty());

    engine->system_prompt_update();
    EXPECT_FALSE(engine->system_need_update);
    EXPECT_EQ(engine->system_tokens, vemba_tokenize(engine->model, "the", true));
    for (int seq = 0; seq <= 3; seq++) {
        EXPECT_EQ(vemba_kv_cache_seq_pos_max(engine->ctx, seq), (int32_t) engine->system_tokens.size() - 1) << seq;
    }

    engine->system_prompt_set("");
    engine->system_prompt_update();
    EXPECT_TRUE(engine->system_tokens.empty());
    EXPECT_EQ(vemba_get_kv_cache_used_cells(engine->ctx), 0);
    EXPECT_FALSE(engine->clean_kv_cache);
}

} // namespace
