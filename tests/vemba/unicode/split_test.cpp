// The pre-tokenizer splitter: hand-written splitters, the two general paths and their errors.
#include "unicode/unicode.h"
#include "vemba/unicode/split_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace unicode_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using strings = std::vector<std::string>;

struct split_case {
    std::string text;
    strings     gpt2;
    strings     vemba3;
};

const std::string NUL(1, '\0');

const std::vector<split_case> SPLIT_CASES = {
    {"Hello world's 12345 !!\n\n  x",
     {"Hello", " world", "'s", " 12345", " !!", "\n\n ", " x"},
     {"Hello", " world", "'s", " ", "123", "45", " !!\n\n", " ", " x"}},
    {"'S", {"'", "S"}, {"'S"}},
    {"'LL", {"'", "LL"}, {"'LL"}},
    {"'hello", {"'", "hello"}, {"'hello"}},
    {"it's 'Re", {"it", "'s", " '", "Re"}, {"it", "'s", " '", "Re"}},
    {"a\r\nb", {"a", "\r", "\n", "b"}, {"a", "\r\n", "b"}},
    {"x  \n  y", {"x", "  \n ", " y"}, {"x", "  \n", " ", " y"}},
    {"...\n\nabc", {"...", "\n", "\n", "abc"}, {"...\n\n", "abc"}},
    {"\t\tfoo", {"\t", "\t", "foo"}, {"\t", "\tfoo"}},
    {"a\u00A0b", {"a", "\u00A0", "b"}, {"a", "\u00A0b"}},
    {"x\u3000\u3000y", {"x", "\u3000", "\u3000", "y"}, {"x", "\u3000", "\u3000y"}},
    {"e\u0301t", {"e", "\u0301", "t"}, {"e", "\u0301t"}},
    {"1234567", {"1234567"}, {"123", "456", "7"}},
    {" 12", {" 12"}, {" ", "12"}},
    {"ab ", {"ab", " "}, {"ab", " "}},
    {"a  " + NUL, {"a", "  ", NUL}, {"a", "  ", NUL}},
    // Contractions need the whole suffix inside the piece; "'r" alone is punctuation then a letter.
    {"we'r", {"we", "'", "r"}, {"we", "'r"}},
    {"'", {"'"}, {"'"}},
};

TEST(UnicodeSplit, HandWrittenSplittersGiveTheKnownPieces) {
    for (const split_case & c : SPLIT_CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_plain(c.text, {EXPR_GPT2}), c.gpt2);
        EXPECT_EQ(split_plain(c.text, {EXPR_VEMBA3}), c.vemba3);
        EXPECT_EQ(split_plain(c.text, {EXPR_VEMBA3_INLINE_CASE}), c.vemba3);
    }
}

TEST(UnicodeSplit, RecognisedExpressionsHaveTheirExactLengths) {
    EXPECT_EQ(EXPR_GPT2.size(), 70u);
    EXPECT_EQ(EXPR_VEMBA3.size(), 144u);
    EXPECT_EQ(EXPR_VEMBA3_INLINE_CASE.size(), 115u);
}

TEST(UnicodeSplit, WordsComeBackInTheByteLevelEncoding) {
    EXPECT_THAT(unicode_regex_split(" world", {EXPR_GPT2}), ElementsAre("\xC4\xA0world"));
    EXPECT_THAT(unicode_regex_split("\n", {EXPR_GPT2}), ElementsAre("\xC4\x8A"));
    EXPECT_THAT(unicode_regex_split("\xC3\xA9", {EXPR_GPT2}), ElementsAre("\xC3\x83\xC2\xA9"));
}

TEST(UnicodeSplit, EmptyTexts) {
    EXPECT_THAT(unicode_regex_split("", {}), ElementsAre(""));
    EXPECT_THAT(unicode_regex_split("abc", {}), ElementsAre("abc"));
    // The hand-written splitters find no piece, so the expression goes on to the general path.
    EXPECT_TRUE(unicode_regex_split("", {EXPR_GPT2}).empty());
    EXPECT_TRUE(unicode_regex_split("", {EXPR_VEMBA3}).empty());
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
            try {
                unicode_regex_split("", {EXPR_VEMBA3_INLINE_CASE});
            } catch (const std::runtime_error & e) {
                EXPECT_STREQ(e.what(), "Failed to process regex");
                throw;
            }
        },
        std::runtime_error);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Failed to process regex: '" + EXPR_VEMBA3_INLINE_CASE + "'\n"));
    EXPECT_THAT(err, HasSubstr("Regex error: "));
}

