// The converter's rule texts: one table of schemas and the rules they must give, then the
// errors, the limits and the reference handling.
#include "json_schema_converter.h"
#include "grammar_recognizer.h"
#include "json_schema_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using schema_test::conversion_error;
using schema_test::convert;
using schema_test::rules_of;

// The body of the rule for one character of a JSON string: a character other than the quote, the
// backslash and the controls 0x00 to 0x1F, or a backslash escape, either short or as "u" with four
// hex digits. In the raw literal the backslashes are those of the grammar text itself, so the
// grammar parser, not C++, resolves them.
const std::string CHAR_RULE =
    R"([^"\\\x00-\x1F] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F]))";

// Without exact, rules that the row does not list are let through, so a row can name just the ones
// its schema is about.
struct rule_case {
    const char * schema;
    // The text is compared character by character, spacing included, so a change in how the
    // converter joins its pieces shows up here even when the grammar means the same.
    std::vector<std::string> rules;    // "name ::= body" lines the grammar must hold
    // Used where a rule would be superfluous, as when a property's type is a built-in rule: a-kv
    // then refers to integer directly and no rule a is made.
    std::vector<std::string> absent;   // names it must not define
    bool exact = false;                // the grammar is exactly these rules
};

// A rule name is the path of keys joined by '-', with "-kv" for a key and its value and "-rest"
// for what may follow an optional member. Characters such as a space or an underscore become '-',
// so my_node turns into my-node. A name that clashes with a built-in rule gets a '-' at its end,
// and a second, different body for a taken name gets a number, as in x and x0, while an equal body
// shares the rule.
TEST(JsonSchemaConvert, RuleTexts) {
    // Bounds are written out as copies: minLength 1 with maxLength 3 is char (char (char)?)?,
    // which takes one, two or three characters. With optional members b and c the choice is b-kv
    // b-rest or c-kv, where b-rest may add c, so nothing, b, c, and b with c are admitted but not
    // c before b. Required members come first, in the order of properties and not of the required
    // list: for a, b, c with ["c", "a"] required, a-kv stands before c-kv.
    const std::vector<rule_case> cases = {
        {"{}",
         {R"(array ::= "[" space ( value ("," space value)* )? "]" space)",
          R"(boolean ::= ("true" | "false") space)", "char ::= " + CHAR_RULE,
          "decimal-part ::= [0-9] " + UP_TO_15_DIGITS, "integral-part ::= [0-9] | [1-9] " + UP_TO_15_DIGITS,
          R"(null ::= "null" space)",
          R"(number ::= ("-"? integral-part) ("." decimal-part)? ([eE] [-+]? integral-part)? space)",
          R"(object ::= "{" space ( string ":" space value ("," space string ":" space value)* )? "}" space)",
          "root ::= object", R"(space ::= " "?)", R"(string ::= "\"" char* "\"" space)",
          "value ::= object | array | string | number | boolean | null"},
         {},
         true},
        {"null", {"root ::= object"}, {}},
        {R"({"type": "string"})",
         {"char ::= " + CHAR_RULE, R"(root ::= "\"" char* "\"" space)", R"(space ::= " "?)"},
         {},
         true},
        {R"({"type": "string", "minLength": 3})", {R"(root ::= "\"" char char char (char)* "\"" space)"}, {}},
        {R"({"type": "string", "minLength": 1, "maxLength": 3})",
         {R"(root ::= "\"" char (char (char)?)? "\"" space)"}, {}},
        {R"({"properties": {"a": {"type": "integer"}}})", {R"(a-kv ::= "\"a\"" space ":" space integer)"}, {"a"}},
        // required a, optional b and c: the optional ones in any subset, in order
        {R"({"properties": {"a": {"type": "integer"}, "b": {}, "c": {}}, "required": ["a"]})",
         {R"(root ::= "{" space a-kv ( "," space ( b-kv b-rest | c-kv ) )? "}" space)",
          R"(b-rest ::= ( "," space c-kv )?)", "b ::= object"},
         {}},
        {R"({"properties": {"b": {}, "c": {}}})", {R"(root ::= "{" space  ( b-kv b-rest | c-kv )? "}" space)"}, {}},
        {R"({"properties": {"a": {}, "b": {}, "c": {}}, "required": ["c", "a"]})",
         {R"(root ::= "{" space a-kv "," space c-kv ( "," space ( b-kv ) )? "}" space)"}, {}},
        {R"({"additionalProperties": false})", {R"(root ::= "{" space  "}" space)"}, {}},
        {R"({"additionalProperties": {}})",
         {R"(root ::= "{" space  ( additional-kvs )? "}" space)",
          R"(additional-kvs ::= additional-kv ( "," space additional-kv )*)",
          R"(additional-kv ::= string ":" space additional-value)", "additional-value ::= object"},
         {}},
        {R"({"type": "object", "additionalProperties": true})", {"root ::= object"}, {}},
        {R"({"properties": {"b": {"type": "null"}}, "additionalProperties": {"type": "integer"}})",
         {R"(b-rest ::= ( "," space additional-kvs )?)",
          R"(root ::= "{" space  ( b-kv b-rest | additional-kvs )? "}" space)",
          R"(additional-kv ::= string ":" space integer)"},
         {}},
        // a property named "*" is a property like any other
        {R"({"properties": {"*": {"type": "null"}}, "additionalProperties": {"type": "null"}})",
         {R"(--kv ::= "\"*\"" space ":" space null)", R"(root ::= "{" space  ( --kv --rest | additional-kvs )? "}" space)"},
         {}},
        {R"({"type": ["string", "null"]})", {"root ::= string | null"}, {"alternative-0"}},
        {R"({"anyOf": [{"properties": {"a": {"type": "null"}}}, {"properties": {"b": {"type": "null"}}}]})",
         {"root ::= alternative-0 | alternative-1",
          R"(alternative-0 ::= "{" space  ( alternative-0-a-kv )? "}" space)"},
         {}},
        {R"({"oneOf": [{"type": "integer"}], "anyOf": [{"type": "null"}]})", {"root ::= integer"}, {}},
        // names: reserved ones get a '-', others are sanitised
        {R"({"properties": {"number": {"enum": [1, 2]}, "first name": {"enum": ["x"]}}})",
         {R"(number- ::= "1" | "2")", R"(number-kv ::= "\"number\"" space ":" space number-)",
          R"(first-name ::= "\"x\"")", R"(first-name-kv ::= "\"first name\"" space ":" space first-name)"},
         {}},
        // a name that becomes reserved only when sanitised does not replace the built-in rule
        {R"({"properties": {"decimal part": {"enum": [1]}, "n": {"type": "number"}}})",
         {R"(decimal-part- ::= "1")", "decimal-part ::= [0-9] " + UP_TO_15_DIGITS}, {}},
        // an empty key at the top level does not take the root's name
        {R"({"properties": {"": {"enum": [1]}}})",
         {R"(root ::= "{" space  ( -kv )? "}" space)", R"(-kv ::= "\"\"" space ":" space empty-key)"}, {}},
        // two bodies that want one name, and one body twice
        {R"({"allOf": [{"properties": {"x": {"enum": [1]}}}, {"properties": {"x": {"enum": [2]}}}]})",
         {R"(x ::= "1")", R"(x0 ::= "2")"}, {}},
        {R"({"allOf": [{"properties": {"x": {"enum": [1]}}}, {"properties": {"x": {"enum": [1]}}}]})",
         {R"(x ::= "1")"}, {"x0"}},
        // allOf: required members from plain components, optional ones from anyOf components
        {R"({"allOf": [{"properties": {"a": {"type": "null"}}}, {"anyOf": [{"properties": {"b": {"type": "null"}}}]}]})",
         {R"(root ::= "{" space a-kv ( "," space ( b-kv ) )? "}" space)"}, {}},
        // arrays and tuples
        {R"({"items": {"type": "null"}, "minItems": 1})", {R"(root ::= "[" space null ("," space null)* "]" space)"}, {}},
        {R"({"items": {"type": "null"}})", {R"(root ::= "[" space (null ("," space null)*)? "]" space)"}, {}},
        {R"({"type": "array", "items": {"type": "null"}, "minItems": 2.0, "maxItems": 3.0})",
         {R"(root ::= "[" space null "," space null ("," space null)? "]" space)"}, {}},
        {R"({"items": {"properties": {"a": {"type": "null"}}}, "maxItems": 1})",
         {R"(root ::= "[" space (item)? "]" space)", R"(item ::= "{" space  ( item-a-kv )? "}" space)"}, {}},
        {R"({"prefixItems": [{"type": "integer"}, {"type": "string"}]})",
         {R"(root ::= "[" space integer "," space string "]" space)"}, {}},
        {R"({"items": []})", {R"(root ::= "[" space  "]" space)"}, {}},
        // const and enum literals escape what JSON text holds
        {R"({"const": "a\"b\\c\nd"})", {R"(root ::= "\"a\\\"b\\\\c\\nd\"")"}, {}},
        {R"({"enum": [1, "x", null, {"k": [true]}]})", {R"(root ::= "1" | "\"x\"" | "null" | "{\"k\":[true]}")"}, {}},
        {R"({"enum": {"a": 1, "b": "z"}})", {R"(root ::= "1" | "\"z\"")"}, {}},
        {R"({"enum": 7})", {R"(root ::= "7")"}, {}},
        {R"({"properties": {"k\"\\": {"type": "null"}}})", {R"(k--kv ::= "\"k\\\"\\\\\"" space ":" space null)"}, {}},
        // formats and primitive types
        {R"({"properties": {"id": {"format": "uuid4"}}})", {R"(id-kv ::= "\"id\"" space ":" space uuid4)"}, {"id"}},
        {R"({"type": "string", "format": "date-time"})",
         {"root ::= date-time-string", R"(date-time-string ::= "\"" date-time "\"" space)",
          R"(date-time ::= date "T" time)"},
         {}},
        {R"({"properties": {"t": {"type": "string", "format": "time"}}})", {"t ::= time-string"}, {"date"}},
        {R"({"type": "string", "format": "email"})", {R"(root ::= "\"" char* "\"" space)"}, {}},
        {R"({"type": "integer"})", {R"(root ::= ("-"? integral-part) space)"}, {"integer"}},
        {R"({"properties": {"v": {"type": "value"}}})", {"value ::= object | array | string | number | boolean | null"},
         {"v"}},
        {R"({"type": "object"})", {"root ::= object"}, {}},
        // references
        {R"({"$ref": "#/definitions/foo", "definitions": {"foo": {"enum": [1]}}})",
         {"root ::= foo", R"(foo ::= "1")"}, {}},
        // a target that is a primitive type is referenced directly
        {R"({"$ref": "#/definitions/foo", "definitions": {"foo": {"type": "null"}}})", {"root ::= null"}, {"foo"}},
        {R"({"$ref": "https://example.com/schema.json"})", {"root ::= schema-json", "schema-json ::= object"}, {}},
        // a definition named like a built-in rule still means its own target
        {R"({"properties": {"a": {"type": "string"}, "b": {"$ref": "#/definitions/string"}},
             "definitions": {"string": {"type": "integer"}}})",
         {"b ::= integer", R"(a-kv ::= "\"a\"" space ":" space string)"}, {}},
        // the definitions beside a root reference are resolved too, in any order
        {R"({"$ref": "#/definitions/a",
             "definitions": {"a": {"properties": {"b": {"$ref": "#/definitions/c"}}}, "c": {"type": "integer"}}})",
         {"a-b ::= integer"}, {}},
        // a recursive structure through an array
        {R"({"properties": {"tree": {"$ref": "#/$defs/node"}},
             "$defs": {"node": {"properties": {"kids": {"items": {"$ref": "#/$defs/node"}}}}}})",
         {"tree ::= node", "node-kids-item ::= node", R"(node ::= "{" space  ( node-kids-kv )? "}" space)"}, {}},
        // the rule a recursive reference names is the one its target gets, sanitised
        {R"({"$ref": "#/definitions/my_node",
             "definitions": {"my_node": {"properties": {"next": {"$ref": "#/definitions/my_node"}}}}})",
         {"root ::= my-node", "my-node-next ::= my-node"}, {"my_node"}},
    };
    for (const rule_case & c : cases) {
        // Adds the schema to the failures of this pass, including those that print nothing but a
        // count.
        SCOPED_TRACE(c.schema);
        std::string grammar;
        // grammar is declared before the macro because the macro runs its statement inside a block
        // of its own, where a declaration would end. A conversion that throws ends the whole test,
        // so the rows after it are not tried.
        ASSERT_NO_THROW(grammar = convert(c.schema));
        const auto rules = rules_of(grammar);
        // These two must be there whatever the schema is, so they are checked even for rows that
        // do not list them.
        EXPECT_EQ(rules.count("root"), 1u) << grammar;
        EXPECT_EQ(rules.count("space"), 1u) << grammar;
        for (const std::string & line : c.rules) {
            // The first separator ends the name. A line in the table that lacks it is a slip in
            // the table itself, and is reported as such instead of as a missing rule.
            const size_t at = line.find(" ::= ");
            ASSERT_NE(at, std::string::npos) << line;
            const std::string name = line.substr(0, at);
            // The count is asserted before the lookup, so that a missing rule fails with the whole
            // grammar in the message instead of an exception from at().
            ASSERT_EQ(rules.count(name), 1u) << "no rule " << name << " in\n" << grammar;
            // The name is put back in front, so that a failure shows both rule lines complete and
            // ready to compare with the table.
            EXPECT_EQ(name + " ::= " + rules.at(name), line) << grammar;
        }
        for (const std::string & name : c.absent) {
            EXPECT_EQ(rules.count(name), 0u) << name << " in\n" << grammar;
        }
        if (c.exact) {
            // The loop above has found the listed rules, so with distinct names an equal count
            // means that there are no others.
            EXPECT_EQ(rules.size(), c.rules.size()) << grammar;
        }
    }
}

