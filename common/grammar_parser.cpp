// The grammar text parser: a recursive descent over the 0-terminated text. Syntax errors are
// thrown where they are found and caught only by parse, so a bad text costs one message and an
// empty result, never the process.
#include "grammar_parser.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace grammar_parser {

namespace {

using element = vemba_grammar_element;

[[noreturn]] void fail(const std::string & message) {
    throw std::runtime_error(message);
}

// One character of raw text; a stray continuation byte is a character of its own and nothing
// is refused as invalid UTF-8.
std::pair<uint32_t, const char *> decode_utf8(const char * src) {
    static const int lookup[16] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4 };
    const uint8_t first_byte = (uint8_t) *src;
    const int len = lookup[first_byte >> 4];
    uint32_t value = first_byte & ((1u << (8 - len)) - 1);
    const char * pos = src + 1;
    for (int i = 1; i < len && *pos; ++i, ++pos) {
        value = (value << 6) + ((uint8_t) *pos & 0x3F);
    }
    return { value, pos };
}

bool is_word_char(char c) {
    return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || ('0' <= c && c <= '9');
}

uint32_t get_symbol_id(parse_state & state, const char * src, size_t len) {
    const uint32_t next_id = (uint32_t) state.symbols.size();
    return state.symbols.emplace(std::string(src, len), next_id).first->second;
}

uint32_t generate_symbol_id(parse_state & state, const std::string & base_name) {
    const uint32_t next_id = (uint32_t) state.symbols.size();
    state.symbols[base_name + '_' + std::to_string(next_id)] = next_id;
    return next_id;
}

void store_rule(parse_state & state, uint32_t rule_id, const std::vector<element> & rule) {
    if (state.rules.size() <= rule_id) {
        state.rules.resize(rule_id + 1);
    }
    state.rules[rule_id] = rule;
}

std::pair<uint32_t, const char *> parse_hex(const char * src, int size) {
    const char * pos = src;
    uint32_t value = 0;
    int n = 0;
    for (; n < size && *pos; ++n, ++pos) {
        const char c = *pos;
        uint32_t digit;
        if ('a' <= c && c <= 'f') {
            digit = c - 'a' + 10;
        } else if ('A' <= c && c <= 'F') {
            digit = c - 'A' + 10;
        } else if ('0' <= c && c <= '9') {
            digit = c - '0';
        } else {
            break;
        }
        value = (value << 4) + digit;
    }
    if (n != size) {
        fail("expecting " + std::to_string(size) + " hex chars at " + src);
    }
    return { value, pos };
}

const char * skip_space(const char * pos, bool newline_ok) {
    while (*pos) {
        if (*pos == '#') {
            while (*pos && *pos != '\r' && *pos != '\n') {
                ++pos;
            }
        } else if (*pos == ' ' || *pos == '\t' || (newline_ok && (*pos == '\r' || *pos == '\n'))) {
            ++pos;
        } else {
            break;
        }
    }
    return pos;
}

const char * parse_name(const char * src) {
    const char * pos = src;
    while (is_word_char(*pos)) {
        ++pos;
    }
    if (pos == src) {
        fail(std::string("expecting name at ") + src);
    }
    return pos;
}

std::pair<uint32_t, const char *> parse_char(const char * src) {
    if (*src == '\\') {
        switch (src[1]) {
            case 'x':
                return parse_hex(src + 2, 2);
            case 'u':
                return parse_hex(src + 2, 4);
            case 'U':
                return parse_hex(src + 2, 8);
            case 't':
                return { '\t', src + 2 };
            case 'r':
                return { '\r', src + 2 };
            case 'n':
                return { '\n', src + 2 };
            case '\\':
            case '"':
            case '[':
            case ']':
                return { (uint32_t) (uint8_t) src[1], src + 2 };
            default:
                fail(std::string("unknown escape at ") + src);
        }
    }
    if (*src) {
        return decode_utf8(src);
    }
    fail("unexpected end of input");
}

const char * parse_alternates(parse_state & state, const char * src, const std::string & rule_name, uint32_t rule_id,
                              bool is_nested, int depth);

