// `main` at a real terminal (a tmux pane of 120 x 40): control returns at the reverse prompt,
// Ctrl+C asks for input or ends the run with 130, the line editor handles wide and combining
// characters, arrow keys and the two line-end markers, colours, the mode prompts, and the
// terminal settings are back after every exit.
#include "main_runner.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace {

using vk_main_test::read_file;
using vk_main_test::shell_quote;
using vk_main_test::tmux_session;

bool has(const std::string & text, const std::string & needle) { return text.find(needle) != std::string::npos; }

const char * const grammar = "root ::= \"Hi User:\"";

std::string main_command(const std::vector<std::string> & args) {
    std::string cmd = shell_quote(vk_main_test::main_program());
    for (const std::string & a : vk_main_test::quick_args(args)) {
        cmd += " " + shell_quote(a);
    }
    return cmd;
}

// The terminal is in canonical mode with echo again: what "stty -a" printed after the exit.
void expect_terminal_restored(const std::string & screen) {
    const size_t at = screen.rfind("speed ");
    ASSERT_NE(at, std::string::npos) << screen;
    const std::string stty = screen.substr(at);
    EXPECT_TRUE(std::regex_search(stty, std::regex(R"((^|\s)icanon(\s|$))"))) << stty;
    EXPECT_TRUE(std::regex_search(stty, std::regex(R"((^|\s)echo(\s|$))"))) << stty;
    EXPECT_FALSE(std::regex_search(stty, std::regex(R"((^|\s)-icanon(\s|$))"))) << stty;
    EXPECT_FALSE(std::regex_search(stty, std::regex(R"((^|\s)-echo(\s|$))"))) << stty;
}

// Waits until the screen stops changing for a while (generation has stopped).
bool settles(const tmux_session & t, double timeout_s = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds((long) (timeout_s * 1000));
    std::string last = t.capture();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const std::string now = t.capture();
        if (now == last) {
            return true;
        }
        last = now;
    }
    return false;
}

TEST(MainTerminal, ReversePromptReturnsControlThenCtrlCAtInputEnds) {
    vk_test::temp_dir dir;
    tmux_session t(dir.path(), main_command({"-i", "-r", "User:", "--grammar", grammar, "-p", "Say"}));
    ASSERT_TRUE(t.wait_for("SayHi User:")) << t.capture();
    ASSERT_TRUE(t.wait_for("- Press Ctrl+C to interject at any time.")) << t.capture();
    t.send_keys({"abc"}, true);
    t.send_keys({"Enter"});
    // The input is echoed, and the model answers again up to the reverse prompt.
    ASSERT_TRUE(t.wait_for("Hi User:", 20, 2)) << t.capture();
    EXPECT_TRUE(has(t.capture(), "SayHi User:abc\nHi User:")) << t.capture();
    ASSERT_TRUE(settles(t));
    t.send_keys({"C-c"});
    EXPECT_EQ(t.wait_exit(), 130) << t.capture();
    const std::string screen = t.capture();
    const size_t timings = screen.find("vemba_print_timings:       total time =");
    EXPECT_NE(timings, std::string::npos) << screen;
    EXPECT_LT(timings, screen.rfind("speed "));
    expect_terminal_restored(screen);
}

