// The heap-stack matcher against the standard library's regex iterator, match for match.
#include "unicode/regex_matcher.h"
#include "unicode/unicode.h"
#include "support/rng.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using vemba_unicode::regex_matcher;
using match_list = std::vector<std::pair<size_t, size_t>>;

template <typename CharT>
match_list std_matches(const std::basic_string<CharT> & expr, const std::basic_string<CharT> & text) {
    const std::basic_regex<CharT> re(expr, std::regex_constants::ECMAScript);
    match_list out;
    using iterator = std::regex_iterator<const CharT *>;
    // Pointers and an explicit end let the text contain zero bytes. The iterator also reports
    // empty matches and then moves on: x* over "ab" gives (0,0), (1,0) and (2,0), and the matcher
    // must produce the same list.
    for (iterator it(text.data(), text.data() + text.size(), re), end; it != end; ++it) {
        out.emplace_back(static_cast<size_t>(it->position()), static_cast<size_t>(it->length()));
    }
    return out;
}

// Expressions in the shapes pre-tokenizer lists use, plus the corners of the grammar: lazy and
// counted repetition, empty iterations, nested groups, lookahead, anchors, word boundaries,
// escapes and bracket classes with named classes.
const std::vector<std::string> EXPRESSIONS = {
    "'s|'t|'re|'ve|'m|'ll|'d| ?[A-Za-z]+| ?[0-9]+| ?[^\\sA-Za-z0-9]+|\\s+(?!\\S)",
    "(?:'[sS]|'[tT]|'[rR][eE])|[^\\r\\n A-Za-z0-9]?[A-Za-z]+|[0-9]{1,3}| ?[^\\sA-Za-z0-9]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    "[0-9][0-9][0-9]", "\\s+$", "[\r\n]", "\\s?[!-/:-~]+", "x*", "a|ab", "ab|a", "(a|ab)(c|bcd)",
    "a*?b", "a+?", "a??", "a{2}", "a{2,}", "a{1,3}?", "(a*)*b", "(?:)*x", "(a|)+", "(?=a)", "(?!a).",
    "^a|b$", "\\ba", "\\Bb", "\\w+", "\\W+", "\\d+\\D", "\\S+", ".+", "[^]", "[]a", "[a-]", "[-a]",
    "[[:alpha:]]+", "[[:digit:][:space:]]+", "[^\\s[:punct:]]+", "\\x41|\\u0062|\\t|\\n|\\0", "\\cJ", "\\.|\\*|\\\\",
    "(a|b)*?c", "(?:a+)+b", "(?:a|b)*(?!b)", "(?:ab?){2,3}", "(?:a*|b)*?", "(?:x?)+?a",
    "(?:(?:a|b)c)+", "a(?=b)|b(?!c)", "(?:a(?=b)b)+", "[\\]\\[]+", "}", "]",
};

// Collapsed forms, where bytes from 0x80 up stand for categories (not UTF-8, so bytes only).
const std::vector<std::string> COLLAPSED_EXPRESSIONS = {
    " ?[\xD2" "A-Za-z]+", " ?[^\\s\xD2" "A-Za-z\xD1" "0-9]+", "[\xD3" "!-#%-*,-/:-;?-@\\[-\\]_\\{\\}\\$\\+<=>\\^~\\|]+",
};

// The last entry gives its length, since otherwise the text would end at the zero byte and come
// out as "ab".
const std::vector<std::string> TEXTS = {
    "", "a", "ab", "aab", "abcd", "abab bcd", "Hello world's 12345 !!\n\n  x", "it's 'Re we'VE",
    "a\r\nb\r\n\r\n", "x  \n  y", "...\n\nabc", "\t\tfoo  ", "1234567 89", "[]]]\\.*", "AaBbCc__dd",
    "J\nJ\x01", std::string("ab\0cd", 5),
};

// The literals are split where a hex digit follows an escape; joined up, the a after \xD2 would be
// read as part of the escape.
const std::vector<std::string> COLLAPSED_TEXTS = {"x \xD2\xD2" "a\xD0 \xD1" "9\xD3!", "\xD0\xD0  \xD3\xD3\xD2"};

TEST(RegexMatcher, AgreesWithTheStandardLibraryOnBytes) {
    // The shared lists are copied before the byte-only entries are added. The wide test converts
    // the shared lists from UTF-8, and the collapsed forms would make that conversion throw.
    std::vector<std::string> exprs = EXPRESSIONS, texts = TEXTS;
    exprs.insert(exprs.end(), COLLAPSED_EXPRESSIONS.begin(), COLLAPSED_EXPRESSIONS.end());
    texts.insert(texts.end(), COLLAPSED_TEXTS.begin(), COLLAPSED_TEXTS.end());
    for (const std::string & expr : exprs) {
        // One compiled matcher serves all texts of an expression, so anything left over from one
        // call would show up in the next comparison.
        regex_matcher<char> m;
        ASSERT_TRUE(m.compile(expr)) << expr;
        for (const std::string & text : texts) {
            SCOPED_TRACE("expr " + expr + " text " + testing::PrintToString(text));
            EXPECT_EQ(m.matches(text.data(), text.size()), std_matches(expr, text));
        }
    }
}