// The digits of the built-in uuid rule are written out one class after another, with no repetition
// operator.
TEST(JsonSchemaConvert, UuidRule) {
    const std::string h = "[0-9a-fA-F]";
    // Joins n digit classes without spaces: group(2) is [0-9a-fA-F][0-9a-fA-F].
    const auto group = [&](int n) {
        std::string g;
        for (int i = 0; i < n; ++i) {
            g += h;
        }
        return g;
    };
    const auto rules = rules_of(convert(R"({"type": "string", "format": "uuid"})"));
    // The groups are 8 + 4 + 4 + 4 + 12 = 32 digits, which with four dashes makes 36 characters
    // between the quotes.
    EXPECT_EQ(rules.at("root"), R"("\"" )" + group(8) + R"( "-" )" + group(4) + R"( "-" )" + group(4) + R"( "-" )" +
                                    group(4) + R"( "-" )" + group(12) + R"( "\"" space)");
}

// Upper case sorts before lower case in byte order, so Alpha-kv comes ahead of root and space
// although zeta was the first property in the schema.
TEST(JsonSchemaConvert, GrammarLinesAreInByteOrderOfNames) {
    const std::string grammar = convert(R"({"properties": {"zeta": {"type": "null"}, "Alpha": {"type": "null"}}})");
    // rfind from position 0 can match just at the start, so this is the very first line of the
    // grammar.
    EXPECT_EQ(grammar.rfind("Alpha-kv ::= ", 0), 0u) << grammar;
    // The leading line break in the searched text makes it match a definition at the start of a
    // line, not a mention inside another rule's body.
    EXPECT_LT(grammar.find("\nroot ::= "), grammar.find("\nspace ::= "));
    EXPECT_LT(grammar.find("\nspace ::= "), grammar.find("\nzeta-kv ::= "));
    EXPECT_EQ(grammar.back(), '\n');
}

