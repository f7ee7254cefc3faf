#include "string_format.h"

#include <gtest/gtest.h>

#include <string>

TEST(Format, PrintfResults) {
    EXPECT_EQ(format("%s-%05d-of-%05d", "m", 2, 7), "m-00002-of-00007");
    EXPECT_EQ(format("%s", ""), "");
    EXPECT_EQ(format("%d%%", 50), "50%");
    // Longer than any small buffer.
    const std::string long_text(5000, 'x');
    EXPECT_EQ(format("<%s>", long_text.c_str()), "<" + long_text + ">");
}

TEST(FormatDeathTest, UnrenderableLengthIsFatal) {
    // A wide character the C locale cannot encode is an encoding error.
    EXPECT_DEATH(format("%ls", L"\u00e9"), "TEZO_ASSERT: .*: size >= 0 && size < INT_MAX");
}

TEST(ReplaceAll, Cases) {
    const struct { std::string s, search, replace, want; } cases[] = {
        { "a\nb\n", "\n", "\\n", "a\\nb\\n" },
        { "aaa", "aa", "b", "ba" },          // matches do not overlap
        { "aba", "a", "aa", "aabaa" },       // replaced text is not searched again
        { "hello", "z", "y", "hello" },
        { "", "a", "b", "" },
        { "a\\b\"c", "\\", "\\\\", "a\\\\b\"c" },
        { "abc", "", "x", "abc" },           // an empty search changes nothing
        { "\xe2\x96\x81hi\xe2\x96\x81", "\xe2\x96\x81", " ", " hi " },
    };
    for (const auto & c : cases) {
        std::string s = c.s;
        replace_all(s, c.search, c.replace);
        EXPECT_EQ(s, c.want) << c.s;
    }
}
