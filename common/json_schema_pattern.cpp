// Translation of a string schema's "pattern" into a grammar rule. The pattern describes the
// string's characters; the rule matches the JSON text of such a string, so characters that JSON
// must escape ('"', '\' and control characters) are matched in their escaped form.
#include "json_schema_converter.h"
#include "json_schema_to_grammar.h"
#include "json_schema_chars.h"

#include <cstdio>

namespace {

bool is_hex_digit(uint32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// c must have passed is_hex_digit. Setting bit 0x20 folds capitals onto small letters, so 'B' and
// 'b' both give 11.
uint32_t hex_value(uint32_t c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

bool in_set(uint32_t c, const std::string & set) {
    // The range check has to come before the cast: cut down to one byte, U+012A would become 0x2A
    // and pass for '*'.
    return c < 0x80 && set.find(static_cast<char>(c)) != std::string::npos;
}

// Decodes UTF-8; false for a malformed sequence.
bool decode_utf8(const std::string & text, std::vector<uint32_t> & out) {
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        int len = 0;
        uint32_t cp = 0;
        if (b < 0x80) {
            len = 1;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        // Checked before the following bytes are read, so a sequence cut off at the end of the
        // text is refused and not read past.
        if (i + static_cast<size_t>(len) > text.size()) {
            return false;
        }
        for (int k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // The smallest value that needs each length, indexed by len. It refuses overlong forms: C0
        // 80 decodes to 0, which is below 0x80. Surrogates are refused as well, so the output
        // holds only real characters. After a failure, out keeps what was decoded before it.
        static const uint32_t min_of_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_of_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        out.push_back(cp);
        i += static_cast<size_t>(len);
    }
    return true;
}

// One character of a pattern written as an escape, or the error it makes.
struct escape_result {
    bool ok;
    uint32_t cp;
    // Where reading goes on, after an error too. It lies beyond the backslash in both cases, so a
    // caller that moves there makes progress.
    size_t next;
    std::string error;
};

escape_result fail(const std::string & error, size_t next) {
    return {false, 0, next, error};
}

// Reads exactly count hexadecimal digits at cps[at].
bool read_hex(const std::vector<uint32_t> & cps, size_t at, size_t count, uint32_t & value) {
    // The length is tested first, so the loop never reads past the end. value may hold a partial
    // number after a failure.
    if (at + count > cps.size()) {
        return false;
    }
    value = 0;
    for (size_t k = 0; k < count; ++k) {
        if (!is_hex_digit(cps[at + k])) {
            return false;
        }
        value = value * 16 + hex_value(cps[at + k]);
    }
    return true;
}

// The escape that starts with the backslash at cps[i]. Escapes that stand for a set of characters
// (\d, \w, \s and their negations), assertions (\b, \B) and back-references are not translated.
escape_result read_escape(const std::vector<uint32_t> & cps, size_t i, bool in_class) {
    if (i + 1 >= cps.size()) {
        return fail("Pattern ends with a lone backslash", cps.size());
    }
    const uint32_t e = cps[i + 1];
    const auto is_alnum = [](uint32_t c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    // Only ASCII letters and digits can have a special meaning after a backslash; a non-ASCII
    // character counts as a symbol and stands for itself.
    if (!is_alnum(e)) {
        return {true, e, i + 2, ""};   // an escaped symbol stands for itself
    }
    switch (e) {
        case 'n': return {true, 0x0A, i + 2, ""};
        case 'r': return {true, 0x0D, i + 2, ""};
        case 't': return {true, 0x09, i + 2, ""};
        case 'f': return {true, 0x0C, i + 2, ""};
        case 'v': return {true, 0x0B, i + 2, ""};
        case 'b':
            // Inside a class \b is a backspace; outside it would be an assertion and ends in the
            // error below.
            if (in_class) {
                return {true, 0x08, i + 2, ""};
            }
            break;
        case '0':
            // \0 is the null character only when no digit follows; \01 is refused.
            if (i + 2 >= cps.size() || cps[i + 2] < '0' || cps[i + 2] > '9') {
                return {true, 0, i + 2, ""};
            }
            break;
        case 'x': {
            uint32_t v = 0;
            if (!read_hex(cps, i + 2, 2, v)) {
                return fail("Invalid escape \\x in pattern", i + 2);
            }
            return {true, v, i + 4, ""};
        }
        case 'u': {
            uint32_t v = 0;
            size_t next = 0;
            if (i + 2 < cps.size() && cps[i + 2] == '{') {
                size_t k = i + 3;
                v = 0;
                // Stopping once v passes 0x10FFFF keeps a long row of digits from overflowing: v
                // is at most 0x10FFFF before the multiplication, so the result still fits 32 bits.
                // The test after the loop then reports the value.
                while (k < cps.size() && is_hex_digit(cps[k]) && v <= 0x10FFFF) {
                    v = v * 16 + hex_value(cps[k]);
                    ++k;
                }
                if (k == i + 3 || k >= cps.size() || cps[k] != '}' || v > 0x10FFFF) {
                    return fail("Invalid escape \\u in pattern", k);
                }
                next = k + 1;
            } else if (read_hex(cps, i + 2, 4, v)) {
                next = i + 6;
                uint32_t low = 0;
                if (v >= 0xD800 && v <= 0xDBFF && next + 1 < cps.size() && cps[next] == '\\' && cps[next + 1] == 'u' &&
                    read_hex(cps, next + 2, 4, low) && low >= 0xDC00 && low <= 0xDFFF) {
                    v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                    next += 6;
                }
            } else {
                return fail("Invalid escape \\u in pattern", i + 2);
            }
            if (v >= 0xD800 && v <= 0xDFFF) {
                return fail("Unpaired surrogate escape in pattern", next);
            }
            return {true, v, next, ""};
        }
        default: break;
    }
    return fail("Unsupported escape \\" + utf8_of(e) + " in pattern", i + 2);
}

}  // namespace

// One object serves the whole translation of a pattern. The nested calls of _translate_group and
// _translate_class all move the same i, so each call leaves it just behind what it has consumed.
struct SchemaConverter::pattern_state {
    std::vector<uint32_t> cps;   // the pattern between its anchors
    size_t i = 0;
    std::string name;
    // Text of a repeated part to the name of the rule made for it, so that equal parts share one
    // rule. Its size also supplies the number for the next name.
    std::unordered_map<std::string, std::string> repeat_rules;
    // Set by a "|" outside all groups; _visit_pattern then needs parentheses around the result.
    bool top_alternation = false;
    // Handed to _repetition_fits with each new repetition, because this text is still in the
    // making and not yet part of a stored rule.
    size_t built = 0;   // bytes of repetitions made so far
    int groups = 0;     // groups open at i
    bool groups_failed = false;   // they nest too deep: every group returns at once
};

namespace {

// The text of an item as it stands in a rule.
std::string rule_form(const std::string & text, bool literal) {
    return literal ? "\"" + text + "\"" : text;
}

}  // namespace

SchemaConverter::pattern_item SchemaConverter::_translate_class(pattern_state & st) {
    const std::vector<uint32_t> & cps = st.cps;
    const size_t n = cps.size();
    // Called with i on the "[". A "]" right after it, or after "[^", closes the class at once:
    // "[]" is then an error, while "[^]" is the complement of nothing and matches every character.
    ++st.i;
    bool negated = false;
    if (st.i < n && cps[st.i] == '^') {
        negated = true;
        ++st.i;
    }
    bool member_failed = false;   // its error is reported; the class still takes its place
    // One member of the class: a character or an escape, false after an error.
    const auto read_member = [&](uint32_t & cp) {
        // Reads at i without a bounds check, so both calls below first make sure that a character
        // is left.
        if (cps[st.i] != '\\') {
            cp = cps[st.i++];
            return true;
        }
        const escape_result e = read_escape(cps, st.i, true);
        st.i = e.next;
        if (!e.ok) {
            _errors.push_back(e.error);
            member_failed = true;
            return false;
        }
        cp = e.cp;
        return true;
    };
    std::vector<cp_range> members;
    bool closed = false;
    while (st.i < n) {
        if (cps[st.i] == ']') {
            closed = true;
            ++st.i;
            break;
        }
        uint32_t lo = 0;
        if (!read_member(lo)) {
            continue;
        }
        uint32_t hi = lo;
        // A "-" makes a range only between two members. In "[a-]" the test fails at the bracket
        // and the next round takes the dash as a plain member, just as a leading dash is.
        if (st.i + 1 < n && cps[st.i] == '-' && cps[st.i + 1] != ']') {
            ++st.i;
            if (!read_member(hi)) {
                continue;
            }
            // Equal ends are allowed. A reversed range such as "z-a" is dropped after its error,
            // since normalize_ranges and the later steps expect lo <= hi.
            if (hi < lo) {
                _errors.push_back("Invalid range in square brackets");
                member_failed = true;
                continue;
            }
        }
        members.push_back({lo, hi});
    }
    if (!closed) {
        _errors.push_back("Unbalanced square brackets");
    }
    // Negation works on characters, before any JSON escaping. So "[^a]" also takes in quotes and
    // control characters, which json_string_char_alternatives then writes in escaped form.
    std::vector<cp_range> set = normalize_ranges(members);
    if (negated) {
        set = complement_ranges(set);
    }
    if (set.empty()) {
        // With a failed member the set may be empty just because that member was dropped, and a
        // second error would mislead.
        if (!member_failed) {
            _errors.push_back("Character class in pattern matches nothing");
        }
        // The text is not empty and not nullable, so a quantifier after the class is handled as
        // usual and adds no error of its own.
        return {"[]", false, false, false};
    }
    const std::vector<std::string> alternatives = json_string_char_alternatives(set);
    const std::string text = alternatives.size() == 1
                                 ? alternatives[0]
                                 : "( " + join(alternatives.begin(), alternatives.end(), " | ") + " )";
    return {text, false, false, false};
}

SchemaConverter::pattern_item SchemaConverter::_translate_group(pattern_state & st, bool outermost) {
    const std::vector<uint32_t> & cps = st.cps;
    const size_t n = cps.size();
    // The items read so far, bars among them. A quantifier rewrites the last item in place; joined
    // turns the whole list into text once the group ends.
    std::vector<pattern_item> seq;
    // An escaped bar is a literal item with the same text, so the flag has to be tested as well.
    const auto is_bar = [](const pattern_item & item) { return !item.literal && item.text == "|"; };

    // Adjacent literals merge into one; the group can match nothing when one of its
    // alternatives consists of items that all can.
    const auto joined = [&]() {
        std::vector<std::string> forms;
        std::string literal;
        bool in_literal = false;
        bool nullable = false;
        // Starts as true, so an alternative without items counts as matching nothing: "(a|)" is
        // nullable, "(a|b)" is not.
        bool alternative_nullable = true;
        for (const pattern_item & item : seq) {
            if (item.literal) {
                // The run reader splits "ab(" into "a" and "b" because of what follows the b; here
                // they become one literal "ab" again.
                literal += item.text;
                in_literal = true;
                alternative_nullable = false;
                continue;
            }
            if (in_literal) {
                forms.push_back(rule_form(literal, true));
                literal.clear();
                in_literal = false;
            }
            forms.push_back(item.text);
            if (is_bar(item)) {
                nullable = nullable || alternative_nullable;
                alternative_nullable = true;
            } else {
                alternative_nullable = alternative_nullable && item.nullable;
            }
        }
        if (in_literal) {
            forms.push_back(rule_form(literal, true));
        }
        // The last alternative has no bar after it, so it is counted here.
        nullable = nullable || alternative_nullable;
        return pattern_item{join(forms.begin(), forms.end(), " "), false, nullable, false};
    };
    // The item a quantifier applies to, or null (with an error) when there is none.
    const auto quantifiable = [&]() -> pattern_item * {
        // An item that already has a quantifier is refused, so "a**" and "a{2}{3}" are errors. The
        // pointer returned is valid only until seq grows.
        if (seq.empty() || is_bar(seq.back()) || seq.back().quantified) {
            _errors.push_back("Nothing to repeat before a quantifier");
            return nullptr;
        }
        return &seq.back();
    };
    const auto skip_lazy = [&]() {
        // A lazy quantifier matches the same strings as the greedy one.
        if (st.i < n && cps[st.i] == '?') {
            ++st.i;
        }
    };
    const auto refuse_empty_loop = [&](const pattern_item & item) {
        // The grammar engine refuses a loop whose body can match nothing.
        if (item.nullable && !item.text.empty()) {
            _errors.push_back("Unbounded repetition of a part of the pattern that can match nothing");
        }
    };

    while (st.i < n) {
        const uint32_t c = cps[st.i];
        if (c == '.') {
            std::vector<cp_range> chars = {{0, 0x10FFFF}};
            // Without _dotall the full range becomes 0 to 9, 0xB to 0xC and 0xE to 0x10FFFF. The
            // alternatives need no parentheses, as they form the whole body of the rule "dot".
            if (!_dotall) {
                chars = subtract_ranges(chars, {{0x0A, 0x0A}, {0x0D, 0x0D}});
            }
            const std::vector<std::string> alternatives = json_string_char_alternatives(chars);
            seq.push_back({_add_rule("dot", join(alternatives.begin(), alternatives.end(), " | ")), false, false, false});
            ++st.i;
        } else if (c == '(') {
            ++st.i;
            // Counted before the recursion, so the call depth is bounded by the limit. After a
            // failure the count is not taken back: groups_failed makes each enclosing call return
            // at once.
            if (++st.groups > JSON_SCHEMA_PATTERN_DEPTH_LIMIT) {
                st.groups_failed = true;
                _errors.push_back("Pattern groups nest deeper than " +
                                  std::to_string(JSON_SCHEMA_PATTERN_DEPTH_LIMIT) + " levels");
                return {"", false, true, false};
            }
            if (st.i < n && cps[st.i] == '?') {
                if (st.i + 1 < n && cps[st.i + 1] == ':') {
                    st.i += 2;   // a group that captures nothing is still a group
                } else {
                    // The "?" is not skipped. The group reads it as a quantifier with nothing
                    // before it, so "(?=a)" yields an error besides this warning.
                    _warnings.push_back("Unsupported pattern syntax");
                }
            }
            const pattern_item group = _translate_group(st, false);
            --st.groups;
            if (st.groups_failed) {
                return group;
            }
            // The parentheses keep the alternatives together: "(a|b)c" becomes ("a" | "b") "c",
            // and a quantifier that follows applies to the whole group.
            seq.push_back({"(" + group.text + ")", false, group.nullable, false});
        } else if (c == ')') {
            // Consumed before returning, so the enclosing call goes on behind the group. At the
            // outermost level there is no group to close and the rest of the pattern is not read.
            ++st.i;
            if (outermost) {
                _errors.push_back("Unbalanced parentheses");
            }
            return joined();
        } else if (c == '[') {
            seq.push_back(_translate_class(st));
        } else if (c == '|') {
            seq.push_back({"|", false, false, false});
            st.top_alternation = st.top_alternation || outermost;
            ++st.i;
        } else if (c == '*' || c == '+' || c == '?') {
            ++st.i;
            pattern_item * last = quantifiable();
            if (last == nullptr) {
                continue;
            }
            if (!last->literal && last->text.empty()) {
                last->quantified = true;   // a repeated empty part stays empty
            } else {
                // "?" is no loop, so "(a*)?" is fine while "(a*)*" is refused. Afterwards the item
                // can match nothing with "*" and "?", and with "+" only if it could before.
                if (c != '?') {
                    refuse_empty_loop(*last);
                }
                *last = {rule_form(last->text, last->literal) + static_cast<char>(c), false,
                         c != '+' || last->nullable, true};
            }
            skip_lazy();
        } else if (c == '{') {
            std::string text;
            ++st.i;
            while (st.i < n && cps[st.i] != '}') {
                text += utf8_of(cps[st.i]);
                ++st.i;
            }
            if (st.i >= n) {
                _errors.push_back("Unbalanced curly brackets");
            }
            // The closing bracket is skipped; the minimum keeps i at n when there was none.
            st.i = std::min(st.i + 1, n);

            // A count: a decimal number after optional blanks; what follows its digits is ignored.
            const auto read_count = [&](const std::string & piece, int & value) {
                size_t k = 0;
                while (k < piece.size() && (piece[k] == ' ' || (piece[k] >= '\t' && piece[k] <= '\r'))) {
                    ++k;
                }
                if (k < piece.size() && piece[k] == '+') {
                    ++k;
                }
                long long v = 0;
                size_t digits = 0;
                while (k < piece.size() && piece[k] >= '0' && piece[k] <= '9') {
                    // The cap keeps v * 10 from overflowing on a long row of digits, and it lies
                    // far beyond what an int holds.
                    v = std::min<long long>(v * 10 + (piece[k] - '0'), 1LL << 40);
                    ++k;
                    ++digits;
                }
                if (digits == 0) {
                    _errors.push_back("Invalid number in curly brackets");
                    return false;
                }
                if (v > JSON_SCHEMA_REPETITION_LIMIT) {
                    _errors.push_back("Unsupported count in curly brackets: " + piece + " is above the limit of " +
                                      std::to_string(JSON_SCHEMA_REPETITION_LIMIT));
                    return false;
                }
                value = static_cast<int>(v);
                return true;
            };
            const std::vector<std::string> pieces = split(text, ",");
            // An empty piece keeps the value set here: "{,5}" runs from 0 to 5, "{2,}" from 2
            // without an end, and "{3}" copies its count into max.
            int min = 0;
            int max = REPETITION_UNBOUNDED;
            bool ok = true;
            if (pieces.size() == 1) {
                ok = read_count(pieces[0], min);
                max = min;
            } else if (pieces.size() == 2) {
                // The second count is not read after the first one failed, so one bad quantifier
                // gives one error.
                ok = (pieces[0].empty() || read_count(pieces[0], min)) && (pieces[1].empty() || read_count(pieces[1], max));
            } else {
                _errors.push_back("Wrong number of values in curly brackets");
            }
            if (ok && max < min) {
                _errors.push_back("Numbers out of order in curly brackets");
                ok = false;
            }
            if (!ok) {
                return {"", false, true, false};
            }
            pattern_item * last = quantifiable();
            if (last == nullptr) {
                continue;
            }
            // A literal is copied; anything else is named by a rule of its own.
            if (!_repetition_fits(last->literal ? last->text.size() : st.name.size() + 8, 0, min, max, st.built)) {
                // Decided before any text is built. The size passed for a part that is not a
                // literal is that of a reference: the name, with 8 bytes for the dash and the
                // number.
                return {"", false, true, false};
            }
            // A single character or escape, as the run reader leaves it alone before a quantifier.
            // It cannot match nothing, so the result is nullable only with a minimum of 0.
            if (last->literal) {
                *last = {build_repetition(rule_form(last->text, true), min, max, "", true, _repetition_rules(st.name)),
                         false, min == 0, true};
            } else if (last->text.empty()) {
                last->quantified = true;
            } else {
                if (max == REPETITION_UNBOUNDED) {
                    refuse_empty_loop(*last);
                }
                // "(ab){2}(ab){3}" looks up ("ab") twice and defines one rule, st.name followed by
                // "-1". What _add_rule returns is kept and used in the repetition, not the name
                // suggested to it.
                auto rule = st.repeat_rules.find(last->text);
                if (rule == st.repeat_rules.end()) {
                    const std::string rule_name = st.name + "-" + std::to_string(st.repeat_rules.size() + 1);
                    rule = st.repeat_rules.emplace(last->text, _add_rule(rule_name, last->text)).first;
                }
                *last = {build_repetition(rule->second, min, max, "", false, _repetition_rules(rule->second)), false,
                         min == 0 || last->nullable, true};
            }
            // last now holds the finished repetition, so its full length counts towards the next
            // check.
            st.built += last->text.size();
            skip_lazy();
        } else if (c == ']' || c == '}') {
            _errors.push_back(c == ']' ? "Unbalanced square brackets" : "Unbalanced curly brackets");
            ++st.i;
        } else if (c == '^' || c == '$') {
            // Only an anchor at either end of a whole alternative of the pattern has a meaning
            // here: it holds there anyway.
            const bool at_edge = c == '^' ? seq.empty() || is_bar(seq.back())
                                          : st.i + 1 == n || cps[st.i + 1] == '|';
            if (!outermost || !at_edge) {
                _errors.push_back(std::string("Unsupported '") + static_cast<char>(c) + "' inside the pattern");
            }
            ++st.i;
        } else {
            // A literal run. A character directly followed by a quantifier (or another
            // character with a meaning of its own, but '.') ends the run untaken, so that the
            // quantifier applies to it alone.
            std::string run;
            bool any = false;
            while (st.i < n) {
                const uint32_t ch = cps[st.i];
                uint32_t cp = ch;
                size_t next = st.i + 1;
                if (ch == '\\') {
                    const escape_result e = read_escape(cps, st.i, false);
                    if (!e.ok) {
                        // The error is reported; a stand-in keeps a quantifier after the escape
                        // from reporting a second one.
                        _errors.push_back(e.error);
                        st.i = e.next;
                        if (any) {
                            seq.push_back({run, true, false, false});
                        }
                        seq.push_back({"[]", false, false, false});
                        any = false;
                        run.clear();
                        break;
                    }
                    cp = e.cp;
                    next = e.next;
                } else if (ch == '^' || ch == '$' || in_set(ch, NON_LITERAL_SET)) {
                    // No character is consumed here. Each member of NON_LITERAL_SET therefore
                    // needs a branch of its own above, or the outer loop would stay on it forever.
                    break;
                }
                // In "ab*" the run ends after a, and the next round takes b alone, giving "a"
                // "b"*. The test of any lets a first character through whatever follows it;
                // without it nothing would be consumed.
                if (any && next < n && cps[next] != '.' && in_set(cps[next], NON_LITERAL_SET)) {
                    break;
                }
                run += json_char_literal(cp);
                any = true;
                st.i = next;
            }
            if (any) {
                seq.push_back({run, true, false, false});
            }
        }
    }
    return joined();
}

std::string SchemaConverter::_visit_pattern(const std::string & pattern, const std::string & name) {
    // The length is tested first because front and back need a string that is not empty. "^$"
    // passes and matches the empty JSON string. In "^a\$" the last character counts as the anchor,
    // and the backslash left over is reported as a lone one.
    if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') {
        _errors.push_back("Pattern must start with '^' and end with '$'");
        return "";
    }
    pattern_state st;
    // Decoding to code points lets a class, a range or a quantifier apply to a whole character and
    // not to one of its bytes.
    if (!decode_utf8(pattern.substr(1, pattern.size() - 2), st.cps)) {
        _errors.push_back("Pattern is not valid UTF-8");
        return "";
    }
    st.name = name;
    const pattern_item t = _translate_group(st, true);
    // An alternation of the whole pattern is one item between the quotes.
    const std::string inside = st.top_alternation ? "(" + t.text + ")" : t.text;
    // The rule is added even if the translation recorded errors; they come to light in
    // check_errors, which throws.
    return _add_rule(name, "\"\\\"\" " + inside + " \"\\\"\" space");
}
