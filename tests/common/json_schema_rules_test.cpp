// The built-in rules and text helpers of the schema converter: the repetition builder's worked
// results, literal escaping, and the small string helpers.
#include "json_schema_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The separator is grammar text that is inserted as it stands, so S carries the quotes of its
// literal and a reference to the space rule.
const int INF = REPETITION_UNBOUNDED;
const std::string S = "\",\" space";

// Set literal only when item is one quoted literal: it lets the fixed copies be joined inside a
// single pair of quotes, which would be wrong for a rule name.
struct repetition_case {
    std::string item;
    int min;
    int max;
    std::string separator;
    bool literal;
    std::string expected;
};

// The required copies come first, then the optional ones nested in each other. For 2 to 4 items
// with a separator that is two items and two nested groups, each starting with the separator, so
// no list can end in one. Nesting also gives each length one reading, where a flat "(i)? (i)?"
// could match a single item in two ways. With a minimum of 0 the first item has no separator
// before it, so an outer optional group wraps the whole list.
TEST(JsonSchemaRules, BuildRepetitionWorkedResults) {
    const std::vector<repetition_case> cases = {
        // with a separator
        {"i", 0, INF, S, false, "(i (\",\" space i)*)?"},
        {"i", 1, INF, S, false, "i (\",\" space i)*"},
        {"i", 3, INF, S, false, "i \",\" space i \",\" space i (\",\" space i)*"},
        {"i", 2, 4, S, false, "i \",\" space i (\",\" space i (\",\" space i)?)?"},
        {"i", 0, 3, S, false, "(i (\",\" space i (\",\" space i)?)?)?"},
        {"i", 0, 2, S, false, "(i (\",\" space i)?)?"},
        {"i", 0, 1, S, false, "(i)?"},
        {"i", 1, 1, S, false, "i"},
        {"i", 0, 0, S, false, ""},
        // without one
        {"i", 0, 5, "", false, "(i (i (i (i (i)?)?)?)?)?"},
        {"i", 2, INF, "", false, "i i (i)*"},
        {"i", 0, INF, "", false, "(i)*"},
        {"i", 1, 3, "", false, "i (i (i)?)?"},
        {"i", 1, INF, "", false, "i+"},
        {"i", 0, 1, "", false, "i?"},
        {"i", 3, 3, "", false, "i i i"},
        // a literal item merges its fixed copies into one literal
        {"\"ab\"", 3, 3, "", true, "\"ababab\""},
        {"\"ab\"", 0, INF, "", true, "(\"ab\")*"},
        {"\"a\"", 2, 3, "", true, "\"aa\" (\"a\")?"},
        {"\"a\"", 2, INF, "", true, "\"aa\" (\"a\")*"},
        {"\"a\"", 0, 3, "", true, "(\"a\" (\"a\" (\"a\")?)?)?"},
    };
    for (const repetition_case & c : cases) {
        SCOPED_TRACE(c.item + " " + std::to_string(c.min) + ".." + std::to_string(c.max) + " sep '" + c.separator + "'");
        EXPECT_EQ(build_repetition(c.item, c.min, c.max, c.separator, c.literal), c.expected);
    }
}

