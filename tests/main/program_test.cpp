// The `main` program run as a user runs it, on the shipped default model: refusals, start-up
// rules, exact output under a grammar, the loop's context handling and the run log.
#include "main_runner.h"

#include "common.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <dirent.h>
#include <regex>
#include <unistd.h>

namespace {

using vk_main_test::quick_args;
using vk_main_test::read_file;
using vk_main_test::run_main;

bool has(const std::string & text, const std::string & needle) { return text.find(needle) != std::string::npos; }

// A prompt of exactly n tokens (the begin token included) of the shipped model.
std::string prompt_of_tokens(size_t n) {
    static vemba_model * model = [] {
        vemba_backend_init();
        return vemba_load_model_from_file(vk_main_test::default_model().c_str(), vemba_model_default_params());
    }();
    std::string prompt = "the";
    while (vemba_tokenize(model, prompt, true, true).size() < n) {
        prompt += " the";
    }
    EXPECT_EQ(vemba_tokenize(model, prompt, true, true).size(), n);
    return prompt;
}

TEST(MainProgram, RefusesOtherModes) {
    vk_test::temp_dir dir;
    const struct { const char * option; const char * line; } cases[] = {
        {"--perplexity", "main: perplexity calculations are not supported by this program\n"},
        {"--embedding", "main: embedding calculations are not supported by this program\n"},
    };
    for (const auto & c : cases) {
        const auto r = run_main(quick_args({c.option, "-p", "x"}), dir.path());
        EXPECT_EQ(r.status, 0) << c.option;
        EXPECT_EQ(r.out, std::string("\n************\n") + c.line + "************\n\n");
        EXPECT_FALSE(has(r.out + r.err, "tool")) << r.out;
    }
}

TEST(MainProgram, GrammarGivesExactOutput) {
    vk_test::temp_dir dir;
    const auto r = run_main(quick_args({"-p", "Say", "--grammar", "root ::= \"Hi User:\"", "-n", "20"}), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The end token is shown as its text, like every generated token.
    EXPECT_EQ(r.out, "<|endoftext|>SayHi User:<|endoftext|>");
    EXPECT_TRUE(has(r.err, " [end of text]\n"));
    EXPECT_TRUE(has(r.err, "vemba_print_timings:       total time ="));
    EXPECT_TRUE(has(r.err, "Log end\n"));
    // The log records the command line and what the start-up did.
    const std::string log = read_file(dir.path() + "/main.log");
    EXPECT_TRUE(has(log, "] Cmd: " + vk_main_test::main_program() + " -m ")) << log.substr(0, 300);
    EXPECT_TRUE(has(log, "\"root ::= \"Hi User:\"\""));
    EXPECT_TRUE(has(log, "add_bos: 1\n"));
}

TEST(MainProgram, ContextSizeAndEmptyPrompt) {
    vk_test::temp_dir dir;
    // 5 becomes 8 (which the model library then pads); an empty prompt is the begin token alone.
    const auto r = run_main(quick_args({"-c", "5", "-p", "", "-n", "2", "-ld", dir.path() + "/logs"}), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "main: warning: minimum context size is 8, using minimum size.\n"));
    EXPECT_TRUE(has(r.err, ", n_batch = 2048, n_predict = 2, n_keep = 1\n"));
    const std::string log = read_file(dir.path() + "/main.log");
    EXPECT_TRUE(has(log, "] tokens: [ '<|endoftext|>':0 ]\n")) << log;
    const std::vector<std::string> logs = vk_main_test::files_in(dir.path() + "/logs");
    ASSERT_EQ(logs.size(), 1u);
    const YAML::Node n = YAML::LoadFile(dir.path() + "/logs/" + logs[0]);
    EXPECT_EQ(n["ctx_size"].as<int>(), 8);
    EXPECT_EQ(n["prompt_tokens"].size() + n["output_tokens"].size(), 3u);
}

TEST(MainProgram, PromptLengthLimit) {
    vk_test::temp_dir dir;
    // n_ctx - 4 tokens fit, one more is refused.
    auto r = run_main(quick_args({"-c", "32", "-p", prompt_of_tokens(28), "-n", "1"}), dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_main(quick_args({"-c", "32", "-p", prompt_of_tokens(29), "-n", "1"}), dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "main: error: prompt is too long (29 tokens, max 28)\n")) << r.err;
}

TEST(MainProgram, KeepRules) {
    vk_test::temp_dir dir;
    const std::string prompt = prompt_of_tokens(10);
    const struct { std::vector<std::string> extra; int keep; } cases[] = {
        {{"--keep", "-1"}, 10},
        {{"--keep", "5"}, 6},
        {{"--keep", "50"}, 10},
    };
    for (const auto & c : cases) {
        std::vector<std::string> args = {"-p", prompt, "-n", "1", "--verbose-prompt"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = run_main(quick_args(args), dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.err, ", n_keep = " + std::to_string(c.keep) + "\n")) << c.extra[1];
        EXPECT_TRUE(has(r.err, "main: number of tokens in prompt = 10\n"));
        EXPECT_TRUE(has(r.err, "main: static prompt based on n_keep: '"));
    }
}

TEST(MainProgram, ContextFullWithNPredictMinusTwo) {
    vk_test::temp_dir dir;
    const auto r = run_main(quick_args({"-c", "16", "-n", "-2", "-p", "In the beginning", "-ld", dir.path() + "/logs"}),
                            dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "\n\nmain: context full and n_predict == -2 => stopping\n")) << r.err;
    EXPECT_TRUE(has(r.err, "total time ="));
    EXPECT_EQ(vk_main_test::files_in(dir.path() + "/logs").size(), 1u);
}

