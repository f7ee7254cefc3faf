// Set-up from the parameter record: the model and context parameters it makes, the shipped model
// loaded, warmed up and round-tripping text, the three model sources, every failing step giving
// the null pair, control vectors steering a factory model by their direction, adapters over a
// base model, and the end-of-sequence ban.
#include "common.h"
#include "log.h"
#include "sampling.h"

#include "file_server.h"
#include "file_text.h"
#include "support/control_vector_fixture.h"
#include "support/lora_fixture.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using vk_test::temp_dir;
using vk_test::tiny_model_spec;

// The pair set-up returns, freed in the order it asks.
struct loaded {
    vemba_model *   model = nullptr;
    vemba_context * ctx   = nullptr;

    // The record is taken by non-const reference because set-up writes into it: the tests below
    // read back the control vector range and the end-token ban. On failure both pointers are null,
    // so callers check ctx or model after construction.
    explicit loaded(gpt_params & params) { std::tie(model, ctx) = vemba_init_from_gpt_params(params); }
    ~loaded() {
        vemba_free(ctx);
        vemba_free_model(model);
    }
    // A copy would hold the same two pointers and free them a second time.
    loaded(const loaded &) = delete;
    loaded & operator=(const loaded &) = delete;
};

// A record for small models: a short context, two threads, a fixed seed.
gpt_params small_params(const std::string & model) {
    gpt_params p;
    p.model     = model;
    p.n_ctx     = 64;
    p.n_batch   = 64;
    p.n_ubatch  = 64;
    p.n_threads = 2;
    p.seed      = 1234;
    return p;
}

// What the model library logs goes into a string of the fixture, and the toolkit's log into a
// file of its own (through a stream first, so that enabling it never opens the default file).
class Setup : public testing::Test {
protected:
    void SetUp() override {
        vemba_log_set(&Setup::collect, this);
        log_set_target_impl(stderr);
        log_enable_impl();
        log_set_target_impl(log_path());
    }
    // The library's callback carries a pointer to this fixture, so it has to be taken off before
    // the fixture is destroyed. Log lines arriving later would otherwise be added to a string that
    // is gone.
    void TearDown() override {
        log_set_target_impl(stderr);
        log_disable_impl();
        vemba_log_set(nullptr, nullptr);
    }

    std::string log_path() const { return dir.path() + "/setup.log"; }

    // Runs set-up and returns what it wrote to standard error and the model library's log.
    std::string messages_of(const std::function<void()> & f) {
        // Cleared first so that the result belongs to one run. The two sources are joined one
        // after the other, not in the order the lines were written, so search the result for text
        // and don't rely on positions.
        library_log.clear();
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr() + library_log;
    }

    // A second model written under the same name uses the same path in the folder. A test that
    // needs several models at once has to give them names.
    std::string write_model(const tiny_model_spec & spec, const std::string & name = "tiny.zekt") const {
        return vk_test::write_tiny_model(dir, spec, name);
    }

    // Static because the library takes a plain function pointer; the fixture comes back through
    // user_data.
    static void collect(tezo_log_level, const char * text, void * user_data) {
        static_cast<Setup *>(user_data)->library_log += text;
    }

    temp_dir    dir;
    std::string library_log;
};

// Makes path the working folder for the scope.
class working_folder {
public:
    // A constructor cannot use ASSERT, so a failure is recorded and the test runs on in the old
    // folder.
    explicit working_folder(const std::string & path) {
        if (getcwd(previous_, sizeof(previous_)) == nullptr || chdir(path.c_str()) != 0) {
            ADD_FAILURE() << "cannot change into " << path;
        }
    }
    // The instance is local to a test and the temporary folder is a member of the fixture, so the
    // process has left the folder by the time it is removed.
    ~working_folder() {
        if (chdir(previous_) != 0) {
            ADD_FAILURE() << "cannot change back into " << previous_;
        }
    }
    working_folder(const working_folder &) = delete;
    working_folder & operator=(const working_folder &) = delete;

private:
    char previous_[4096] = {};
};

tiny_model_spec spm_spec() {
    tiny_model_spec spec;
    spec.vocab = vk_test::tiny_vocab::spm;
    return spec;
}