// The errors are joined in the order given and compared with the complete message, so an extra
// line or a changed order fails too.
struct error_case {
    std::string schema;
    std::vector<std::string> errors;   // lines the failure message must hold
};

// Most rows have one error. The one with two properties shows that the converter goes on after a
// fault and reports the later one as well.
TEST(JsonSchemaConvert, Errors) {
    // The numbers in the messages are built from the constant, so the rows stay right when the
    // limit changes.
    const std::string limit = std::to_string(JSON_SCHEMA_REPETITION_LIMIT);
    const std::string above = std::to_string(JSON_SCHEMA_REPETITION_LIMIT + 1);
    // A local reference appears with "input", the name of the document, in front of it. For
    // bounds, a negative number, a fraction or a string is invalid, while a whole number past the
    // limit is unsupported, even 1e300, which fits no integer type. A whole number written as 2.0
    // is fine, as the tuple row in RuleTexts shows. A reference cycle is an error when no object
    // or array lies on the way round, because such a rule could call itself without consuming a
    // character.
    const std::vector<error_case> cases = {
        {R"({"additionalProperties": true})", {R"(Unrecognized schema: {"additionalProperties":true})"}},
        {R"({"minLength": 3})", {R"(Unrecognized schema: {"minLength":3})"}},
        {R"({"description": "only words"})", {R"(Unrecognized schema: {"description":"only words"})"}},
        {R"({"type": "date"})", {R"(Unrecognized schema: {"type":"date"})"}},
        {"true", {"Unrecognized schema: true"}},
        {R"({"$ref": "other.json#/x"})", {"Unsupported ref: other.json#/x"}},
        {R"({"$ref": "#/definitions/missing", "definitions": {"a": {}}})",
         {R"(Error resolving ref input#/definitions/missing: missing not in {"a":{}})"}},
        {R"({"$ref": "#/definitions/a/b", "definitions": {"a": 5}})",
         {"Error resolving ref input#/definitions/a/b: b not in 5"}},
        // every error of the schema, in the order met
        {R"({"properties": {"a": {"$ref": "x.json"}, "b": {"minLength": 1}}})",
         {"Unsupported ref: x.json", R"(Unrecognized schema: {"minLength":1})"}},
        // nothing can match
        {R"({"enum": []})", {R"(Schema admits no value: {"enum":[]})"}},
        {R"({"anyOf": []})", {R"(Schema admits no value: {"anyOf":[]})"}},
        {R"({"type": []})", {R"(Schema admits no value: {"type":[]})"}},
        {R"({"items": {}, "minItems": 3, "maxItems": 2})", {"Schema admits no value: maxItems 2 is below minItems 3"}},
        {R"({"type": "string", "minLength": 3, "maxLength": 2})",
         {"Schema admits no value: maxLength 2 is below minLength 3"}},
        // repetition bounds
        {R"({"type": "string", "maxLength": )" + above + "}",
         {"Unsupported maxLength: " + above + " is above the limit of " + limit}},
        {R"({"items": {}, "minItems": )" + above + "}",
         {"Unsupported minItems: " + above + " is above the limit of " + limit}},
        {R"({"items": {}, "maxItems": 1e300})", {"Unsupported maxItems: 1e+300 is above the limit of " + limit}},
        {R"({"type": "string", "minLength": -1})", {"Invalid minLength: -1 (a non-negative integer is needed)"}},
        {R"({"type": "string", "maxLength": 2.5})", {"Invalid maxLength: 2.5 (a non-negative integer is needed)"}},
        {R"({"items": {}, "maxItems": "3"})", {R"(Invalid maxItems: "3" (a non-negative integer is needed))"}},
        // reference cycles
        {R"({"$ref": "#/definitions/a", "definitions": {"a": {"$ref": "#/definitions/b"}, "b": {"$ref": "#/definitions/a"}}})",
         {"Recursive ref input#/definitions/a refers back to itself outside any object or array"}},
        {R"({"$ref": "#/definitions/x", "definitions": {"x": {"anyOf": [{"$ref": "#/definitions/x"}, {"type": "null"}]}}})",
         {"Recursive ref input#/definitions/x refers back to itself outside any object or array"}},
        {R"({"allOf": [{"$ref": "#/definitions/a"}], "definitions": {"a": {"$ref": "#/definitions/b"}, "b": {"$ref": "#/definitions/a"}}})",
         {"Recursive ref input#/definitions/a in allOf refers back to itself"}},
        {R"({"properties": {"a": {"type": "string", "pattern": "abc"}}})", {"Pattern must start with '^' and end with '$'"}},
        {R"({"properties": 5})", {"Invalid properties (an object is needed): 5"}},
    };
    for (const error_case & c : cases) {
        SCOPED_TRACE(c.schema);
        const std::string message = conversion_error(c.schema);
        ASSERT_EQ(message.rfind("JSON schema conversion failed:\n", 0), 0u) << message;
        // The heading has no line break of its own here: each error brings one in front, so one
        // error makes two lines and the message ends without a break.
        std::string expected = "JSON schema conversion failed:";
        for (const std::string & e : c.errors) {
            expected += "\n" + e;
        }
        EXPECT_EQ(message, expected);
    }
}

// A conversion that succeeds is not enough: the result must also stay within what the grammar
// parser and the engine take, so each grammar is built into a recognizer.
TEST(JsonSchemaConvert, BoundsAtTheLimitConvertIntoGrammarsThatParse) {
    const std::string limit = std::to_string(JSON_SCHEMA_REPETITION_LIMIT);
    // The parentheses of the pattern and the nested groups that a repetition makes can add up
    // within one rule, and the grammar parser refuses groups deeper than its own max_nesting. The
    // last two schemas bring both to their limits at once, so raising one of these constants can
    // make them fail.
    const std::string open(JSON_SCHEMA_PATTERN_DEPTH_LIMIT, '(');
    const std::string close(JSON_SCHEMA_PATTERN_DEPTH_LIMIT, ')');
    for (const std::string & schema : {
             R"({"type": "string", "minLength": 1, "maxLength": )" + limit + "}",
             R"({"type": "string", "maxLength": )" + limit + "}",
             R"({"items": {}, "minItems": )" + limit + "}",
             R"({"items": {"type": "integer"}, "maxItems": )" + limit + "}",
             R"({"type": "string", "pattern": "^a{)" + limit + "}$\"}",
             R"({"type": "string", "pattern": "^[a-z]{0,)" + limit + "}$\"}",
             // The deepest groups of a pattern with a repetition inside, and with a class.
             R"({"type": "string", "pattern": "^)" + open + "a{0," + limit + "}" + close + "$\"}",
             R"({"type": "string", "pattern": "^)" + open + "[^a]b{1," + limit + "}" + close + "$\"}",
         }) {
        std::string grammar;
        // The message shows the first 80 characters, as a schema with the deepest pattern would
        // flood the output.
        ASSERT_NO_THROW(grammar = convert(schema)) << schema.substr(0, 80);
        // The braces matter: with parentheses the statement would declare a new variable called
        // grammar instead of building a recognizer from the text. The constructor throws when the
        // text does not parse or has no root.
        EXPECT_NO_THROW(grammar_test::recognizer{grammar}) << schema.substr(0, 80);
    }
    // maxLength counts the characters between the quotes, so n of them pass and n + 1 do not,
    // although both texts are two characters longer.
    const grammar_test::recognizer longest(convert(R"({"type": "string", "maxLength": )" + limit + "}"));
    const size_t n = JSON_SCHEMA_REPETITION_LIMIT;
    EXPECT_TRUE(longest.accepts("\"" + std::string(n, 'x') + "\""));
    EXPECT_FALSE(longest.accepts("\"" + std::string(n + 1, 'x') + "\""));
}

