// The option parser as a program meets it: exit statuses, messages on standard error, the help
// text on standard output and the log options, each run in a child process in a fresh folder.
#include "child_process.h"
#include "file_text.h"
#include "common.h"
#include "usage_text.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using vk_test::strip_stamps;

// Starts a driver program with one command line per case and compares what it leaves behind: exit
// status, standard output, standard error and log files. A run object does the work in its
// constructor: it makes a folder, writes the setup file if one is named, starts the child there
// and keeps the result for the test to read. The expected help text is computed in this process by
// built_in_usage(), so the tests and the driver must be built with the same settings.
const std::string k_driver = VK_PARSE_DRIVER;

// The folder is a member, not a local of the constructor, so its files can still be read after the
// child has ended.
struct run {
    vk_test::temp_dir     dir;
    vk_test::child_result result;

    explicit run(const std::vector<std::string> & args, const std::string & setup_file = std::string(),
                 const std::string & setup_text = std::string()) {
        // The setup file has to exist before the child starts, because the child opens it by its
        // bare name from this folder. An empty name skips the step and setup_text is ignored.
        if (!setup_file.empty()) {
            dir.write_file(setup_file, setup_text);
        }
        result = vk_test::run_child(k_driver, args, dir.path());
    }

    // A file that was not made reads as "<missing>", which tells it apart from an empty one.
    std::string file(const std::string & name) const { return vk_test::file_text(dir.path() + "/" + name); }
};

// The help text the driver prints: built-in defaults, named after the driver.
std::string built_in_usage() {
    // The parameters are freshly constructed, so nothing from a command line can enter the
    // expected text.
    return usage_text(k_driver.c_str(), gpt_params(), usage_features_of_build());
}

TEST(ParserProcess, BadCommandLinesEndWithStatusOneAndTheHelp) {
    struct row {
        std::vector<std::string> args;
        std::string              err;
    };
    // Reasons run from the inside out: 99999999999 is above the int limit of 2147483647, so the
    // range line comes first and the line naming the option second. For "many" the bare exception
    // text is printed. The two checks made after the loop end in two newlines, one from the
    // message itself and one added when it is printed.
    const row rows[] = {
        { { "--bogus" }, "error: unknown argument: --bogus\n" },
        { { "-c", "256", "--log_disable" }, "error: unknown argument: --log-disable\n" },
        { { "-c" }, "error: invalid parameter for argument: -c\n" },
        { { "-ctk" }, "error: invalid parameter for argument: -ctk\n" },
        { { "-c", "many" }, "stoi\n" },
        { { "-c", "99999999999" },
          "error: value out of range: 99999999999\nerror: invalid parameter for argument: -c\n" },
        { { "-hfr", "user/repo" }, "error: --hf-repo requires either --hf-file or --model\n\n" },
        { { "--prompt-cache-all", "-i" }, "error: --prompt-cache-all not supported in interactive mode yet\n\n" },
        { { "-f", "absent.txt" },
          "error: failed to open file 'absent.txt'\nerror: invalid parameter for argument: -f\n" },
        { { "--override-kv", "a=bool:yes" },
          "parse_kv_override: invalid boolean value for KV override 'a=bool:yes'\n"
          "error: Invalid type for KV override: a=bool:yes\n"
          "error: invalid parameter for argument: --override-kv\n" },
        { { "--numa", "everywhere" }, "error: invalid parameter for argument: --numa\n" },
        { { "-l", "15043*2" }, "error: invalid parameter for argument: -l\n" },
    };
    const std::string usage = built_in_usage();
    for (const row & r : rows) {
        const run child(r.args);
        EXPECT_EQ(child.result.status, 1) << r.args[0];
        EXPECT_EQ(child.result.err, r.err) << r.args[0];
        EXPECT_EQ(child.result.out, usage) << r.args[0];
    }
}

