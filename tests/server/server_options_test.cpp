// The server's command line: a table of option cases, the ones the parser refuses (message and
// status 1), help, and the usage text against its reviewed golden file.
#include "base/server_log.h"
#include "http/server_params.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

// The directory is compiled in, so the test finds the file, and rewrites it in place, whatever
// directory it is run from.
const std::string k_golden = std::string(VK_SERVER_TEST_DIR) + "/usage_golden.txt";

// One parse fills both structures, so a check can look at server and model settings together.
struct parsed {
    server_params sparams;
    gpt_params    params;
};

// The pointers in argv refer to the strings in args, so args must not grow or change once they are
// taken. A refused option ends the process, so refusals must go through parse_in_child.
parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "server");
    std::vector<char *> argv;
    for (std::string & a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    parsed p;
    // The count is taken from args and so leaves out the null that closes argv, as for a real
    // main.
    server_params_parse((int) args.size(), argv.data(), p.sparams, p.params);
    return p;
}

std::string write_file(const vk_test::temp_dir & dir, const std::string & name, const std::string & text) {
    const std::string path = dir.path() + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the path is handed out. Binary mode keeps "\r\n" as written, which the cases below rely on.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(ServerOptions, AcceptedCases) {
    vk_test::temp_dir dir;
    const std::string keys = write_file(dir, "keys", "alpha\n\nbeta\r\n\ngamma");
    struct accepted {
        std::vector<std::string>      args;
        // Each check gets the result of its own parse, which started from default values, so no
        // case sees the options of another.
        std::function<void(parsed &)> check;
    };
    const std::vector<accepted> cases = {
        { {}, [](parsed & p) {
            EXPECT_EQ(p.params.model, VEMBA_DEFAULT_MODEL);
            EXPECT_EQ(p.sparams.port, 8080);
            EXPECT_EQ(p.sparams.hostname, "127.0.0.1");
            EXPECT_EQ(p.sparams.read_timeout, 600);
            EXPECT_EQ(p.sparams.n_threads_http, -1);
            EXPECT_TRUE(p.sparams.slots_endpoint);
            EXPECT_FALSE(p.sparams.metrics_endpoint);
            EXPECT_TRUE(p.sparams.slot_save_path.empty());
            EXPECT_TRUE(p.sparams.api_keys.empty());
        } },
        { { "--timeout", "30" }, [](parsed & p) {
            // One option sets both the read and the write timeout.
            EXPECT_EQ(p.sparams.read_timeout, 30);
            EXPECT_EQ(p.sparams.write_timeout, 30);
        } },
        { { "-to", " +45xyz" }, [](parsed & p) { EXPECT_EQ(p.sparams.write_timeout, 45) << "leading space, sign, trailing text"; } },
        { { "--slot-save-path", "slots" }, [](parsed & p) { EXPECT_EQ(p.sparams.slot_save_path, "slots/"); } },
        { { "--slot-save-path", "slots/" }, [](parsed & p) { EXPECT_EQ(p.sparams.slot_save_path, "slots/"); } },
        { { "--slot-save-path", "" }, [](parsed & p) { EXPECT_EQ(p.sparams.slot_save_path, ""); } },
        { { "--numa", "" }, [](parsed & p) { EXPECT_EQ(p.params.numa, (tezo_numa_strategy) 1); } },
        { { "--numa", "numactl" }, [](parsed & p) { EXPECT_EQ(p.params.numa, (tezo_numa_strategy) 3); } },
        { { "--api-key-file", keys }, [](parsed & p) {
            // Lines end at "\n" alone, so the "\r" stays part of the second key. Empty lines give
            // no key, and the last line counts although no newline ends it.
            EXPECT_EQ(p.sparams.api_keys, (std::vector<std::string>{ "alpha", "beta\r", "gamma" }));
        } },
        { { "--api-key", "one", "--api-key-file", keys, "--api-key", "two" }, [](parsed & p) {
            // One key, three from the file and one more make 5; neither option clears what the
            // other has added.
            EXPECT_EQ(p.sparams.api_keys.size(), 5u) << "keys add up";
        } },
        { { "--ctx_size", "123" }, [](parsed & p) { EXPECT_EQ(p.params.n_ctx, 123); } },
        { { "-c", "1", "--ctx-size", "2" }, [](parsed & p) { EXPECT_EQ(p.params.n_ctx, 2) << "the later one wins"; } },
        { { "--rope-scaling", "yarn", "--pooling", "cls" }, [](parsed & p) {
            EXPECT_EQ((int) p.params.rope_scaling_type, 2);
            EXPECT_EQ((int) p.params.pooling_type, 2);
        } },
        { { "-np", "4", "-b", "4", "--embeddings", "--metrics", "--slots-endpoint-disable", "-fa" }, [](parsed & p) {
            // Four slots with a batch of 4 is the upper limit itself, and is accepted; the refused
            // cases go one past it.
            EXPECT_EQ(p.params.n_parallel, 4);
            EXPECT_TRUE(p.params.embedding);
            EXPECT_TRUE(p.sparams.metrics_endpoint);
            EXPECT_FALSE(p.sparams.slots_endpoint);
            EXPECT_TRUE(p.params.flash_attn);
        } },
        { { "--lora-scaled", "a.bin", "0.5", "--lora", "b.bin" }, [](parsed & p) {
            // Stops this check before the element is read if the list is shorter. It leaves only
            // the lambda, so the loop goes on to the next case.
            ASSERT_EQ(p.params.lora_adapter.size(), 2u);
            EXPECT_FLOAT_EQ(std::get<1>(p.params.lora_adapter[0]), 0.5f);
            // Memory mapping is switched off as a side effect of asking for an adapter.
            EXPECT_FALSE(p.params.use_mmap);
        } },
        { { "--override-kv", "tokenizer.tezo.add_bos_token=bool:false" }, [](parsed & p) {
            // One override makes two entries, because an entry with an empty key is appended to
            // mark the end of the list.
            ASSERT_EQ(p.params.kv_overrides.size(), 2u);
            EXPECT_EQ(p.params.kv_overrides.back().key[0], '\0') << "the terminator";
        } },
        { { "-spf", write_file(dir, "sys", "You are\r\nhelpful.\n") }, [](parsed & p) {
            // The file is taken byte for byte, with its "\r\n" and its final newline.
            EXPECT_EQ(p.sparams.system_prompt, "You are\r\nhelpful.\n");
        } },
        { { "--chat-template", "chatml" }, [](parsed & p) { EXPECT_EQ(p.sparams.chat_template, "chatml"); } },
        { { "-hfr", "org/repo", "-hff", "dir/file.zekt" }, [](parsed & p) { EXPECT_EQ(p.params.model, "models/file.zekt"); } },
    };
    for (const accepted & c : cases) {
        std::string line;
        // The brackets make an empty argument visible in a failure message, as "[]".
        for (const std::string & a : c.args) line += "[" + a + "] ";
        SCOPED_TRACE(line);
        // Keeps whatever parsing prints out of the test's output. The capture must be ended before
        // the next round, since only one can be active at a time.
        testing::internal::CaptureStdout();
        parsed p = parse(c.args);
        testing::internal::GetCapturedStdout();
        c.check(p);
    }
}

TEST(ServerOptions, LogFormatTextSwitchesTheLog) {
    parse({ "--log-format", "text" });
    EXPECT_FALSE(server_log_json);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // line begins with the level.
    EXPECT_EQ(server_log_line("INFO", "f", 1, "m", json::object()).rfind("INFO", 0), 0u);
    // The format is a global that outlives the parse, so this second call also puts JSON back for
    // the tests that follow.
    parse({ "--log-format", "json" });
    EXPECT_TRUE(server_log_json);
}

// Runs the parser in a child whose standard output joins its standard error.
void parse_in_child(const std::vector<std::string> & args) {
    // A death test matches its pattern against standard error alone, while the usage text goes to
    // standard output. The two must be joined before the parser runs.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    parse(args);
    // 42 is neither the 0 of help nor the 1 of a refusal, so a command line that is accepted by
    // mistake fails the status check.
    exit(42);  // the parser was expected to end the process
}

TEST(ServerOptionsDeathTest, RefusedCases) {
    // In this style the child starts the test program afresh instead of continuing from a fork,
    // which avoids inheriting a state that other threads were changing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct refused {
        std::vector<std::string> args;
        // Matched as a regular expression, so literal parentheses in a message have to be escaped.
        std::string              stderr_regex;
    };
    const std::string invalid = "error: invalid parameter for argument: ";
    // Each error names the option at fault, not its value. In the third row "1e3x" is accepted for
    // -c as the number 1 with trailing text, and the complaint is about -ctk, which has no value.
    // --lora-scaled needs two values and gets one. Names are case-sensitive, and the underscore
    // spelling that works for --ctx_size does not for --batch_size. Without -b the limit on slots
    // is 2048.
    const std::vector<refused> cases = {
        { { "--port", "abc" }, invalid + "--port" },
        { { "--port", "99999999999" }, invalid + "--port" },
        { { "-c", "1e3x", "-ctk" }, invalid + "-ctk" },
        { { "--lora-scaled", "a.bin" }, invalid + "--lora-scaled" },
        { { "--rope-freq-base", "x" }, invalid + "--rope-freq-base" },
        { { "--log-format", "xml" }, invalid + "--log-format" },
        { { "--rope-scaling", "cubic" }, invalid + "--rope-scaling" },
        { { "--pooling", "max" }, invalid + "--pooling" },
        { { "--numa", "spread" }, invalid + "--numa" },
        { { "--split-mode", "column" }, invalid + "--split-mode" },
        { { "--batch_size", "8" }, "error: unknown argument: --batch_size" },
        { { "--Port", "1" }, "error: unknown argument: --Port" },
        { { "--chat-template", "no-such-template" },
          "error: the supplied chat template is not supported: no-such-template\n"
          "note: vembakit supports only its built-in chat templates\n" + invalid + "--chat-template" },
        { { "--api-key-file", "/nonexistent/keys" }, "error: failed to open file '/nonexistent/keys'\n" + invalid + "--api-key-file" },
        { { "-spf", "/nonexistent/sys" }, "error: failed to open file '/nonexistent/sys'\n" + invalid + "-spf" },
        { { "--override-kv", "key=complex:1" }, "error: Invalid type for KV override: key=complex:1\n" + invalid + "--override-kv" },
        { { "-hfr", "org/repo" }, "error: --hf-repo requires either --hf-file or --model" },
        { { "-np", "0" }, "error: --parallel must be between 1 and the batch size \\(2048\\): 0" },
        { { "-np", "9", "-b", "8" }, "error: --parallel must be between 1 and the batch size \\(8\\): 9" },
    };
    for (const refused & c : cases) {
        std::string line;
        for (const std::string & a : c.args) line += "[" + a + "] ";
        SCOPED_TRACE(line);
        // The usage text with its default values follows every refusal.
        EXPECT_EXIT(parse_in_child(c.args), testing::ExitedWithCode(1), c.stderr_regex + "(.|\n)*usage: server \\[options\\]");
    }
}

