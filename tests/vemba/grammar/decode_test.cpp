// UTF-8 decoding with a state carried from one text to the next.
#include "grammar/grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One case for decode_utf8: decoding text from the state start must give exactly the code points
// in cpts and leave the state end.
struct row {
    const char *          name;
    // A std::string because one row holds a 0 byte inside its text, which a plain literal would
    // cut short; that row passes the length 3 explicitly.
    std::string           text;
    // value holds the bits gathered so far and n_remain the continuation bytes still missing, or
    // -1 after invalid input. A lone 0xC3 leaves { 0x03, 1 }; the next text's 0xA9 then gives 0x03
    // << 6 | 0x29 = 0xE9.
    vemba_partial_utf8    start;
    std::vector<uint32_t> cpts;  // without the terminating 0
    vemba_partial_utf8    end;
};

TEST(GrammarDecode, CodePointsAndStates) {
    // In the split rows the lead byte is gone, so the limits must be judged from the state alone.
    // With two bytes missing, a value up to 0xF comes from a three-byte lead, while 0x10 or more
    // is a four-byte character past its first continuation: { 0x10, 2 } followed by 80 80 gives
    // 0x10 << 12 = 0x10000.
    const row rows[] = {
        { "ascii", "ab", { 0, 0 }, { 'a', 'b' }, { 'b', 0 } },
        { "two bytes", "\xC3\xA9", { 0, 0 }, { 0xE9 }, { 0xE9, 0 } },
        { "three bytes", "\xE2\x82\xAC", { 0, 0 }, { 0x20AC }, { 0x20AC, 0 } },
        { "four bytes", "\xF0\x9F\x98\x80", { 0, 0 }, { 0x1F600 }, { 0x1F600, 0 } },
        { "lead byte alone", "\xC3", { 0, 0 }, {}, { 0x03, 1 } },
        { "text then a lead byte", "a\xE2\x82", { 0, 0 }, { 'a' }, { 0x82, 1 } },
        { "pending finished", "\xA9", { 0x03, 1 }, { 0xE9 }, { 0xE9, 0 } },
        { "pending finished then more", "\xA9z", { 0x03, 1 }, { 0xE9, 'z' }, { 'z', 0 } },
        { "pending still pending", "\x82", { 0x02, 2 }, {}, { 0x82, 1 } },
        { "pending not continued", "a", { 0x03, 1 }, {}, { 0, -1 } },
        { "stray continuation first", "\xA9", { 0, 0 }, {}, { 0, -1 } },
        { "stray continuation later", "ab\x80", { 0, 0 }, {}, { 0, -1 } },
        { "empty keeps the state", "", { 0x03, 1 }, {}, { 0x03, 1 } },
        { "after invalid starts afresh", "a", { 0, -1 }, { 'a' }, { 'a', 0 } },
        { "stops at a 0 byte", std::string("a\0b", 3), { 0, 0 }, { 'a' }, { 'a', 0 } },
        // Only well-formed UTF-8: a lead byte must be followed by continuation bytes, and
        // overlong forms, surrogates and values above U+10FFFF are invalid, also when the
        // character is split over two texts.
        { "lead then no continuation", "\xC3" "A", { 0, 0 }, {}, { 0, -1 } },
        { "lead then another lead", "a\xE2\xC3\xA9", { 0, 0 }, {}, { 0, -1 } },
        { "overlong two bytes", "\xC1\xBF", { 0, 0 }, {}, { 0, -1 } },
        { "overlong three bytes", "\xE0\x9F\xBF", { 0, 0 }, {}, { 0, -1 } },
        { "smallest three bytes", "\xE0\xA0\x80", { 0, 0 }, { 0x800 }, { 0x800, 0 } },
        { "overlong four bytes", "\xF0\x8F\xBF\xBF", { 0, 0 }, {}, { 0, -1 } },
        { "smallest four bytes", "\xF0\x90\x80\x80", { 0, 0 }, { 0x10000 }, { 0x10000, 0 } },
        { "surrogate", "\xED\xA0\x80", { 0, 0 }, {}, { 0, -1 } },
        { "below the surrogates", "\xED\x9F\xBF", { 0, 0 }, { 0xD7FF }, { 0xD7FF, 0 } },
        { "largest", "\xF4\x8F\xBF\xBF", { 0, 0 }, { 0x10FFFF }, { 0x10FFFF, 0 } },
        { "above U+10FFFF", "\xF4\x90\x80\x80", { 0, 0 }, {}, { 0, -1 } },
        { "lead above F4", "\xF5", { 0, 0 }, {}, { 0, -1 } },
        { "lead FF", "a\xFF", { 0, 0 }, {}, { 0, -1 } },
        { "split overlong", "\x9F\xBF", { 0x0, 2 }, {}, { 0, -1 } },
        { "split surrogate", "\xA0", { 0xD, 2 }, {}, { 0, -1 } },
        { "split above U+10FFFF", "\x90", { 0x4, 3 }, {}, { 0, -1 } },
        { "split after the first continuation", "\x80\x80", { 0x10, 2 }, { 0x10000 }, { 0x10000, 0 } },
        { "split four bytes", "\x9F\x98\x80", { 0x0, 3 }, { 0x1F600 }, { 0x1F600, 0 } },
    };
    for (const row & r : rows) {
        const auto [got, state] = decode_utf8(r.text, r.start);
        std::vector<uint32_t> want = r.cpts;
        // The decoder ends its output with a 0 even when the text is invalid or empty, so those
        // rows expect { 0 }.
        want.push_back(0);
        EXPECT_EQ(got, want) << r.name;
        EXPECT_EQ(state.value, r.end.value) << r.name;
        EXPECT_EQ(state.n_remain, r.end.n_remain) << r.name;
    }
}

TEST(GrammarDecode, AppendKeepsWhatCameBeforeAndDropsAnInvalidText) {
    std::vector<uint32_t> out = { 7, 0 };
    decode_utf8_append("ab\x80", { 0, 0 }, out);
    // The 'a' and 'b' decoded before the stray byte are taken back, but the terminator is still
    // added after the earlier { 7, 0 }.
    EXPECT_EQ(out, (std::vector<uint32_t>{ 7, 0, 0 }));
    decode_utf8_append("x", { 0, 0 }, out);
    // Each call adds its own 0 and leaves earlier ones in place, so a 0 separates the texts.
    EXPECT_EQ(out, (std::vector<uint32_t>{ 7, 0, 0, 'x', 0 }));
}

} // namespace