TEST(MainProgram, ContextShiftAndSelfExtend) {
    vk_test::temp_dir dir;
    auto r = run_main(quick_args({"-c", "32", "-n", "40", "--keep", "2", "-p", "In the beginning"}), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string log = read_file(dir.path() + "/main.log");
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(context full, swapping: n_past = (\d+), n_left = \d+, n_ctx = 32, n_keep = 3, n_discard = \d+)")))
        << log;
    EXPECT_TRUE(has(log, "clear session path\n"));

    // Self-extend with groups of 2 over windows of 16: at n_past 16 the first round halves it.
    r = run_main(quick_args({"-c", "64", "-n", "30", "-gan", "2", "-gaw", "16", "-p", "In the beginning"}), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "self-extend: n_ctx_train = 512, grp_attn_n = 2, grp_attn_w = 16\n"));
    log = read_file(dir.path() + "/main.log");
    EXPECT_TRUE(has(log, "n_past_old = 16, n_past = 8, ga_i = 8\n")) << log;
    EXPECT_TRUE(has(log, "div:   [     0,     16] /      2 -> [     0,      8]\n"));

    // A window that is no multiple of the group size is a broken precondition.
    r = run_main(quick_args({"-c", "64", "-n", "3", "-gan", "3", "-gaw", "16", "-p", "In"}), dir.path());
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.err, "TEZO_ASSERT: examples/main/main:")) << r.err;
    EXPECT_TRUE(has(r.err, "grp_attn_w must be a multiple of grp_attn_n"));
}

TEST(MainProgram, GuidanceRunsPastContextShifts) {
    // The guidance context is shifted with the main one, whether its input is shorter than the
    // prompt (no negative prompt: the begin token alone), much shorter (it holds fewer tokens
    // than the shift discards) or longer.
    const struct { std::string prompt; const char * negative; } cases[] = {
        {"In the beginning", ""},
        {prompt_of_tokens(20), ""},
        {"In the beginning", "And the LORD spake unto Moses, saying"},
    };
    for (const auto & c : cases) {
        vk_test::temp_dir dir;
        const auto r = run_main(quick_args({"--cfg-scale", "2", "--cfg-negative-prompt", c.negative, "-c", "32", "-n",
                                            "100", "--ignore-eos", "-p", c.prompt, "-ld", dir.path() + "/logs"}),
                                dir.path());
        ASSERT_EQ(r.status, 0) << c.prompt << " / " << c.negative
                               << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        const std::string log = read_file(dir.path() + "/main.log");
        EXPECT_GE(vk_main_test::count_of(log, "context full, swapping:"), 2) << c.negative;
        EXPECT_TRUE(has(log, "n_remain: 0\n")) << c.negative;
        const std::vector<std::string> logs = vk_main_test::files_in(dir.path() + "/logs");
        ASSERT_EQ(logs.size(), 1u);
        const YAML::Node n = YAML::LoadFile(dir.path() + "/logs/" + logs[0]);
        EXPECT_EQ(n["output_tokens"].size(), 100u) << c.negative;
    }
}