// A rule nests a limited number of optional copies and puts the name of a further rule inside the
// innermost one. With 70 copies and 32 to a rule, the root leaves 70 - 32 = 38 to char-up-to-38,
// which leaves 38 - 32 = 6 to char-up-to-6, and that one is short enough to end by itself.
TEST(JsonSchemaConvert, LongRepetitionsGoOnInRulesAndKeepTheirBounds) {
    // More optional copies than one rule nests: the rest goes on in a rule of its own.
    const auto rules = rules_of(convert(R"({"type": "string", "maxLength": 70})"));
    // nested and closing are the two halves round the name of the next rule: as many opened groups
    // as the limit allows, and the same number of closing ones.
    std::string nested;
    for (int i = 0; i < REPETITION_NESTING_LIMIT; ++i) {
        nested += "(char ";
    }
    std::string closing;
    for (int i = 0; i < REPETITION_NESTING_LIMIT; ++i) {
        closing += ")?";
    }
    EXPECT_EQ(rules.at("root"), "\"\\\"\" " + nested + "char-up-to-38" + closing + " \"\\\"\" space");
    EXPECT_EQ(rules.at("char-up-to-38"), nested + "char-up-to-6" + closing);
    EXPECT_EQ(rules.at("char-up-to-6"), "(char (char (char (char (char (char)?)?)?)?)?)?");

    // The engine admits exactly the lengths and counts the schema allows.
    const grammar_test::recognizer text(convert(R"({"type": "string", "minLength": 2, "maxLength": 100})"));
    // The lengths lie on both sides of the bounds and of the places where a run of 32 optional
    // copies ends. Two characters are required, so the runs end at 2 + 32 = 34 and 34 + 32 = 66.
    for (size_t n : {0, 1, 2, 33, 34, 35, 66, 67, 99, 100, 101, 140}) {
        EXPECT_EQ(text.accepts("\"" + std::string(n, 'x') + "\""), n >= 2 && n <= 100) << n << " characters";
    }
    const grammar_test::recognizer list(convert(R"({"items": {"const": 1}, "minItems": 1, "maxItems": 70})"));
    // One item is required here, so the same sums give 1 + 32 = 33 and 33 + 32 = 65.
    for (size_t n : {0, 1, 2, 32, 33, 34, 65, 69, 70, 71}) {
        std::string array = "[";
        for (size_t i = 0; i < n; ++i) {
            // The comma goes before an item unless it is the first: n = 3 gives [1,1,1], and n = 0
            // gives [], which minItems 1 refuses.
            array += i ? ",1" : "1";
        }
        EXPECT_EQ(list.accepts(array + "]"), n >= 1 && n <= 70) << n << " items";
    }
}

