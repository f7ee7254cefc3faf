/*
 * Supplies the fixed grammar text and the small text builders from which a schema's grammar is
 * assembled. The tables are filled during static initialization, from top to bottom, and parts of
 * their bodies come from build_repetition and hex_group. Name helpers keep derived rule names
 * within a small alphabet and apart from the table keys, and both literal formatters share one
 * escaping routine. build_repetition turns bounds into nested optional groups and can hand the
 * groups past a depth limit to a callback that stores them as rules.
 */
#include "json_schema_rules.h"

#include "json_schema_chars.h"

#include <stdexcept>
#include <unordered_set>

namespace {

std::string repeat(const std::string & s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

std::string hex_group(int n) {
    return repeat("[0-9a-fA-F]", n);
}

const char HEX[] = "0123456789ABCDEF";

}  // namespace

const std::string SPACE_RULE = "\" \"?";

// PRIMITIVE_RULES splices this text in, so its definition has to stay above that table: variables
// in one file are initialized in the order they are written.
const std::string UP_TO_15_DIGITS = build_repetition("[0-9]", 0, 15);

// A body that forms a complete token ends in space, while integral-part, decimal-part and char
// leave it out because they sit inside one. deps has to list each built-in rule the body names,
// since _add_primitive stores only those. An integral-part has at most 16 digits, one from [1-9]
// and up to 15 more.
const std::unordered_map<std::string, BuiltinRule> PRIMITIVE_RULES = {
    {"boolean", {"(\"true\" | \"false\") space", {}}},
    {"decimal-part", {"[0-9] " + UP_TO_15_DIGITS, {}}},
    {"integral-part", {"[0-9] | [1-9] " + UP_TO_15_DIGITS, {}}},
    {"number", {"(\"-\"? integral-part) (\".\" decimal-part)? ([eE] [-+]? integral-part)? space",
                {"integral-part", "decimal-part"}}},
    {"integer", {"(\"-\"? integral-part) space", {"integral-part"}}},
    {"value", {"object | array | string | number | boolean | null",
               {"object", "array", "string", "number", "boolean", "null"}}},
    {"object", {"\"{\" space ( string \":\" space value (\",\" space string \":\" space value)* )? \"}\" space",
                {"string", "value"}}},
    {"array", {"\"[\" space ( value (\",\" space value)* )? \"]\" space", {"value"}}},
    {"uuid", {"\"\\\"\" " + hex_group(8) + " \"-\" " + hex_group(4) + " \"-\" " + hex_group(4) + " \"-\" " +
                  hex_group(4) + " \"-\" " + hex_group(12) + " \"\\\"\" space",
              {}}},
    // Raw control characters are not allowed inside a JSON string; they come only as escapes.
    {"char", {"[^\"\\\\\\x00-\\x1F] | \"\\\\\" ([\"\\\\/bfnrt] | \"u\" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F])",
              {}}},
    {"string", {"\"\\\"\" char* \"\\\"\" space", {"char"}}},
    {"null", {"\"null\" space", {}}},
};

// The plain forms have neither quotes nor a trailing space, so date-time can join them around a T.
// In the leap-day branch 2000-02-29 passes, because 20 matches [2468] [048] before 00, while
// 1900-02-29 fails, because 19 fits none of the century choices.
const std::unordered_map<std::string, BuiltinRule> STRING_FORMAT_RULES = {
    // Calendar dates only: each month has its own last day, and February 29 needs a leap year
    // (a multiple of 4 that is not a century, or a multiple of 400).
    {"date",
     {"[0-9] [0-9] [0-9] [0-9] \"-\" ( ( \"0\" [13578] | \"1\" [02] ) \"-\" ( \"0\" [1-9] | [1-2] [0-9] | \"3\" [0-1] ) "
      "| ( \"0\" [469] | \"11\" ) \"-\" ( \"0\" [1-9] | [1-2] [0-9] | \"30\" ) "
      "| \"02-\" ( \"0\" [1-9] | \"1\" [0-9] | \"2\" [0-8] ) ) "
      "| ( [0-9] [0-9] ( \"0\" [48] | [2468] [048] | [13579] [26] ) "
      "| ( \"0\" [048] | [2468] [048] | [13579] [26] ) \"00\" ) \"-02-29\"",
      {}}},
    {"time",
     {"([01] [0-9] | \"2\" [0-3]) \":\" [0-5] [0-9] \":\" [0-5] [0-9] ( \".\" [0-9] [0-9] [0-9] )? "
      "( \"Z\" | ( \"+\" | \"-\" ) ( [01] [0-9] | \"2\" [0-3] ) \":\" [0-5] [0-9] )",
      {}}},
    {"date-time", {"date \"T\" time", {"date", "time"}}},
    {"date-string", {"\"\\\"\" date \"\\\"\" space", {"date"}}},
    {"time-string", {"\"\\\"\" time \"\\\"\" space", {"time"}}},
    {"date-time-string", {"\"\\\"\" date-time \"\\\"\" space", {"date-time"}}},
};

const std::string NON_LITERAL_SET = "|.()[]{}*+?";

const std::string ESCAPED_IN_REGEXPS_BUT_NOT_IN_LITERALS = "[]()|{}*+?";

bool is_reserved_rule_name(const std::string & name) {
    static const std::unordered_set<std::string> reserved = [] {
        std::unordered_set<std::string> names = {"root"};
        for (const auto & [key, rule] : PRIMITIVE_RULES) {
            names.insert(key);
        }
        for (const auto & [key, rule] : STRING_FORMAT_RULES) {
            names.insert(key);
        }
        return names;
    }();
    return reserved.count(name) != 0;
}

std::string sanitize_rule_name(const std::string & name) {
    std::string out;
    out.reserve(name.size());
    bool in_run = false;
    for (const char c : name) {
        // Bytes are tested one at a time, so a multi-byte UTF-8 character is one run and gives one
        // dash. Different names can meet: a_b and a..b both become a-b, and _add_rule is what
        // tells them apart.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (ok) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '-';
            in_run = true;
        }
    }
    return out;
}

