// The arithmetic of main's start-up and loop, the console's line rules and the log helpers.
#include "console.h"
#include "log_helpers.h"
#include "loop_rules.h"
#include "main_runner.h"

#include "common.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <unistd.h>

namespace {

TEST(MainRules, MinimumContext) {
    const struct { int32_t in, out; } cases[] = {{5, 8}, {1, 8}, {7, 8}, {8, 8}, {0, 0}, {512, 512}};
    for (const auto & c : cases) {
        EXPECT_EQ(main_min_ctx(c.in), c.out) << c.in;
    }
}

TEST(MainRules, KeepCount) {
    const struct { int32_t n_keep; size_t n_prompt; bool whole_mode, add_bos; int32_t out; } cases[] = {
        {-1, 20, false, true, 20},  // all of the prompt
        {5, 20, false, true, 6},    // the begin token is always kept
        {5, 20, false, false, 5},
        {30, 20, false, true, 20},  // more than the prompt
        {20, 20, false, true, 21},  // exactly the prompt size is not "larger": plus the begin token
        {5, 20, true, true, 20},    // instruction and chatml modes keep the whole prompt
        {0, 20, false, true, 1},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(main_keep_count(c.n_keep, c.n_prompt, c.whole_mode, c.add_bos), c.out) << c.n_keep;
    }
}

TEST(MainRules, PromptFitsWithTheMarginOfFour) {
    EXPECT_TRUE(main_prompt_fits(508, 512));
    EXPECT_FALSE(main_prompt_fits(509, 512));
    EXPECT_TRUE(main_prompt_fits(4, 8));
    EXPECT_FALSE(main_prompt_fits(5, 8));
}

TEST(MainRules, ContextShift) {
    const main_context_shift s = main_plan_context_shift(500, 10);
    EXPECT_EQ(s.n_left, 490);
    EXPECT_EQ(s.n_discard, 245);
    EXPECT_EQ(500 - s.n_discard, 255);
    EXPECT_EQ(main_plan_context_shift(11, 10).n_discard, 0);
    EXPECT_EQ(main_plan_context_shift(13, 10).n_discard, 1);
}

TEST(MainRules, SelfExtendRounds) {
    // ga_n 4, ga_w 512: at n_past 512 the first round divides [0, 512) by 4.
    main_self_extend_round r = main_plan_self_extend(0, 512, 4, 512);
    EXPECT_EQ(r.ib_bd, 0);
    EXPECT_EQ(r.div_p0, 0);
    EXPECT_EQ(r.div_p1, 512);
    EXPECT_EQ(r.bd, 384);
    EXPECT_EQ(512 - r.bd, 128);
    EXPECT_EQ(r.next_ga_i, 128);
    EXPECT_EQ(r.dd, 128 - 512);
    // The next round starts once n_past reaches ga_i + ga_w = 640.
    r = main_plan_self_extend(128, 640, 4, 512);
    EXPECT_EQ(r.ib_bd, 384);
    EXPECT_EQ(r.div_p0, 512);
    EXPECT_EQ(r.div_p1, 1024);
    EXPECT_EQ(r.dd, 128 - 384 - 512);
    EXPECT_EQ(640 - r.bd, 256);
    EXPECT_EQ(r.next_ga_i, 256);
}

TEST(MainRules, ReversePromptPadding) {
    const struct { const char * out; const char * ap; bool interactive, found; } cases[] = {
        {"and then Hello", "Hello", true, true},
        {"and then Hello", "Hello", false, true},
        {"and then Hello \n", "Hello", false, true},   // up to two more characters outside interaction
        {"and then Hello \n", "Hello", true, false},   // interactive: it must end the output
        {"and then Hello abc", "Hello", false, false},
        {"Hi User:", "User:", true, true},
        {"", "User:", true, false},
        {"Us", "User:", false, false},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(main_reverse_prompt_found(c.out, c.ap, c.interactive), c.found) << c.out << " / " << c.interactive;
    }
}

TEST(MainRules, SessionMatch) {
    const std::vector<vemba_token> inp = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(main_count_session_match({1, 2, 3, 99}, inp), 3u);
    EXPECT_EQ(main_count_session_match({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, inp), 10u);
    EXPECT_EQ(main_count_session_match({}, inp), 0u);

    using m = main_session_match;
    EXPECT_EQ(main_classify_session_match(3, 10, false), m::low_similarity);  // 3 < 5
    EXPECT_EQ(main_classify_session_match(5, 10, false), m::partial);
    EXPECT_EQ(main_classify_session_match(10, 10, false), m::exact);
    EXPECT_EQ(main_classify_session_match(10, 10, true), m::full_prompt_from_session);
    EXPECT_EQ(main_classify_session_match(4, 10, true), m::low_similarity);
}

TEST(MainRules, LongInputIsCut) {
    std::vector<vemba_token> embd(600, 7);
    EXPECT_EQ(main_cut_long_input(embd, 512), 92);
    EXPECT_EQ(embd.size(), 508u);
    EXPECT_EQ(main_cut_long_input(embd, 512), 0);
    std::vector<vemba_token> one(509, 1);
    EXPECT_EQ(main_cut_long_input(one, 512), 1);
    EXPECT_EQ(main_input_too_long_notice(92), "<<input too long: skipped 92 tokens>>");
    EXPECT_EQ(main_input_too_long_notice(1), "<<input too long: skipped 1 token>>");
}

TEST(MainRules, SessionReuse) {
    // All of embd is in the session: nothing is left to evaluate.
    std::vector<vemba_token> session = {1, 2, 3, 4};
    std::vector<vemba_token> embd = {1, 2, 3};
    int32_t consumed = 0, n_past = 0;
    main_reuse_session(embd, session, consumed, n_past);
    EXPECT_TRUE(embd.empty());
    EXPECT_EQ(n_past, 3);
    EXPECT_EQ(consumed, 3);
    EXPECT_EQ(session.size(), 4u);

    // A differing token cuts the session there and keeps the rest of embd.
    embd = {4, 9, 9};
    session = {1, 2, 3, 4, 5, 6};
    main_reuse_session(embd, session, consumed, n_past);
    EXPECT_EQ(embd, (std::vector<vemba_token>{9, 9}));
    EXPECT_EQ(session, (std::vector<vemba_token>{1, 2, 3, 4}));
    EXPECT_EQ(n_past, 4);
    EXPECT_EQ(consumed, 4);

    // The walk stops at the end of the session.
    session = {1, 2};
    embd = {1, 2, 3};
    consumed = 0;
    n_past = 0;
    main_reuse_session(embd, session, consumed, n_past);
    EXPECT_EQ(embd, (std::vector<vemba_token>{3}));
    EXPECT_EQ(n_past, 2);

    // The first token differs: nothing is removed, the session is cut to what was matched.
    session = {5, 6};
    embd = {1, 2};
    consumed = 0;
    n_past = 0;
    main_reuse_session(embd, session, consumed, n_past);
    EXPECT_EQ(embd.size(), 2u);
    EXPECT_TRUE(session.empty());
}

TEST(MainConsole, SimpleReaderMarkers) {
    const struct { const char * in; bool got, multiline; const char * line; bool more; } cases[] = {
        {"abc/", true, false, "abc", false},
        {"abc\\", true, false, "abc\n", true},
        {"abc\\", true, true, "abc\n", false},
        {"abc", true, false, "abc\n", false},
        {"abc", true, true, "abc\n", true},
        {"", false, false, "", false},  // end of input
        {"", true, false, "\n", false},
    };
    for (const auto & c : cases) {
        std::string line = c.in;
        EXPECT_EQ(console::simple_line_result(line, c.got, c.multiline), c.more) << c.in;
        EXPECT_EQ(line, c.line) << c.in;
    }
}

TEST(MainConsole, Utf8EditingHelpers) {
    std::string s;
    for (const char32_t cp : {U'a', U'\u00e9', U'\u4e16', U'\U0001F600', U'\u0301'}) {
        console::append_utf8(cp, s);
    }
    EXPECT_EQ(s, "a\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80\xcc\x81");
    const size_t sizes[] = {10, 6, 3, 1, 0};
    for (const size_t size : sizes) {
        console::pop_back_utf8_char(s);
        EXPECT_EQ(s.size(), size);
    }
    console::pop_back_utf8_char(s);
    EXPECT_TRUE(s.empty());
    std::string big;
    console::append_utf8(0x110000, big);
    EXPECT_TRUE(big.empty());
}

TEST(MainConsole, InterruptEndsTheWaitForInput) {
    // Standard input is a pipe that stays open: only the interrupt can end a wait on it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved_stdin = dup(STDIN_FILENO);
    ASSERT_GE(dup2(fds[0], STDIN_FILENO), 0);
    console::init(true, false);

    std::string line;
    ASSERT_EQ(write(fds[1], "ab\n", 3), 3);
    EXPECT_FALSE(console::readline(line, false));
    EXPECT_EQ(line, "ab\n");

    // The interrupt comes while the read waits; a line written long after it would show that
    // the wait went on.
    std::promise<void> returned;
    std::thread interrupter([&, done = returned.get_future()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        console::interrupt_input();
        if (done.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
            EXPECT_EQ(write(fds[1], "late\n", 5), 5);
        }
    });
    EXPECT_FALSE(console::readline(line, false));
    returned.set_value();
    interrupter.join();
    EXPECT_EQ(line, "");

    // Once interrupted, a read ends at once, even with input there.
    ASSERT_EQ(write(fds[1], "cd\n", 3), 3);
    EXPECT_FALSE(console::readline(line, false));
    EXPECT_EQ(line, "");

    dup2(saved_stdin, STDIN_FILENO);
    for (const int fd : {saved_stdin, fds[0], fds[1]}) {
        close(fd);
    }
}

TEST(MainLogHelpers, CommandLineDump) {
    const char * argv[] = {"main", "-p", "a b", "-n", "5", "-mu", "https://user:secret@example.com/m.zekt"};
    const std::string text = cmdline_text(7, const_cast<char **>(argv));
    EXPECT_EQ(text, " main -p \"a b\" -n 5 -mu https://********@example.com/m.zekt");
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(MainLogHelpers, FileIsEmpty) {
    vk_test::temp_dir dir;
    EXPECT_TRUE(file_is_empty(dir.write_file("empty", "")));
    EXPECT_FALSE(file_is_empty(dir.write_file("one", "x")));
    EXPECT_THROW(file_is_empty(dir.path() + "/missing"), std::ios_base::failure);
}

TEST(MainLogHelpers, TokenListRendering) {
    vemba_backend_init();
    vemba_model_params mp = vemba_model_default_params();
    vemba_model * model = vemba_load_model_from_file(vk_main_test::default_model().c_str(), mp);
    ASSERT_NE(model, nullptr);
    vemba_context * ctx = vemba_new_context_with_model(model, vemba_context_default_params());
    ASSERT_NE(ctx, nullptr);

    EXPECT_EQ(tokens_to_str_pretty(ctx, {}), "[  ]");
    const vemba_token nl = vemba_token_nl(model);
    const vemba_token bos = vemba_token_bos(model);
    // A newline token is not printable: two quotes with nothing between them.
    EXPECT_EQ(tokens_to_str_pretty(ctx, {nl}), "[ '':" + std::to_string(nl) + " ]");
    EXPECT_EQ(tokens_to_str_pretty(ctx, {bos, nl}),
              "[ '<|endoftext|>':" + std::to_string(bos) + ", '':" + std::to_string(nl) + " ]");

    vemba_free(ctx);
    vemba_free_model(model);
}

} // namespace