TEST(SetupParams, ModelParameters) {
    const vemba_model_params defaults = vemba_model_default_params();
    gpt_params p;
    vemba_model_params m = vemba_model_params_from_gpt_params(p);
    EXPECT_EQ(m.n_gpu_layers, defaults.n_gpu_layers);  // -1 keeps the library's own
    EXPECT_EQ(m.split_mode, VEMBA_SPLIT_MODE_LAYER);
    // This and the next line compare addresses, not contents: the result points into the record.
    // The record must therefore outlive the parameters and must not have those fields changed in
    // between.
    EXPECT_EQ(m.tensor_split, p.tensor_split);
    EXPECT_EQ(m.rpc_servers, p.rpc_servers.c_str());
    EXPECT_EQ(m.kv_overrides, nullptr);
    EXPECT_TRUE(m.use_mmap);
    EXPECT_FALSE(m.use_mlock);
    EXPECT_FALSE(m.check_tensors);
    EXPECT_FALSE(m.vocab_only);

    // Zero is a real setting, meaning no layers, and must not be taken for the -1 that keeps the
    // library's default.
    for (const int32_t layers : { 0, 7 }) {
        p.n_gpu_layers = layers;
        EXPECT_EQ(vemba_model_params_from_gpt_params(p).n_gpu_layers, layers);
    }
    p.split_mode    = VEMBA_SPLIT_MODE_ROW;
    p.main_gpu      = 3;
    p.rpc_servers   = "a:1,b:2";
    p.use_mmap      = false;
    p.use_mlock     = true;
    p.check_tensors = true;
    ASSERT_TRUE(parse_kv_override("general.name=str:x", p.kv_overrides));
    // The overrides are handed on as a bare pointer without a length, so their end is marked by an
    // entry with an empty key. Whoever fills the list has to append it, as here.
    p.kv_overrides.emplace_back();
    p.kv_overrides.back().key[0] = 0;
    m = vemba_model_params_from_gpt_params(p);
    EXPECT_EQ(m.split_mode, VEMBA_SPLIT_MODE_ROW);
    EXPECT_EQ(m.main_gpu, 3);
    EXPECT_STREQ(m.rpc_servers, "a:1,b:2");
    EXPECT_FALSE(m.use_mmap);
    EXPECT_TRUE(m.use_mlock);
    EXPECT_TRUE(m.check_tensors);
    // Again the record's own storage: adding another override afterwards may move the vector and
    // leave this pointer behind.
    EXPECT_EQ(m.kv_overrides, p.kv_overrides.data());
    EXPECT_STREQ(m.kv_overrides[0].key, "general.name");
}

// A missing end mark is a programming error and ends the process instead of throwing, so it needs
// a death test, which runs the call in a child process.
TEST(SetupParamsDeathTest, OverridesWithoutTheEmptyKeyEndTheProgram) {
    gpt_params p;
    ASSERT_TRUE(parse_kv_override("general.name=str:x", p.kv_overrides));
    EXPECT_DEATH(vemba_model_params_from_gpt_params(p), "KV overrides not terminated with empty key");
}

