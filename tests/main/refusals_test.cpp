// What `main` must refuse with a message and status 1, never by stopping: models whose
// hyper-parameters no graph can compute with, and a prompt that is not UTF-8 for a byte-pair
// vocabulary (the shipped model's).
#include "main_runner.h"

#include "support/damaged_models.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vk_main_test::run_main;

bool has(const std::string & text, const std::string & needle) { return text.find(needle) != std::string::npos; }

TEST(MainRefusals, DamagedModelsFailTheLoadWithTheirMessage) {
    vk_test::temp_dir dir;
    const auto args = [](const std::string & model) {
        return std::vector<std::string>{ "-m", model, "-p", "the", "-n", "2", "-t", "2", "-c", "64", "-s", "1" };
    };
    const std::string base = vk_test::write_tiny_model(dir, vk_test::damaged_base_spec(), "base.zekt");
    const auto ok = run_main(args(base), dir.path());
    ASSERT_EQ(ok.status, 0) << "the undamaged model runs: " << ok.err;

    for (const vk_test::damaged_model & c : vk_test::damaged_models()) {
        SCOPED_TRACE(c.what);
        const std::string path = c.model.write(dir, "damaged.zekt");
        const auto r = run_main(args(path), dir.path());
        EXPECT_EQ(r.status, 1) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        EXPECT_TRUE(has(r.err, c.message + "\n")) << r.err;
        EXPECT_TRUE(has(r.err, "main: error: unable to load model\n")) << r.err;
    }
}

TEST(MainRefusals, APromptThatIsNotUtf8EndsTheRun) {
    vk_test::temp_dir dir;
    const struct {
        const char * prompt;
        const char * reason;
    } cases[] = {
        { "In the \xFF beginning", "failed to convert utf8 to codepoint" },
        { "\x80" "In the beginning", "invalid character" },        // a stray continuation byte
        { "In the beginning \xE2\x82", "invalid character" },      // cut off at the end
        { "In the \xF4\x90\x80\x80 beginning", "invalid codepoint" },  // past U+10FFFF
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.prompt);
        const auto r = run_main(vk_main_test::quick_args({ "-p", c.prompt, "-n", "4" }), dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, std::string("vemba_tokenize: cannot tokenize the text: ") + c.reason + "\n")) << r.err;
        EXPECT_TRUE(has(r.err, "main: error: vemba_tokenize: the model cannot tokenize the text\n")) << r.err;
        EXPECT_EQ(r.out.find("beginning"), std::string::npos) << "nothing is generated: " << r.out;
    }
}

} // namespace
