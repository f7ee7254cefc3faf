// Translation of "pattern" into grammar text: the rule each pattern gives, and the pattern errors.
#include "json_schema_converter.h"
#include "json_schema_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using schema_test::conversion_error;
using schema_test::convert;
using schema_test::rules_of;

// The pattern goes through dump(), which adds the quotes and doubles each backslash, so the
// converter reads back the exact regular expression given here. The nine characters ^a\\+b$ of the
// C++ source below are ^a\+b$ in memory and ^a\\+b$ in the JSON text; pasting the pattern in
// unescaped would make that schema invalid JSON.
std::string pattern_schema(const std::string & pattern) {
    return R"({"type": "string", "pattern": )" + nlohmann::ordered_json(pattern).dump() + "}";
}

// The blanks inside Q and END are part of the expected text, since rules are compared as strings.
// An empty body, as for ^$, therefore leaves two blanks between the quotes.
const std::string Q = R"("\"" )";        // the opening quote of the JSON string
const std::string END = R"( "\"" space)";  // its closing quote

// The rules listed are a lower bound: the test looks up each one, but a further rule in the
// grammar does not make it fail.
struct pattern_case {
    std::string pattern;
    std::string root;                  // the body between the quotes
    std::vector<std::string> rules;    // other "name ::= body" lines the grammar must hold
};

TEST(JsonSchemaPattern, RuleTexts) {
    const std::string dot = R"(dot ::= [^\x00-\x1F"\\] | "\\" ["\\bft] | "\\u00" ( "0" [0-9bcefBCEF] | "1" [0-9a-fA-F] ))";
    // A quantifier binds to the last character only, so ^abc*$ splits its literal into "ab" and
    // "c"*. Counted literals are written out and merged, as in "aa" for a{2}, while a counted
    // class or group gets a numbered rule that its copies refer to. An equal class reuses that
    // rule: both [0-9]{2} parts of the date-like pattern name root-1. A count of zero leaves an
    // empty item, hence the leading blank in the body for ^a{0}b$.
    const std::vector<pattern_case> cases = {
        {"^abc$", R"("abc")", {}},
        {"^[a-z]+$", "[a-z]+", {}},
        {"^abc*$", R"("ab" "c"*)", {}},
        {"^(ab|cd)$", R"(("ab" | "cd"))", {}},
        {"^a{2,3}$", R"("aa" ("a")?)", {}},
        {"^a{2,}$", R"("aa" ("a")*)", {}},
        {"^a{,3}$", R"(("a" ("a" ("a")?)?)?)", {}},
        {"^a{2}$", R"("aa")", {}},
        {"^a{ 2 ,}$", R"("aa" ("a")*)", {}},
        {"^[0-9]{3}$", "root-1 root-1 root-1", {"root-1 ::= [0-9]"}},
        {"^[0-9]{2}-[0-9]{2}$", R"(root-1 root-1 "-" root-1 root-1)", {"root-1 ::= [0-9]"}},
        {"^(ab){2}[a-z]{1,2}$", "root-1 root-1 root-2 (root-2)?", {R"(root-1 ::= ("ab"))", "root-2 ::= [a-z]"}},
        {"^.*$", "dot*", {dot}},
        {"^$", "", {}},
        {"^(ab$", R"(("ab"))", {}},
        {"^(?:ab)+$", R"(("ab")+)", {}},
        {"^(a|)b$", R"(("a" |) "b")", {}},
        {"^a{0}b$", R"( "b")", {}},
        {"^(a*){2}$", "root-1 root-1", {R"(root-1 ::= ("a"*))"}},
        // lazy quantifiers match the same strings
        {"^a+?b{1,2}?$", R"("a"+ "b" ("b")?)", {}},
        // escapes stand for their character
        {"^a\\+b$", R"("a+b")", {}},
        {"^a\\.b$", R"("a.b")", {}},
        {"^a\\.{2}$", R"("a" "..")", {}},
        {"^\\u00e9\\x41\\ud83d\\ude00\\u{1F600}$", "\"\xC3\xA9" "A\xF0\x9F\x98\x80\xF0\x9F\x98\x80\"", {}},
        // characters JSON escapes are matched in their escaped form
        {"^a\"b$", R"("a\\\"b")", {}},
        {"^a\\\\b$", R"("a\\\\b")", {}},
        {"^a\\nb\\t$", R"("a\\nb\\t")", {}},
        {"^ab\"*$", R"("ab" "\\\""*)", {}},
        {"^[a\"\\\\]$", R"(( [a] | "\\" ["\\] ))", {}},
        {"^[^a]$", R"(( [^\x00-\x1F"\\a] | "\\" ["\\bfnrt] | "\\u00" [01] [0-9a-fA-F] ))", {}},
        {"^[\\t ]$", R"(( [ ] | "\\" [t] | "\\u000" [9] ))", {}},
        {"^[\\-^\\]]$", R"([\x2D\]\x5E])", {}},
        {"^[\\u00e0-\\u00ff_]$", R"([_\xE0-\xFF])", {}},
        // an alternation of the whole pattern, anchored or not in each alternative
        {"^ab|cd$", R"(("ab" | "cd"))", {}},
        {"^a$|^b$", R"(("a" | "b"))", {}},
        {"^^a$$", R"("a")", {}},
    };
    for (const pattern_case & c : cases) {
        SCOPED_TRACE(c.pattern);
        std::string grammar;
        // A conversion that throws ends the whole test here, because without a grammar there are
        // no rules to compare; the trace names the pattern.
        ASSERT_NO_THROW(grammar = convert(pattern_schema(c.pattern)));
        const auto rules = rules_of(grammar);
        EXPECT_EQ(rules.at("root"), Q + c.root + END) << grammar;
        for (const std::string & line : c.rules) {
            const std::string name = line.substr(0, line.find(" ::= "));
            // The count is checked before at(), so a missing rule fails with the grammar printed
            // instead of throwing out_of_range.
            ASSERT_EQ(rules.count(name), 1u) << grammar;
            EXPECT_EQ(name + " ::= " + rules.at(name), line);
        }
    }
}