TEST(RegexMatcher, AgreesWithTheStandardLibraryOnWideText) {
    std::vector<std::string> exprs = EXPRESSIONS;
    // Ranges like these need wide characters, because in bytes each end point would be several
    // units and the class would mean something else.
    exprs.push_back("[\u4E00-\u9FA5\u0800-\u4E00\uAC00-\uD7FF]+");
    exprs.push_back("\\s?[!-/:-~\uFF01-\uFF0F\uFF1A-\uFF5E\u2018-\u201F\u3000-\u3002]+");
    exprs.push_back("\\s?[A-Za-z\u00B5\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u01BA]+");
    // The dot counts units, so this takes wide text three characters at a time and leaves the
    // remainder to the single dot. In bytes, U+4E2D alone would fill all three places.
    exprs.push_back("...|.");
    std::vector<std::string> texts = TEXTS;
    texts.push_back("\u4E2D\u6587 \uD55C\uAE00, \u00E9t\u00E9 \u2028\u2029x\u3000\u201Cq\u201D\U0001F600");
    for (const std::string & expr8 : exprs) {
        const std::wstring expr = unicode_wstring_from_utf8(expr8);
        regex_matcher<wchar_t> m;
        ASSERT_TRUE(m.compile(expr)) << expr8;
        for (const std::string & text8 : texts) {
            SCOPED_TRACE("expr " + expr8 + " text " + testing::PrintToString(text8));
            const std::wstring text = unicode_wstring_from_utf8(text8);
            EXPECT_EQ(m.matches(text.data(), text.size()), std_matches(expr, text));
        }
    }
}

// Random short texts over the characters the expressions care about, so backtracking, empty
// iterations and lookahead meet many arrangements the fixed texts miss.
TEST(RegexMatcher, AgreesWithTheStandardLibraryOnRandomTexts) {
    const char alphabet[] = {'a', 'b', 'c', 'd', 'A', 'x', '1', '2', ' ', ' ', '\n', '\r', '\t', '\'', '!', '_'};
    // The seed is a constant, not taken from the clock, so that a failing text can be met again.
    vk_test::rng rng(14);
    for (const std::string & expr : EXPRESSIONS) {
        regex_matcher<char> m;
        ASSERT_TRUE(m.compile(expr)) << expr;
        for (int t = 0; t < 40; ++t) {
            // Lengths run from 0 to 13, which includes the empty text and stays short enough for
            // the backtracking of nested repetition.
            std::string text(rng.next_u32() % 14, ' ');
            for (char & c : text) {
                // The array has no terminator, so sizeof is exactly its 16 characters. The space
                // is listed twice and so comes up twice as often, which favours runs of white
                // space.
                c = alphabet[rng.next_u32() % sizeof(alphabet)];
            }
            ASSERT_EQ(m.matches(text.data(), text.size()), std_matches(expr, text))
                << "expr " << expr << " text " << testing::PrintToString(text);
        }
    }
}

// The expected results are written out here, not taken from the library. After the a the position
// is 1, so ^ must fail, and \b must fail too because a and b are both word characters. A lookahead
// that treated its own start as the start of the text would accept ^.
TEST(RegexMatcher, AssertionsInsideALookaheadSeeTheWholeText) {
    const std::string text = "ab";
    for (const std::string expr : {"a(?=^)", "a(?=\\b)"}) {
        regex_matcher<char> m;
        ASSERT_TRUE(m.compile(expr));
        EXPECT_TRUE(m.matches(text.data(), text.size()).empty()) << expr;
    }
    regex_matcher<char> m;
    ASSERT_TRUE(m.compile("a(?=\\B)"));
    // The lookahead consumes nothing, so the match covers only the a: position 0, length 1.
    EXPECT_EQ(m.matches(text.data(), text.size()), (match_list{{0, 1}}));
}

TEST(RegexMatcher, LeavesBackReferencesToTheStandardLibrary) {
    regex_matcher<char> m;
    // A false result from compile() is how the matcher declines an expression, and the caller
    // needs another way to run it. \0 is accepted because it means the zero character and not a
    // group.
    EXPECT_FALSE(m.compile("(a)\\1"));
    EXPECT_FALSE(m.compile("[[.a.]]"));
    EXPECT_TRUE(m.compile("a\\0"));
    // The splitter then takes the library's path and still cuts correctly.
    std::vector<std::string> pieces = unicode_regex_split("xaay", {"(a)\\1"});
    // The match "aa" becomes a piece, and the text before and after it is kept as pieces too, so
    // nothing from the input is lost.
    EXPECT_EQ(pieces, (std::vector<std::string>{"x", "aa", "y"}));
}

}  // namespace