const char * parse_sequence(parse_state & state, const char * src, const std::string & rule_name,
                            std::vector<element> & out_elements, bool is_nested, int depth) {
    // Where the most recent item began: the operators apply to the elements from there.
    size_t last_sym_start = out_elements.size();
    const char * pos = src;
    while (*pos) {
        if (*pos == '"') {
            ++pos;
            last_sym_start = out_elements.size();
            while (*pos != '"') {
                if (!*pos) {
                    fail("unexpected end of input");
                }
                const auto [chr, next] = parse_char(pos);
                pos = next;
                out_elements.push_back({ VEMBA_GRETYPE_CHAR, chr });
            }
            pos = skip_space(pos + 1, is_nested);
        } else if (*pos == '[') {
            ++pos;
            vemba_gretype start_type = VEMBA_GRETYPE_CHAR;
            if (*pos == '^') {
                ++pos;
                start_type = VEMBA_GRETYPE_CHAR_NOT;
            }
            last_sym_start = out_elements.size();
            while (*pos != ']') {
                if (!*pos) {
                    fail("unexpected end of input");
                }
                const auto [chr, next] = parse_char(pos);
                pos = next;
                const vemba_gretype type = last_sym_start < out_elements.size() ? VEMBA_GRETYPE_CHAR_ALT : start_type;
                out_elements.push_back({ type, chr });
                if (pos[0] == '-' && pos[1] != ']') {
                    const auto [upper, after] = parse_char(pos + 1);
                    pos = after;
                    out_elements.push_back({ VEMBA_GRETYPE_CHAR_RNG_UPPER, upper });
                }
            }
            pos = skip_space(pos + 1, is_nested);
        } else if (is_word_char(*pos)) {
            const char * name_end = parse_name(pos);
            const uint32_t ref_rule_id = get_symbol_id(state, pos, name_end - pos);
            pos = skip_space(name_end, is_nested);
            last_sym_start = out_elements.size();
            out_elements.push_back({ VEMBA_GRETYPE_RULE_REF, ref_rule_id });
        } else if (*pos == '(') {
            if (depth >= max_nesting) {
                fail("groups nested more than " + std::to_string(max_nesting) + " deep at " + pos);
            }
            pos = skip_space(pos + 1, true);
            const uint32_t sub_rule_id = generate_symbol_id(state, rule_name);
            pos = parse_alternates(state, pos, rule_name, sub_rule_id, true, depth + 1);
            last_sym_start = out_elements.size();
            out_elements.push_back({ VEMBA_GRETYPE_RULE_REF, sub_rule_id });
            if (*pos != ')') {
                fail(std::string("expecting ')' at ") + pos);
            }
            pos = skip_space(pos + 1, is_nested);
        } else if (*pos == '*' || *pos == '+' || *pos == '?') {
            if (last_sym_start == out_elements.size()) {
                fail(std::string("expecting preceding item to */+/? at ") + pos);
            }
            // S ::= X S |    (star)    S ::= X S | X    (plus)    S ::= X |    (question mark)
            const uint32_t sub_rule_id = generate_symbol_id(state, rule_name);
            std::vector<element> sub_rule(out_elements.begin() + last_sym_start, out_elements.end());
            if (*pos == '*' || *pos == '+') {
                sub_rule.push_back({ VEMBA_GRETYPE_RULE_REF, sub_rule_id });
            }
            sub_rule.push_back({ VEMBA_GRETYPE_ALT, 0 });
            if (*pos == '+') {
                sub_rule.insert(sub_rule.end(), out_elements.begin() + last_sym_start, out_elements.end());
            }
            sub_rule.push_back({ VEMBA_GRETYPE_END, 0 });
            store_rule(state, sub_rule_id, sub_rule);

            out_elements.resize(last_sym_start);
            out_elements.push_back({ VEMBA_GRETYPE_RULE_REF, sub_rule_id });
            pos = skip_space(pos + 1, is_nested);
        } else {
            break;
        }
    }
    return pos;
}

const char * parse_alternates(parse_state & state, const char * src, const std::string & rule_name, uint32_t rule_id,
                              bool is_nested, int depth) {
    std::vector<element> rule;
    const char * pos = parse_sequence(state, src, rule_name, rule, is_nested, depth);
    while (*pos == '|') {
        rule.push_back({ VEMBA_GRETYPE_ALT, 0 });
        pos = skip_space(pos + 1, true);
        pos = parse_sequence(state, pos, rule_name, rule, is_nested, depth);
    }
    rule.push_back({ VEMBA_GRETYPE_END, 0 });
    store_rule(state, rule_id, rule);
    return pos;
}

// The first name, in name order, that has the id.
const std::string & name_of(const parse_state & state, uint32_t id) {
    for (const auto & kv : state.symbols) {
        if (kv.second == id) {
            return kv.first;
        }
    }
    static const std::string none;
    return none;
}

bool is_defined(const parse_state & state, uint32_t id) {
    return id < state.rules.size() && !state.rules[id].empty();
}

// ---------------------------------------------------------------------------------------------
// Listing

const std::string & name_at(const std::map<uint32_t, std::string> & names, uint32_t id) {
    const auto found = names.find(id);
    if (found == names.end()) {
        throw std::out_of_range("map::at:  key not found");
    }
    return found->second;
}

bool is_char_element(const element & e) {
    switch (e.type) {
        case VEMBA_GRETYPE_CHAR:
        case VEMBA_GRETYPE_CHAR_NOT:
        case VEMBA_GRETYPE_CHAR_ALT:
        case VEMBA_GRETYPE_CHAR_RNG_UPPER:
            return true;
        default:
            return false;
    }
}

