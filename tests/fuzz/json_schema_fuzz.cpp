// Feeds arbitrary bytes to the JSON Schema converter: as a schema when they are JSON, else as the
// inside of an anchored "pattern". It must refuse them with an exception or give grammar text
// that is well formed: "name ::= body" lines with a root rule, literals and classes closed, only
// escapes the grammar syntax knows, groups balanced and every referenced rule defined; and the
// grammar parser must read it, root included.
#include "grammar_parser.h"
#include "json_schema_to_grammar.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <vector>

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Skips the escape at body[i] (a backslash); false when the grammar syntax has no such escape.
bool skip_escape(const std::string & body, size_t & i) {
    if (i + 1 >= body.size()) {
        return false;
    }
    const char e = body[i + 1];
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits > 0) {
        for (size_t k = 0; k < digits; ++k) {
            if (i + 2 + k >= body.size() || !is_hex(body[i + 2 + k])) {
                return false;
            }
        }
        i += 2 + digits;
        return true;
    }
    if (e == 't' || e == 'r' || e == 'n' || e == '\\' || e == '"' || e == '[' || e == ']') {
        i += 2;
        return true;
    }
    return false;
}

// Checks one rule body; adds the names it references. A postfix operator needs an item before it
// in its alternative, and an empty literal or class is no item.
bool body_is_well_formed(const std::string & body, std::set<std::string> & refs) {
    if (body.empty()) {
        return false;   // the definition would run on into the next line
    }
    int depth = 0;
    bool item_before = false;
    for (size_t i = 0; i < body.size();) {
        const char c = body[i];
        if (c == '"' || c == '[') {
            const char close = c == '"' ? '"' : ']';
            ++i;
            if (c == '[' && i < body.size() && body[i] == '^') {
                ++i;
            }
            item_before = i < body.size() && body[i] != close;
            while (i < body.size() && body[i] != close) {
                if (body[i] == '\\') {
                    if (!skip_escape(body, i)) {
                        return false;
                    }
                } else if (static_cast<unsigned char>(body[i]) < 0x20) {
                    return false;
                } else {
                    ++i;
                }
            }
            if (i >= body.size()) {
                return false;
            }
            ++i;
        } else if (is_name_char(c)) {
            const size_t start = i;
            while (i < body.size() && is_name_char(body[i])) {
                ++i;
            }
            refs.insert(body.substr(start, i - start));
            item_before = true;
        } else if (c == '(' || c == '|') {
            depth += c == '(';
            item_before = false;
            ++i;
        } else if (c == ')') {
            if (--depth < 0) {
                return false;
            }
            item_before = true;
            ++i;
        } else if (c == '*' || c == '+' || c == '?') {
            if (!item_before) {
                return false;
            }
            ++i;
        } else if (c == ' ') {
            ++i;
        } else {
            return false;
        }
    }
    return depth == 0;
}

void check_grammar(const std::string & grammar) {
    std::set<std::string> defined;
    std::set<std::string> refs;
    size_t start = 0;
    while (start < grammar.size()) {
        const size_t end = grammar.find('\n', start);
        if (end == std::string::npos) {
            __builtin_trap();   // every line ends with a line feed
        }
        const std::string line = grammar.substr(start, end - start);
        const size_t at = line.find(" ::= ");
        if (at == std::string::npos || at == 0) {
            __builtin_trap();
        }
        const std::string name = line.substr(0, at);
        for (const char c : name) {
            if (!is_name_char(c)) {
                __builtin_trap();
            }
        }
        if (!defined.insert(name).second || !body_is_well_formed(line.substr(at + 5), refs)) {
            __builtin_trap();
        }
        start = end + 1;
    }
    if (defined.count("root") == 0 || defined.count("space") == 0) {
        __builtin_trap();
    }
    for (const std::string & ref : refs) {
        if (defined.count(ref) == 0) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    nlohmann::ordered_json schema = nlohmann::ordered_json::parse(text, nullptr, false);
    if (schema.is_discarded()) {
        schema = nlohmann::ordered_json::object({{"type", "string"}, {"pattern", "^" + text + "$"}});
    }
    std::string grammar;
    try {
        grammar = json_schema_to_grammar(schema);
    } catch (const std::exception &) {
        return 0;   // refused: bad schema, bad pattern or text that is not UTF-8
    }
    check_grammar(grammar);
    const grammar_parser::parse_state parsed = grammar_parser::parse(grammar.c_str());
    if (parsed.rules.empty() || parsed.symbols.count("root") == 0) {
        __builtin_trap();
    }
    return 0;
}