TEST(JsonSchemaRules, BuildRepetitionGoesOnInRulesPastTheNestingLimit) {
    // A count of zero or less gives an empty string.
    const auto repeat = [](const std::string & s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += s;
        }
        return out;
    };
    const int d = REPETITION_NESTING_LIMIT;
    std::vector<std::pair<int, std::string>> defined;
    // Records each rule the builder asks for and names it after its number of copies, so r8 in a
    // result can be traced to its entry in defined.
    const repetition_rule_definer define = [&](int copies, const std::string & body) {
        defined.emplace_back(copies, body);
        return "r" + std::to_string(copies);
    };
    // 0 to d + 8 items with a separator: d nested copies, then a rule for the other 8.
    EXPECT_EQ(build_repetition("i", 0, d + 8, S, false, define),
              "(i " + repeat("(\",\" space i ", d - 1) + "r8" + repeat(")?", d));
    ASSERT_EQ(defined.size(), 1u);
    EXPECT_EQ(defined[0].first, 8);
    EXPECT_EQ(defined[0].second, repeat("(\",\" space i ", 7) + "(\",\" space i" + repeat(")?", 8));

    // 2 to 2 + 2d + 1 items without one: a chain of two rules.
    defined.clear();
    // The two required copies stand outside the nesting, which leaves 2d + 1 optional ones: d
    // inline, d in the rule r(d+1), and the last in r1.
    EXPECT_EQ(build_repetition("i", 2, 2 * d + 3, "", false, define), "i i " + repeat("(i ", d) + "r" +
                                                                          std::to_string(d + 1) + repeat(")?", d));
    ASSERT_EQ(defined.size(), 2u);
    // The innermost rule is defined first, since the body of the outer one needs the name that
    // define returned for it. The outer count is d + 1 because it includes the copies reached
    // through r1.
    EXPECT_EQ(defined[0], std::make_pair(1, std::string("(i)?")));
    EXPECT_EQ(defined[1], std::make_pair(d + 1, repeat("(i ", d) + "r1" + repeat(")?", d)));

    // Up to the limit nothing is defined: the worked results stand.
    defined.clear();
    EXPECT_EQ(build_repetition("i", 0, 5, "", false, define), "(i (i (i (i (i)?)?)?)?)?");
    // Exactly d optional copies still fit inline; the chain starts at d + 1.
    EXPECT_EQ(build_repetition("\"a\"", 0, d, "", true, define),
              repeat("(\"a\" ", d - 1) + "(\"a\"" + repeat(")?", d));
    EXPECT_TRUE(defined.empty());
}

// A maximum below the minimum and a negative minimum both throw, instead of giving an empty or
// shortened rule.
TEST(JsonSchemaRules, BuildRepetitionRefusesBoundsThatAreNoRange) {
    EXPECT_THROW(build_repetition("i", 3, 2), std::invalid_argument);
    EXPECT_THROW(build_repetition("i", -1, 2), std::invalid_argument);
}

TEST(JsonSchemaRules, UpToFifteenDigitsNestsFifteenOptionalDigits) {
    EXPECT_EQ(std::count(UP_TO_15_DIGITS.begin(), UP_TO_15_DIGITS.end(), '('), 15);
    std::string expected;
    for (int i = 0; i < 14; ++i) {
        expected += "([0-9] ";
    }
    // The innermost group has no trailing blank, so it is added outside the loop: 14 groups plus
    // this one make the 15 that are closed below.
    expected += "([0-9]";
    for (int i = 0; i < 15; ++i) {
        expected += ")?";
    }
    EXPECT_EQ(UP_TO_15_DIGITS, expected);
    // One digit in front of the 15 optional ones gives at most 16. In the integral part a longer
    // number must start with 1 to 9, so 0 matches alone but 01 does not; the decimal part may
    // start with any digit.
    EXPECT_EQ(PRIMITIVE_RULES.at("integral-part").content, "[0-9] | [1-9] " + expected);
    EXPECT_EQ(PRIMITIVE_RULES.at("decimal-part").content, "[0-9] " + expected);
}

// The result includes its surrounding quotes. Control characters without a short escape become \x
// and two upper-case hex digits, while brackets, # and UTF-8 bytes pass unchanged, as they have no
// special meaning inside a literal.
TEST(JsonSchemaRules, FormatLiteralMatchesTheTextExactly) {
    struct literal_case {
        std::string text;
        std::string expected;
    };
    const std::vector<literal_case> cases = {
        {"\"x\"", "\"\\\"x\\\"\""},      // the JSON string x: seven characters
        {"a\nb", "\"a\\nb\""},           // a line feed
        {"a\r\tb", "\"a\\r\\tb\""},
        {"a\\b", "\"a\\\\b\""},          // a backslash is escaped, so it stands for itself
        {"\"a\\\"b\"", "\"\\\"a\\\\\\\"b\\\"\""},   // the JSON text of a"b
        {std::string("\x01|\x1f", 3), "\"\\x01|\\x1F\""},
        {"é [x] #", "\"é [x] #\""},
        {"", "\"\""},
    };
    for (const literal_case & c : cases) {
        EXPECT_EQ(format_literal(c.text), c.expected) << c.text;
    }
}