// The property name replaces root as the prefix of the numbered rules. Numbers follow first use:
// [A-Z] becomes code-1 and is referred to twice, [0-9] becomes code-2 and is referred to four
// times.
TEST(JsonSchemaPattern, RulesOfAPropertysPatternTakeItsName) {
    const auto rules = rules_of(convert(R"({"properties": {"code": {"type": "string", "pattern": "^[A-Z]{2}[0-9]{4}$"}}})"));
    EXPECT_EQ(rules.at("code"), Q + "code-1 code-1 code-2 code-2 code-2 code-2" + END);
    EXPECT_EQ(rules.at("code-1"), "[A-Z]");
    EXPECT_EQ(rules.at("code-2"), "[0-9]");
}

TEST(JsonSchemaPattern, DotAllMatchesLineEndsToo) {
    // The second constructor argument turns dot-all on. The empty name passed to visit makes the
    // schema the root rule.
    SchemaConverter converter([](const std::string &) { return nlohmann::ordered_json::object(); }, true);
    converter.visit(nlohmann::ordered_json::parse(pattern_schema("^.$")), "");
    ASSERT_NO_THROW(converter.check_errors());
    const auto rules = rules_of(converter.format_grammar());
    EXPECT_EQ(rules.at("dot"), R"([^\x00-\x1F"\\] | "\\" ["\\bfnrt] | "\\u00" [01] [0-9a-fA-F])");
}