TEST(SetupParams, ContextParameters) {
    gpt_params p;
    p.seed = 42;
    p.n_ctx = 100;
    p.n_batch = 50;
    p.n_ubatch = 25;
    p.n_parallel = 3;
    p.n_threads = 6;
    p.rope_scaling_type = VEMBA_ROPE_SCALING_TYPE_YARN;
    p.pooling_type = VEMBA_POOLING_TYPE_MEAN;
    p.rope_freq_base = 500.0f;
    p.rope_freq_scale = 0.5f;
    p.yarn_ext_factor = 0.25f;
    p.yarn_attn_factor = 2.0f;
    p.yarn_beta_fast = 16.0f;
    p.yarn_beta_slow = 2.0f;
    p.yarn_orig_ctx = 77;
    p.defrag_thold = 0.1f;
    // Only the address of this variable matters; it proves that the pointer is passed through
    // unchanged.
    int user_data = 0;
    p.cb_eval = [](tezo_tensor *, bool, void *) { return false; };
    p.cb_eval_user_data = &user_data;
    p.no_kv_offload = true;
    p.flash_attn = true;
    p.logits_all = true;
    p.embedding = true;
    p.cache_type_k = "q8_0";
    p.cache_type_v = "q4_1";

    vemba_context_params c = vemba_context_params_from_gpt_params(p);
    EXPECT_EQ(c.seed, 42u);
    EXPECT_EQ(c.n_ctx, 100u);
    EXPECT_EQ(c.n_batch, 50u);
    EXPECT_EQ(c.n_ubatch, 25u);
    EXPECT_EQ(c.n_seq_max, 3u);
    EXPECT_EQ(c.n_threads, 6u);
    EXPECT_EQ(c.n_threads_batch, 6u);  // -1: the generation threads
    EXPECT_EQ(c.rope_scaling_type, VEMBA_ROPE_SCALING_TYPE_YARN);
    EXPECT_EQ(c.pooling_type, VEMBA_POOLING_TYPE_MEAN);
    // Exact comparison is fine, since the values are copied without arithmetic.
    EXPECT_EQ(c.rope_freq_base, 500.0f);
    EXPECT_EQ(c.rope_freq_scale, 0.5f);
    EXPECT_EQ(c.yarn_ext_factor, 0.25f);
    EXPECT_EQ(c.yarn_attn_factor, 2.0f);
    EXPECT_EQ(c.yarn_beta_fast, 16.0f);
    EXPECT_EQ(c.yarn_beta_slow, 2.0f);
    EXPECT_EQ(c.yarn_orig_ctx, 77u);
    EXPECT_EQ(c.defrag_thold, 0.1f);
    EXPECT_EQ(c.cb_eval, p.cb_eval);
    EXPECT_EQ(c.cb_eval_user_data, &user_data);
    // The record's flag is negative and the library's is positive, so the value is inverted on the
    // way: no_kv_offload true becomes offload_kqv false.
    EXPECT_FALSE(c.offload_kqv);
    EXPECT_TRUE(c.flash_attn);
    EXPECT_TRUE(c.logits_all);
    EXPECT_TRUE(c.embeddings);
    // The cache types are text in the record and are turned into enum values here. A name that
    // cannot be turned is the failing case at the end of this test.
    EXPECT_EQ(c.type_k, TEZO_TYPE_Q8_0);
    EXPECT_EQ(c.type_v, TEZO_TYPE_Q4_1);

    p.n_threads_batch = 9;
    EXPECT_EQ(vemba_context_params_from_gpt_params(p).n_threads_batch, 9u);

    // The defaults that the record leaves alone are the library's.
    const gpt_params d;
    c = vemba_context_params_from_gpt_params(d);
    EXPECT_TRUE(c.offload_kqv);
    EXPECT_EQ(c.type_k, TEZO_TYPE_F16);
    EXPECT_EQ(c.type_v, TEZO_TYPE_F16);
    EXPECT_EQ(c.abort_callback, nullptr);

    // The first round puts the bad name in the K type, the second in the V type, with the other
    // left at its default. Both must raise the same message, which quotes the name given.
    for (const bool key : { true, false }) {
        gpt_params bad;
        (key ? bad.cache_type_k : bad.cache_type_v) = "f12";
        try {
            vemba_context_params_from_gpt_params(bad);
            // Reached only when the call returned normally, so a missing exception fails the test
            // instead of passing silently.
            ADD_FAILURE() << "an unknown cache type was taken";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "Invalid cache type: f12");
        }
    }
}

// Records every computation of one node: how often it ran and its extents the last time.
struct node_watch {
    // The node's name is compared whole. Per-layer nodes carry the layer number in it, as in
    // "l_out-2" for layer 2.
    std::string        want;
    int                runs = 0;
    int64_t            ne1 = 0;
    std::vector<float> values;

    // Called in two roles. With ask set, it says whether the node is the wanted one and changes
    // nothing. Otherwise the values are ready, and it records them. Counting in the first role too
    // would report twice as many runs.
    static bool observe(tezo_tensor * t, bool ask, void * user_data) {
        node_watch * w = static_cast<node_watch *>(user_data);
        if (ask) {
            return w->want == t->name;
        }
        w->runs++;
        // For the input embeddings this extent is the number of tokens, so the tests read it as
        // the size of the last batch. It is overwritten on each run, so it describes the last one
        // only.
        w->ne1 = t->ne[1];
        // The buffer is sized before the copy, as the read writes straight into it. The size is
        // counted in floats, so a watched node has to hold 32-bit floats.
        w->values.resize((size_t) tezo_nelements(t));
        tezo_backend_tensor_get(t, w->values.data(), 0, w->values.size() * sizeof(float));
        return true;
    }
};