TEST(JsonSchemaConvert, DeepSchemasAreRefusedBeforeTheyExhaustTheStack) {
    // Deep plain nesting is found before anything recurses over it.
    std::string deep;
    for (int i = 0; i < 100000; ++i) {
        deep += "[";
    }
    deep += std::string(100000, ']');
    const std::string too_deep =
        "JSON schema conversion failed:\nSchema nesting is deeper than " + std::to_string(JSON_SCHEMA_DEPTH_LIMIT) +
        " levels";
    // The nesting sits in an enum, whose values are copied as JSON text and not visited as
    // schemas, so counting visits alone would not notice it.
    EXPECT_EQ(conversion_error(R"({"enum": )" + deep + "}"), too_deep);

    // A long chain of references nests visits without nesting the document.
    std::string chain = R"({"$ref": "#/definitions/d0", "definitions": {)";
    // d0 refers to d1, d1 to d2 and so on, for twice the limit. The document stays a few levels
    // deep, but following the chain goes one level deeper with each link.
    for (int i = 0; i < 2 * JSON_SCHEMA_DEPTH_LIMIT; ++i) {
        chain += "\"d" + std::to_string(i) + R"(": {"$ref": "#/definitions/d)" + std::to_string(i + 1) + "\"},";
    }
    // The last definition is a plain type, so the chain is neither a cycle nor a missing target,
    // and its length is the one thing left to refuse.
    chain += "\"d" + std::to_string(2 * JSON_SCHEMA_DEPTH_LIMIT) + R"(": {"type": "null"}}})";
    EXPECT_EQ(conversion_error(chain), too_deep);

    // Nesting well inside the limit converts.
    std::string nested = R"({"type": "null"})";
    // One pass wraps the schema in two objects, the schema and its properties, so 60 passes round
    // the innermost object make 121 levels of JSON.
    for (int i = 0; i < 60; ++i) {
        nested = R"({"properties": {"a": )" + nested + "}}";
    }
    EXPECT_NO_THROW(convert(nested));
}