TEST(JsonSchemaPattern, Errors) {
    // The expected texts are built from the constant, so they follow a change of the limit; limit
    // + 1 is the smallest count that is refused.
    const std::string limit = std::to_string(JSON_SCHEMA_REPETITION_LIMIT);
    const std::string nothing_to_repeat = "Nothing to repeat before a quantifier";
    const std::string empty_loop = "Unbounded repetition of a part of the pattern that can match nothing";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "Pattern must start with '^' and end with '$'"},
        {"^abc", "Pattern must start with '^' and end with '$'"},
        {"abc$", "Pattern must start with '^' and end with '$'"},
        {"", "Pattern must start with '^' and end with '$'"},
        {"^a)b$", "Unbalanced parentheses"},
        {"^[ab$", "Unbalanced square brackets"},
        {"^a]$", "Unbalanced square brackets"},
        {"^a{2$", "Unbalanced curly brackets"},
        {"^a}$", "Unbalanced curly brackets"},
        {"^a{x}$", "Invalid number in curly brackets"},
        {"^a{-1}$", "Invalid number in curly brackets"},
        {"^a{1,2,3}$", "Wrong number of values in curly brackets"},
        {"^a{3,2}$", "Numbers out of order in curly brackets"},
        {"^a{" + std::to_string(JSON_SCHEMA_REPETITION_LIMIT + 1) + "}$",
         "Unsupported count in curly brackets: " + std::to_string(JSON_SCHEMA_REPETITION_LIMIT + 1) +
             " is above the limit of " + limit},
        {"^a{2,99999999999999999999}$",
         "Unsupported count in curly brackets: 99999999999999999999 is above the limit of " + limit},
        {"^*a$", nothing_to_repeat},
        {"^a|*b$", nothing_to_repeat},
        {"^(*a)$", nothing_to_repeat},
        {"^a**$", nothing_to_repeat},
        {"^a{2}{3}$", nothing_to_repeat},
        {"^{2}$", nothing_to_repeat},
        {"^(?=a)b$", nothing_to_repeat},
        {"^(a*)*$", empty_loop},
        {"^(a?)+$", empty_loop},
        {"^(a|)*$", empty_loop},
        {"^(a*){2,}$", empty_loop},
        {"^\\d+$", "Unsupported escape \\d in pattern"},
        {"^[\\w]$", "Unsupported escape \\w in pattern"},
        {"^a\\1$", "Unsupported escape \\1 in pattern"},
        {"^a\\$", "Pattern ends with a lone backslash"},
        {"^\\x4$", "Invalid escape \\x in pattern"},
        {"^\\ud800$", "Unpaired surrogate escape in pattern"},
        {"^[z-a]$", "Invalid range in square brackets"},
        {"^[^\\x00-\\u{10FFFF}]$", "Character class in pattern matches nothing"},
        {"^a^b$", "Unsupported '^' inside the pattern"},
        {"^a$b$", "Unsupported '$' inside the pattern"},
        {"^(a$)$", "Unsupported '$' inside the pattern"},
    };
    for (const auto & [pattern, error] : cases) {
        // The whole message is compared, so a second error caused by the first would also fail the
        // case.
        EXPECT_EQ(conversion_error(pattern_schema(pattern)), "JSON schema conversion failed:\n" + error) << pattern;
    }
}

// Nesting up to and including the limit converts, which the empty error text shows. The 100000
// open groups must stop with a single message; a parser that recursed once for each of them could
// exhaust the stack.
TEST(JsonSchemaPattern, DeeplyNestedGroupsAreRefused) {
    const int limit = JSON_SCHEMA_PATTERN_DEPTH_LIMIT;
    EXPECT_EQ(conversion_error(pattern_schema("^" + std::string(100000, '(') + "a$")),
              "JSON schema conversion failed:\nPattern groups nest deeper than " + std::to_string(limit) + " levels");
    EXPECT_EQ(conversion_error(pattern_schema("^" + std::string(limit, '(') + "a" + std::string(limit, ')') + "$")), "");
}

// The converter is driven directly because the warning has to be read from the object, next to the
// error. The group opener is reported as unsupported syntax, and its question mark is then taken
// as a quantifier with nothing before it.
TEST(JsonSchemaPattern, ALookaheadWarnsAndFails) {
    SchemaConverter converter([](const std::string &) { return nlohmann::ordered_json::object(); }, false);
    converter.visit(nlohmann::ordered_json::parse(pattern_schema("^(?!x)a$")), "");
    EXPECT_EQ(converter.warnings(), std::vector<std::string>{"Unsupported pattern syntax"});
    EXPECT_EQ(converter.errors(), std::vector<std::string>{"Nothing to repeat before a quantifier"});
}

// Parsing goes on after an error: the stray ], the stray } and \d are each reported, in the order
// they stand in the pattern.
TEST(JsonSchemaPattern, EveryErrorOfAPatternIsReported) {
    EXPECT_EQ(conversion_error(pattern_schema("^a]b}\\d$")),
              "JSON schema conversion failed:\nUnbalanced square brackets\nUnbalanced curly brackets\n"
              "Unsupported escape \\d in pattern");
}

}  // namespace