TEST(MainProgram, SingleTokenSpecialReversePrompt) {
    vk_test::temp_dir dir;
    // The bias makes <|im_start|> (token 1) the first pick; the run stops at it.
    const auto r = run_main(quick_args({"-p", "In", "-n", "30", "-r", "<|im_start|>", "-l", "1+100"}), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "<|endoftext|>In<|im_start|>");
    const std::string log = read_file(dir.path() + "/main.log");
    EXPECT_TRUE(has(log, "found antiprompt: ")) << log;
}

TEST(MainProgram, InputTooLongNotice) {
    vk_test::temp_dir dir;
    std::string input;
    for (int i = 0; i < 30; i++) {
        input += " the";
    }
    const auto r = run_main(quick_args({"--interactive-first", "--simple-io", "-c", "16", "-n", "-2", "-p", "In"}),
                            dir.path(), input + "\n", 60);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(<<input too long: skipped \d+ tokens>>)"))) << r.out;
    EXPECT_TRUE(has(r.err, "context full and n_predict == -2 => stopping"));
}

TEST(MainProgram, RunLogOfARun) {
    vk_test::temp_dir dir;
    const std::string logdir = dir.path() + "/run logs: x";
    const auto r = run_main(quick_args({"-p", "Say: \"it\"", "--grammar", "root ::= \"Hi User:\"", "-n", "20",
                                        "-r", "User:\n", "-ld", logdir}),
                            dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> logs = vk_main_test::files_in(logdir);
    ASSERT_EQ(logs.size(), 1u);
    const YAML::Node n = YAML::LoadFile(logdir + "/" + logs[0]);
    EXPECT_EQ(n["binary"].as<std::string>(), "main");
    EXPECT_EQ(n["prompt"].as<std::string>(), "Say: \"it\"");
    EXPECT_EQ(n["grammar"].as<std::string>(), "root ::= \"Hi User:\"");
    EXPECT_EQ(n["reverse_prompt"][0].as<std::string>(), "User:\n");
    EXPECT_EQ(n["logdir"].as<std::string>(), logdir + "/");
    EXPECT_EQ(n["model"].as<std::string>(), vk_main_test::default_model());
    EXPECT_EQ(n["seed"].as<unsigned>(), 42u);
    // The prompt went in one batch; each generated token is in the output.
    EXPECT_EQ(n["output"].as<std::string>(), "Hi User:<|endoftext|>");
    EXPECT_GE(n["prompt_tokens"].size(), 2u);
    EXPECT_GE(n["n_eval"].as<int>(), 1);
}

TEST(MainProgram, RunsTheShippedModelWithoutOption) {
    vk_test::temp_dir dir;
    const std::string source_models = vk_main_test::default_model().substr(0, vk_main_test::default_model().rfind('/'));
    ASSERT_EQ(symlink(source_models.c_str(), (dir.path() + "/models").c_str()), 0);
    const auto r = run_main({"-t", "2", "-s", "1", "-p", "In", "-n", "3"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "from models/kjv-7m-q8_0.zekt")) << r.err.substr(0, 2000);
}

TEST(MainProgram, MissingModelFails) {
    vk_test::temp_dir dir;
    const auto r = run_main({"-m", dir.path() + "/none.zekt", "-p", "x"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "main: error: unable to load model\n")) << r.err;
}

} // namespace
