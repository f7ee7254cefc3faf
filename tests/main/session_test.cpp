// Session files of `main`: created by the first run, matched and reused by later ones, a save
// that fails, and a context shift that leaves the file as it was.
#include "main_runner.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

namespace {

using vk_main_test::eval_sizes;
using vk_main_test::quick_args;
using vk_main_test::read_file;
using vk_main_test::run_main;

bool has(const std::string & text, const std::string & needle) { return text.find(needle) != std::string::npos; }

const char * const prompt = "In the beginning God created the heaven and the earth.";

// Result of one run together with the text of its main.log, because some facts appear on stderr
// and others only in the log.
struct session_run {
    vk_main_test::run_result r;
    std::string log;
};

// Runs the program once with the given session file and a window of 64 tokens. Calls that share
// the same dir and session build on each other, since the file left by one run is what the next
// one loads.
session_run run_with_session(const vk_test::temp_dir & dir, const std::string & session, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--prompt-cache", session, "-c", "64"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Each run writes a fresh log.
    std::remove((dir.path() + "/main.log").c_str());
    session_run s;
    s.r = run_main(quick_args(args), dir.path());
    s.log = read_file(dir.path() + "/main.log");
    return s;
}

// Three runs whose order matters: the first creates the file, and the other two read what it left.
TEST(MainSession, CreateThenExactMatch) {
    vk_test::temp_dir dir;
    const std::string session = dir.path() + "/s.bin";

    session_run first = run_with_session(dir, session, {"-p", prompt, "-n", "2"});
    ASSERT_EQ(first.r.status, 0) << first.r.err;
    EXPECT_TRUE(has(first.r.err, "main: attempting to load saved session from '" + session + "'\n"));
    EXPECT_TRUE(has(first.r.err, "main: session file does not exist, will create.\n"));
    EXPECT_TRUE(has(first.log, "saved session to " + session + "\n"));
    ASSERT_FALSE(read_file(session).empty());
    const std::vector<int> first_evals = eval_sizes(first.log);
    ASSERT_FALSE(first_evals.empty());
    // This first batch size also serves as the expected prompt size in the message of the second
    // run.
    EXPECT_GT(first_evals[0], 5);  // the whole prompt

    // The same prompt again: nothing of it is evaluated, only the one new token.
    session_run second = run_with_session(dir, session, {"-p", prompt, "-n", "2"});
    ASSERT_EQ(second.r.status, 0) << second.r.err;
    EXPECT_TRUE(has(second.r.err, "main: loaded a session with prompt size of " + std::to_string(first_evals[0]) +
                                       " tokens\n"))
        << second.r.err;
    EXPECT_TRUE(has(second.r.err, "main: session file has exact match for prompt!\n"));
    // Two tokens are generated but only one evaluation happens. The first is sampled straight from
    // the restored state, and evaluating it gives what is needed for the second.
    EXPECT_EQ(eval_sizes(second.log), std::vector<int>{1});
    // The file already covers the whole prompt, so there is nothing new to store.
    EXPECT_FALSE(has(second.log, "saved session to"));

    // An empty prompt takes the whole prompt from the file.
    session_run reuse = run_with_session(dir, session, {"-p", "", "-n", "2"});
    ASSERT_EQ(reuse.r.status, 0) << reuse.r.err;
    EXPECT_TRUE(has(reuse.r.err, "main: using full prompt from session file\n"));
    EXPECT_TRUE(has(reuse.log, "use session tokens\n"));
}

TEST(MainSession, LongerSessionReevaluatesTheLastPromptToken) {
    vk_test::temp_dir dir;
    const std::string session = dir.path() + "/s.bin";
    // With --prompt-cache-all the file also holds the generated tokens.
    session_run first = run_with_session(dir, session, {"-p", prompt, "-n", "6", "--prompt-cache-all"});
    ASSERT_EQ(first.r.status, 0) << first.r.err;
    EXPECT_TRUE(has(first.r.err, "\nmain: saving final output to session file '" + session + "'\n"));

    // The saved list is now longer than the prompt, because it goes on with the tokens generated
    // before.
    session_run second = run_with_session(dir, session, {"-p", prompt, "-n", "1"});
    ASSERT_EQ(second.r.status, 0) << second.r.err;
    EXPECT_TRUE(has(second.r.err, "main: session file has exact match for prompt!\n"));
    // The stored logits belong to the end of the longer list, not to the end of the prompt. The
    // last prompt token is therefore evaluated again to get usable ones.
    EXPECT_TRUE(has(second.log, "recalculate the cached logits (do): session_tokens.resize( "));
    // That repeated prompt token is the only evaluation: with "-n 1" the single new token is
    // sampled and never fed back.
    EXPECT_EQ(eval_sizes(second.log), std::vector<int>{1});
}

TEST(MainSession, PartialAndLowSimilarity) {
    vk_test::temp_dir dir;
    const std::string session = dir.path() + "/s.bin";
    ASSERT_EQ(run_with_session(dir, session, {"-p", prompt, "-n", "1"}).r.status, 0);

    // The prompt and more: most of it matches.
    session_run more = run_with_session(dir, session, {"-p", std::string(prompt) + " And the earth was", "-n", "1",
                                                       "--prompt-cache-ro"});
    ASSERT_EQ(more.r.status, 0) << more.r.err;
    // The counts depend on how the model splits the text, so only the wording is fixed.
    EXPECT_TRUE(std::regex_search(more.r.err, std::regex(R"(main: session file matches (\d+) / (\d+) tokens of prompt\n)")))
        << more.r.err;

    // Only the first word in common.
    session_run low = run_with_session(dir, session, {"-p", "In a far country there lived a king of old", "-n", "1",
                                                      "--prompt-cache-ro"});
    ASSERT_EQ(low.r.status, 0) << low.r.err;
    EXPECT_TRUE(std::regex_search(low.r.err, std::regex(R"(main: warning: session file has low similarity to prompt \(\d+ / \d+ tokens\); will mostly be reevaluated\n)")))
        << low.r.err;
}

// An empty file counts as a new session and is filled, while one with unreadable content ends the
// run with status 1.
TEST(MainSession, EmptyAndBrokenFiles) {
    vk_test::temp_dir dir;
    const std::string empty = dir.write_file("empty.bin", "");
    session_run r = run_with_session(dir, empty, {"-p", "In", "-n", "1"});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    EXPECT_TRUE(has(r.r.err, "main: The session file is empty. A new session will be initialized.\n"));
    EXPECT_FALSE(read_file(empty).empty());  // saved at the first sample

    const std::string broken = dir.write_file("broken.bin", "not a session file at all");
    r = run_with_session(dir, broken, {"-p", "In", "-n", "1"});
    EXPECT_EQ(r.r.status, 1);
    EXPECT_TRUE(has(r.r.err, "main: error: failed to load session file '" + broken + "'\n"));
}

TEST(MainSession, FailedSaveEndsWithStatusOne) {
    vk_test::temp_dir dir;
    // The parent folder does not exist, so the save cannot create the file. On loading, this looks
    // just like a session that has yet to be made.
    const std::string session = dir.path() + "/no such folder/s.bin";
    session_run r = run_with_session(dir, session, {"-p", "In", "-n", "3", "--prompt-cache-all"});
    EXPECT_EQ(r.r.status, 1);
    // With --prompt-cache-all a second save would be due at the end of the run. Exactly one
    // message shows that the first failure stops further attempts.
    EXPECT_EQ(vk_main_test::count_of(r.r.err, "main: failed to save session to " + session + "\n"), 1) << r.r.err;
    EXPECT_FALSE(has(r.log, "saved session to"));
    EXPECT_FALSE(has(r.r.err, "saving final output"));  // no later save is tried
    EXPECT_TRUE(has(r.r.err, "total time ="));           // the run still ends normally
}

// After a shift the window no longer holds the text from its start, so the token list and the
// cache state would not describe the same prompt. The program then gives up the session path
// instead of saving.
TEST(MainSession, ContextShiftLeavesTheFileUntouched) {
    vk_test::temp_dir dir;
    const std::string session = dir.path() + "/s.bin";
    ASSERT_EQ(run_with_session(dir, session, {"-p", prompt, "-n", "1"}).r.status, 0);
    const std::string before = read_file(session);
    ASSERT_FALSE(before.empty());

    // Asking for 80 tokens overflows the window of 64 whatever the prompt length. The prompt
    // itself matches the file exactly, so no save is due before the shift either.
    session_run r = run_with_session(dir, session, {"-p", prompt, "-n", "80", "--prompt-cache-all"});
    ASSERT_EQ(r.r.status, 0) << r.r.err;
    EXPECT_TRUE(has(r.log, "context full, swapping:"));
    EXPECT_TRUE(has(r.log, "clear session path\n"));
    EXPECT_FALSE(has(r.r.err, "saving final output"));
    // Compares the full contents, so even a rewrite of the same length with other bytes would
    // show.
    EXPECT_EQ(read_file(session), before);
}

} // namespace