// Two layers of escaping apply, first that of JSON and then that of the grammar literal. A line
// feed becomes the two characters \n in JSON, and its backslash is doubled for the grammar.
// format_literal, by contrast, writes \n for the raw line feed. The result has no surrounding
// quotes, so it can be joined with its neighbours in one literal.
TEST(JsonSchemaRules, JsonCharLiteralMatchesTheJsonEscapeOfOneCharacter) {
    struct char_case {
        uint32_t cp;
        std::string expected;
    };
    const std::vector<char_case> cases = {
        {'a', "a"},
        {'"', "\\\\\\\""},      // JSON \" as a grammar literal: \\ and \"
        {'\\', "\\\\\\\\"},     // JSON \\ .
        {'\n', "\\\\n"},
        {0x08, "\\\\b"},
        {0x1F, "\\\\u001f"},
        {0xE9, "é"},
        {0x1F600, "\xF0\x9F\x98\x80"},
    };
    for (const char_case & c : cases) {
        EXPECT_EQ(json_char_literal(c.cp), c.expected) << c.cp;
    }
}

TEST(JsonSchemaRules, SplitAndJoin) {
    // Empty pieces are kept, so the result has one piece more than there are separators: a leading
    // slash gives an empty first piece, and an empty text gives one empty piece, not none.
    EXPECT_EQ(split("/definitions/a", "/"), (std::vector<std::string>{"", "definitions", "a"}));
    EXPECT_EQ(split("2", ","), (std::vector<std::string>{"2"}));
    EXPECT_EQ(split(",", ","), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
    EXPECT_EQ(split("a::b", "::"), (std::vector<std::string>{"a", "b"}));

    const std::vector<std::string> none;
    const std::vector<std::string> one = {"x"};
    const std::vector<std::string> three = {"a", "b", "c"};
    EXPECT_EQ(join(none.begin(), none.end(), ", "), "");
    EXPECT_EQ(join(one.begin(), one.end(), ", "), "x");
    EXPECT_EQ(join(three.begin(), three.end(), " | "), "a | b | c");
}

TEST(JsonSchemaRules, RuleNames) {
    for (const char * name : {"root", "boolean", "decimal-part", "integral-part", "number", "integer", "value",
                              "object", "array", "uuid", "char", "string", "null", "date", "time", "date-time",
                              "date-string", "time-string", "date-time-string"}) {
        EXPECT_TRUE(is_reserved_rule_name(name)) << name;
    }
    // Names are compared whole, so neither a reserved prefix (root-) nor a longer word (strings)
    // counts. space and dot are not reserved either, although converted grammars use rules of
    // those names.
    for (const char * name : {"space", "dot", "root-", "strings", ""}) {
        EXPECT_FALSE(is_reserved_rule_name(name)) << name;
    }
    // A run of characters other than ASCII letters, digits and hyphens becomes a single hyphen;
    // the underscore is among those replaced. Different names can thus give the same rule name, as
    // "a b" and "a_b" would.
    EXPECT_EQ(sanitize_rule_name("first name"), "first-name");
    EXPECT_EQ(sanitize_rule_name("a__b..c"), "a-b-c");
    EXPECT_EQ(sanitize_rule_name("Zürich-9"), "Z-rich-9");   // the two bytes of ü are one run
    EXPECT_EQ(sanitize_rule_name("ok-Name-1"), "ok-Name-1");
}

}  // namespace