namespace {

// Appends text with the characters a grammar literal cannot hold as they are escaped.
void append_literal_escaped(std::string & out, const std::string & text) {
    for (const char ch : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below
        // 0x20 and be escaped as control characters.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\x";
                    out += HEX[c >> 4];
                    out += HEX[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
}

}  // namespace

std::string format_literal(const std::string & text) {
    std::string out = "\"";
    append_literal_escaped(out, text);
    out += '"';
    return out;
}

// Escapes twice, first into the JSON spelling and then for the grammar literal. A line feed
// becomes the two characters \n, and the second pass doubles the backslash to \\n, which matches a
// backslash followed by an n.
std::string json_char_literal(uint32_t cp) {
    std::string encoded;
    switch (cp) {
        case '"': encoded = "\\\""; break;
        case '\\': encoded = "\\\\"; break;
        case 0x08: encoded = "\\b"; break;
        case 0x0C: encoded = "\\f"; break;
        case 0x0A: encoded = "\\n"; break;
        case 0x0D: encoded = "\\r"; break;
        case 0x09: encoded = "\\t"; break;
        default:
            if (cp < 0x20) {
                const char lower[] = "0123456789abcdef";
                encoded = std::string("\\u00") + lower[cp >> 4] + lower[cp & 0xF];
            } else {
                encoded = utf8_of(cp);
            }
    }
    std::string out;
    append_literal_escaped(out, encoded);
    return out;
}

// Writes min copies out, then a part for the rest: nested optional groups up to max, or a starred
// group without a maximum. Item a from 2 to 4 gives a a (a (a)?)?, and bounds of 0 to 0 give empty
// text.
std::string build_repetition(const std::string & item, int min, int max, const std::string & separator,
                             bool item_is_literal, const repetition_rule_definer & define_rule) {
    if (min < 0 || max < min) {
        throw std::invalid_argument("build_repetition: bounds " + std::to_string(min) + " to " +
                                    std::to_string(max) + " are not a range");
    }
    const bool has_max = max != REPETITION_UNBOUNDED;
    if (separator.empty()) {
        if (min == 0 && max == 1) {
            return item + "?";
        }
        if (min == 1 && !has_max) {
            return item + "+";
        }
    }

    std::string result;
    if (min > 0) {
        if (item_is_literal && separator.empty() && item.size() >= 2) {
            result = "\"" + repeat(item.substr(1, item.size() - 2), min) + "\"";
        } else {
            const std::string between = separator.empty() ? " " : " " + separator + " ";
            result.reserve((item.size() + between.size()) * static_cast<size_t>(min));
            for (int i = 0; i < min; ++i) {
                if (i > 0) {
                    result += between;
                }
                result += item;
            }
        }
    }
    if (min > 0 && max != min) {
        result += " ";
    }

    if (has_max) {
        const auto content = [&](bool with_sep) {
            return with_sep && !separator.empty() ? separator + " " + item : item;
        };
        // Up to n more copies, each optional and nested in the one before, so that only a prefix
        // of them can be present; prefix says a separator goes before the first copy.
        std::function<std::string(int, bool)> opt = [&](int n, bool prefix) -> std::string {
            const auto nested = [&](int count, bool with_sep) {
                const std::string open = "(" + content(with_sep) + " ";
                std::string out = repeat(open, count);
                out.pop_back();
                return out + repeat(")?", count);
            };
            if (n == 0) {
                return "";
            }
            if (n == 1) {
                return "(" + content(prefix) + ")?";
            }
            if (define_rule && n > REPETITION_NESTING_LIMIT) {
                // The innermost copy is followed by a rule that holds the rest.
                const int more = n - REPETITION_NESTING_LIMIT;
                // With 70 copies and the limit of 32, this body holds 32 and the new rule up to
                // 38, which passes 6 on to a further rule. The inner opt call runs first, so the
                // deepest rule is stored first.
                const std::string rest = define_rule(more, opt(more, true));
                std::string out;
                for (int k = 0; k < REPETITION_NESTING_LIMIT; ++k) {
                    out += "(" + content(k == 0 ? prefix : true) + " ";
                }
                return out + rest + repeat(")?", REPETITION_NESTING_LIMIT);
            }
            // The first item of a list that may be empty takes no separator, the ones nested
            // behind it do: up to 3 of a separated by c give (a (c a (c a)?)?)?.
            if (!separator.empty() && !prefix) {
                return "(" + content(false) + " " + (n - 1 == 1 ? "(" + content(true) + ")?" : nested(n - 1, true)) +
                       ")?";
            }
            return nested(n, prefix);
        };
        result += opt(max - min, min > 0);
    } else {
        const std::string more = separator.empty() ? "(" + item + ")" : "(" + separator + " " + item + ")";
        // With a separator and no minimum the whole list is optional, (a (c a)*)?, so a separator
        // cannot come first.
        if (min == 0 && !separator.empty()) {
            result = "(" + item + " " + more + "*)?";
        } else {
            result += more + "*";
        }
    }
    return result;
}

std::vector<std::string> split(const std::string & text, const std::string & separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // A separator at either end leaves an empty piece there, so /a/b gives an empty piece, a and
    // b.
    for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}