TEST_F(Setup, TheShippedModelLoadsWarmsUpAndRoundTripsText) {
    std::ifstream in(std::string(VK_MODELS_DIR) + "/kjv-7m-q8_0.expected.json");
    const nlohmann::json expected = nlohmann::json::parse(in);

    gpt_params params = small_params(std::string(VK_MODELS_DIR) + "/kjv-7m-q8_0.zekt");
    params.n_ctx = 128;
    // Declared before the loaded pair, so it is destroyed after it. The context keeps the pointer
    // and calls back on later decodes too, as the last check of this test relies on.
    node_watch watch{ "inp_embd" };
    params.cb_eval = node_watch::observe;
    params.cb_eval_user_data = &watch;
    loaded s(params);
    ASSERT_NE(s.model, nullptr) << library_log;
    ASSERT_NE(s.ctx, nullptr) << library_log;
    EXPECT_EQ(vemba_n_layer(s.model), expected["hparams"]["n_layer"].get<int>());

    // The warm-up ran with BOS and EOS and left neither cache cells nor counts behind.
    EXPECT_EQ(watch.runs, 1);
    EXPECT_EQ(watch.ne1, 2);
    // Leftover cells would take up room in the 128-token context and stand in the way of a prompt
    // that starts at position 0, as the decode below does.
    EXPECT_EQ(vemba_get_kv_cache_used_cells(s.ctx), 0);
    EXPECT_EQ(vemba_get_timings(s.ctx).n_p_eval, 0);
    EXPECT_NE(vk_test::file_text(log_path()).find("warming up the model with an empty run\n"), std::string::npos);

    EXPECT_TRUE(vemba_should_add_bos_token(s.model));
    size_t checked = 0;
    // Each case goes both ways: the text must give the listed ids, and those ids must give back
    // the same text.
    for (const auto & c : expected["tokenize"]) {
        const std::string text = c["text"];
        const std::vector<vemba_token> ids = vemba_tokenize(s.ctx, text, c["add_special"].get<bool>(),
                                                            c["parse_special"].get<bool>());
        EXPECT_EQ(ids, c["ids"].get<std::vector<vemba_token>>()) << text;
        EXPECT_EQ(vemba_detokenize_bpe(s.ctx, ids), text);
        checked++;
    }
    // An empty list in the expectation file would pass the loop without checking anything.
    EXPECT_GT(checked, 0u);

    // The context decodes a prompt after the warm-up.
    std::vector<vemba_token> prompt = vemba_tokenize(s.ctx, "In the beginning", true);
    ASSERT_EQ(prompt.front(), vemba_token_bos(s.model));
    ASSERT_EQ(vemba_decode(s.ctx, vemba_batch_get_one(prompt.data(), (int32_t) prompt.size(), 0, 0)), 0);
    // The watch still reports after set-up, and the extent has changed from the warm-up's two
    // tokens to the prompt's own length.
    EXPECT_EQ(watch.ne1, (int64_t) prompt.size());
}

TEST_F(Setup, TheWarmUpTakesAtMostTheBatchSize) {
    const std::string path = write_model(spm_spec());
    // The expectation is the smaller of two tokens and n_batch, but at least one: 64 gives 2, 1
    // gives 1, and 0 gives 1 as well. With warm-up off the node never runs and both numbers stay
    // 0.
    struct row {
        bool    warmup;
        int32_t n_batch;
        int     runs;
        int64_t tokens;
    };
    for (const row r : { row{ true, 64, 1, 2 }, row{ true, 1, 1, 1 }, row{ true, 0, 1, 1 }, row{ false, 64, 0, 0 } }) {
        SCOPED_TRACE(testing::Message() << "warmup " << r.warmup << ", n_batch " << r.n_batch);
        gpt_params params = small_params(path);
        params.warmup = r.warmup;
        // n_ubatch stays at 64, so a batch size of 0 still makes a context here. In the table of
        // failing steps both are 0, and there the context is refused.
        params.n_batch = r.n_batch;
        node_watch watch{ "inp_embd" };
        params.cb_eval = node_watch::observe;
        params.cb_eval_user_data = &watch;
        loaded s(params);
        ASSERT_NE(s.ctx, nullptr) << library_log;
        EXPECT_EQ(watch.runs, r.runs);
        EXPECT_EQ(watch.ne1, r.tokens);
        EXPECT_EQ(vemba_get_kv_cache_used_cells(s.ctx), 0);
    }

    // Word pieces have neither begin- nor end-of-sequence token: the warm-up decodes token 0
    // rather than ids the model does not have.
    tiny_model_spec wpm;
    wpm.vocab = vk_test::tiny_vocab::wpm;
    wpm.n_vocab = 200;
    gpt_params params = small_params(write_model(wpm, "wpm.zekt"));
    node_watch watch{ "inp_embd" };
    params.cb_eval = node_watch::observe;
    params.cb_eval_user_data = &watch;
    loaded s(params);
    ASSERT_NE(s.ctx, nullptr) << library_log;
    // These two checks guard the premise. If the factory's word-piece vocabulary gained such
    // tokens, the counts below would no longer test the fallback to token 0.
    ASSERT_EQ(vemba_token_bos(s.model), -1);
    ASSERT_EQ(vemba_token_eos(s.model), -1);
    EXPECT_EQ(watch.runs, 1);
    EXPECT_EQ(watch.ne1, 1);
    // The library would name an id such as -1 with this text. Its absence shows that the warm-up
    // did not try the missing ids first.
    EXPECT_EQ(library_log.find("outside the vocabulary"), std::string::npos) << library_log;
}