TEST(UnicodeSplit, GeneralPaths) {
    struct general_case {
        std::string expr;
        std::string text;
        strings     pieces;
    };
    const std::vector<general_case> cases = {
        // 32-bit path: no category names.
        {"[0-9]+|[^0-9]+", "ab12", {"ab", "12"}},
        {"[0-9][0-9][0-9]", "12345", {"123", "45"}},
        {"\\s+$", "a b  ", {"a b", "  "}},
        {"[\r\n]", "a\r\nb", {"a", "\r", "\n", "b"}},
        {"[\u4E00-\u9FA5\u0800-\u4E00\uAC00-\uD7FF]+", "ab\u4E2D\u6587\uD55C cd", {"ab", "\u4E2D\u6587\uD55C", " cd"}},
        // Collapsed path: categories become byte classes.
        {"\\p{N}+", "ab\u0661\u0662 3", {"ab", "\u0661\u0662", " ", "3"}},
        {"\\p{N}", "12", {"1", "2"}},
        {"\\s?\\p{L}+", "x \u00E9t\u00E9!", {"x", " \u00E9t\u00E9", "!"}},
        {"\\s?\\p{P}+", "a, \u00BFb", {"a", ",", " \u00BF", "b"}},
        {"[\\p{P}\\$\\+<=>\\^~\\|]+", "a+b=c", {"a", "+", "b", "=", "c"}},
        // Non-ASCII whitespace collapses to the "other" byte and is no \s there.
        {"\\s+", "a\u3000 b", {"a\u3000", " ", "b"}},
        // The variant of the vemba3 expression with unlimited numbers is not recognised.
        {std::string(EXPR_VEMBA3).replace(EXPR_VEMBA3.find("\\p{N}{1,3}"), 10, "\\p{N}"), "12345 ab",
         {"1", "2", "3", "4", "5", " ab"}},
        // An empty match is a zero-length piece of its own.
        {"x*", "ab", {"", "a", "", "b", ""}},
    };
    for (const general_case & c : cases) {
        SCOPED_TRACE(c.expr + " on " + c.text);
        EXPECT_EQ(split_plain(c.text, {c.expr}), c.pieces);
    }
}

TEST(UnicodeSplit, LaterExpressionsOnlyCutEarlierPieces) {
    // "ab12cd" is cut into "ab", "12cd" first; "[a-z]+" then cannot join "12cd"'s letters to "ab".
    EXPECT_EQ(split_plain("ab12cd", {"[a-z]+", "[0-9]+"}), (strings{"ab", "12", "cd"}));
    EXPECT_EQ(split_plain("ab 12345", {EXPR_GPT2, "[0-9][0-9][0-9]"}), (strings{"ab", " ", "123", "45"}));
    EXPECT_EQ(split_plain("hello world", {"o w", EXPR_GPT2}), (strings{"hell", "o", " w", "orld"}));
}

TEST(UnicodeSplit, BadInputAndExpressions) {
    EXPECT_THROW(unicode_regex_split("a\x80", {EXPR_GPT2}), std::invalid_argument);
    // A code point above U+10FFFF is undefined for the splitters but cannot become a word.
    EXPECT_THROW(unicode_regex_split("a\xF4\x90\x80\x80", {EXPR_GPT2}), std::invalid_argument);
    // The 32-bit path takes only well-formed text.
    EXPECT_THROW(unicode_regex_split("a\xED\xA0\x80", {"[a-z]+"}), std::range_error);
    try {
        unicode_regex_split("abc", {"\\p{L}+|\u00E9"});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Regex includes both unicode categories and non-ASCII characters - not supported");
    }
    for (const std::string expr : {"\\p{M}+", "(", "a{2,1}", "(?<=a)b"}) {
        SCOPED_TRACE(expr);
        testing::internal::CaptureStderr();
        EXPECT_THROW(unicode_regex_split("abc", {expr}), std::runtime_error);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Failed to process regex: '" + expr + "'\n"));
    }
}

TEST(UnicodeSplit, LongRunsDoNotExhaustTheStack) {
    const std::string digits(100000, '7');
    const std::string text = "x " + digits + " y";
    struct long_case {
        std::string expr;
        std::string first;
        std::string middle;
    };
    const std::vector<long_case> cases = {
        {"\\p{N}+", "x ", digits},                       // collapsed path
        {"[0-9]+", "x ", digits},                         // 32-bit path
        {"(?:[0-9]|z)+", "x ", digits},                   // group under a loop
        {"\\s?[0-9]+?(?=\\s|$)", "x", " " + digits},     // lazy loop ended by a lookahead
        {EXPR_GPT2, "x", " " + digits},                   // hand-written splitter
    };
    for (const long_case & c : cases) {
        SCOPED_TRACE(c.expr);
        const strings pieces = split_plain(text, {c.expr});
        ASSERT_EQ(pieces.size(), 3u);
        EXPECT_EQ(pieces[0], c.first);
        EXPECT_EQ(pieces[1], c.middle);
    }
}

}  // namespace