TEST(ServerOptionsDeathTest, HelpShowsDefaultsAndExitsZero) {
    // -c 77 and --port 9 still show as 512 and 8080, because help prints fresh defaults. The
    // verbose switch is a global outside those structures, so -v does show.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Options before -h do not show in the help, except the verbose line.
    EXPECT_EXIT(parse_in_child({ "-c", "77", "--port", "9", "-v", "-h" }), testing::ExitedWithCode(0),
                "verbose output \\(default: enabled\\)(.|\n)*size of the prompt context \\(default: 512\\)(.|\n)*"
                "port to listen \\(default  \\(default: 8080\\)");
}

// Returns the printed text, so that tests can compare and search it in this process, without a
// child.
std::string usage_of(const gpt_params & params, const server_params & sparams) {
    testing::internal::CaptureStdout();
    server_print_usage("server", params, sparams);
    return testing::internal::GetCapturedStdout();
}

TEST(ServerOptions, UsageMatchesTheGoldenFile) {
    gpt_params params;
    params.n_threads = 8;  // the machine's count would make the file machine-dependent
    // The usage text shows this global, and an earlier test may have changed it. It is fixed for
    // the golden text and then put back, so the order of tests does not matter.
    const bool verbose = server_verbose;
    server_verbose = false;
    const std::string text = usage_of(params, server_params());
    server_verbose = verbose;
    // Only the variable's presence counts, so an empty value also rewrites the file. The
    // comparison below then reads back what was just written and passes, which leaves the diff as
    // the real check of that run.
    if (getenv("VK_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(k_golden, std::ios::binary) << text;
    }
    // If the file cannot be opened nothing is copied, and the comparison fails against an empty
    // text.
    std::ifstream in(k_golden, std::ios::binary);
    std::ostringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(text, golden.str()) << "run with VK_UPDATE_GOLDEN=1 to rewrite " << k_golden << " and review the diff";

    // Every option the parser takes is listed, but the four spellings the text leaves out.
    for (const char * spelling : { "--port", "--host", "--path", "--api-key-file", "--timeout", "--model", "--rpc",
                                   "--model-url", "--hf-repo", "--hf-file", "--alias", "--help", "--ctx-size",
                                   "--rope-scaling", "--rope-freq-base", "--rope-freq-scale", "--yarn-ext-factor",
                                   "--yarn-attn-factor", "--yarn-beta-fast", "--yarn-beta-slow", "--pooling",
                                   "--defrag-thold", "--threads", "--grp-attn-n", "--grp-attn-w", "--threads-batch",
                                   "--threads-http", "--batch-size", "--ubatch-size", "--lora", "--lora-base",
                                   "--verbose", "--numa", "--embeddings", "--cont-batching", "--flash-attn",
                                   "--parallel", "--n-predict", "--system-prompt-file", "--cache-type-k",
                                   "--cache-type-v", "--log-format", "--log-disable", "--slots-endpoint-disable",
                                   "--metrics", "--slot-save-path", "--chat-template", "--override-kv" }) {
        // The added space ends the name, so "--lora-base" cannot stand in for a missing "--lora",
        // nor "--threads-batch" for "--threads".
        EXPECT_NE(text.find(std::string(spelling) + " "), std::string::npos) << spelling;
    }
    // "--embedding " carries its own trailing space because the listed "--embeddings" would match
    // without it.
    for (const char * hidden : { "--ctx_size", "--lora-scaled", "--embedding ", "--gpu-layers" }) {
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
    }
    // The text shows the records it is given.
    gpt_params other;
    other.n_ctx = 1234;
    // Only one line is searched for, so the thread count can stay at the machine's own value here.
    EXPECT_NE(usage_of(other, server_params()).find("size of the prompt context (default: 1234)"), std::string::npos);
}

} // namespace