TEST_F(Setup, EveryFailingStepReturnsTheNullPair) {
    tiny_model_spec spec = spm_spec();
    const std::string model = write_model(spec);
    const std::string missing = dir.path() + "/missing.zekt";
    // This file exists and can be opened but has its magic overwritten, so it is refused for its
    // contents. That is a different path from the row with a missing file.
    vk_test::lora_fixture bad_magic;
    bad_magic.magic = 0x776F736Cu;
    bad_magic.add_matrix("blk.0.attn_q.weight.loraA", 4, 64, 0, std::vector<float>(256, 0.5f));
    const std::string bad_adapter = bad_magic.write(dir, "bad-adapter.bin");
    // Eight wider than the model, so the file is well formed and the mismatch is found only
    // against the model's own width.
    const std::string wide_cv = vk_test::control_vector_fixture(spec.n_embd + 8, { 1, 2 }).write(dir, "wide.zekt");
    const std::string good_cv = vk_test::control_vector_fixture(spec.n_embd, { 1, 2 }).write(dir, "cv.zekt");

    // The message is a fragment to look for. Most rows give a whole line from set-up; the two
    // control vector rows give part of what is printed when loading fails.
    struct row {
        const char *                      name;
        std::function<void(gpt_params &)> edit;
        std::string                       message;
    };
    const row rows[] = {
        { "a model path that does not exist", [&](gpt_params & p) { p.model = missing; },
          "vemba_init_from_gpt_params: error: failed to load model '" + missing + "'\n" },
        { "an unknown K cache type", [](gpt_params & p) { p.cache_type_k = "f12"; },
          "vemba_init_from_gpt_params: error: Invalid cache type: f12\n" },
        { "an unknown V cache type", [](gpt_params & p) { p.cache_type_v = "q9_9"; },
          "vemba_init_from_gpt_params: error: Invalid cache type: q9_9\n" },
        { "a context the library refuses", [](gpt_params & p) { p.n_batch = 0; p.n_ubatch = 0; },
          "vemba_init_from_gpt_params: error: failed to create context with model '" + model + "'\n" },
        { "an adapter that does not exist",
          [&](gpt_params & p) { p.use_mmap = false; p.lora_adapter.emplace_back(missing, 1.0f); },
          "vemba_init_from_gpt_params: error: failed to apply lora adapter\n" },
        { "an adapter the library refuses",
          [&](gpt_params & p) { p.use_mmap = false; p.lora_adapter.emplace_back(bad_adapter, 1.0f); },
          "vemba_init_from_gpt_params: error: failed to apply lora adapter\n" },
        { "a good adapter before a bad one",
          [&](gpt_params & p) {
              // The first adapter has both of its matrices and can be applied, so the failure
              // comes with the second. The whole set-up must still fail and not return a model
              // with half of its adapters.
              vk_test::lora_fixture good;
              good.add_matrix("blk.0.attn_q.weight.loraA", 4, 64, 0, std::vector<float>(256, 0.5f));
              good.add_matrix("blk.0.attn_q.weight.loraB", 4, 64, 0, std::vector<float>(256, 0.5f));
              p.use_mmap = false;
              p.lora_adapter.emplace_back(good.write(dir, "good-adapter.bin"), 1.0f);
              p.lora_adapter.emplace_back(bad_adapter, 1.0f);
          },
          "vemba_init_from_gpt_params: error: failed to apply lora adapter\n" },
        { "a control vector that does not exist", [&](gpt_params & p) { p.control_vectors.push_back({ 1.0f, missing }); },
          missing },
        { "a control vector of another width", [&](gpt_params & p) { p.control_vectors.push_back({ 1.0f, wide_cv }); },
          "control vector n_embd does not match model" },
        { "a good control vector with a failing adapter",
          [&](gpt_params & p) {
              p.use_mmap = false;
              // The control vector here is a good one, so the message searched for must come from
              // the adapter. The row shows that a valid vector does not hide a failure elsewhere
              // in set-up.
              p.control_vectors.push_back({ 1.0f, good_cv });
              p.lora_adapter.emplace_back(bad_adapter, 1.0f);
          },
          "vemba_init_from_gpt_params: error: failed to apply lora adapter\n" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        gpt_params params = small_params(model);
        r.edit(params);
        // Both pointers start at a value that is not null and is never followed. Starting from
        // null, the two checks below would pass even if nothing had been assigned.
        vemba_model *   m = reinterpret_cast<vemba_model *>(1);
        vemba_context * c = reinterpret_cast<vemba_context *>(1);
        const std::string text = messages_of([&]() { std::tie(m, c) = vemba_init_from_gpt_params(params); });
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(c, nullptr);
        EXPECT_NE(text.find(r.message), std::string::npos) << text;
    }
}

TEST_F(Setup, TheModelComesFromTheHubTheUrlOrTheFile) {
    vk_test::file_server server;
    // One small model in memory serves as the body of every download, so each source yields
    // something that really loads.
    const std::string body = [] {
        const std::vector<uint8_t> bytes = vk_test::tiny_model(spm_spec()).bytes();
        return std::string(bytes.begin(), bytes.end());
    }();
    const std::string hub_dir = "/org/repo/resolve/main/";
    for (const char * name : { "hub.zekt", "from-model.zekt" }) {
        server.put(hub_dir + name, { body, "\"e1\"", "", 200 });
    }
    server.put("/direct/model.zekt", { body, "\"e2\"", "", 200 });
    const std::string local = write_model(spm_spec(), "local.zekt");

    // Downloads land beside the test's files: the model paths are relative, the defaults in the
    // models folder.
    const working_folder in_dir(dir.path());
    // The working folder is new and empty, and the default model path for a download lies in
    // models/, so that folder has to exist before the first row runs.
    ASSERT_TRUE(create_directory_with_parents("models/"));
    setenv(VEMBA_HUB_BASE_ENV, server.url("/").c_str(), 1);

    // The sources are tried in the order hub, URL, file. The first row gives both a hub file and a
    // URL and expects the hub's path to be fetched, which fixes that order.
    struct row {
        const char * name;
        std::string  hf_repo, hf_file, model_url, model;
        bool         handle_default;  // the parser's model default runs first
        std::string  fetched;         // the path fetched, empty: none
    };
    const row rows[] = {
        { "the hub even with a URL", "org/repo", "hub.zekt", server.url("/direct/model.zekt"), "", true,
          hub_dir + "hub.zekt" },
        { "the hub file named by the model path", "org/repo", "", "", "from-model.zekt", true,
          hub_dir + "from-model.zekt" },
        { "the URL", "", "", server.url("/direct/model.zekt"), "", true, "/direct/model.zekt" },
        { "the file", "", "", "", local, false, "" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // The server is shared by the rows, so the counts start again for each; otherwise earlier
        // downloads would be added to the numbers checked below.
        server.reset_counts();
        gpt_params params = small_params(r.model);
        params.hf_repo = r.hf_repo;
        params.hf_file = r.hf_file;
        params.model_url = r.model_url;
        // This fills in the model path, and the hub file name where it is missing: in the second
        // row hf_file is empty and the name has to come from "from-model.zekt". Set-up on its own
        // expects these to be settled.
        if (r.handle_default) {
            gpt_params_handle_model_default(params);
        }
        std::string text;
        text = messages_of([&]() {
            // The pair lives inside the lambda, so the model is released before the messages are
            // examined.
            loaded s(params);
            EXPECT_NE(s.ctx, nullptr);
        });
        if (r.fetched.empty()) {
            EXPECT_EQ(server.requests(), 0);
        } else {
            EXPECT_EQ(server.requests("GET", r.fetched), 1) << text;
            // The total is checked as well as the one GET, so a request for another path, such as
            // the URL tried besides the hub, would be noticed.
            EXPECT_EQ(server.requests(), 2);  // its HEAD and its GET, nothing else
        }
    }

    // Without the hub's address the hub source fails, naming the setting, and the URL is not
    // tried instead.
    unsetenv(VEMBA_HUB_BASE_ENV);
    server.reset_counts();
    gpt_params params = small_params("unset.zekt");
    params.hf_repo = "org/repo";
    params.hf_file = "hub.zekt";
    params.model_url = server.url("/direct/model.zekt");
    const std::string text = messages_of([&]() {
        loaded s(params);
        EXPECT_EQ(s.model, nullptr);
        EXPECT_EQ(s.ctx, nullptr);
    });
    EXPECT_NE(text.find(VEMBA_HUB_BASE_ENV), std::string::npos) << text;
    EXPECT_NE(text.find("vemba_init_from_gpt_params: error: failed to load model 'unset.zekt'"), std::string::npos);
    // No request at all: the hub failed before reaching out, and the URL, which would have worked,
    // was not used as a fallback.
    EXPECT_EQ(server.requests(), 0);
}

// Decodes one prompt through a fresh set-up of params; the logits of its last token.
std::vector<float> prompt_logits(gpt_params & params) {
    static const std::vector<vemba_token> prompt = { 1, 14, 15, 92, 65, 35 };
    loaded s(params);
    if (s.ctx == nullptr) {
        // The function returns a value, so ASSERT is not available. The failure is recorded and an
        // empty vector handed back, which callers notice by its size.
        ADD_FAILURE() << "set-up failed";
        return {};
    }
    // Copied because the batch takes a pointer to non-const tokens, while the prompt itself is
    // shared by every call and must stay the same for the results to be comparable.
    std::vector<vemba_token> tokens = prompt;
    if (vemba_decode(s.ctx, vemba_batch_get_one(tokens.data(), (int32_t) tokens.size(), 0, 0)) != 0) {
        ADD_FAILURE() << "the prompt does not decode";
        return {};
    }
    const float * logits = vemba_get_logits_ith(s.ctx, -1);
    // The values are copied out before the pair goes out of scope and takes the context's memory
    // with it.
    return std::vector<float>(logits, logits + vemba_n_vocab(s.model));
}

TEST_F(Setup, ControlVectorsSteerTheModelByTheirDirection) {
    tiny_model_spec spec = spm_spec();
    spec.n_layer = 3;
    const std::string model = write_model(spec);
    std::vector<int> layers;
    // The file holds directions for layers 1 to 3, while the graph of this model numbers its
    // layers 0 to 2. The highest one that can show an effect is therefore layer 2, held in last.
    for (uint32_t il = 1; il <= spec.n_layer; il++) {
        layers.push_back((int) il);
    }
    const std::string cv = vk_test::control_vector_fixture(spec.n_embd, layers).write(dir, "cv.zekt");
    const int last = (int) spec.n_layer - 1;  // the highest layer the graph has

    // The baseline keeps both the logits and the output of the last layer. The table compares the
    // logits; the exact check at the end needs the layer output.
    gpt_params plain_params = small_params(model);
    node_watch plain_out{ "l_out-" + std::to_string(last) };
    plain_params.cb_eval = node_watch::observe;
    plain_params.cb_eval_user_data = &plain_out;
    const std::vector<float> plain = prompt_logits(plain_params);
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(plain_out.values.empty());

    struct row {
        const char *                                name;
        std::vector<vemba_control_vector_load_info> vectors;
        bool                                        changes;
    };
    // The vectors are summed with their strengths, and x + (-x) is exactly 0 for finite floats.
    // The cancelling pair and strength 0 can therefore be held to exact equality with the plain
    // run, not to a tolerance.
    const row rows[] = {
        { "strength 1", { { 1.0f, cv } }, true },
        { "strength 0 is no vector", { { 0.0f, cv } }, false },
        { "the same file at +1 and -1 cancels", { { 1.0f, cv }, { -1.0f, cv } }, false },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        gpt_params params = small_params(model);
        params.control_vectors = r.vectors;
        params.control_vector_layer_start = 0;
        params.control_vector_layer_end = 0;
        const std::vector<float> steered = prompt_logits(params);
        ASSERT_EQ(steered.size(), plain.size());
        // A range of 0 .. 0 became every layer.
        EXPECT_EQ(params.control_vector_layer_start, 1);
        // The range is written back into the record, so a record used a second time starts with 1
        // to 3 and no longer with 0 to 0.
        EXPECT_EQ(params.control_vector_layer_end, (int32_t) spec.n_layer);
        if (r.changes) {
            EXPECT_NE(steered, plain);
        } else {
            EXPECT_EQ(steered, plain);
        }
    }

    // On the highest layer alone, at half strength: its output is the plain one plus half the
    // direction, exactly (halving is exact and the graph adds the same floats).
    gpt_params params = small_params(model);
    params.control_vectors = { { 0.5f, cv } };
    // Start and end name the same layer, so just one direction is added, and nothing after this
    // layer's output can blur the comparison. The last two checks show that a given range is left
    // as it is.
    params.control_vector_layer_start = last;
    params.control_vector_layer_end = last;
    node_watch steered_out{ plain_out.want };
    params.cb_eval = node_watch::observe;
    params.cb_eval_user_data = &steered_out;
    // Besides returning the logits, this call fills steered_out through the callback, so it has to
    // run before the values are compared.
    EXPECT_NE(prompt_logits(params), plain);
    ASSERT_EQ(steered_out.values.size(), plain_out.values.size());
    const std::vector<float> dir_row = vk_test::control_vector_row(last, spec.n_embd);
    size_t bad = 0;
    for (size_t i = 0; i < plain_out.values.size(); i++) {
        // The values lie token after token, n_embd floats each, so i % n_embd picks the component
        // of the direction that belongs to value i. Mismatches are counted so that a failure
        // prints one number and not a line for each value.
        bad += steered_out.values[i] != plain_out.values[i] + 0.5f * dir_row[i % spec.n_embd];
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(params.control_vector_layer_start, last);
    EXPECT_EQ(params.control_vector_layer_end, last);
}

// Copies a weight out of the model for comparison. Only F32 is taken, because the bytes are read
// straight into floats; another type fails the test and gives an empty vector.
std::vector<float> weight_values(vemba_model * model, const char * name) {
    const tezo_tensor * t = vemba_get_model_tensor(model, name);
    if (t == nullptr || t->type != TEZO_TYPE_F32) {
        ADD_FAILURE() << name << " is no F32 weight";
        return {};
    }
    std::vector<float> v((size_t) tezo_nelements(t));
    tezo_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

TEST_F(Setup, OnlyTheFirstAdapterStandsOnTheBaseModel) {
    tiny_model_spec spec = spm_spec();
    const std::string model = write_model(spec, "model.zekt");
    // The base has other weights and only layer 0: an adapter of layer 1 applied over it fails.
    tiny_model_spec base_spec = spec;
    base_spec.n_layer = 1;
    // Another seed gives the base other weights, so a layer taken from the base can be told from
    // the model's own.
    base_spec.seed = 99;
    const std::string base = write_model(base_spec, "base.zekt");

    // A zero B makes each merge leave exactly the weight it starts from.
    const auto adapter = [&](const std::string & weight, const std::string & name) {
        vk_test::lora_fixture f;
        f.add_matrix(weight + ".loraA", 4, 64, 0, std::vector<float>(256, 0.5f));
        f.add_matrix(weight + ".loraB", 4, 64, 0, std::vector<float>(256, 0.0f));
        return f.write(dir, name);
    };
    gpt_params params = small_params(model);
    params.use_mmap = false;
    params.lora_base = base;
    params.lora_adapter = { { adapter("blk.0.attn_q.weight", "first.bin"), 1.0f },
                            { adapter("blk.1.attn_q.weight", "second.bin"), 2.0f } };
    // That this succeeds is half of the test. The second adapter is for layer 1, which the base
    // does not have, so handing the base to both adapters would make set-up fail.
    loaded s(params);
    ASSERT_NE(s.ctx, nullptr) << library_log;

    gpt_params plain = small_params(model);
    loaded own(plain);
    gpt_params base_only = small_params(base);
    loaded b(base_only);
    ASSERT_NE(own.model, nullptr);
    ASSERT_NE(b.model, nullptr);
    // The adapters add nothing, so each weight shows where its merge started. Layer 0 equals the
    // base's and differs from the model's own, so the first adapter began from the base; layer 1
    // equals the model's own, so the second did not.
    EXPECT_EQ(weight_values(s.model, "blk.0.attn_q.weight"), weight_values(b.model, "blk.0.attn_q.weight"));
    EXPECT_NE(weight_values(s.model, "blk.0.attn_q.weight"), weight_values(own.model, "blk.0.attn_q.weight"));
    EXPECT_EQ(weight_values(s.model, "blk.1.attn_q.weight"), weight_values(own.model, "blk.1.attn_q.weight"));
}

TEST_F(Setup, IgnoreEosBansTheEndTokenWhereThereIsOne) {
    tiny_model_spec none = spm_spec();
    none.vocab = vk_test::tiny_vocab::none;
    for (const tiny_model_spec & spec : { spm_spec(), none }) {
        // Both rounds write the same file name. The pair of the first round is released at the end
        // of its body, before the second model is written.
        gpt_params params = small_params(write_model(spec));
        params.ignore_eos = true;
        params.warmup = false;
        loaded s(params);
        ASSERT_NE(s.ctx, nullptr) << library_log;
        const vemba_token eos = vemba_token_eos(s.model);
        if (eos >= 0) {
            // The ban is a bias of minus infinity that set-up adds to the record's sampling
            // settings. Callers must therefore create their sampling context from the record after
            // set-up, not before.
            ASSERT_EQ(params.sparams.logit_bias.size(), 1u);
            EXPECT_EQ(params.sparams.logit_bias.at(eos), -std::numeric_limits<float>::infinity());
        } else {
            // Without an end token the id is negative, and it must not become a bias entry:
            // creating a sampling context checks the ids against the vocabulary and refuses -1.
            // The creation that follows would then return null.
            EXPECT_TRUE(params.sparams.logit_bias.empty());
        }
        // Either way a sampling context takes the settings.
        vemba_sampling_context * sampling = vemba_sampling_init(params.sparams, s.model);
        EXPECT_NE(sampling, nullptr);
        vemba_sampling_free(sampling);
    }
}

} // namespace
