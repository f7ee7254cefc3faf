// The log facility, one scenario per fresh process (its state is process-wide), each in its own
// temporary folder.
#include "child_process.h"
#include "file_text.h"
#include "log.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace {

using vk_test::strip_stamps;

// Each scenario object runs the driver to its end in its constructor, with its own folder as the
// working directory, and keeps that folder and the captured streams. The tests then read files by
// name and compare whole texts, mostly with the stamps stripped, since those differ between runs.
// The last test instead calls the naming and option functions in this process.
struct scenario {
    vk_test::temp_dir     dir;
    vk_test::child_result result;

    // An existing file is written before the child starts, so the scenario meets earlier contents;
    // an empty name means none. A bad exit status is recorded with the child's standard error, but
    // the test goes on.
    explicit scenario(const std::string & name, const std::string & existing_file = std::string(),
                      const std::string & existing_text = std::string()) {
        if (!existing_file.empty()) {
            dir.write_file(existing_file, existing_text);
        }
        result = vk_test::run_child(VK_LOG_DRIVER, { name }, dir.path());
        EXPECT_EQ(result.status, 0) << name << ": " << result.err;
    }

    // A file that does not exist reads as a fixed marker text, which tests compare with to show
    // that nothing was created.
    std::string file(const std::string & name) const { return vk_test::file_text(dir.path() + "/" + name); }
};

TEST(LogFacility, FirstLineCreatesTheDefaultFile) {
    // The clock is read on both sides of the run, so a child started at second 100 and finished by
    // 101 may carry either stamp.
    const unsigned long long before = (unsigned long long) time(nullptr);
    const scenario s("first");
    const unsigned long long after = (unsigned long long) time(nullptr);
    std::smatch m;
    const std::string text = s.file("vemba.log");
    // The match must cover the whole text, so a second line would fail it. The groups in m point
    // into text, which therefore has to outlive them.
    ASSERT_TRUE(std::regex_match(text, m, std::regex("\\[([0-9]+)\\] hello 5\n"))) << text;
    const unsigned long long stamp = std::stoull(m[1].str());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST(LogFacility, DisableThenEnable) {
    const scenario s("disable-enable");
    EXPECT_EQ(s.result.out, "handler=null\nhandler=open\n");
    EXPECT_EQ(strip_stamps(s.file("vemba.log")), "shown\n");
}

TEST(LogFacility, AppendKeepsEarlierContents) {
    EXPECT_EQ(strip_stamps(scenario("append", "run.log", "old\n").file("run.log")), "old\nnew\n");
    EXPECT_EQ(strip_stamps(scenario("truncate", "run.log", "old\n").file("run.log")), "new\n");
}

TEST(LogFacility, RetargetingKeepsWhatWasWritten) {
    const scenario abb("a-b-b");
    EXPECT_EQ(strip_stamps(abb.file("A.log")), "a1\n");
    EXPECT_EQ(strip_stamps(abb.file("B.log")), "b1\nb2\n") << "pointing at B again neither reopens nor truncates it";

    const scenario back("away-and-back");
    EXPECT_EQ(strip_stamps(back.file("A.log")), "a1\na2\n");
    EXPECT_EQ(strip_stamps(back.result.out), "out\n");
}

TEST(LogFacility, TeeWritesEachLineOnce) {
    const scenario to_stderr("tee-stderr");
    EXPECT_EQ(strip_stamps(to_stderr.result.err), "once\n");
    EXPECT_EQ(to_stderr.file("vemba.log"), "<missing>");

    const scenario to_file("tee-file");
    EXPECT_EQ(strip_stamps(to_file.file("tee.log")), "twice here\n");
    EXPECT_NE(to_file.file("tee.log"), "twice here\n") << "the file line carries a stamp";
    EXPECT_EQ(to_file.result.err, "twice here\n") << "standard error gets the text alone";

    const scenario disabled("tee-disabled");
    EXPECT_EQ(disabled.result.err, "");
    EXPECT_EQ(disabled.result.out, "");
    EXPECT_EQ(disabled.file("vemba.log"), "<missing>");
}

TEST(LogFacility, UnopenableFileFallsBackToStandardError) {
    const scenario s("unopenable");
    // The whole stream is compared: the failure is reported once although two lines follow, and b
    // is not doubled by the tee.
    EXPECT_EQ(strip_stamps(s.result.err),
              "Failed to open logfile 'missing/x.log' with error 'No such file or directory'\na\nb\n");
}

TEST(LogFacility, MultilogNamesCarryTheThreadIdentifier) {
    const scenario s("multilog");
    const std::string out = s.result.out;
    ASSERT_EQ(out.rfind("pid=", 0), 0u);
    // Cuts off the four characters of the prefix and the final line feed: pid=123 with its line
    // feed has 8 characters, so 3 are kept. The check before it ensures that the prefix is there.
    const std::string pid = out.substr(4, out.size() - 5);
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(strip_stamps(s.file("vemba." + pid + ".log")), "tagged\n");
    EXPECT_EQ(s.file("vemba.log"), "<missing>");
}

TEST(LogFacility, LongLinesAreWrittenWhole) {
    const scenario s("long-line");
    EXPECT_EQ(strip_stamps(s.file("vemba.log")), std::string(1000, 'x') + "\n");
}

TEST(LogFacility, FileNames) {
    // In this process nothing has set the multilog flag.
    EXPECT_EQ(log_filename_generator_impl(LogTriStateSame, "main", "log"), "main.log");
    EXPECT_EQ(log_default_file_name(), "vemba.log");
    EXPECT_EQ(log_get_pid(), log_get_pid());
    EXPECT_FALSE(log_get_pid().empty());
    // Not one of the log options: nothing happens.
    EXPECT_FALSE(log_param_single_parse("--log-file"));
    EXPECT_FALSE(log_param_single_parse("--log_test"));
    // The same option is refused in the single form above and accepted in the pair form.
    EXPECT_TRUE(log_param_pair_parse(true, "--log-file"));
    EXPECT_FALSE(log_param_pair_parse(true, "--log-new"));
}

} // namespace
