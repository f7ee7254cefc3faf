// The generated tables: sizes, telling rows and the Unicode versions they were taken from.
#include "unicode/unicode_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

// The counts pin the tables as a whole, so a net gain or loss of rows shows even where no other
// test names the row.
TEST(UnicodeTables, Sizes) {
    EXPECT_EQ(unicode_ranges_flags.size(), 2252u);
    EXPECT_EQ(unicode_set_whitespace.size(), 25u);
    EXPECT_EQ(unicode_map_lowercase.size(), 1393u);
    EXPECT_EQ(unicode_map_uppercase.size(), 1485u);
    EXPECT_EQ(unicode_ranges_nfd.size(), 1828u);
    size_t nfd_code_points = 0;
    // Starts at 1 because row 0 maps 0 to itself and would add one to the sum. Both ends are
    // inclusive, hence the + 1: 0xC0 to 0xC5 counts as six.
    for (size_t i = 1; i < unicode_ranges_nfd.size(); ++i) {
        nfd_code_points += unicode_ranges_nfd[i].last - unicode_ranges_nfd[i].first + 1;
    }
    EXPECT_EQ(nfd_code_points, 13233u);
}

// A row gives only the start of its run, which lasts until the next row's start. With starts
// rising strictly from 0 to the end row at 0x110000, each code point falls in exactly one run.
TEST(UnicodeTables, FlagRangesAreMaximalRunsOfOneCategory) {
    const std::set<uint16_t> categories = {0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
    EXPECT_EQ(unicode_ranges_flags.front().first, 0u);
    EXPECT_EQ(unicode_ranges_flags.back(), (std::pair<uint32_t, uint16_t>{0x110000, 0}));
    // The bound keeps i + 1 valid and leaves out the end row, whose flag 0 is not among the
    // categories. Two neighbours with equal flags would be one run cut in two.
    for (size_t i = 0; i + 1 < unicode_ranges_flags.size(); ++i) {
        ASSERT_LT(unicode_ranges_flags[i].first, unicode_ranges_flags[i + 1].first) << i;
        ASSERT_NE(unicode_ranges_flags[i].second, unicode_ranges_flags[i + 1].second) << i;
        ASSERT_TRUE(categories.count(unicode_ranges_flags[i].second)) << i;
    }
    // Each row is a place where the category changes: 0x30 opens the digits with 0x02 and 0x3A
    // ends them with 0x20.
    const std::vector<std::pair<uint32_t, uint16_t>> telling = {
        {0x0, 0x80},     {0x20, 0x08},    {0x21, 0x20},    {0x24, 0x40},    {0x25, 0x20},    {0x2B, 0x40},
        {0x2C, 0x20},    {0x30, 0x02},    {0x3A, 0x20},    {0x3C, 0x40},    {0x3F, 0x20},    {0x41, 0x04},
        {0x5B, 0x20},    {0x5E, 0x40},    {0x5F, 0x20},    {0x60, 0x40},    {0x61, 0x04},    {0x7B, 0x20},
        {0x7C, 0x40},    {0x7D, 0x20},    {0x7E, 0x40},    {0x7F, 0x80},    {0xA0, 0x08},    {0xAD, 0x80},
        {0xB2, 0x02},    {0xC0, 0x04},    {0xD7, 0x40},    {0x2EBF0, 0x04}, {0x2EE5E, 0x80}, {0x31350, 0x04},
        {0x323B0, 0x80}, {0xE0100, 0x10}, {0xE01F0, 0x80}, {0x110000, 0x00},
    };
    for (const auto & row : telling) {
        // The search relies on the order asserted above and compares whole pairs, so a right start
        // with a wrong flag also fails.
        EXPECT_TRUE(std::binary_search(unicode_ranges_flags.begin(), unicode_ranges_flags.end(), row))
            << std::hex << row.first;
    }
}

TEST(UnicodeTables, Whitespace) {
    // Nine single code points here, five from the first loop and eleven from the second make the
    // 25 that Sizes expects.
    std::set<uint32_t> expected = {0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0x20};
    for (uint32_t c = 0x09; c <= 0x0D; ++c) {
        expected.insert(c);
    }
    for (uint32_t c = 0x2000; c <= 0x200A; ++c) {
        expected.insert(c);
    }
    EXPECT_EQ(std::set<uint32_t>(unicode_set_whitespace.begin(), unicode_set_whitespace.end()), expected);
}

TEST(UnicodeTables, CaseMapsOfUnicode13) {
    // A value is one code point, so a longer mapping keeps just its first: 0x130 gives 0x69
    // without the combining dot, and below 0xDF gives 0x53, the first S of "SS".
    const std::map<uint32_t, uint32_t> lower = {
        {0x41, 0x61}, {0x130, 0x69}, {0x1E9E, 0xDF}, {0x212A, 0x6B}, {0xA7C7, 0xA7C8}, {0xA7C9, 0xA7CA}, {0xA7F5, 0xA7F6},
    };
    for (const auto & [from, to] : lower) {
        ASSERT_TRUE(unicode_map_lowercase.count(from)) << std::hex << from;
        EXPECT_EQ(unicode_map_lowercase.at(from), to) << std::hex << from;
    }
    const std::map<uint32_t, uint32_t> upper = {
        {0x61, 0x41},   {0xDF, 0x53},   {0x149, 0x2BC}, {0x390, 0x399},   {0x1F80, 0x1F08},
        {0xFB00, 0x46}, {0x17F, 0x53},  {0x131, 0x49},  {0xA7C8, 0xA7C7}, {0xA7F6, 0xA7F5},
    };
    for (const auto & [from, to] : upper) {
        ASSERT_TRUE(unicode_map_uppercase.count(from)) << std::hex << from;
        EXPECT_EQ(unicode_map_uppercase.at(from), to) << std::hex << from;
    }
    // Added in 14.0: letters, but without case pairs here.
    for (uint32_t c : {0x2C2Fu, 0x2C5Fu, 0xA7C0u, 0xA7C1u, 0x10570u, 0x10597u, 0x105BCu}) {
        // The list holds both halves of pairs, such as 0xA7C0 and 0xA7C1, so both maps are probed.
        EXPECT_FALSE(unicode_map_lowercase.count(c)) << std::hex << c;
        EXPECT_FALSE(unicode_map_uppercase.count(c)) << std::hex << c;
    }
    // No identity rows: a map entry always changes the code point.
    for (const auto & [from, to] : unicode_map_lowercase) {
        ASSERT_NE(from, to);
    }
    for (const auto & [from, to] : unicode_map_uppercase) {
        ASSERT_NE(from, to);
    }
}

TEST(UnicodeTables, DecompositionRuns) {
    EXPECT_EQ(unicode_ranges_nfd.front().first, 0u);
    EXPECT_EQ(unicode_ranges_nfd.front().last, 0u);
    EXPECT_EQ(unicode_ranges_nfd.front().nfd, 0u);
    // Matches a whole row, so a run that is split, shortened or extended is not found.
    auto has = [](uint32_t first, uint32_t last, uint32_t nfd) {
        return std::any_of(unicode_ranges_nfd.begin(), unicode_ranges_nfd.end(), [&](const range_nfd & r) {
            return r.first == first && r.last == last && r.nfd == nfd;
        });
    };
    // nfd holds only the first code point of a decomposition, so the six accented forms of A share
    // one row. 0xC6 does not decompose, which ends the run.
    EXPECT_TRUE(has(0xC0, 0xC5, 0x41));
    EXPECT_TRUE(has(0xC7, 0xC7, 0x43));
    EXPECT_TRUE(has(0xC8, 0xCB, 0x45));
    EXPECT_TRUE(has(0xCC, 0xCF, 0x49));
    EXPECT_TRUE(has(0xAC00, 0xAE4B, 0x1100));
    EXPECT_TRUE(has(0xD558, 0xD7A3, 0x1112));
    EXPECT_EQ(unicode_ranges_nfd.back().first, 0x2FA1Du);
    EXPECT_EQ(unicode_ranges_nfd.back().last, 0x2FA1Du);
    EXPECT_EQ(unicode_ranges_nfd.back().nfd, 0x2A600u);
    // Nineteen Hangul runs, one per leading consonant, each 588 syllables long.
    size_t hangul = 0;
    for (size_t i = 1; i < unicode_ranges_nfd.size(); ++i) {
        const range_nfd & r = unicode_ranges_nfd[i];
        ASSERT_LT(unicode_ranges_nfd[i - 1].last, r.first);
        ASSERT_LE(r.first, r.last);
        // A run crossing either edge of the syllable block is not counted. Since runs cannot
        // overlap, 19 of them at 588 each fill all 11172 places from 0xAC00 to 0xD7A3.
        if (r.first >= 0xAC00 && r.last <= 0xD7A3) {
            ++hangul;
            EXPECT_EQ(r.last - r.first + 1, 588u);
            // The run starting at 0xAE4C is 588 past 0xAC00, so its leading consonant is 0x1101.
            EXPECT_EQ(r.nfd, 0x1100 + (r.first - 0xAC00) / 588);
        }
    }
    EXPECT_EQ(hangul, 19u);
}

}  // namespace
