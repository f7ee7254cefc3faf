// The YAML run log: hostile texts read back unchanged with yaml-cpp, the fixed lines come in
// their order, the file is named by the sortable time stamp, and the cache pictures.
#include "interrupt.h"
#include "main_runner.h"

#include "common.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <dirent.h>
#include <regex>

namespace {

// Loads one small model and context for the whole suite, so the loading cost is paid once and the
// tests share both objects. The tests only hand them to the writers and evaluate no tokens
// themselves. MainKvDump below needs neither, since it builds its cache views by hand, and so it
// is a plain TEST.
struct MainRunLog : ::testing::Test {
    static void SetUpTestSuite() {
        // The backend is set up before the model is loaded, and the context comes last because it
        // is made from the model.
        vemba_backend_init();
        model = vemba_load_model_from_file(vk_main_test::default_model().c_str(), vemba_model_default_params());
        ASSERT_NE(model, nullptr);
        vemba_context_params cp = vemba_context_default_params();
        // A small window is enough, because the context serves here only as a source of the values
        // that the log prints.
        cp.n_ctx = 64;
        ctx = vemba_new_context_with_model(model, cp);
        ASSERT_NE(ctx, nullptr);
    }
    static void TearDownTestSuite() {
        // The context goes first because it was created from the model and must not outlive it.
        vemba_free(ctx);
        vemba_free_model(model);
    }
    // Static because SetUpTestSuite runs before any fixture object exists; each test gets a fresh
    // fixture object but sees the same two pointers.
    static vemba_model * model;
    static vemba_context * ctx;
};
vemba_model * MainRunLog::model = nullptr;
vemba_context * MainRunLog::ctx = nullptr;

// Runs a writer that expects a FILE * against a memory stream and returns what it wrote. This lets
// the tests compare exact text without a temporary file.
std::string capture(const std::function<void(FILE *)> & write) {
    char * buf = nullptr;
    size_t size = 0;
    FILE * f = open_memstream(&buf, &size);
    write(f);
    // The close must come before the read: buf and size are only brought up to date by a flush or
    // close. The buffer comes from malloc and belongs to the caller, hence the free below.
    fclose(f);
    std::string out(buf, size);
    free(buf);
    return out;
}

// Each text breaks a careless YAML writer in its own way: indicator characters at the start, ": "
// and " #" inside, spaces or newlines at the edges, real control characters beside their
// spelled-out forms ("a\tb" holds a tab, "back\\tslash" a backslash and a t), and words a reader
// would turn into null, a boolean or a number. The empty string is not in the list;
// ScalarsReadBack checks it on its own.
const std::vector<std::string> hostile = {
    "Q: x", "- a", "#x", " lead", "trail ", "line\n", "a\tb", "say \"hi\"", "back\\slash", "back\\tslash \\n",
    "{{x}}", "[1, 2]", "h\xc3\xa9llo \xe4\xb8\x96", "true", "123", "null", "~", "x #y", "Hello\nWorld",
    "two\n\nparagraphs\n  indented", "ends\twith\ttab\t", "'single'", "@at", "%p", "&anchor", "*alias", "!tag",
    "a: b: c", "?", "|", ">", "---", "...", "\"", "\\", "-", "a\x01z", "tab\tin\nblock",
};

TEST_F(MainRunLog, ScalarsReadBack) {
    for (const std::string & text : hostile) {
        // The trailing comment imitates the "# default:" notes of the real log. It must stay out
        // of the value, and a value with its own " #" must not be cut: "x #y" written bare would
        // read back as "x".
        const std::string doc = "k: " + yaml_scalar(text) + " # default: x\n";
        const YAML::Node node = YAML::Load(doc);
        // Bare "[1, 2]" would come back as a sequence and bare "~" as null, so the node type is
        // checked before the text.
        ASSERT_TRUE(node["k"].IsScalar()) << doc;
        EXPECT_EQ(node["k"].as<std::string>(), text) << doc;
        // yaml-cpp reports the tag "!" for a quoted scalar and "?" for a plain one. Any other tag
        // would mean that part of the text, such as "!tag", was taken for a real tag.
        EXPECT_EQ(node["k"].Tag() == "!" || node["k"].Tag() == "?", true) << doc;
    }
    // Texts other readers would take for booleans or numbers are quoted.
    EXPECT_EQ(yaml_scalar("true"), "\"true\"");
    EXPECT_EQ(yaml_scalar("123"), "\"123\"");
    // Quoting is used only where it is needed, so ordinary words stay bare.
    EXPECT_EQ(yaml_scalar("plain words"), "plain words");
    // Without the quotes the key would have no value and would read back as null, not as an empty
    // string.
    EXPECT_EQ(yaml_scalar(""), "\"\"");
}

TEST_F(MainRunLog, MultilineWriter) {
    // Text with inner newlines becomes a block indented by two spaces. The "-" in "|-" drops the
    // line end after "World", which the writer adds but the text does not have.
    EXPECT_EQ(capture([](FILE * f) { dump_string_yaml_multiline(f, "prompt", "Hello\nWorld"); }),
              "prompt: |-\n  Hello\n  World\n");
    EXPECT_EQ(capture([](FILE * f) { dump_string_yaml_multiline(f, "prompt", " lead"); }), "prompt: \" lead\"\n");
    // A "|-" block would lose this final newline, so the text is written as a quoted scalar with
    // an escape.
    EXPECT_EQ(capture([](FILE * f) { dump_string_yaml_multiline(f, "prompt", "end\n"); }), "prompt: \"end\\n\"\n");
    EXPECT_EQ(capture([](FILE * f) { dump_string_yaml_multiline(f, "prompt", "plain"); }), "prompt: plain\n");
    for (const std::string & text : hostile) {
        // Exact layouts are fixed above; here only the value counts. The list includes a text with
        // a blank line and a deeper indented last line, both of which a block must keep.
        const std::string doc = capture([&](FILE * f) { dump_string_yaml_multiline(f, "k", text); });
        const YAML::Node node = YAML::Load(doc);
        EXPECT_EQ(node["k"].as<std::string>(), text) << doc;
    }
}

TEST_F(MainRunLog, VectorWriters) {
    EXPECT_EQ(capture([](FILE * f) { dump_vector_int_yaml(f, "prompt_tokens", {1, 2, 3}); }),
              "prompt_tokens: [1, 2, 3]\n");
    // An empty vector leaves the bare key without brackets, which YAML reads as null. The head has
    // the same form when no prompt tokens are given.
    EXPECT_EQ(capture([](FILE * f) { dump_vector_int_yaml(f, "prompt_tokens", {}); }), "prompt_tokens:\n");
    // Floats are printed in exponent form with six decimals, so 0.5 becomes 5.000000e-01.
    EXPECT_EQ(capture([](FILE * f) { dump_vector_float_yaml(f, "v", {0.5f, 2.0f}); }),
              "v: [5.000000e-01, 2.000000e+00]\n");
}

TEST_F(MainRunLog, TimestampHasNineDigitsAfterTheDot) {
    const std::regex form(R"(\d{4}_\d{2}_\d{2}-\d{2}_\d{2}_\d{2}\.\d{9})");
    // The fraction differs from call to call, so repeating gives values with leading zeros a
    // chance to occur. They must be padded: 5 ms has to read .005000000, or the names would no
    // longer sort by time.
    for (int i = 0; i < 20; i++) {
        const std::string ts = get_sortable_timestamp();
        EXPECT_TRUE(std::regex_match(ts, form)) << ts;
    }
}

// Puts every hostile text into each free-text field of the head at once, so that one badly written
// field also spoils the parse of its neighbours.
TEST_F(MainRunLog, HeadReadsBackHostileValues) {
    for (const std::string & text : hostile) {
        gpt_params params;
        params.prompt = text;
        // Adding a letter moves the awkward edge inside: "line\n" becomes "line\np", which has an
        // inner newline instead of a final one. The suffix below does the same for the start of
        // the text.
        params.input_prefix = text + "p";
        params.input_suffix = "s" + text;
        params.sparams.grammar = text;
        params.sparams.cfg_negative_prompt = text;
        // A list entry follows the same rules as a value: one entry ends in a newline and one
        // contains ": ", and neither may split or turn into a map.
        params.antiprompt = {text, "User:\n", "x: y"};
        params.model = "/models/a: b/" + text;
        params.model_alias = text;
        params.logdir = "/tmp/" + text + "/";
        params.path_prompt_cache = "dir: x/" + text;
        // The scale decides the list: an adapter with 1.0 is expected under "lora" by path alone,
        // the one with 0.5 under "lora_scaled" with its factor.
        params.lora_adapter = {{"/l: one", 1.0f}, {text, 0.5f}};
        params.lora_base = text;
        params.sparams.logit_bias = {{5, 1.5f}, {7, -2.0f}};
        const std::string desc = "desc " + text;

        const std::string doc = capture([&](FILE * f) {
            dump_non_result_info_yaml(f, params, ctx, "2024_05_20-14_03_07.123456000", {1, 2}, desc.c_str());
        });
        YAML::Node n;
        // The node is declared outside the macro so that the checks below can use it. Stopping
        // here on a parse error prints the whole document that caused it.
        ASSERT_NO_THROW(n = YAML::Load(doc)) << doc;
        EXPECT_EQ(n["prompt"].as<std::string>(), text);
        EXPECT_EQ(n["in_prefix"].as<std::string>(), text + "p");
        EXPECT_EQ(n["in_suffix"].as<std::string>(), "s" + text);
        EXPECT_EQ(n["grammar"].as<std::string>(), text);
        EXPECT_EQ(n["cfg_negative_prompt"].as<std::string>(), text);
        ASSERT_EQ(n["reverse_prompt"].size(), 3u);
        EXPECT_EQ(n["reverse_prompt"][0].as<std::string>(), text);
        EXPECT_EQ(n["reverse_prompt"][1].as<std::string>(), "User:\n");
        EXPECT_EQ(n["reverse_prompt"][2].as<std::string>(), "x: y");
        EXPECT_EQ(n["model"].as<std::string>(), params.model);
        EXPECT_EQ(n["alias"].as<std::string>(), text);
        EXPECT_EQ(n["logdir"].as<std::string>(), params.logdir);
        EXPECT_EQ(n["prompt_cache"].as<std::string>(), params.path_prompt_cache);
        EXPECT_EQ(n["lora"][0].as<std::string>(), "/l: one");
        // In this list the path is the key of a one-entry map and the scale its value, so the
        // hostile text must also survive as a key.
        EXPECT_EQ(n["lora_scaled"][0].begin()->first.as<std::string>(), text);
        EXPECT_FLOAT_EQ(n["lora_scaled"][0].begin()->second.as<float>(), 0.5f);
        EXPECT_EQ(n["lora_base"].as<std::string>(), text);
        EXPECT_EQ(n["model_desc"].as<std::string>(), desc);
        EXPECT_EQ(n["logit_bias"].size(), 2u);
        // The biases form a map from token id to value, so 5 is looked up as a key and not as a
        // position.
        EXPECT_FLOAT_EQ(n["logit_bias"][5].as<float>(), 1.5f);
        EXPECT_EQ(n["prompt_tokens"].as<std::vector<int>>(), (std::vector<int>{1, 2}));
    }
}

// The keys of the head in their order.
const char * const head_keys[] = {
    "build_commit", "build_number", "cpu_has_arm_fma", "cpu_has_avx", "cpu_has_avx_vnni", "cpu_has_avx2",
    "cpu_has_avx512", "cpu_has_avx512_vbmi", "cpu_has_avx512_vnni", "cpu_has_cuda", "cpu_has_vulkan",
    "cpu_has_clblast", "cpu_has_kompute", "cpu_has_fma", "cpu_has_gpublas", "cpu_has_neon", "cpu_has_f16c",
    "cpu_has_fp16_va", "cpu_has_wasm_simd", "cpu_has_blas", "cpu_has_sse3", "cpu_has_vsx", "cpu_has_matmul_int8",
    "debug", "model_desc", "n_vocab", "optimize", "time", "alias", "batch_size", "cfg_negative_prompt",
    "cfg_scale", "chunks", "color", "ctx_size", "escape", "file", "frequency_penalty", "grammar", "grammar-file",
    "hellaswag", "hellaswag_tasks", "ignore_eos", "in_prefix", "in_prefix_bos", "in_suffix", "instruct",
    "interactive", "interactive_specials", "interactive_first", "keep", "logdir", "logit_bias", "lora",
    "lora_scaled", "lora_base", "main_gpu", "min_keep", "mirostat", "mirostat_ent", "mirostat_lr", "mlock",
    "model", "model_draft", "multiline_input", "n_gpu_layers", "n_predict", "n_probs", "no_mmap", "penalize_nl",
    "ppl_output_type", "ppl_stride", "presence_penalty", "prompt", "prompt_cache", "prompt_cache_all",
    "prompt_cache_ro", "prompt_tokens", "random_prompt", "repeat_penalty", "reverse_prompt", "rope_freq_base",
    "rope_freq_scale", "seed", "simple_io", "cont_batching", "flash_attn", "temp", "tensor_split", "tfs",
    "threads", "top_k", "top_p", "min_p", "typical_p", "verbose_prompt", "display_prompt",
};

TEST_F(MainRunLog, HeadFixedLinesInOrder) {
    gpt_params params;
    // Set by hand so that the "model:" line below shows the same path as value and as default.
    params.model = VEMBA_DEFAULT_MODEL;
    const std::string doc = capture([&](FILE * f) {
        dump_non_result_info_yaml(f, params, ctx, "t", {}, "d");
    });
    // Top-level keys in the order they appear.
    std::vector<std::string> keys;
    size_t pos = 0;
    while (pos < doc.size()) {
        const size_t end = doc.find('\n', pos);
        const std::string line = doc.substr(pos, end - pos);
        pos = end + 1;
        // Indented lines are list entries or block text, and "#" lines belong to the banner, so
        // neither starts a top-level key. What remains is cut at the first colon: "batch_size:
        // 2048 # default: 512" gives "batch_size".
        if (line.empty() || line[0] == ' ' || line[0] == '#') {
            continue;
        }
        keys.push_back(line.substr(0, line.find(':')));
    }
    // Comparing whole vectors catches a missing, extra or moved key alike, so a new key in the
    // head must also be added to head_keys at its place.
    EXPECT_EQ(keys, std::vector<std::string>(std::begin(head_keys), std::end(head_keys)));

    // These are matched byte for byte, including the space at the end of the frequency_penalty
    // line. The seed default of -1 prints as 4294967295 because it is shown as an unsigned 32-bit
    // number. The last entry shows that empty lists leave bare keys.
    const char * const fixed[] = {
        "debug: false\n",
        "optimize: true\n",
        "\n###############\n# User Inputs #\n###############\n\n",
        "batch_size: 2048 # default: 512\n",
        "frequency_penalty: 0.000000 # default: 0.0 \n",
        "file: # never logged, see prompt instead. Can still be specified for input.\n",
        "grammar-file: # never logged, see grammar instead. Can still be specified for input.\n",
        "n_vocab: 4096  # output size of the final layer, 32001 for some models\n",
        "model: models/kjv-7m-q8_0.zekt # default: models/kjv-7m-q8_0.zekt\n",
        "hellaswag_tasks: 400 # default: 400\n",
        "n_probs: 0 # only used by server binary, default: 0\n",
        "seed: 4294967295 # default: -1 (random seed)\n",
        "display_prompt: true # default: true\n",
        "logit_bias:\nlora:\nlora_scaled:\n",
    };
    for (const char * line : fixed) {
        EXPECT_NE(doc.find(line), std::string::npos) << line;
    }
    const YAML::Node n = YAML::Load(doc);
    // Processor features differ between machines, so the expected values are asked for at run
    // time.
    EXPECT_EQ(n["cpu_has_avx2"].as<bool>(), tezo_cpu_has_avx2() != 0);
    EXPECT_EQ(n["cpu_has_neon"].as<bool>(), tezo_cpu_has_neon() != 0);
}

TEST_F(MainRunLog, IgnoreEosHidesItsBias) {
    gpt_params params;
    const vemba_token eos = vemba_token_eos(model);
    // Ignoring the end token is stored as a bias of minus infinity on it. The head must report
    // that as "ignore_eos: true" and leave the entry out of the bias list.
    params.sparams.logit_bias[eos] = -INFINITY;
    params.sparams.logit_bias[9] = 2.0f;
    const std::string doc = capture([&](FILE * f) { dump_non_result_info_yaml(f, params, ctx, "t", {}, "d"); });
    EXPECT_NE(doc.find("ignore_eos: true # default: false\n"), std::string::npos);
    // Matching from "logit_bias:" through to "lora:" proves that the bias for token 9 is the only
    // entry.
    EXPECT_NE(doc.find("logit_bias:\n  9: 2.000000\nlora:"), std::string::npos);
}

TEST_F(MainRunLog, WriteLogfileCreatesTheFolder) {
    vk_test::temp_dir dir;
    gpt_params params;
    // Neither "a" nor "b: c" exists yet, so the folder has to be created level by level. The slash
    // at the end is needed because the file name is simply appended to logdir.
    params.logdir = dir.path() + "/a/b: c/";
    params.prompt = "Q: x\n- a";
    const std::string output = "#x\n and {{x}} \"q\" \\t";
    write_logfile(ctx, params, model, {1, 2, 3}, output, {4, 5});

    DIR * d = opendir(params.logdir.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (dirent * e = readdir(d)) {
        // Skips "." and "..", which readdir also returns.
        if (e->d_name[0] != '.') {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{4}_\d{2}_\d{2}-\d{2}_\d{2}_\d{2}\.\d{9}\.yml)")))
        << names[0];
    const std::string text = vk_main_test::read_file(params.logdir + names[0]);
    // rfind with position 0 can only match at the start, so this means "begins with".
    EXPECT_EQ(text.rfind("binary: main\n", 0), 0u);
    EXPECT_NE(text.find("\n\n######################\n# Generation Results #\n######################\n\n"),
              std::string::npos);
    const YAML::Node n = YAML::Load(text);
    EXPECT_EQ(n["binary"].as<std::string>(), "main");
    EXPECT_EQ(n["prompt"].as<std::string>(), params.prompt);
    EXPECT_EQ(n["output"].as<std::string>(), output);
    EXPECT_EQ(n["output_tokens"].as<std::vector<int>>(), (std::vector<int>{4, 5}));
    EXPECT_EQ(n["prompt_tokens"].as<std::vector<int>>(), (std::vector<int>{1, 2, 3}));
    // The number of evaluations is not fixed by this test, so only its presence is checked.
    EXPECT_TRUE(n["n_eval"].IsScalar());
    // The stamp inside the file and the one in its name must be the same, which ties a log to its
    // file.
    EXPECT_EQ(n["time"].as<std::string>() + ".yml", names[0]);
}

TEST_F(MainRunLog, WriteLogfileFailures) {
    vk_test::temp_dir dir;
    const std::string file = dir.write_file("plain", "x");
    gpt_params params;
    params.logdir = file + "/sub/";  // a file stands where a folder should be
    testing::internal::CaptureStderr();
    write_logfile(ctx, params, model, {}, "", {});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("write_logfile: warning: failed to create logdir " + params.logdir + ", cannot write logfile"),
              std::string::npos)
        << err;
    params.logdir.clear();
    write_logfile(ctx, params, model, {}, "", {});  // no folder: nothing written, no message
}

TEST(MainKvDump, Pictures) {
    // Five cells, up to three sequences each: empty, one, three, two, one of sequence 7.
    int32_t seqs[] = {-1, -1, -1, 0, -1, -1, 0, 1, 2, 1, 2, -1, 7, -1, -1};
    // The sequence ids above are laid out cell by cell with three slots each, -1 marking a free
    // slot: cell 2 owns slots 6 to 8, which hold 0, 1 and 2. The header figures below agree with
    // this: 1 + 3 + 2 + 1 = 7 tokens in four used cells.
    vemba_kv_cache_view_cell cells[5] = {{-1}, {0}, {1}, {2}, {3}};
    vemba_kv_cache_view view{};
    view.n_cells = 5;
    view.n_seq_max = 3;
    view.token_count = 7;
    view.used_cells = 4;
    view.max_contiguous = 1;
    view.max_contiguous_idx = 0;
    view.cells = cells;
    view.cells_sequences = seqs;

    testing::internal::CaptureStdout();
    dump_kv_cache_view(view, 4);
    std::string out = testing::internal::GetCapturedStdout();
    const std::string header = "=== Dumping KV cache. total cells 5, max sequences per cell 3, populated cells 4, "
                               "total tokens in cache 7, largest empty slot=1 @ 0";
    // Each symbol is the number of sequences in a cell, "." for none, and each row starts with the
    // index of its first cell. Five cells at four per row give ".132" and then "1" at index 4.
    EXPECT_EQ(out, header + "\n    0: .132\n    4: 1\n=== Done dumping\n");

    testing::internal::CaptureStdout();
    dump_kv_cache_view_seqs(view, 4);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind(header + "\n=== Sequence legend: ", 0), 0u) << out;
    EXPECT_NE(out.find("0=0, "), std::string::npos);
    EXPECT_NE(out.find("1=1, "), std::string::npos);
    EXPECT_NE(out.find("2=2, "), std::string::npos);
    // Symbols are handed out per distinct id and do not show the id itself: sequence 7 is the
    // fourth one, so it gets symbol 3 and cell 4 is drawn as "3..".
    EXPECT_NE(out.find("3=7, "), std::string::npos);
    EXPECT_NE(out.find("'+'=other sequence ids\n    0: ... 0.. 012 12. \n    4: 3.. \n=== Done dumping\n"),
              std::string::npos)
        << out;

    // 62 or more sequences in one cell show as '+'; ids past the 62 symbols as '+' too.
    std::vector<int32_t> many(64);
    for (int i = 0; i < 64; i++) {
        many[(size_t) i] = i;
    }
    vemba_kv_cache_view_cell one_cell[1] = {{0}};
    vemba_kv_cache_view wide{};
    wide.n_cells = 1;
    wide.n_seq_max = 64;
    wide.cells = one_cell;
    wide.cells_sequences = many.data();
    testing::internal::CaptureStdout();
    dump_kv_cache_view(wide, 80);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\n    0: +\n"), std::string::npos);
    testing::internal::CaptureStdout();
    dump_kv_cache_view_seqs(wide, 80);
    out = testing::internal::GetCapturedStdout();
    // Digits and both letter cases give 10 + 26 + 26 = 62 symbols, so ids 62 and 63 of the 64
    // share the "+".
    EXPECT_NE(out.find("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz++ \n"), std::string::npos) << out;
}

} // namespace
