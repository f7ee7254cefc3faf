// Code-point helpers over the generated tables: UTF-8, flags, decomposition, case, byte maps.
#include "unicode.h"

#include "unicode_data.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

// Converts between UTF-8 bytes and code points and answers per-code-point questions from generated
// data. The flag table and the two byte maps are function-local statics, filled on the first call
// that needs them and only read after that. Two decoders coexist and disagree on purpose about bad
// input: the one behind unicode_cpts_from_utf8 and the string form of unicode_cpt_flags accepts
// overlong forms and surrogates, while the wide-string one rejects them. Both byte maps are filled
// from one enumeration, which keeps them exact inverses.
static_assert(sizeof(wchar_t) == 4, "the splitter's wide path needs one wchar_t per code point");

namespace {

// One past the last code point, so it serves both as the table's size and as an exclusive upper
// bound.
constexpr uint32_t MAX_CPT = 0x110000;

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// One entry per code point, so the splitter's many lookups are a single 16-bit load.
const std::vector<codepoint_flags> & unicode_cpt_flags_array() {
    // The range pass assigns whole values and would wipe property bits, so it must run before the
    // loops that OR them in. Those loops index without a bounds check and rely on the generated
    // tables holding only code points below MAX_CPT.
    static const std::vector<codepoint_flags> table = [] {
        std::vector<codepoint_flags> flags(MAX_CPT, codepoint_flags(codepoint_flags::UNDEFINED));
        // An entry stores only its start; its end is the start of the next entry. The last entry
        // therefore just closes the one before it, and its own value is never applied.
        for (size_t i = 1; i < unicode_ranges_flags.size(); ++i) {
            const auto [start, value] = unicode_ranges_flags[i - 1];
            const uint32_t end = std::min(unicode_ranges_flags[i].first, MAX_CPT);
            for (uint32_t c = start; c < end; ++c) {
                flags[c] = value;
            }
        }
        for (uint32_t c : unicode_set_whitespace) {
            flags[c].value |= codepoint_flags::WHITESPACE;
        }
        // The mapping's target gets the bit, not its source: a pair from "A" to "a" marks "a" as
        // lowercase.
        for (const auto & [from, to] : unicode_map_lowercase) {
            flags[to].value |= codepoint_flags::LOWERCASE;
        }
        for (const auto & [from, to] : unicode_map_uppercase) {
            flags[to].value |= codepoint_flags::UPPERCASE;
        }
        for (const range_nfd & r : unicode_ranges_nfd) {
            flags[r.nfd].value |= codepoint_flags::NFD;
        }
        return flags;
    }();
    return table;
}

// Bytes that are printable as themselves keep their value; the other 68 (controls, space,
// DEL, the C1 range, NBSP, soft hyphen) move to 256 and up in byte order, so every byte of a
// byte-level vocabulary is a visible, non-space character.
template <typename Insert>
void for_each_byte_mapping(Insert insert) {
    bool taken[256] = {};
    auto keep = [&](int first, int last) {
        for (int b = first; b <= last; ++b) {
            taken[b] = true;
            insert(static_cast<uint8_t>(b), static_cast<uint32_t>(b));
        }
    };
    keep(0x21, 0x7E);
    keep(0xA1, 0xAC);
    keep(0xAE, 0xFF);
    // Needs `taken` complete, so the three keep() calls come first. Bytes 0x00 to 0x20 take 256 to
    // 288, which puts the space at 288 (U+0120); 0x7F gets 289, 0x80 to 0xA0 get 290 to 322, and
    // 0xAD gets 323. Moved values start above the kept ones, so no two bytes share a code point.
    uint32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        if (!taken[b]) {
            insert(static_cast<uint8_t>(b), next++);
        }
    }
}