TEST(ParserProcess, SchemaValuesThatFailEndWithStatusOne) {
    // The first value is not JSON at all; the second is valid JSON whose $ref is a number instead
    // of a string.
    for (const char * value : { "{not json", "{\"$ref\": 5}" }) {
        const run child({ "-c", "64", "-j", value });
        EXPECT_EQ(child.result.status, 1) << value;
        EXPECT_NE(child.result.err.find("error: invalid parameter for argument: -j\n"), std::string::npos)
            << child.result.err;
        // rfind from position 0 can match only at the very start, so this is a starts-with test
        // that leaves the wording of the reason open.
        EXPECT_EQ(child.result.err.rfind("error: ", 0), 0u) << "the reason comes first: " << child.result.err;
    }
}

// The help option ends the parse where it stands: the unknown --bogus behind it raises no error
// and the status is 0.
TEST(ParserProcess, HelpAfterOtherOptionsShowsBuiltInDefaults) {
    const run child({ "-c", "1024", "--temp", "0.1", "--samplers", "temp", "-t", "3", "-h", "--bogus" });
    EXPECT_EQ(child.result.status, 0);
    EXPECT_EQ(child.result.err, "");
    EXPECT_EQ(child.result.out, built_in_usage());
    EXPECT_NE(child.result.out.find("(default: 512, 0 = loaded from model)"), std::string::npos);
    // Holds as long as no default or description in the help contains 1024 itself.
    EXPECT_EQ(child.result.out.find("1024"), std::string::npos);
    // Position 1, because the help opens with an empty line.
    EXPECT_EQ(child.result.out.find("usage: " + k_driver + " [options]\n"), 1u);
}

TEST(ParserProcess, Version) {
    const run child({ "--version" });
    EXPECT_EQ(child.result.status, 0);
    EXPECT_EQ(child.result.out, "");
    // regex_match must cover the whole text and a dot does not match a newline, so additional
    // lines would fail.
    EXPECT_TRUE(std::regex_match(child.result.err, std::regex("version: [0-9]+ \\([^)]+\\)\nbuilt with .+ for .+\n")))
        << child.result.err;
    EXPECT_NE(child.result.err.find(VEMBA_COMMIT), std::string::npos);
}

TEST(ParserProcess, PlacementWarnings) {
    const run child({ "-sm", "row", "-mg", "1", "-ts", "2", "-ngl", "5", "-ngld", "5" });
    EXPECT_EQ(child.result.status, 0);
    std::string expected =
        "warning: vembakit was compiled without multi-GPU support. Setting the split mode has no effect.\n"
        "warning: vembakit was compiled without multi-GPU support. Setting the main GPU has no effect.\n"
        "warning: vembakit was compiled without multi-GPU support. Setting a tensor split has no effect.\n";
    // Asked of the library in this process, so it has to agree with the driver about offload
    // support.
    if (!vemba_supports_gpu_offload()) {
        expected += "warning: not compiled with GPU offload support, --n-gpu-layers option will be ignored\n"
                    "warning: not compiled with GPU offload support, --n-gpu-layers-draft option will be ignored\n";
    }
    EXPECT_EQ(child.result.err, expected);
}

TEST(ParserProcess, BinaryPromptReportsItsSize) {
    // The length is given because the text holds a zero byte; without it the string would end
    // after "ab".
    const run child({ "-bf", "p.bin" }, "p.bin", std::string("ab\0c", 4));
    EXPECT_EQ(child.result.status, 0);
    EXPECT_EQ(child.result.err, "Read 4 bytes from binary file p.bin\n");
}