TEST(MainTerminal, CtrlCDuringGenerationAsksForInput) {
    vk_test::temp_dir dir;
    tmux_session t(dir.path(), main_command({"-i", "-n", "-1", "--ignore-eos", "-l", "2-inf", "-p", "In the beginning"}));
    ASSERT_TRUE(t.wait_for("<|endoftext|>In the beginning")) << t.capture();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_FALSE(settles(t, 1.5)) << "generation should be running";
    t.send_keys({"C-c"});
    ASSERT_TRUE(settles(t)) << "generation should stop for input";
    // The editor takes input now; an Enter hands control back and generation goes on.
    t.send_keys({"zyxw"}, true);
    ASSERT_TRUE(t.wait_for("zyxw", 10)) << t.capture();
    t.send_keys({"Enter"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(settles(t, 1.5)) << "generation should resume";
    t.send_keys({"C-c"});
    ASSERT_TRUE(settles(t));
    t.send_keys({"C-c"});
    EXPECT_EQ(t.wait_exit(), 130) << t.capture();
    const std::string screen = t.capture();
    EXPECT_TRUE(has(screen, "total time =")) << screen;
    expect_terminal_restored(screen);
    const std::string log = read_file(dir.path() + "/main.log");
    EXPECT_TRUE(has(log, "buffer: 'zyxw\n'")) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

// Two Ctrl+C about 30 ms apart in interactive mode: the first asks for input, the second ends the
// run, also when both come before the input is read. Each case runs a few times here (the fault
// it guards against showed on most tries).
//
// The interrupts are sent to the program itself, the second only once the first has been taken:
// two keys typed through tmux and the terminal can reach a loaded machine as two signals in a row,
// which the kernel merges into one, and the program then rightly waits for input.
constexpr int double_ctrl_c_tries = 5;

void expect_double_ctrl_c_ends(const std::vector<std::string> & args, const std::string & shown, int wait_ms) {
    for (int i = 0; i < double_ctrl_c_tries; i++) {
        vk_test::temp_dir dir;
        tmux_session t(dir.path(), main_command(args));
        ASSERT_TRUE(t.wait_for(shown)) << t.capture();
        const int pid = t.command_pid();
        ASSERT_GT(pid, 0) << t.capture();
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        ASSERT_TRUE(vk_main_test::signal_and_wait_taken(pid, SIGINT)) << "try " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The program may have ended already, only when the first interrupt came at the input.
        vk_main_test::signal_and_wait_taken(pid, SIGINT);
        ASSERT_EQ(t.wait_exit(15), 130) << "try " << i << "\n" << t.capture();
        const std::string screen = t.capture();
        EXPECT_TRUE(has(screen, "total time =")) << screen;
        expect_terminal_restored(screen);
    }
}

TEST(MainTerminal, TwoCtrlCDuringPromptEvaluationEnd) {
    // About 400 tokens, fed in one batch: their evaluation starts once the prompt is shown and
    // takes longer than the two keys.
    std::string prompt = "In the beginning";
    for (int i = 0; i < 396; i++) {
        prompt += " the";
    }
    prompt += " Amen.";
    expect_double_ctrl_c_ends({"-i", "-n", "8", "-p", prompt}, " the Amen.", 0);
}

TEST(MainTerminal, TwoCtrlCDuringGenerationEnd) {
    expect_double_ctrl_c_ends({"-i", "-n", "-1", "--ignore-eos", "-l", "2-inf", "-p", "In the beginning"},
                              "<|endoftext|>In the beginning", 300);
}

TEST(MainTerminal, CtrlCOutsideInteractionEnds) {
    vk_test::temp_dir dir;
    tmux_session t(dir.path(), main_command({"-n", "-1", "-p", "In the beginning", "-ld", dir.path() + "/logs"}));
    ASSERT_TRUE(t.wait_for("<|endoftext|>In the beginning")) << t.capture();
    t.send_keys({"C-c"});
    EXPECT_EQ(t.wait_exit(), 130) << t.capture();
    const std::string screen = t.capture();
    EXPECT_TRUE(has(screen, "total time =")) << screen;
    EXPECT_FALSE(has(screen, "Log end"));
    expect_terminal_restored(screen);
    // The run log is written on the way out.
    const std::vector<std::string> logs = vk_main_test::files_in(dir.path() + "/logs");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(std::regex_search(logs[0], std::regex(R"(\.\d{9}\.yml$)"))) << logs[0];
}

TEST(MainTerminal, CtrlCDuringStartUpRestoresTheTerminal) {
    vk_test::temp_dir dir;
    // Opening a FIFO blocks until a writer comes: the start-up waits there, in raw mode.
    const std::string fifo = dir.path() + "/session.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    tmux_session t(dir.path(), main_command({"--prompt-cache", fifo, "-p", "In"}));
    ASSERT_TRUE(t.wait_for("attempting to load saved session from")) << t.capture();
    t.send_keys({"C-c"});
    EXPECT_EQ(t.wait_exit(), 130) << t.capture();
    expect_terminal_restored(t.capture());
}

TEST(MainTerminal, FatalAssertionRestoresTheTerminal) {
    vk_test::temp_dir dir;
    // The window is no multiple of the group size: the run aborts after the console is set up.
    // The settings before and after are written by the pane's shell, so they compare whole.
    tmux_session t(dir.path(), "stty -a > stty-before; " + main_command({"-gan", "3", "-gaw", "10", "-p", "In"}) +
                                   "; s=$?; stty -a > stty-after; (exit $s)");
    EXPECT_EQ(t.wait_exit(), 128 + SIGABRT) << t.capture();
    EXPECT_TRUE(has(t.capture(), "grp_attn_w must be a multiple of grp_attn_n")) << t.capture();
    const std::string before = read_file(dir.path() + "/stty-before");
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(read_file(dir.path() + "/stty-after"), before);
}

TEST(MainTerminal, LineEditor) {
    vk_test::temp_dir dir;
    tmux_session t(dir.path(), main_command({"--interactive-first", "-r", "User:", "--grammar", grammar, "-p", "Say"}));
    ASSERT_TRUE(t.wait_for("== Running in interactive mode. ==")) << t.capture();
    ASSERT_TRUE(settles(t));

    // A wide character and a letter with a combining accent, each erased whole by one backspace;
    // arrow keys change nothing.
    t.send_keys({"a\xe4\xb8\x96"}, true);
    t.send_keys({"BSpace"});
    t.send_keys({"e\xcc\x81"}, true);
    t.send_keys({"BSpace"});
    t.send_keys({"b"}, true);
    t.send_keys({"Left", "Up", "Right", "Down"});
    t.send_keys({"c"}, true);
    t.send_keys({"Enter"});
    ASSERT_TRUE(t.wait_for("Hi User:", 20)) << t.capture();
    EXPECT_TRUE(has(t.capture(), "Sayabc\nHi User:")) << t.capture();

    // "\" asks for another line; "/" submits without a newline.
    ASSERT_TRUE(settles(t));
    t.send_keys({"one\\"}, true);
    t.send_keys({"Enter"});
    t.send_keys({"two"}, true);
    t.send_keys({"Enter"});
    ASSERT_TRUE(t.wait_for("Hi User:", 20, 2)) << t.capture();
    ASSERT_TRUE(settles(t));
    t.send_keys({"three/"}, true);
    t.send_keys({"Enter"});
    ASSERT_TRUE(t.wait_for("Hi User:", 20, 3)) << t.capture();
    ASSERT_TRUE(settles(t));
    t.send_keys({"C-c"});
    EXPECT_EQ(t.wait_exit(), 130) << t.capture();
    expect_terminal_restored(t.capture());

    const std::string log = read_file(dir.path() + "/main.log");
    EXPECT_TRUE(has(log, "buffer: 'abc\n'")) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_TRUE(has(log, "buffer: 'one\ntwo\n'"));
    EXPECT_TRUE(has(log, "buffer: 'three'"));
}

TEST(MainTerminal, Colours) {
    vk_test::temp_dir dir;
    tmux_session t(dir.path(), main_command({"--color", "--interactive-first", "-r", "User:", "--grammar", grammar,
                                             "-p", "Say"}));
    ASSERT_TRUE(t.wait_for("== Running in interactive mode. ==")) << t.capture();
    ASSERT_TRUE(settles(t));
    t.send_keys({"ab\\"}, true);
    // The marker shows in the prompt colour (yellow) after the input colour (bold green).
    ASSERT_TRUE(t.wait_for("\x1b[1m\x1b[32mab\x1b[33m\\", 10, 1, true)) << t.capture(true);
    t.send_keys({"c"}, true);
    // Typing on redraws the marker in the input colour.
    ASSERT_TRUE(t.wait_for("ab\\c", 10)) << t.capture(true);
    t.send_keys({"Enter"});
    ASSERT_TRUE(t.wait_for("Hi User:", 20)) << t.capture();
    // The prompt is yellow; the model's text after the input comes after a reset.
    const std::string screen = t.capture(true);
    EXPECT_TRUE(has(screen, "\x1b[33m<|endoftext|>Say")) << screen;
    EXPECT_TRUE(has(screen, "Hi User:")) << screen;
    ASSERT_TRUE(settles(t));
    t.send_keys({"C-c"});
    EXPECT_EQ(t.wait_exit(), 130);
    expect_terminal_restored(t.capture());
}

TEST(MainTerminal, ModePrompts) {
    const struct { const char * mode; const char * reverse; } cases[] = {
        {"-ins", "Reverse prompt: '### Instruction:"},
        {"-cml", "Reverse prompt: '<|im_start|>user"},
        {"-cnv", nullptr},
    };
    for (const auto & c : cases) {
        vk_test::temp_dir dir;
        tmux_session t(dir.path(), main_command({c.mode, "-p", "Hi", "-n", "4"}));
        ASSERT_TRUE(t.wait_for("== Running in interactive mode. ==")) << c.mode << t.capture();
        ASSERT_TRUE(t.wait_for("\n> ", 20)) << c.mode << t.capture();
        const std::string screen = t.capture();
        EXPECT_TRUE(has(screen, "main: interactive mode on.")) << c.mode;
        if (c.reverse != nullptr) {
            EXPECT_TRUE(has(screen, c.reverse)) << c.mode << screen;
        } else {
            EXPECT_FALSE(has(screen, "Reverse prompt:")) << c.mode << screen;
        }
        ASSERT_TRUE(settles(t));
        t.send_keys({"C-c"});
        EXPECT_EQ(t.wait_exit(), 130) << c.mode << t.capture();
        expect_terminal_restored(t.capture());
        const std::string log = read_file(dir.path() + "/main.log");
        if (std::string(c.mode) == "-cml") {
            EXPECT_TRUE(has(log, "prompt: \"<|im_start|>system\nHi<|im_end|>\"")) << log.substr(0, 4000);
        }
    }
}

} // namespace
