// The fixed pieces every schema conversion shares: the grammar rules of JSON's primitive values
// and of the supported string formats, the space rule, the literal formatter and the repetition
// builder. All tables are built before main and only read afterwards, so any thread may use them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

// A built-in rule: its body in grammar text and the other built-in rules the body names.
struct BuiltinRule {
    std::string content;
    std::vector<std::string> deps;
};

// "Unbounded" for the max argument of build_repetition and for absent maxima.
constexpr int REPETITION_UNBOUNDED = 2147483647;

// The body of the rule "space": at most one blank between tokens.
extern const std::string SPACE_RULE;

// Zero to fifteen further digits, as nested optional groups.
extern const std::string UP_TO_15_DIGITS;

// boolean, decimal-part, integral-part, number, integer, value, object, array, uuid, char,
// string, null.
extern const std::unordered_map<std::string, BuiltinRule> PRIMITIVE_RULES;

// date, time, date-time and their quoted forms date-string, time-string, date-time-string.
extern const std::unordered_map<std::string, BuiltinRule> STRING_FORMAT_RULES;

// The characters a literal run of a pattern does not take as plain characters.
extern const std::string NON_LITERAL_SET;

// The characters whose backslash escape in a pattern means the bare character.
extern const std::string ESCAPED_IN_REGEXPS_BUT_NOT_IN_LITERALS;

// True for "root" and every key of PRIMITIVE_RULES and STRING_FORMAT_RULES: names no
// schema-derived rule may take.
bool is_reserved_rule_name(const std::string & name);

// name with every run of characters outside a-z, A-Z, 0-9 and '-' replaced by one '-'.
std::string sanitize_rule_name(const std::string & name);

// The grammar literal that matches text exactly: '"', '\' and every control character
// (U+0000-U+001F) are escaped, everything else is copied, and the result is quoted.
std::string format_literal(const std::string & text);

// The inside of a grammar literal (no quotes) that matches the JSON string encoding of the one
// character cp: '"' and '\' and control characters come out as their JSON escapes.
std::string json_char_literal(uint32_t cp);

// The deepest the optional copies of a bounded repetition nest in one rule when build_repetition
// may define rules: the copies past it go on in a rule of their own, so that a large bound gives
// a chain of rules rather than one body nested as deep as the bound.
constexpr int REPETITION_NESTING_LIMIT = 32;

// Stores body, which matches up to copies further items (each after the separator, when there is
// one), as a rule and returns the rule's name.
using repetition_rule_definer = std::function<std::string(int copies, const std::string & body)>;

// Grammar text for min to max repetitions of item (max REPETITION_UNBOUNDED: no maximum), items
// separated by separator when it is not empty. item_is_literal says item is one quoted literal,
// whose fixed copies are then merged into one literal. With define_rule, optional copies nest at
// most REPETITION_NESTING_LIMIT deep and go on in rules it defines; without, they nest as deep
// as there are of them. Throws std::invalid_argument when min < 0 or max < min; callers check
// the bounds first.
std::string build_repetition(const std::string & item, int min, int max, const std::string & separator = "",
                             bool item_is_literal = false, const repetition_rule_definer & define_rule = {});

// The strings of [begin, end) joined with separator; empty for an empty range.
template <typename It>
std::string join(It begin, It end, const std::string & separator) {
    std::string out;
    for (It it = begin; it != end; ++it) {
        if (it != begin) {
            out += separator;
        }
        out += *it;
    }
    return out;
}

// The pieces of text between occurrences of separator (never empty), empty pieces included.
std::vector<std::string> split(const std::string & text, const std::string & separator);
