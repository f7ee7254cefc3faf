// The grammar text parser: the rules and names it builds, its listing, and its error messages.
#include "grammar_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Rules compare element by element (found by argument lookup, so at global scope).
static bool operator==(const vemba_grammar_element & a, const vemba_grammar_element & b) {
    // Type and value must both match: 'a' as a plain character and 'a' as the start of a negated
    // class are different elements.
    return a.type == b.type && a.value == b.value;
}

namespace {

using grammar_parser::parse_state;
using elements = std::vector<vemba_grammar_element>;

// A literal is one chr per character, while a class is a chr followed by upper and chr_alt
// elements: "xz" is chr('x'), chr('z') but [x-z] is chr('x'), upper('z').
vemba_grammar_element chr(uint32_t c) { return { VEMBA_GRETYPE_CHAR, c }; }
// Just the first character of a negated class carries this type; the later items look like those
// of a plain class.
vemba_grammar_element chr_not(uint32_t c) { return { VEMBA_GRETYPE_CHAR_NOT, c }; }
// Closes the range begun by the element before it. The bounds are kept as written, so [z-a] gives
// 'z' and then upper('a').
vemba_grammar_element upper(uint32_t c) { return { VEMBA_GRETYPE_CHAR_RNG_UPPER, c }; }
// Adds an item to the class begun before it. With chr in its place, [ab] would turn into the
// sequence "ab".
vemba_grammar_element chr_alt(uint32_t c) { return { VEMBA_GRETYPE_CHAR_ALT, c }; }
// r is an index into the rules vector, the same number that symbols holds for the rule's name.
vemba_grammar_element ref(uint32_t r) { return { VEMBA_GRETYPE_RULE_REF, r }; }
// Parts two alternatives. Directly before end() it leaves an empty last alternative, which is how
// the rules for * and ? let their item be absent.
vemba_grammar_element alt() { return { VEMBA_GRETYPE_ALT, 0 }; }
vemba_grammar_element end() { return { VEMBA_GRETYPE_END, 0 }; }

// Gives a line per rule, its index and then type/value pairs as numbers, for failure messages. It
// reads the elements directly and needs no names, unlike print_grammar, which looks them up in the
// state.
std::string describe(const std::vector<elements> & rules) {
    std::string out;
    for (size_t i = 0; i < rules.size(); ++i) {
        out += std::to_string(i) + ":";
        for (const auto & e : rules[i]) {
            out += " " + std::to_string(e.type) + "/" + std::to_string(e.value);
        }
        out += "\n";
    }
    return out;
}

// What print_grammar writes, and what it writes to standard error.
struct listing {
    std::string out;
    std::string err;
};

// The state is parsed before the capture begins, so err holds what print_grammar writes and
// nothing from the parser.
listing list_grammar(const parse_state & state) {
    char * buf = nullptr;
    size_t len = 0;
    FILE * f = open_memstream(&buf, &len);
    testing::internal::CaptureStderr();
    grammar_parser::print_grammar(f, state);
    listing l;
    l.err = testing::internal::GetCapturedStderr();
    // Closing comes before buf and len are read: a memory stream brings the two up to date on a
    // flush or close, and may move the buffer while it grows. Afterwards the buffer belongs to the
    // caller, hence the free.
    fclose(f);
    l.out.assign(buf, len);
    free(buf);
    return l;
}

// Parses and returns the state with what was written to standard error.
parse_state parse_quiet(const std::string & text, std::string * err) {
    // parse reports a failure on standard error and by an empty state, not by an exception, so the
    // text has to be caught here for a test to see it.
    testing::internal::CaptureStderr();
    parse_state state = grammar_parser::parse(text.c_str());
    // The capture is ended even when the caller passes no err, since googletest allows one capture
    // of the stream at a time.
    const std::string e = testing::internal::GetCapturedStderr();
    if (err) {
        *err = e;
    }
    return state;
}

// A grammar text with the whole result expected of it. Names and rules are compared complete, so a
// generated rule too many fails a row just as a missing one does.
struct rules_row {
    const char *                    name;
    std::string                     text;
    std::map<std::string, uint32_t> symbols;
    std::vector<elements>           rules;
};

// Ids are handed out when a name is first met, and a generated name is the base name, an
// underscore and its id. In root ::= ("a" | "b")? the group becomes root_1 and the ? makes root_2,
// which holds a reference to root_1 or nothing. The * rule is the item, a reference to itself,
// then an empty alternative; the + rule has the item again in place of the empty one.
TEST(GrammarParser, RulesAndNames) {
    // Escapes take a fixed number of digits, so \x412 is 0x41 followed by the character '2'. Raw
    // bytes are decoded as UTF-8: C3 A9 gives 3 * 64 + 0x29 = 0xE9, while the lone continuation
    // byte 80 gives one element of value 0 and decoding goes on at the next byte.
    const rules_row rows[] = {
        { "literal and starred class", "root ::= \"ab\" [x-z]*",
          { { "root", 0 }, { "root_1", 1 } },
          { { chr('a'), chr('b'), ref(1), end() }, { chr('x'), upper('z'), ref(1), alt(), end() } } },
        { "optional group", "root ::= (\"a\" | \"b\")?",
          { { "root", 0 }, { "root_1", 1 }, { "root_2", 2 } },
          { { ref(2), end() }, { chr('a'), alt(), chr('b'), end() }, { ref(1), alt(), end() } } },
        { "plus repeats the item", "root ::= \"x\"+",
          { { "root", 0 }, { "root_1", 1 } },
          { { ref(1), end() }, { chr('x'), ref(1), alt(), chr('x'), end() } } },
        { "a whole literal is the item", "root ::= \"xy\"?",
          { { "root", 0 }, { "root_1", 1 } },
          { { ref(1), end() }, { chr('x'), chr('y'), alt(), end() } } },
        { "operators apply to the reference they made", "root ::= \"x\"*?",
          { { "root", 0 }, { "root_1", 1 }, { "root_2", 2 } },
          { { ref(2), end() }, { chr('x'), ref(1), alt(), end() }, { ref(1), alt(), end() } } },
        { "nested groups share the base name", "root ::= (\"a\" (\"b\")*)",
          { { "root", 0 }, { "root_1", 1 }, { "root_2", 2 }, { "root_3", 3 } },
          { { ref(1), end() }, { chr('a'), ref(3), end() }, { chr('b'), end() }, { ref(2), ref(3), alt(), end() } } },
        { "ids follow first mention", "root ::= b a\na ::= \"x\"\nb ::= \"y\"",
          { { "root", 0 }, { "b", 1 }, { "a", 2 } },
          { { ref(1), ref(2), end() }, { chr('y'), end() }, { chr('x'), end() } } },
        { "negated class with ranges", "root ::= [^a-z0-9]",
          { { "root", 0 } }, { { chr_not('a'), upper('z'), chr_alt('0'), upper('9'), end() } } },
        { "a dash before the bracket is an item", "root ::= [a-]",
          { { "root", 0 } }, { { chr('a'), chr_alt('-'), end() } } },
        { "a dash first is an item", "root ::= [-a]",
          { { "root", 0 } }, { { chr('-'), chr_alt('a'), end() } } },
        { "a range high to low is kept", "root ::= [z-a]",
          { { "root", 0 } }, { { chr('z'), upper('a'), end() } } },
        { "escapes", "root ::= \"\\x41\\u00e9\\U00010000\\x4A\\u00E9\\x412\\t\\r\\n\\\\\\\"\\[\\]\"",
          { { "root", 0 } },
          { { chr(0x41), chr(0xE9), chr(0x10000), chr(0x4A), chr(0xE9), chr(0x41), chr('2'), chr('\t'), chr('\r'),
              chr('\n'), chr('\\'), chr('"'), chr('['), chr(']'), end() } } },
        { "escapes in a class", "root ::= [\\]\\x30-\\x39]",
          { { "root", 0 } }, { { chr(']'), chr_alt('0'), upper('9'), end() } } },
        { "raw UTF-8 and a stray continuation byte", "root ::= \"\xC3\xA9\x80\xF0\x9F\x98\x80\"",
          { { "root", 0 } }, { { chr(0xE9), chr(0x00), chr(0x1F600), end() } } },
        { "characters that are special elsewhere", "root ::= \"#[ |(\" [#\" ^]",
          { { "root", 0 } },
          { { chr('#'), chr('['), chr(' '), chr('|'), chr('('), chr('#'), chr_alt('"'), chr_alt(' '), chr_alt('^'),
              end() } } },
        { "empty literal and empty class add nothing", "root ::= \"\" [] | \"a\"",
          { { "root", 0 } }, { { alt(), chr('a'), end() } } },
        { "a bar lets the definition go on", "root ::= \"a\" |\n  \"b\"\n",
          { { "root", 0 } }, { { chr('a'), alt(), chr('b'), end() } } },
        { "a comment after ::= lets the body begin below", "root ::= # the body\n  \"a\"",
          { { "root", 0 } }, { { chr('a'), end() } } },
        { "a comment ends a top-level line", "root ::= \"a\" # then\nb ::= \"c\"",
          { { "root", 0 }, { "b", 1 } }, { { chr('a'), end() }, { chr('c'), end() } } },
        { "line breaks inside a group", "root ::= (\n  \"a\"\n  \"b\" |\n \"c\"\n)",
          { { "root", 0 }, { "root_1", 1 } }, { { ref(1), end() }, { chr('a'), chr('b'), alt(), chr('c'), end() } } },
        { "carriage returns and line feeds", "# head\r\nroot ::= \"a\" |\r\n \"b\"\r\nb ::= \"c\"\r\n\r\n",
          { { "root", 0 }, { "b", 1 } }, { { chr('a'), alt(), chr('b'), end() }, { chr('c'), end() } } },
        { "a lone carriage return ends a line", "root ::= \"a\"\rb ::= \"c\"",
          { { "root", 0 }, { "b", 1 } }, { { chr('a'), end() }, { chr('c'), end() } } },
        { "a second definition replaces the first", "a ::= \"x\"*\na ::= \"y\"\nroot ::= a",
          { { "a", 0 }, { "a_1", 1 }, { "root", 2 } },
          { { chr('y'), end() }, { chr('x'), ref(1), alt(), end() }, { ref(0), end() } } },
        { "no root is no error here", "other ::= \"a\"", { { "other", 0 } }, { { chr('a'), end() } } },
    };
    for (const rules_row & r : rows) {
        std::string err;
        const parse_state state = parse_quiet(r.text, &err);
        EXPECT_EQ(err, "") << r.name;
        EXPECT_EQ(state.symbols, r.symbols) << r.name;
        EXPECT_EQ(state.rules, r.rules) << r.name << "\n" << describe(state.rules);
        const auto pointers = state.c_rules();
        // Stops the test on a mismatch, because the loop below uses positions in pointers to index
        // state.rules.
        ASSERT_EQ(pointers.size(), state.rules.size()) << r.name;
        for (size_t i = 0; i < pointers.size(); ++i) {
            // The address is compared, not the content: c_rules lends pointers into the state's
            // own vectors, so they hold just as long as the state lives and its rules stay
            // unchanged.
            EXPECT_EQ(pointers[i], state.rules[i].data()) << r.name;
        }
    }
}

// A failed parse returns the same empty state, so the empty standard error is what tells "no
// grammar" from "bad grammar".
TEST(GrammarParser, EmptyTextIsNoGrammarAndNoError) {
    for (const char * text : { "", "   \n\t\r\n", "# only a comment", "\n# one\n  # two\n" }) {
        std::string err;
        const parse_state state = parse_quiet(text, &err);
        EXPECT_TRUE(state.symbols.empty()) << text;
        EXPECT_TRUE(state.rules.empty()) << text;
        EXPECT_EQ(err, "") << text;
    }
}

// A syntax message that ends in "at" quotes the rest of the text, which shows how far the parser
// came. In my_rule the name stops at the underscore, so the quote begins with _rule.
TEST(GrammarParser, SyntaxErrors) {
    struct row {
        std::string text;
        std::string message;
    };
    // After ::= line breaks are skipped, so in "a ::=" followed by "b ::= ..." the b is read as
    // the body of a, and the second ::= is the surprise. Undefined names can be judged only at the
    // end of the text, since a rule may be used before its definition; the first one in order of
    // mention is reported, y before z.
    const row rows[] = {
        { "root ::= \"a\"\n| \"b\"", "expecting name at | \"b\"" },
        { "my_rule ::= \"a\"", "expecting ::= at _rule ::= \"a\"" },
        { "root \n::= \"a\"", "expecting ::= at \n::= \"a\"" },
        { "root ::= \"a\" .", "expecting newline or end at ." },
        { "root ::= \"a\" {1,2}", "expecting newline or end at {1,2}" },
        { "a ::=\nb ::= \"x\"", "expecting newline or end at ::= \"x\"" },
        { "root ::= \"a\x01\" \x01", "expecting newline or end at \x01" },
        { "root ::= \"abc", "unexpected end of input" },
        { "root ::= [a", "unexpected end of input" },
        { "root ::= [a-", "unexpected end of input" },
        { "root ::= \"\\q\"", "unknown escape at \\q\"" },
        { "root ::= \"\\", "unknown escape at \\" },
        { "root ::= \"\\x4g\"", "expecting 2 hex chars at 4g\"" },
        { "root ::= \"\\u12\"", "expecting 4 hex chars at 12\"" },
        { "root ::= [\\U0001F60]", "expecting 8 hex chars at 0001F60]" },
        { "root ::= *\"a\"", "expecting preceding item to */+/? at *\"a\"" },
        { "root ::= \"\"*", "expecting preceding item to */+/? at *" },
        { "root ::= \"a\" | +", "expecting preceding item to */+/? at +" },
        { "root ::= (\"a\"", "expecting ')' at " },
        { "root ::= (\"a\" ]", "expecting ')' at ]" },
        { "root ::= b", "Undefined rule identifier 'b'" },
        { "root ::= \"a\"\nx ::= root y z", "Undefined rule identifier 'y'" },
        // A reference dropped with the definition that held it still names a rule never defined.
        { "a ::= b\na ::= \"x\"", "Undefined rule identifier 'b'" },
    };
    for (const row & r : rows) {
        std::string err;
        const parse_state state = parse_quiet(r.text, &err);
        EXPECT_EQ(err, "parse: error parsing grammar: " + r.message + "\n") << r.text;
        // One error discards the rules read before it too, so a caller cannot go on with half a
        // grammar.
        EXPECT_TRUE(state.symbols.empty() && state.rules.empty()) << r.text;
    }
}

TEST(GrammarParser, NestingIsBounded) {
    // nested(2) gives root ::= (("a")).
    const auto nested = [](int depth) {
        return "root ::= " + std::string(depth, '(') + "\"a\"" + std::string(depth, ')');
    };
    std::string err;
    const parse_state ok = parse_quiet(nested(grammar_parser::max_nesting), &err);
    EXPECT_EQ(err, "");
    // A group makes one rule and root is one more, so 256 groups give 257 rules.
    EXPECT_EQ(ok.rules.size(), (size_t) grammar_parser::max_nesting + 1);

    const parse_state deep = parse_quiet(nested(grammar_parser::max_nesting + 1), &err);
    EXPECT_TRUE(deep.rules.empty());
    // rfind from position 0 tests how the message begins. The 257th parenthesis is the one
    // refused, so the quote starts at the innermost group and goes on with the 256 closing ones
    // left out here.
    EXPECT_EQ(err.rfind("parse: error parsing grammar: groups nested more than 256 deep at (\"a\")", 0), 0u);

    // Far deeper text fails the same way rather than exhausting the stack.
    const parse_state deeper = parse_quiet("root ::= " + std::string(1000000, '('), &err);
    EXPECT_TRUE(deeper.rules.empty());
    EXPECT_EQ(err.rfind("parse: error parsing grammar: groups nested more than 256 deep at ", 0), 0u);
}

// Literals come back as single characters in brackets, and each printed element is followed by a
// space, also at the end of a line. The empty last alternative of a starred item shows as a bar
// with nothing after it.
TEST(GrammarParser, Listing) {
    EXPECT_EQ(list_grammar(grammar_parser::parse("root ::= \"ab\" [x-z]*")).out,
              "root ::= [a] [b] root_1 \nroot_1 ::= [x-z] root_1 | \n");
    // 0x7F is still written as the raw byte, whereas 0x1F and 0x80 are written as code points,
    // padded to four hex digits.
    EXPECT_EQ(list_grammar(grammar_parser::parse("root ::= [^a-c0-9_] x\nx ::= \"\\x7F\\x1F\\x80\\U00010000\"")).out,
              "root ::= [^a-c0-9_] x \nx ::= [\x7F] [<U+001F>] [<U+0080>] [<U+10000>] \n");
    EXPECT_EQ(list_grammar(parse_state()).out, "");
}

TEST(GrammarParser, ListingsParseBackToTheSameRules) {
    const char * texts[] = {
        "root ::= \"hello\" ws name\nws ::= [ ] | \"-\"\nname ::= [a-zA-Z] [a-z0-9]",
        "root ::= item item\nitem ::= \"x\" | \"y\" \"z\" | [^0-9a]",
        "root ::= a b c\na ::= \"1\"\nb ::= c | a\nc ::= [%-+]",
    };
    for (const char * text : texts) {
        const parse_state first = grammar_parser::parse(text);
        // Without this stop, a text that failed to parse would give two empty states, and those
        // would compare equal.
        ASSERT_FALSE(first.rules.empty()) << text;
        const std::string listed = list_grammar(first).out;
        std::string err;
        const parse_state again = parse_quiet(listed, &err);
        EXPECT_EQ(err, "") << listed;
        // The ids agree because the listing writes rules in id order and keeps the order of
        // mention: root ::= a b c gives 1, 2 and 3 on both passes.
        EXPECT_EQ(again.symbols, first.symbols) << listed;
        EXPECT_EQ(again.rules, first.rules) << listed;
    }
    // Characters outside 0x20 to 0x7F and empty last alternatives do not read back, nor do
    // generated names, which hold an underscore.
    std::string err;
    parse_quiet(list_grammar(grammar_parser::parse("root ::= \"a\"*")).out, &err);
    // Of the two line breaks at the end, one belongs to the quoted listing and one to the message.
    EXPECT_EQ(err, "parse: error parsing grammar: expecting newline or end at _1 \nroot_1 ::= [a] root_1 | \n\n");
}

TEST(GrammarParser, ListingAMalformedStateStopsWithAMessage) {
    struct row {
        std::vector<elements> rules;
        std::string           out;
        std::string           message;
    };
    // What was written before the fault stays in out. The numbers in a message are the rule and
    // the element, so 0,1 is the second element of the first rule. An element of unknown type
    // prints nothing and is no error, as the last row shows.
    const row rows[] = {
        { { { chr('a') } }, "", "malformed rule, does not end with VEMBA_GRETYPE_END: 0" },
        { { {} }, "", "malformed rule, does not end with VEMBA_GRETYPE_END: 0" },
        { { { chr('a'), end(), chr('b'), end() } }, "r ::= [a] ", "unexpected end of rule: 0,1" },
        { { { upper('a'), end() } }, "r ::= ", "VEMBA_GRETYPE_CHAR_RNG_UPPER without preceding char: 0,0" },
        { { { ref(0), chr_alt('a'), end() } }, "r ::= r ", "VEMBA_GRETYPE_CHAR_ALT without preceding char: 0,1" },
        { { { ref(5), end() } }, "r ::= ", "map::at:  key not found" },
        { { { chr('a'), end() }, { chr('b'), end() } }, "r ::= [a] \n", "map::at:  key not found" },
        { { { { (vemba_gretype) 9, 0 }, chr('a'), end() } }, "r ::= [a] \n", "" },
    };
    for (const row & r : rows) {
        parse_state state;
        // Rule 0 is the only one with a name, so a second rule or a reference to rule 5 makes the
        // name lookup fail.
        state.symbols["r"] = 0;
        state.rules = r.rules;
        const listing l = list_grammar(state);
        EXPECT_EQ(l.out, r.out) << r.message;
        EXPECT_EQ(l.err, r.message.empty() ? "" : "\nprint_grammar: error printing grammar: " + r.message + "\n");
    }
}

TEST(GrammarParser, ParsedRulesRunInTheEngine) {
    const parse_state state = grammar_parser::parse(
        "root ::= object\n"
        "object ::= \"{\" ws ( pair ( \",\" ws pair )* )? \"}\" ws\n"
        "pair ::= string \":\" ws value\n"
        "value ::= object | string | [0-9]+ ws\n"
        "string ::= \"\\\"\" [^\"\\\\]* \"\\\"\" ws\n"
        "ws ::= [ \\t\\n]*\n");
    ASSERT_FALSE(state.rules.empty());
    const auto rules = state.c_rules();
    vemba_grammar * g = vemba_grammar_init(rules.data(), rules.size(), state.symbols.at("root"));
    ASSERT_NE(g, nullptr);
    // The original is freed first, so freeing the copy afterwards relies on the copy owning its
    // own memory.
    vemba_grammar * copy = vemba_grammar_copy(g);
    vemba_grammar_free(g);
    vemba_grammar_free(copy);

    // list can reach itself before it has consumed a character. The parser checks syntax and names
    // and lets this through; the engine refuses it when it is set up.
    const parse_state left = grammar_parser::parse("root ::= list\nlist ::= list \",\" item | item\nitem ::= [a-z]");
    const auto left_rules = left.c_rules();
    // 0 is the id of root, the first name met in the text.
    EXPECT_THROW(vemba_grammar_init(left_rules.data(), left_rules.size(), 0), std::runtime_error);
}

} // namespace