TEST(JsonSchemaConvert, GrammarsPastTheSizeLimitAreRefused) {
    // The limit is in bytes, and shifting it right by 20 gives the MiB that the message names.
    const std::string too_large = "JSON schema conversion failed:\nThe grammar for this schema would be larger than " +
                                  std::to_string(JSON_SCHEMA_GRAMMAR_LIMIT >> 20) + " MiB";
    // Rule names grow with each level of nested properties, and the array copies its item's name.
    const std::string key(2000, 'k');
    std::string nested = R"({"items": {"type": "null"}, "minItems": 1000})";
    // A name holds the keys of its whole path, so at level 100 it has 100 * 2000 + 99 = 200099
    // characters, and the paths of the 100 levels together come to more than 10 million. The
    // schema itself has about 400 thousand, so its own size says little about the size of the
    // grammar.
    for (int i = 0; i < 100; ++i) {
        nested = R"({"properties": {")" + key + "\": " + nested + "}, \"required\": [\"" + key + "\"]}";
    }
    EXPECT_EQ(conversion_error(nested), too_large);

    // A pattern's repetitions add up before its rule is stored.
    std::string pattern = "^";
    // Each repetition is small enough to pass the bound on its own, but 20000 of them ask for 20
    // million letters out of a pattern of 140 thousand characters.
    for (int i = 0; i < 20000; ++i) {
        pattern += "a{1000}";
    }
    EXPECT_EQ(conversion_error(R"({"type": "string", "pattern": ")" + pattern + "$\"}"), too_large);
}

