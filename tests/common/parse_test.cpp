// The option loop in this process: values, conversions, files, the checks after the loop and the
// value syntaxes. Exit statuses and the help text are checked in parse_process_test.cpp.
#include "common.h"
#include "parse_helpers.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

namespace {

using vk_test::parse_args;
using vk_test::parse_error;

// Feeds word lists to the option loop inside the test process and checks the gpt_params that comes
// back, or the exception text when parsing fails. parse_args begins with a fresh record on each
// call, so a case sees its own options and the defaults, and parse_error turns the outcome into a
// string that can be compared with the text built here. Some tests also call the value parsers
// directly, for sampler names, overrides, escapes, splitting and cache types. Two tables of option
// names drive a sweep that tries options with their values, and with those values cut off.
std::string invalid(const std::string & arg) {
    return "error: invalid parameter for argument: " + arg;
}

// A word such as --ctx_size is looked up as --ctx-size. After a single dash the underscore stays,
// as the unknown-argument message for -c_x shows.
TEST(OptionLoop, UnderscoresFoldOnlyAfterTwoDashes) {
    EXPECT_EQ(parse_args({ "--ctx_size", "256" }).n_ctx, 256);
    EXPECT_EQ(parse_args({ "--top_k", "7" }).sparams.top_k, 7);
    EXPECT_EQ(parse_args({ "--n_gpu_layers", "3" }).n_gpu_layers, 3);
    EXPECT_EQ(parse_error({ "-c_x", "1" }), "error: unknown argument: -c_x");
    // The log options are matched as given, so the folded spelling names nothing.
    EXPECT_EQ(parse_error({ "--log_disable" }), "error: unknown argument: --log-disable");
    EXPECT_EQ(parse_error({ "--bogus" }), "error: unknown argument: --bogus");
    // A bare word is not taken as a prompt; the prompt has to follow -p or come from a file.
    EXPECT_EQ(parse_error({ "prompt-without-option" }), "error: unknown argument: prompt-without-option");
}

TEST(OptionLoop, NumbersAndTheirLimits) {
    // Thread counts of zero or less are replaced by the number of hardware threads, so the
    // expected value is asked of the machine. Thus 0 and -3 give the same result, while 6 is kept.
    const int32_t hardware = (int32_t) std::thread::hardware_concurrency();
    EXPECT_EQ(parse_args({ "-t", "0" }).n_threads, hardware);
    EXPECT_EQ(parse_args({ "-t", "-3" }).n_threads, hardware);
    EXPECT_EQ(parse_args({ "-t", "6" }).n_threads, 6);
    EXPECT_EQ(parse_args({ "-tb", "0" }).n_threads_batch, hardware);
    EXPECT_EQ(parse_args({ "-td", "2" }).n_threads_draft, 2);
    EXPECT_EQ(parse_args({ "-tbd", "-1" }).n_threads_batch_draft, hardware);

    // The seed is an unsigned 32-bit value, so -1 becomes 4294967295. It is stored twice, in the
    // record and in its sampling part, and the two must agree.
    const gpt_params seeded = parse_args({ "-s", "-1" });
    EXPECT_EQ(seeded.seed, 4294967295u);
    EXPECT_EQ(seeded.sparams.seed, 4294967295u);
    EXPECT_EQ(parse_args({ "--seed", "42" }).sparams.seed, 42u);
    EXPECT_EQ(parse_args({ "--seed", "4294967295" }).seed, 4294967295u);
    // One more than the largest 32-bit value is refused; it does not wrap round to 0.
    EXPECT_EQ(parse_error({ "--seed", "4294967296" }), invalid("--seed"));

    // A negative temperature is raised to 0.
    EXPECT_EQ(parse_args({ "--temp", "-0.5" }).sparams.temp, 0.0f);
    EXPECT_EQ(parse_args({ "--temp", "0.25" }).sparams.temp, 0.25f);
    // This option takes the factor by which the context grows and stores its inverse: 1 / 4 =
    // 0.25. The quarter is exact in binary, so plain equality works.
    EXPECT_EQ(parse_args({ "--rope-scale", "4" }).rope_freq_scale, 0.25f);

    // The history length n_prev has to cover the repeat window. It is raised when the window is
    // larger, so 128 gives 128, and stays at its default of 64 when the window is 16.
    const gpt_params wide = parse_args({ "--repeat-last-n", "128" });
    EXPECT_EQ(wide.sparams.repeat_last_n, 128);
    EXPECT_EQ(wide.sparams.n_prev, 128);
    const gpt_params narrow = parse_args({ "--repeat-last-n", "16" });
    EXPECT_EQ(narrow.sparams.repeat_last_n, 16);
    EXPECT_EQ(narrow.sparams.n_prev, 64);

    EXPECT_EQ(parse_args({ "--hellaswag-tasks", "12" }).hellaswag_tasks, 12u);

    // Numbers the field cannot hold end on the invalid-parameter path; text that is no number at
    // all ends with the conversion's own message.
    EXPECT_EQ(parse_error({ "-c", "99999999999" }), invalid("-c"));
    // A float ends near 3.4e38, so 1e99 is a proper number that the field cannot hold.
    EXPECT_EQ(parse_error({ "--top-p", "1e99" }), invalid("--top-p"));
    // The task count is unsigned and refuses -1, unlike the seed, where -1 is accepted and wraps.
    EXPECT_EQ(parse_error({ "--winogrande-tasks", "-1" }), invalid("--winogrande-tasks"));
    // The bare function name is what libstdc++ puts into the exception; other standard libraries
    // word it differently.
    EXPECT_EQ(parse_error({ "-c", "many" }), "stoi");
    EXPECT_EQ(parse_error({ "--min-p", "x" }), "stof");
}

TEST(OptionLoop, LogitBias) {
    // The form is a token id, a sign and a number, and the sign decides the direction: "15043-inf"
    // forbids a token and "7+1.5" favours one. Spaces around the sign are allowed, so "9 - 2"
    // gives -2. Repeated options add up to one map.
    const gpt_params p = parse_args({ "-l", "15043-inf", "--logit-bias", "7+1.5", "-l", "9 - 2" });
    ASSERT_EQ(p.sparams.logit_bias.size(), 3u);
    EXPECT_EQ(p.sparams.logit_bias.at(15043), -INFINITY);
    EXPECT_EQ(p.sparams.logit_bias.at(7), 1.5f);
    EXPECT_EQ(p.sparams.logit_bias.at(9), -2.0f);
    // The refused forms are a wrong sign, no sign, no number after the sign, an id that is no
    // number, a bias that is no number, and an empty value.
    for (const char * bad : { "15043*1", "15043", "15043+", "x+1", "15043+abc", "" }) {
        EXPECT_EQ(parse_error({ "-l", bad }), invalid("-l")) << bad;
    }
}

TEST(OptionLoop, PromptFiles) {
    vk_test::temp_dir dir;
    const std::string text   = dir.write_file("b.txt", "B\n");
    const std::string two    = dir.write_file("two.txt", "line\n\n");
    // The explicit length keeps the byte after the zero; a plain literal would be cut to "x".
    const std::string binary = dir.write_file("bin.dat", std::string("x\0y\n", 4));
    const std::string grammar = dir.write_file("g.gbnf", "root ::= \"a\"\n");

    // File text is appended to the prompt already given, and its last newline is dropped: "A" and
    // "B\n" make "AB".
    const gpt_params p = parse_args({ "-p", "A", "-f", text });
    EXPECT_EQ(p.prompt, "AB");
    EXPECT_EQ(p.prompt_file, text);
    // Only one trailing newline goes.
    EXPECT_EQ(parse_args({ "--file", two }).prompt, "line\n");
    // A binary prompt replaces the prompt and keeps every byte.
    const gpt_params b = parse_args({ "-p", "A", "-bf", binary });
    EXPECT_EQ(b.prompt, std::string("x\0y\n", 4));
    EXPECT_EQ(b.prompt_file, binary);
    // A grammar keeps its final newline, unlike a text prompt.
    EXPECT_EQ(parse_args({ "--grammar-file", grammar }).sparams.grammar, "root ::= \"a\"\n");
    // The negative prompt follows the same rule as -f: append, then drop one newline.
    const gpt_params negative = parse_args({ "--cfg-negative-prompt", "N", "--cfg-negative-prompt-file", text });
    EXPECT_EQ(negative.sparams.cfg_negative_prompt, "NB");

    for (const char * option : { "-f", "-bf", "--grammar-file", "--cfg-negative-prompt-file" }) {
        EXPECT_EQ(parse_error({ option, dir.path() + "/absent.txt" }), invalid(option));
        // A folder is tried apart from a missing file because on Linux opening one for reading can
        // succeed, and the failure shows up only when it is read.
        EXPECT_EQ(parse_error({ option, dir.path() }), invalid(option)) << "a folder is no prompt file";
    }
}

TEST(OptionLoop, SamplerChains) {
    const std::vector<vemba_sampler_type> kpt = {
        VEMBA_SAMPLER_TYPE_TOP_K, VEMBA_SAMPLER_TYPE_TOP_P, VEMBA_SAMPLER_TYPE_TEMPERATURE,
    };
    // The command line accepts alternate names such as "top-k" and "nucleus". An unknown name is
    // skipped without an error, so four names leave a chain of three in the order given.
    EXPECT_EQ(parse_args({ "--samplers", "top-k;nucleus;bogus;temp" }).sparams.samplers, kpt);
    // The unknown letter x is skipped in the same way.
    EXPECT_EQ(parse_args({ "--sampling-seq", "kxt" }).sparams.samplers,
              (std::vector<vemba_sampler_type>{ VEMBA_SAMPLER_TYPE_TOP_K, VEMBA_SAMPLER_TYPE_TEMPERATURE }));
    // An empty value is no error and gives an empty chain.
    EXPECT_TRUE(parse_args({ "--samplers", "" }).sparams.samplers.empty());

    // Alternate names only when allowed; order and repetitions stay.
    EXPECT_EQ(sampler_types_from_names({ "top-k", "top_k", "temp", "temperature", "temperature" }, false),
              (std::vector<vemba_sampler_type>{ VEMBA_SAMPLER_TYPE_TOP_K, VEMBA_SAMPLER_TYPE_TEMPERATURE,
                                                VEMBA_SAMPLER_TYPE_TEMPERATURE }));
    // Both spellings of a sampler map to the same type, and neither is merged with the other.
    EXPECT_EQ(sampler_types_from_names({ "tfs", "tfs-z", "typical", "typical-p", "min-p", "top-p" }, true),
              (std::vector<vemba_sampler_type>{ VEMBA_SAMPLER_TYPE_TFS_Z, VEMBA_SAMPLER_TYPE_TFS_Z,
                                                VEMBA_SAMPLER_TYPE_TYPICAL_P, VEMBA_SAMPLER_TYPE_TYPICAL_P,
                                                VEMBA_SAMPLER_TYPE_MIN_P, VEMBA_SAMPLER_TYPE_TOP_P }));
    EXPECT_EQ(sampler_types_from_chars("fympk"),
              (std::vector<vemba_sampler_type>{ VEMBA_SAMPLER_TYPE_TFS_Z, VEMBA_SAMPLER_TYPE_TYPICAL_P,
                                                VEMBA_SAMPLER_TYPE_MIN_P, VEMBA_SAMPLER_TYPE_TOP_P,
                                                VEMBA_SAMPLER_TYPE_TOP_K }));

    // The enum values are the letters of the sampling sequence, which is why a char can be cast to
    // the type. A letter that belongs to no sampler gives an empty name.
    const std::pair<char, const char *> names[] = {
        { 'k', "top_k" }, { 'f', "tfs_z" }, { 'y', "typical_p" }, { 'p', "top_p" }, { 'm', "min_p" },
        { 't', "temperature" }, { 'x', "" }, { '\0', "" },
    };
    for (const auto & [letter, name] : names) {
        EXPECT_EQ(sampler_type_to_name_string((vemba_sampler_type) letter), name) << letter;
    }
}

TEST(OptionLoop, MetadataOverrides) {
    const gpt_params p = parse_args({ "--override-kv", "general.name=str:", "--override-kv", "a.count=int:-42",
                                      "--override-kv", "a.scale=float:0.5", "--override-kv", "a.flag=bool:true" });
    // The option loop closes a non-empty list with an additional entry, so the size is one more
    // than the number of options. An assertion that stops the test is needed because the indexes
    // below rely on it.
    ASSERT_EQ(p.kv_overrides.size(), 5u) << "four overrides and the terminator";
    EXPECT_EQ(p.kv_overrides[0].value_type, VEMBA_KV_OVERRIDE_TYPE_STR);
    EXPECT_STREQ(p.kv_overrides[0].key, "general.name");
    // Nothing after "str:" is a valid, empty string value.
    EXPECT_STREQ(p.kv_overrides[0].str_value, "");
    EXPECT_EQ(p.kv_overrides[1].int_value, -42);
    EXPECT_EQ(p.kv_overrides[2].float_value, 0.5);
    EXPECT_EQ(p.kv_overrides[3].bool_value, true);
    // The empty key marks the end, so a reader can walk the entries without knowing the count.
    EXPECT_EQ(p.kv_overrides[4].key[0], '\0');
    // With no overrides there is no terminator either; the list stays empty.
    EXPECT_TRUE(parse_args({}).kv_overrides.empty());

    // The parser itself only returns false; the option loop turns that into the invalid-parameter
    // error.
    EXPECT_EQ(parse_error({ "--override-kv", "a.flag=bool:yes" }), invalid("--override-kv"));

    // A key or a string value may have at most 127 bytes. The rows stand on both sides of that
    // limit: 127 passes and 128 is refused.
    const std::string key127(127, 'k');
    const std::string value127(127, 'v');
    struct row {
        std::string text;
        bool        ok;
    };
    const row rows[] = {
        { key127 + "=int:1", true },
        { key127 + "k=int:1", false },            // a key of 128 bytes
        { "s=str:" + value127, true },
        { "s=str:" + value127 + "v", false },     // a value of 128 bytes
        { "no-equals-sign", false },
        { "=int:1", false },                      // an empty key would end the list early
        { "a=blob:1", false },
        { "a=bool:yes", false },
        { "a=bool:false", true },
        { "a=int:", true },
    };
    for (const row & r : rows) {
        std::vector<vemba_model_kv_override> overrides;
        // Called directly, so a refusal shows as a return value and not as an exception.
        EXPECT_EQ(parse_kv_override(r.text.c_str(), overrides), r.ok) << r.text;
        // A refused text must leave the list untouched, with no half-filled entry. An accepted one
        // adds a single entry, since the terminator comes from the option loop and not from this
        // function.
        EXPECT_EQ(overrides.size(), r.ok ? 1u : 0u) << r.text;
    }
}

TEST(OptionLoop, Escapes) {
    const gpt_params p = parse_args({ "-e", "-p", "a\\x41\\q\\", "--in-prefix", "\\t", "--in-suffix", "\\n",
                                      "-r", "\\\"U\\\"", "--cfg-negative-prompt", "\\'" });
    EXPECT_EQ(p.prompt, "aA\\q\\");
    EXPECT_EQ(p.input_prefix, "\t");
    EXPECT_EQ(p.input_suffix, "\n");
    EXPECT_EQ(p.antiprompt.at(0), "\"U\"");
    EXPECT_EQ(p.sparams.cfg_negative_prompt, "'");
    EXPECT_EQ(parse_args({ "-p", "a\\n" }).prompt, "a\\n") << "no escapes without -e";

    // A \x escape needs two hex digits; with fewer, or with a letter such as g, the text stays as
    // it was. \x00 puts a real zero byte in the result, so that expected string needs its length.
    // The \xff literal is split from "end" because C++ would otherwise read the e as a further hex
    // digit.
    const std::pair<std::string, std::string> rows[] = {
        { "\\n\\r\\t\\'\\\"\\\\", "\n\r\t'\"\\" },
        { "end\\x4", "end\\x4" },          // one digit short: unchanged
        { "\\x", "\\x" },
        { "\\x4g", "\\x4g" },
        { "\\x7e\\x00z", std::string("~\0z", 3) },
        { "\\xffend", "\xff" "end" },
        { "\\q", "\\q" },
        { "tail\\", "tail\\" },
        { "", "" },
    };
    for (const auto & [input, expected] : rows) {
        // process_escapes rewrites its argument in place, so it gets a copy and the input stays
        // readable for the failure message.
        std::string text = input;
        process_escapes(text);
        EXPECT_EQ(text, expected) << input;
    }
}

TEST(OptionLoop, ModelPathDefaults) {
    EXPECT_EQ(parse_args({}).model, VEMBA_DEFAULT_MODEL);
    // The literal path pins the default itself; comparing with the macro alone would follow any
    // change to it.
    EXPECT_EQ(parse_args({}).model, "models/kjv-7m-q8_0.zekt");
    EXPECT_EQ(parse_args({ "-m", "x.zekt" }).model, "x.zekt");
    // The local name is the last part of the URL path, without the query and the fragment, placed
    // in the models folder.
    EXPECT_EQ(parse_args({ "-mu", "https://example.org/dir/m.zekt?download=1#part" }).model, "models/m.zekt");
    // A model given by hand wins over the name taken from the URL.
    EXPECT_EQ(parse_args({ "-mu", "https://example.org/dir/m.zekt", "-m", "local.zekt" }).model, "local.zekt");

    // The file name inside the repository keeps its folder, while the local path uses just the
    // last part: "sub/f.zekt" becomes "models/f.zekt".
    const gpt_params hub = parse_args({ "-hfr", "user/repo", "-hff", "sub/f.zekt" });
    EXPECT_EQ(hub.model, "models/f.zekt");
    EXPECT_EQ(hub.hf_file, "sub/f.zekt");
    // Without --hf-file the model name serves as the repository file as well, and the local path
    // is left as given.
    const gpt_params hub_model = parse_args({ "--hf-repo", "user/repo", "--model", "mine.zekt" });
    EXPECT_EQ(hub_model.hf_file, "mine.zekt");
    EXPECT_EQ(hub_model.model, "mine.zekt");
    // This message carries its own newline, unlike the errors that name an option, so the
    // comparison must include it.
    EXPECT_EQ(parse_error({ "-hfr", "user/repo" }), "error: --hf-repo requires either --hf-file or --model\n");
}

TEST(OptionLoop, ChecksAfterTheLoop) {
    // The conflict is looked for once the whole line has been read, so it is found whichever of
    // the two options comes first. Instruct mode and interactive-first count as interactive here.
    const std::string message = "error: --prompt-cache-all not supported in interactive mode yet\n";
    EXPECT_EQ(parse_error({ "--prompt-cache-all", "-i" }), message);
    EXPECT_EQ(parse_error({ "--interactive-first", "--prompt-cache-all" }), message);
    EXPECT_EQ(parse_error({ "--prompt-cache-all", "-ins" }), message);
    // Conversation mode alone does not trigger the check.
    EXPECT_TRUE(parse_args({ "--prompt-cache-all", "-cnv" }).prompt_cache_all);

    // The folder gets a closing slash so that file names can be joined to it directly. A slash
    // already there is not doubled, and an empty value stays empty, since a lone slash would mean
    // the root folder.
    EXPECT_EQ(parse_args({ "-ld", "logs" }).logdir, "logs/");
    EXPECT_EQ(parse_args({ "--logdir", "logs/" }).logdir, "logs/");
    EXPECT_EQ(parse_args({ "-ld", "" }).logdir, "");
}

TEST(OptionLoop, EnumeratedValues) {
    EXPECT_EQ(parse_args({ "--rope-scaling", "none" }).rope_scaling_type, VEMBA_ROPE_SCALING_TYPE_NONE);
    EXPECT_EQ(parse_args({ "--rope-scaling", "linear" }).rope_scaling_type, VEMBA_ROPE_SCALING_TYPE_LINEAR);
    EXPECT_EQ(parse_args({ "--rope-scaling", "yarn" }).rope_scaling_type, VEMBA_ROPE_SCALING_TYPE_YARN);
    EXPECT_EQ(parse_args({ "--pooling", "none" }).pooling_type, VEMBA_POOLING_TYPE_NONE);
    EXPECT_EQ(parse_args({ "--pooling", "mean" }).pooling_type, VEMBA_POOLING_TYPE_MEAN);
    EXPECT_EQ(parse_args({ "--pooling", "cls" }).pooling_type, VEMBA_POOLING_TYPE_CLS);
    // An empty value is accepted here and means the same as "distribute".
    EXPECT_EQ(parse_args({ "--numa", "" }).numa, TEZO_NUMA_STRATEGY_DISTRIBUTE);
    EXPECT_EQ(parse_args({ "--numa", "distribute" }).numa, TEZO_NUMA_STRATEGY_DISTRIBUTE);
    EXPECT_EQ(parse_args({ "--numa", "isolate" }).numa, TEZO_NUMA_STRATEGY_ISOLATE);
    EXPECT_EQ(parse_args({ "--numa", "numactl" }).numa, TEZO_NUMA_STRATEGY_NUMACTL);
    EXPECT_EQ(parse_args({ "-sm", "none" }).split_mode, VEMBA_SPLIT_MODE_NONE);
    EXPECT_EQ(parse_args({ "--split-mode", "row" }).split_mode, VEMBA_SPLIT_MODE_ROW);
    // One share is within the one-device limit, so it is stored at index 0; two shares are refused
    // below with either separator.
    EXPECT_EQ(parse_args({ "-ts", "3" }).tensor_split[0], 3.0f);
    for (const char * option : { "--rope-scaling", "--pooling", "--numa", "-sm" }) {
        EXPECT_EQ(parse_error({ option, "bogus" }), invalid(option));
    }
    // This build places a model on one device at most.
    EXPECT_EQ(parse_error({ "-ts", "3,1" }), invalid("-ts"));
    EXPECT_EQ(parse_error({ "--tensor-split", "3/1" }), invalid("--tensor-split"));
}

TEST(OptionLoop, SchemaValuesThatFail) {
    // Broken JSON and a bad $ref are different failures inside the conversion, yet the caller sees
    // the same option error for both.
    EXPECT_EQ(parse_error({ "-j", "{not json" }), invalid("-j"));
    EXPECT_EQ(parse_error({ "--json-schema", "{\"$ref\": 5}" }), invalid("--json-schema"));
}

TEST(OptionLoop, AdaptersAndControlVectors) {
    // The scaled forms take two words, a name and a factor; the plain forms use a factor of 1. The
    // -2 is read as a factor although it starts with a dash, because an option takes the words
    // after it without looking at them as options.
    const gpt_params p = parse_args({ "--lora", "a.bin", "--lora-scaled", "b.bin", "0.5", "--control-vector", "c.zekt",
                                      "--control-vector-scaled", "d.zekt", "-2", "--control-vector-layer-range", "3",
                                      "7", "--lora-base", "base.zekt" });
    ASSERT_EQ(p.lora_adapter.size(), 2u);
    EXPECT_EQ(p.lora_adapter[0], (std::pair<std::string, float>("a.bin", 1.0f)));
    EXPECT_EQ(p.lora_adapter[1], (std::pair<std::string, float>("b.bin", 0.5f)));
    // Giving a LoRA adapter turns memory mapping off; the last check shows that a control vector
    // does not.
    EXPECT_FALSE(p.use_mmap);
    ASSERT_EQ(p.control_vectors.size(), 2u);
    EXPECT_EQ(p.control_vectors[0].fname, "c.zekt");
    EXPECT_EQ(p.control_vectors[0].strength, 1.0f);
    EXPECT_EQ(p.control_vectors[1].fname, "d.zekt");
    EXPECT_EQ(p.control_vectors[1].strength, -2.0f);
    EXPECT_EQ(p.control_vector_layer_start, 3);
    EXPECT_EQ(p.control_vector_layer_end, 7);
    EXPECT_EQ(p.lora_base, "base.zekt");
    EXPECT_TRUE(parse_args({ "--control-vector", "c.zekt" }).use_mmap);
}

// Every option that takes values, each with its values, so that a missing one can be tried at
// the end of the line.
const std::vector<std::vector<std::string>> k_value_options = {
    { "-s", "1" }, { "--seed", "1" }, { "-t", "1" }, { "--threads", "1" }, { "-tb", "1" }, { "--threads-batch", "1" },
    { "-td", "1" }, { "--threads-draft", "1" }, { "-tbd", "1" }, { "--threads-batch-draft", "1" },
    { "-p", "x" }, { "--prompt", "x" }, { "--prompt-cache", "x" }, { "-bf", "FILE" }, { "--binary-file", "FILE" },
    { "-f", "FILE" }, { "--file", "FILE" }, { "-n", "1" }, { "--n-predict", "1" }, { "--top-k", "1" },
    { "-c", "1" }, { "--ctx-size", "1" }, { "--grp-attn-n", "1" }, { "-gan", "1" }, { "--grp-attn-w", "1" },
    { "-gaw", "1" }, { "--rope-freq-base", "1" }, { "--rope-freq-scale", "1" }, { "--rope-scaling", "yarn" },
    { "--rope-scale", "2" }, { "--yarn-orig-ctx", "1" }, { "--yarn-ext-factor", "1" }, { "--yarn-attn-factor", "1" },
    { "--yarn-beta-fast", "1" }, { "--yarn-beta-slow", "1" }, { "--pooling", "mean" }, { "--defrag-thold", "1" },
    { "-dt", "1" }, { "--samplers", "top_k" }, { "--sampling-seq", "k" }, { "--top-p", "1" }, { "--min-p", "1" },
    { "--temp", "1" }, { "--tfs", "1" }, { "--typical", "1" }, { "--repeat-last-n", "1" },
    { "--repeat-penalty", "1" }, { "--frequency-penalty", "1" }, { "--presence-penalty", "1" },
    { "--dynatemp-range", "1" }, { "--dynatemp-exp", "1" }, { "--mirostat", "1" }, { "--mirostat-lr", "1" },
    { "--mirostat-ent", "1" }, { "--cfg-negative-prompt", "x" }, { "--cfg-negative-prompt-file", "FILE" },
    { "--cfg-scale", "1" }, { "-b", "1" }, { "--batch-size", "1" }, { "-ub", "1" }, { "--ubatch-size", "1" },
    { "--keep", "1" }, { "--draft", "1" }, { "--chunks", "1" }, { "-np", "1" }, { "--parallel", "1" },
    { "-ns", "1" }, { "--sequences", "1" }, { "--p-split", "1" }, { "-ps", "1" }, { "-m", "x" },
    { "--model", "x" }, { "-md", "x" }, { "--model-draft", "x" }, { "-a", "x" }, { "--alias", "x" },
    { "-mu", "x" }, { "--model-url", "x" }, { "-hfr", "x" }, { "--hf-repo", "x" }, { "-hff", "x" },
    { "--hf-file", "x" }, { "--lora", "x" }, { "--lora-scaled", "x", "1" }, { "--lora-base", "x" },
    { "--control-vector", "x" }, { "--control-vector-scaled", "x", "1" },
    { "--control-vector-layer-range", "1", "2" }, { "--mmproj", "x" }, { "--image", "x" },
    { "-ctk", "q8_0" }, { "--cache-type-k", "q8_0" }, { "-ctv", "q8_0" }, { "--cache-type-v", "q8_0" },
    { "--gpu-layers", "1" }, { "-ngl", "1" }, { "--n-gpu-layers", "1" }, { "--gpu-layers-draft", "1" },
    { "-ngld", "1" }, { "--n-gpu-layers-draft", "1" }, { "--main-gpu", "0" }, { "-mg", "0" },
    { "--split-mode", "layer" }, { "-sm", "layer" }, { "--tensor-split", "1" }, { "-ts", "1" }, { "--rpc", "x" },
    { "--numa", "isolate" }, { "-r", "x" }, { "--reverse-prompt", "x" }, { "-ld", "x" }, { "--logdir", "x" },
    { "-lcs", "x" }, { "--lookup-cache-static", "x" }, { "-lcd", "x" }, { "--lookup-cache-dynamic", "x" },
    { "--save-all-logits", "x" }, { "--kl-divergence-base", "x" }, { "--ppl-stride", "1" }, { "-ptc", "1" },
    { "--print-token-count", "1" }, { "--ppl-output-type", "1" }, { "--hellaswag-tasks", "1" },
    { "--winogrande-tasks", "1" }, { "--multiple-choice-tasks", "1" }, { "-l", "1+1" }, { "--logit-bias", "1+1" },
    { "--in-prefix", "x" }, { "--in-suffix", "x" }, { "--grammar", "x" }, { "--grammar-file", "FILE" },
    { "-j", "x" }, { "--json-schema", "x" }, { "--override-kv", "a=int:1" }, { "--log-file", "x" },
};

// These must parse alone, with no word after them. The sweep below knows just what the two tables
// list, so an option added to the parser has to be entered here or above by hand.
const char * const k_flag_options[] = {
    "-e", "--escape", "--prompt-cache-all", "--prompt-cache-ro", "-i", "--interactive", "--interactive-specials",
    "--embedding", "--interactive-first", "-ins", "--instruct", "-cnv", "--conversation", "-cml", "--chatml",
    "--infill", "-dkvc", "--dump-kv-cache", "-nkvo", "--no-kv-offload", "--multiline-input", "--simple-io", "-cb",
    "--cont-batching", "-fa", "--flash-attn", "--color", "--mlock", "--no-mmap", "--verbose-prompt",
    "--no-display-prompt", "--perplexity", "--all-logits", "--check-tensors", "--hellaswag", "--winogrande",
    "--multiple-choice", "--kl-divergence", "--ignore-eos", "--penalize-nl", "--random-prompt", "--in-prefix-bos",
};

TEST(OptionLoop, EveryOptionIsKnownAndAMissingLastValueIsInvalid) {
    vk_test::temp_dir dir;
    const std::string file = dir.write_file("f.txt", "text");
    // The words are taken by value because the placeholder is replaced in them, while the table is
    // constant.
    for (std::vector<std::string> words : k_value_options) {
        // The value itself is tried where it can be without side effects on the log or a schema.
        if (words[0] != "--log-file" && words[0] != "-j" && words[0] != "--json-schema") {
            for (std::string & w : words) {
                // The tables are built before the temporary folder exists, so FILE stands for a
                // path that is known only here.
                if (w == "FILE") {
                    w = file;
                }
            }
            std::vector<std::string> full = words;
            if (words[0] == "-hfr" || words[0] == "--hf-repo") {
                full.insert(full.end(), { "-m", "y" });  // a hub repository needs a file or a model
            }
            EXPECT_EQ(parse_error(full), "no error") << words[0];
        }
        // Cut after each word: every missing value is an invalid parameter, never a crash.
        for (size_t keep = 1; keep < words.size(); ++keep) {
            // For --control-vector-layer-range with 1 and 2 this tries the option alone and then
            // with 1 only. Both errors must name the option, not the last word read. The hub
            // options fail here before the check for a file or model is reached.
            const std::vector<std::string> cut(words.begin(), words.begin() + (long) keep);
            EXPECT_EQ(parse_error(cut), invalid(words[0])) << words[0] << " with " << keep - 1 << " values";
        }
    }
    for (const char * flag : k_flag_options) {
        // The prompt-cache check needs a mode; alone every flag parses.
        EXPECT_EQ(parse_error({ flag }), "no error") << flag;
    }
}

TEST(OptionLoop, FlagsSetTheirFields) {
    // All flags share one line, so the test also shows that none of them swallows the word after
    // it. The --no- forms clear a field that is on by default.
    const gpt_params p = parse_args({ "--no-mmap", "--no-display-prompt", "--all-logits", "-fa", "--penalize-nl",
                                      "--in-prefix-bos", "--color", "-nkvo", "--ignore-eos" });
    EXPECT_FALSE(p.use_mmap);
    EXPECT_FALSE(p.display_prompt);
    EXPECT_TRUE(p.logits_all);
    EXPECT_TRUE(p.flash_attn);
    EXPECT_TRUE(p.sparams.penalize_nl);
    EXPECT_TRUE(p.input_prefix_bos);
    EXPECT_TRUE(p.use_color);
    EXPECT_TRUE(p.no_kv_offload);
    EXPECT_TRUE(p.ignore_eos);
}

TEST(OptionLoop, TextOptionsFillTheirFields) {
    struct row {
        const char * option;
        // Reads back the field that the option should fill, so one loop can check options whose
        // targets have different names.
        std::function<std::string(const gpt_params &)> field;
    };
    // These options store their text as given, so the same word "value" fits them all. For --image
    // the text becomes the first entry of a list.
    const row rows[] = {
        { "--prompt-cache", [](const gpt_params & p) { return p.path_prompt_cache; } },
        { "-md", [](const gpt_params & p) { return p.model_draft; } },
        { "--alias", [](const gpt_params & p) { return p.model_alias; } },
        { "--mmproj", [](const gpt_params & p) { return p.mmproj; } },
        { "--rpc", [](const gpt_params & p) { return p.rpc_servers; } },
        { "-lcs", [](const gpt_params & p) { return p.lookup_cache_static; } },
        { "-lcd", [](const gpt_params & p) { return p.lookup_cache_dynamic; } },
        { "--kl-divergence-base", [](const gpt_params & p) { return p.logits_file; } },
        { "--in-prefix", [](const gpt_params & p) { return p.input_prefix; } },
        { "--in-suffix", [](const gpt_params & p) { return p.input_suffix; } },
        { "--grammar", [](const gpt_params & p) { return p.sparams.grammar; } },
        { "-ctk", [](const gpt_params & p) { return p.cache_type_k; } },
        { "--cache-type-v", [](const gpt_params & p) { return p.cache_type_v; } },
        { "--image", [](const gpt_params & p) { return p.image.at(0); } },
    };
    for (const row & r : rows) {
        EXPECT_EQ(r.field(parse_args({ r.option, "value" })), "value") << r.option;
    }
    // Cache type names are checked only when a context is made.
    EXPECT_EQ(parse_args({ "-ctk", "bogus" }).cache_type_k, "bogus");
}

TEST(ValueSyntax, StringSplitKeepsTheRemainder) {
    // The number of pieces is one more than the number of separators: ";a;;b" has three and gives
    // four pieces, two of them empty. An empty text therefore gives one empty piece, not an empty
    // list.
    EXPECT_EQ(string_split("", ';'), (std::vector<std::string>{ "" }));
    EXPECT_EQ(string_split("a;", ';'), (std::vector<std::string>{ "a", "" }));
    EXPECT_EQ(string_split(";a;;b", ';'), (std::vector<std::string>{ "", "a", "", "b" }));
    EXPECT_EQ(string_split("abc", ';'), (std::vector<std::string>{ "abc" }));
}

TEST(ValueSyntax, CacheTypes) {
    const std::pair<const char *, tezo_type> rows[] = {
        { "f32", TEZO_TYPE_F32 },   { "f16", TEZO_TYPE_F16 },   { "q8_0", TEZO_TYPE_Q8_0 },
        { "q4_0", TEZO_TYPE_Q4_0 }, { "q4_1", TEZO_TYPE_Q4_1 }, { "iq4_nl", TEZO_TYPE_IQ4_NL },
        { "q5_0", TEZO_TYPE_Q5_0 }, { "q5_1", TEZO_TYPE_Q5_1 },
    };
    for (const auto & [name, type] : rows) {
        EXPECT_EQ(kv_cache_type_from_str(name), type) << name;
    }
    // Names must match exactly: the upper-case F16 is refused although f16 is known, and so are an
    // empty name and types outside the table.
    for (const char * bad : { "F16", "q4_k", "", "bf16" }) {
        // Caught by hand to check both the type and the text. The error is a std::runtime_error,
        // which parse_error would not catch.
        try {
            kv_cache_type_from_str(bad);
            // Reached only when nothing was thrown; the loop then goes on with the next name.
            ADD_FAILURE() << bad << " was accepted";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid cache type: ") + bad);
        }
    }
}

} // namespace
