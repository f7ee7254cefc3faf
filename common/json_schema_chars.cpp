#include "json_schema_chars.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr uint32_t MAX_CODE_POINT = 0x10FFFF;

bool contains(const std::vector<cp_range> & set, uint32_t cp) {
    return std::any_of(set.begin(), set.end(), [&](const cp_range & r) { return r.lo <= cp && cp <= r.hi; });
}

// One character inside a bracket class of grammar text. Characters with a meaning inside a
// class, and all that are not printable ASCII, are written as escapes.
void append_class_char(std::string & out, uint32_t cp) {
    if (cp == '\\' || cp == ']') {
        out += '\\';
        out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F && cp != '-' && cp != '^') {
        out += static_cast<char>(cp);
    } else {
        // '-' and '^' come here too, as \x2D and \x5E, since bare they could be read as a range or
        // a negation. The longest form, \U0010FFFF, is ten characters and fits the buffer.
        char buf[16];
        if (cp < 0x100) {
            std::snprintf(buf, sizeof(buf), "\\x%02X", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
            std::snprintf(buf, sizeof(buf), "\\u%04X", static_cast<unsigned>(cp));
        } else {
            std::snprintf(buf, sizeof(buf), "\\U%08X", static_cast<unsigned>(cp));
        }
        out += buf;
    }
}

std::string class_items(const std::vector<cp_range> & set) {
    std::string out;
    for (const cp_range & r : set) {
        append_class_char(out, r.lo);
        // Two neighbours stand side by side without a dash: a to b gives "ab", a to c gives "a-c".
        if (r.hi > r.lo + 1) {
            out += '-';
        }
        if (r.hi > r.lo) {
            append_class_char(out, r.hi);
        }
    }
    return out;
}

// A bracket class of the hexadecimal digits with the values in digits (0 to 15), letters in
// both cases.
std::string hex_digit_class(const std::vector<bool> & digits) {
    // Writes the runs of set values in [from, to); symbols[0] stands for the value from. Values
    // 11, 12, 14 and 15 give "bcef", since a dash needs three in a row. Figures and letters go
    // through separate calls because '9' and 'a' are not neighbours in ASCII.
    const auto runs = [&](int from, int to, const char * symbols) {
        std::string out;
        for (int d = from; d < to;) {
            if (!digits[static_cast<size_t>(d)]) {
                ++d;
                continue;
            }
            int end = d;
            while (end + 1 < to && digits[static_cast<size_t>(end + 1)]) {
                ++end;
            }
            out += symbols[d - from];
            if (end - d >= 2) {
                out += '-';
            }
            if (end > d) {
                out += symbols[end - from];
            }
            d = end + 1;
        }
        return out;
    };
    return "[" + runs(0, 10, "0123456789") + runs(10, 16, "abcdef") + runs(10, 16, "ABCDEF") + "]";
}

}  // namespace

std::string utf8_of(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

std::vector<cp_range> normalize_ranges(std::vector<cp_range> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const cp_range & a, const cp_range & b) { return a.lo < b.lo; });
    std::vector<cp_range> out;
    for (const cp_range & r : ranges) {
        // The + 1 joins neighbours too: 0 to 4 and 5 to 9 become 0 to 9. max matters when r lies
        // wholly inside the last range.
        if (!out.empty() && r.lo <= out.back().hi + 1) {
            out.back().hi = std::max(out.back().hi, r.hi);
        } else {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<cp_range> complement_ranges(const std::vector<cp_range> & set) {
    std::vector<cp_range> out;
    uint32_t next = 0;
    for (const cp_range & r : set) {
        if (r.lo > next) {
            out.push_back({next, r.lo - 1});
        }
        next = r.hi + 1;
    }
    // A set that reaches U+10FFFF leaves next one past it, so no tail is added; an empty set gives
    // the full range.
    if (next <= MAX_CODE_POINT) {
        out.push_back({next, MAX_CODE_POINT});
    }
    return out;
}

std::vector<cp_range> subtract_ranges(const std::vector<cp_range> & set, const std::vector<cp_range> & minus) {
    // Taking minus away is the same as intersecting with its complement, which the loop does by
    // walking both sorted lists side by side.
    const std::vector<cp_range> keep = complement_ranges(minus);
    std::vector<cp_range> out;
    size_t a = 0;
    size_t b = 0;
    while (a < set.size() && b < keep.size()) {
        const uint32_t lo = std::max(set[a].lo, keep[b].lo);
        const uint32_t hi = std::min(set[a].hi, keep[b].hi);
        if (lo <= hi) {
            out.push_back({lo, hi});
        }
        // The range that ends first cannot meet anything further on, so only that one is passed.
        if (set[a].hi < keep[b].hi) {
            ++a;
        } else {
            ++b;
        }
    }
    return out;
}

std::vector<std::string> json_string_char_alternatives(const std::vector<cp_range> & set) {
    std::vector<std::string> alternatives;

    // Characters JSON writes as they are: the class or its negation, whichever is shorter.
    const std::vector<cp_range> plain = subtract_ranges(set, {{0x00, 0x1F}, {'"', '"'}, {'\\', '\\'}});
    if (!plain.empty()) {
        // others always holds the control characters, so a negated class is never empty. For the
        // full range both lists have three entries and the tie goes to [^\x00-\x1F"\\]; the ten
        // digits alone give [0-9].
        const std::vector<cp_range> others = complement_ranges(plain);
        alternatives.push_back(others.size() <= plain.size() ? "[^" + class_items(others) + "]"
                                                             : "[" + class_items(plain) + "]");
    }

    // The two-character escapes.
    std::string letters;
    const std::pair<uint32_t, const char *> short_escapes[] = {
        {'"', "\""}, {'\\', "\\\\"}, {0x08, "b"}, {0x0C, "f"}, {0x0A, "n"}, {0x0D, "r"}, {0x09, "t"}};
    for (const auto & [cp, letter] : short_escapes) {
        if (contains(set, cp)) {
            letters += letter;
        }
    }
    if (!letters.empty()) {
        alternatives.push_back("\"\\\\\" [" + letters + "]");
    }

    // Control characters as \u00XX, the form every one of them has.
    std::vector<bool> low[2] = {std::vector<bool>(16, false), std::vector<bool>(16, false)};
    bool any[2] = {false, false};
    for (uint32_t cp = 0; cp < 0x20; ++cp) {
        if (contains(set, cp)) {
            // Row by the high hex digit, column by the low one: 0x1B sets low[1][11].
            low[cp >> 4][cp & 0xF] = true;
            any[cp >> 4] = true;
        }
    }
    const bool all_low = std::all_of(low[0].begin(), low[0].end(), [](bool b) { return b; }) &&
                         std::all_of(low[1].begin(), low[1].end(), [](bool b) { return b; });
    if (all_low) {
        alternatives.push_back("\"\\\\u00\" [01] [0-9a-fA-F]");
    } else if (any[0] && any[1]) {
        alternatives.push_back("\"\\\\u00\" ( \"0\" " + hex_digit_class(low[0]) + " | \"1\" " + hex_digit_class(low[1]) +
                               " )");
    } else if (any[0] || any[1]) {
        const int hi = any[0] ? 0 : 1;
        alternatives.push_back("\"\\\\u00" + std::to_string(hi) + "\" " + hex_digit_class(low[hi]));
    }
    return alternatives;
}