TEST(ParserProcess, LogOptions) {
    {
        // With no option the first line creates vemba.log: the time stamp in brackets, a space, the text.
        const run child({ "-c", "64" });
        EXPECT_EQ(child.result.status, 0);
        const std::string log = child.file("vemba.log");
        // The raw text is matched here, so the form of the stamp is checked too; the later cases
        // strip it.
        EXPECT_TRUE(std::regex_match(log, std::regex("\\[[0-9]+\\] parsed\n"))) << log;
        EXPECT_NE(child.result.out.find("handler=open"), std::string::npos);
    }
    {
        const run child({ "--log-disable" });
        EXPECT_EQ(child.file("vemba.log"), "<missing>");
        EXPECT_NE(child.result.out.find("handler=null"), std::string::npos);
    }
    {
        const run child({ "--log-disable", "--log-enable" });
        EXPECT_EQ(strip_stamps(child.file("vemba.log")), "parsed\n");
    }
    {
        const run child({ "--log-file", "run" });
        EXPECT_EQ(strip_stamps(child.file("run.log")), "parsed\n");
        EXPECT_EQ(child.file("vemba.log"), "<missing>");
    }
    {
        // An empty name is still a value and falls back to "unnamed"; a missing one is an error,
        // as the last case shows.
        const run child({ "--log-file", "" });
        EXPECT_EQ(strip_stamps(child.file("unnamed.log")), "parsed\n");
    }
    {
        const run child({ "--log-new", "--log-file", "run" });
        const std::string out = child.result.out;
        const size_t at = out.find("pid=");
        // Stops here if the marker is absent, since npos + 4 would wrap round to 3 and cut out
        // unrelated text.
        ASSERT_NE(at, std::string::npos);
        // With "pid=731" at position 0 the newline is at 7, so 7 - 0 - 4 = 3 characters are taken
        // from position 4.
        const std::string pid = out.substr(at + 4, out.find('\n', at) - at - 4);
        ASSERT_FALSE(pid.empty());
        EXPECT_EQ(strip_stamps(child.file("run." + pid + ".log")), "parsed\n");
        EXPECT_EQ(child.file("run.log"), "<missing>");
    }
    {
        const run child({ "--log-append", "--log-file", "run" }, "run.log", "earlier\n");
        EXPECT_EQ(strip_stamps(child.file("run.log")), "earlier\nparsed\n");
    }
    {
        const run child({ "--log-file", "run" }, "run.log", "earlier\n");
        EXPECT_EQ(strip_stamps(child.file("run.log")), "parsed\n") << "without --log-append the file starts over";
    }
    {
        const run child({ "--log-file" });
        EXPECT_EQ(child.result.status, 1);
        EXPECT_EQ(child.result.err, "error: invalid parameter for argument: --log-file\n");
    }
}

TEST(ParserProcess, LogSelfTest) {
    const run child({ "--log-test" });
    ASSERT_EQ(child.result.status, 0);
    // Lines that went to a file are kept when the log comes back to it.
    EXPECT_EQ(strip_stamps(child.file("vemba.log")),
              "02 Hello World to default output, which is \"log_handler()\" ( Yaaay, arguments! )!\n"
              "03 Hello World to **both** default output and stderr!\n"
              "06 Hello World to default log file!\n"
              "08 Hello World to default log file again!\n"
              "10 Hello World back from the void ( you should not see _1_ in the log or the output )!\n"
              "12 Hello World this time in a new file ( you should not see _2_ in the log or the output )?\n");
    EXPECT_EQ(strip_stamps(child.file("vemba.yetanotherlog.log")), "13 Hello World this time in yet new file?\n");
    // The driver's own "parsed" line lands here because this file is still the log target when the
    // self test returns.
    EXPECT_EQ(strip_stamps(child.file("vemba_autonamed.log")),
              "14 Hello World in log with generated filename!\nparsed\n");
    EXPECT_EQ(child.file("vemba.anotherlog.log"), "<missing>");
    EXPECT_EQ(strip_stamps(child.result.err),
              "03 Hello World to **both** default output and stderr!\n"
              "04 Hello World to stderr!\n"
              "05 Hello World TEE with double printing to stderr prevented!\n");
    EXPECT_EQ(child.result.out.rfind("[", 0), 0u);
    EXPECT_NE(child.result.out.find("] 07 Hello World to stdout!\n"), std::string::npos);
    // The space after the number matters: a time stamp may end in 01, but a bracket follows it.
    for (const char * hidden : { "01 ", "09 ", "11 " }) {
        EXPECT_EQ(child.result.out.find(hidden), std::string::npos) << hidden;
        EXPECT_EQ(child.result.err.find(hidden), std::string::npos) << hidden;
    }
}

} // namespace