void print_grammar_char(FILE * file, uint32_t c) {
    if (0x20 <= c && c <= 0x7f) {
        fprintf(file, "%c", (char) c);
    } else {
        fprintf(file, "<U+%04X>", c);
    }
}

void print_rule(FILE * file, uint32_t rule_id, const std::vector<element> & rule,
                const std::map<uint32_t, std::string> & names) {
    if (rule.empty() || rule.back().type != VEMBA_GRETYPE_END) {
        fail("malformed rule, does not end with VEMBA_GRETYPE_END: " + std::to_string(rule_id));
    }
    fprintf(file, "%s ::= ", name_at(names, rule_id).c_str());
    const auto where = [&](size_t i) { return std::to_string(rule_id) + "," + std::to_string(i); };
    for (size_t i = 0, end = rule.size() - 1; i < end; ++i) {
        const element & elem = rule[i];
        switch (elem.type) {
            case VEMBA_GRETYPE_END:
                fail("unexpected end of rule: " + where(i));
            case VEMBA_GRETYPE_ALT:
                fprintf(file, "| ");
                break;
            case VEMBA_GRETYPE_RULE_REF:
                fprintf(file, "%s ", name_at(names, elem.value).c_str());
                break;
            case VEMBA_GRETYPE_CHAR:
                fprintf(file, "[");
                print_grammar_char(file, elem.value);
                break;
            case VEMBA_GRETYPE_CHAR_NOT:
                fprintf(file, "[^");
                print_grammar_char(file, elem.value);
                break;
            case VEMBA_GRETYPE_CHAR_RNG_UPPER:
                if (i == 0 || !is_char_element(rule[i - 1])) {
                    fail("VEMBA_GRETYPE_CHAR_RNG_UPPER without preceding char: " + where(i));
                }
                fprintf(file, "-");
                print_grammar_char(file, elem.value);
                break;
            case VEMBA_GRETYPE_CHAR_ALT:
                if (i == 0 || !is_char_element(rule[i - 1])) {
                    fail("VEMBA_GRETYPE_CHAR_ALT without preceding char: " + where(i));
                }
                print_grammar_char(file, elem.value);
                break;
            default:
                break;
        }
        if (is_char_element(elem)) {
            const vemba_gretype next = rule[i + 1].type;
            if (next != VEMBA_GRETYPE_CHAR_ALT && next != VEMBA_GRETYPE_CHAR_RNG_UPPER) {
                fprintf(file, "] ");
            }
        }
    }
    fprintf(file, "\n");
}

} // namespace

parse_state parse(const char * src) {
    try {
        parse_state state;
        const char * pos = skip_space(src, true);
        while (*pos) {
            const char * name_end = parse_name(pos);
            const uint32_t rule_id = get_symbol_id(state, pos, name_end - pos);
            const std::string name(pos, name_end - pos);
            pos = skip_space(name_end, false);
            if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '=')) {
                fail(std::string("expecting ::= at ") + pos);
            }
            pos = skip_space(pos + 3, true);
            pos = parse_alternates(state, pos, name, rule_id, false, 0);

            if (*pos == '\r') {
                pos += pos[1] == '\n' ? 2 : 1;
            } else if (*pos == '\n') {
                ++pos;
            } else if (*pos) {
                fail(std::string("expecting newline or end at ") + pos);
            }
            pos = skip_space(pos, true);
        }

        for (const auto & rule : state.rules) {
            for (const element & elem : rule) {
                if (elem.type == VEMBA_GRETYPE_RULE_REF && !is_defined(state, elem.value)) {
                    fail("Undefined rule identifier '" + name_of(state, elem.value) + "'");
                }
            }
        }
        // A name referenced only by a definition that a later one of the same name replaced.
        for (uint32_t id = 0; id < state.symbols.size(); ++id) {
            if (!is_defined(state, id)) {
                fail("Undefined rule identifier '" + name_of(state, id) + "'");
            }
        }
        return state;
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: error parsing grammar: %s\n", "parse", err.what());
        return parse_state();
    }
}

void print_grammar(FILE * file, const parse_state & state) {
    try {
        std::map<uint32_t, std::string> names;
        for (const auto & kv : state.symbols) {
            names[kv.second] = kv.first;
        }
        for (size_t i = 0; i < state.rules.size(); ++i) {
            print_rule(file, (uint32_t) i, state.rules[i], names);
        }
    } catch (const std::exception & err) {
        fprintf(stderr, "\n%s: error printing grammar: %s\n", "print_grammar", err.what());
    }
}

std::vector<const vemba_grammar_element *> parse_state::c_rules() const {
    std::vector<const vemba_grammar_element *> ret;
    ret.reserve(rules.size());
    for (const auto & rule : rules) {
        ret.push_back(rule.data());
    }
    return ret;
}

} // namespace grammar_parser
