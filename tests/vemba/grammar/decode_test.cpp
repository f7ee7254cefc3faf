// UTF-8 decoding with a state carried from one text to the next.
#include "grammar/grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct row {
    const char *          name;
    std::string           text;
    vemba_partial_utf8    start;
    std::vector<uint32_t> cpts;  // without the terminating 0
    vemba_partial_utf8    end;
};

TEST(GrammarDecode, CodePointsAndStates) {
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
        // Bytes after a lead byte are taken as they come.
        { "unchecked continuation", "\xC3" "A", { 0, 0 }, { 0xC1 }, { 0xC1, 0 } },
    };
    for (const row & r : rows) {
        const auto [got, state] = decode_utf8(r.text, r.start);
        std::vector<uint32_t> want = r.cpts;
        want.push_back(0);
        EXPECT_EQ(got, want) << r.name;
        EXPECT_EQ(state.value, r.end.value) << r.name;
        EXPECT_EQ(state.n_remain, r.end.n_remain) << r.name;
    }
}

TEST(GrammarDecode, AppendKeepsWhatCameBeforeAndDropsAnInvalidText) {
    std::vector<uint32_t> out = { 7, 0 };
    decode_utf8_append("ab\x80", { 0, 0 }, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{ 7, 0, 0 }));
    decode_utf8_append("x", { 0, 0 }, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{ 7, 0, 0, 'x', 0 }));
}

} // namespace