const std::unordered_map<uint8_t, std::string> & unicode_byte_to_utf8_map() {
    static const std::unordered_map<uint8_t, std::string> map = [] {
        std::unordered_map<uint8_t, std::string> m;
        for_each_byte_mapping([&](uint8_t b, uint32_t cpt) { m[b] = unicode_cpt_to_utf8(cpt); });
        return m;
    }();
    return map;
}

const std::unordered_map<std::string, uint8_t> & unicode_utf8_to_byte_map() {
    static const std::unordered_map<std::string, uint8_t> map = [] {
        std::unordered_map<std::string, uint8_t> m;
        for_each_byte_mapping([&](uint8_t b, uint32_t cpt) { m[unicode_cpt_to_utf8(cpt)] = b; });
        return m;
    }();
    return map;
}

}  // namespace

std::string unicode_cpt_to_utf8(uint32_t cpt) {
    std::string out;
    if (cpt <= 0x7F) {
        out.push_back(static_cast<char>(cpt));
    } else if (cpt <= 0x7FF) {
        // For example, 0x120 gives 0xC0 | 4 and 0x80 | 0x20, the bytes C4 A0.
        out.push_back(static_cast<char>(0xC0 | (cpt >> 6)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt <= 0xFFFF) {
        out.push_back(static_cast<char>(0xE0 | (cpt >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cpt >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else {
        throw std::invalid_argument("invalid codepoint");
    }
    return out;
}

uint32_t unicode_cpt_from_utf8(const std::string & utf8, size_t & offset) {
    const size_t n = utf8.size();
    auto at = [&](size_t i) { return static_cast<uint8_t>(utf8[i]); };
    // Checks that `count` continuation bytes follow the lead byte inside the string.
    auto need = [&](size_t count) {
        // The last byte needed sits at offset + count, so that index must be below n: a three-byte
        // lead at offset 2 of a 4-byte string fails, since 2 + 2 >= 4. `offset` moves only after
        // this check passes, so a throw leaves it on the offending lead byte.
        if (offset + count >= n) {
            throw std::invalid_argument("invalid character");
        }
        for (size_t i = 1; i <= count; ++i) {
            if (!is_continuation(at(offset + i))) {
                throw std::invalid_argument("invalid character");
            }
        }
    };
    const uint8_t b0 = at(offset);
    if (b0 < 0x80) {
        offset += 1;
        return b0;
    }
    if (b0 < 0xC0) {
        throw std::invalid_argument("invalid character");
    }
    // 0xC0 and 0xC1 are let through here, so C0 80 decodes to 0.
    if (b0 < 0xE0) {
        need(1);
        const uint32_t cpt = ((b0 & 0x1Fu) << 6) | (at(offset + 1) & 0x3Fu);
        offset += 2;
        return cpt;
    }
    if (b0 < 0xF0) {
        need(2);
        const uint32_t cpt = ((b0 & 0x0Fu) << 12) | ((at(offset + 1) & 0x3Fu) << 6) | (at(offset + 2) & 0x3Fu);
        offset += 3;
        return cpt;
    }
    if (b0 < 0xF8) {
        need(3);
        const uint32_t cpt = ((b0 & 0x07u) << 18) | ((at(offset + 1) & 0x3Fu) << 12) |
                             ((at(offset + 2) & 0x3Fu) << 6) | (at(offset + 3) & 0x3Fu);
        offset += 4;
        return cpt;
    }
    throw std::invalid_argument("failed to convert utf8 to codepoint");
}

std::vector<uint32_t> unicode_cpts_from_utf8(const std::string & utf8) {
    std::vector<uint32_t> result;
    // A code point takes at least one byte, so the byte count is an upper bound and the vector
    // never regrows.
    result.reserve(utf8.size());
    size_t offset = 0;
    while (offset < utf8.size()) {
        result.push_back(unicode_cpt_from_utf8(utf8, offset));
    }
    return result;
}

std::vector<uint32_t> unicode_cpts_normalize_nfd(const std::vector<uint32_t> & cpts) {
    auto comp = [](uint32_t cpt, const range_nfd & r) { return cpt < r.first; };
    std::vector<uint32_t> result(cpts.size());
    for (size_t i = 0; i < cpts.size(); ++i) {
        const uint32_t cpt = cpts[i];
        // The leading (0, 0, 0) entry guarantees a range at or below every code point.
        auto it = std::upper_bound(unicode_ranges_nfd.begin(), unicode_ranges_nfd.end(), cpt, comp) - 1;
        result[i] = (cpt <= it->last) ? it->nfd : cpt;
    }
    return result;
}

codepoint_flags unicode_cpt_flags(uint32_t cpt) {
    const auto & table = unicode_cpt_flags_array();
    // The bounds test matters because the lenient decoder can return values up to 0x1FFFFF, past
    // the table's end.
    return cpt < table.size() ? table[cpt] : codepoint_flags(codepoint_flags::UNDEFINED);
}

codepoint_flags unicode_cpt_flags(const std::string & utf8) {
    if (utf8.empty()) {
        return codepoint_flags(codepoint_flags::UNDEFINED);
    }
    size_t offset = 0;
    // Only the first sequence is decoded, so malformed bytes after it go unnoticed.
    return unicode_cpt_flags(unicode_cpt_from_utf8(utf8, offset));
}

std::string unicode_byte_to_utf8(uint8_t byte) {
    // at() cannot throw here, because the enumeration covers all 256 bytes.
    return unicode_byte_to_utf8_map().at(byte);
}

uint8_t unicode_utf8_to_byte(const std::string & utf8) {
    const auto & map = unicode_utf8_to_byte_map();
    auto it = map.find(utf8);
    if (it == map.end()) {
        throw std::out_of_range("unordered_map::at: key not found");
    }
    return it->second;
}

char32_t unicode_tolower(char32_t cpt) {
    auto it = unicode_map_lowercase.find(cpt);
    return it == unicode_map_lowercase.end() ? cpt : static_cast<char32_t>(it->second);
}

[[noreturn]] static void wide_conversion_failed() {
    throw std::range_error("wstring_convert: from_bytes error");
}

// Checks run in stages: the lead byte fixes length and minimum, then come the bounds, the
// continuation bytes and the final value. A failure throws, so no partial string is returned.
// Example: E2 82 AC starts with 0x2, becomes 0x82, then 0x20AC.
std::wstring unicode_wstring_from_utf8(const std::string & utf8) {
    const size_t n = utf8.size();
    auto at = [&](size_t i) { return static_cast<uint8_t>(utf8[i]); };
    std::wstring out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        const uint8_t b0 = at(i);
        size_t len = 0;
        uint32_t cpt = 0;
        uint32_t min = 0;
        if (b0 < 0x80) {
            out.push_back(static_cast<wchar_t>(b0));
            ++i;
            // Leads 0xC0 and 0xC1 could only start overlong forms, and those from 0xF5 up only
            // values above 0x10FFFF, so both groups fall to the final else.
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2, cpt = b0 & 0x1Fu, min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3, cpt = b0 & 0x0Fu, min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4, cpt = b0 & 0x07u, min = 0x10000;
        } else {
            wide_conversion_failed();
        }
        if (i + len > n) {
            wide_conversion_failed();
        }
        for (size_t k = 1; k < len; ++k) {
            if (!is_continuation(at(i + k))) {
                wide_conversion_failed();
            }
            cpt = (cpt << 6) | (at(i + k) & 0x3Fu);
        }
        // Catches what the lead byte alone cannot: E0 80 80 yields 0, below its minimum 0x800; F4
        // 90 80 80 yields 0x110000; ED A0 80 yields the surrogate 0xD800.
        if (cpt < min || cpt > 0x10FFFF || (cpt >= 0xD800 && cpt <= 0xDFFF)) {
            wide_conversion_failed();
        }
        out.push_back(static_cast<wchar_t>(cpt));
        i += len;
    }
    return out;
}