// These faults do not join the converter's list of errors: the JSON library's exception reaches
// the caller as it is. This differs from "properties": 5, which the converter checks itself and
// reports in its own message.
TEST(JsonSchemaConvert, WrongJsonTypesThrowTheJsonLibrarysTypeError) {
    for (const char * schema : {R"({"$ref": 5})", R"({"type": "string", "format": 1})",
                                R"({"type": "string", "pattern": ["^a$"]})", R"({"anyOf": {"a": {}}})",
                                R"({"allOf": {"a": {}}})"}) {
        EXPECT_THROW(convert(schema), nlohmann::ordered_json::type_error) << schema;
    }
}

TEST(JsonSchemaConvert, HttpsReferencesAreFetchedOnceAndResolvedInTheirDocument) {
    std::vector<std::string> fetched;
    // The converter gets documents through the function passed in, so the test needs no network.
    // The lambda notes the address it is asked for and returns a fixed document in which point
    // refers to itself.
    SchemaConverter converter(
        [&](const std::string & url) {
            fetched.push_back(url);
            return nlohmann::ordered_json::parse(
                R"({"$defs": {"point": {"properties": {"x": {"type": "integer"}, "self": {"$ref": "#/$defs/point"}}}}})");
        },
        false);
    auto schema = nlohmann::ordered_json::parse(
        R"({"properties": {"p": {"$ref": "https://example.com/geo.json#/$defs/point"},
                           "q": {"$ref": "https://example.com/geo.json#/$defs/point"}}})");
    // The references are resolved before the schema is visited, because the visit needs their
    // targets to make rules from. The name "input" stands for the document at hand, as in the
    // error messages above.
    converter.resolve_refs(schema, "input");
    // The empty name marks the top level, so the properties get the plain names p and q, with no
    // prefix.
    converter.visit(schema, "");
    // Errors are gathered during the two steps above and thrown here, so this comes before the
    // grammar is read; a failed reference would otherwise show as a missing rule further down.
    ASSERT_NO_THROW(converter.check_errors());
    // p and q hold the same reference and lead to one call. The function is handed the reference
    // complete with the part after '#', and is not expected to pick out that part of the document
    // itself.
    EXPECT_EQ(fetched, (std::vector<std::string>{"https://example.com/geo.json#/$defs/point"}));
    const auto rules = rules_of(converter.format_grammar());
    // The target's rule is named after the last part of the reference, and both properties just
    // point to it, so its body is written once.
    EXPECT_EQ(rules.at("p"), "point");
    EXPECT_EQ(rules.at("q"), "point");
    // "#/$defs/point" is looked up in the fetched document; the input has no $defs at all. The
    // rule may refer back to itself because the way round goes through an object.
    EXPECT_EQ(rules.at("point-self"), "point");   // the document's own reference, with its url
}

}  // namespace
