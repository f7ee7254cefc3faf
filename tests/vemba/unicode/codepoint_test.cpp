// UTF-8 in both directions, code-point flags, decomposition starts, byte maps and lower-casing.
#include "unicode/unicode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <codecvt>
#include <locale>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::ElementsAre;

// Runs `f` and checks that it throws exactly `E` with the message `what`.
template <typename E, typename F>
void expect_throw_what(F f, const char * what) {
    // A call that returns normally reaches ADD_FAILURE, and an exception of an unrelated type
    // passes the handler by and fails the test in the framework instead.
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << what;
    } catch (const E & e) {
        EXPECT_STREQ(e.what(), what);
    }
}

// The values sit on both sides of each change in length: 0x7F takes one byte and 0x80 two, 0x7FF
// two and 0x800 three, 0xFFFF three and 0x10000 four. Each pair is checked by encoding and by
// decoding back, so the two directions cannot drift apart.
TEST(UnicodeUtf8, EncodeLengthsAndBytes) {
    // U+0000 needs the count constructor, because a string built from the literal "\0" would stop
    // at the terminator and be empty.
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0x00, std::string(1, '\0')}, {0x7F, "\x7F"},           {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},          {0x800, "\xE0\xA0\x80"},  {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\xED\xA0\x80"},  // surrogates encode like any other three-byte value
    };
    for (const auto & [cpt, bytes] : cases) {
        SCOPED_TRACE(cpt);
        EXPECT_EQ(unicode_cpt_to_utf8(cpt), bytes);
        EXPECT_THAT(unicode_cpts_from_utf8(bytes), ElementsAre(cpt));
    }
    // 0x110000 is the first value past the Unicode range and 0xFFFFFFFF the largest the parameter
    // can hold.
    for (uint32_t bad : {0x110000u, 0xFFFFFFFFu}) {
        expect_throw_what<std::invalid_argument>([&] { unicode_cpt_to_utf8(bad); }, "invalid codepoint");
    }
}

// The decoder checks the shape of a sequence, not whether its value is legal. Thus C0 80 gives 0,
// and F4 90 80 80 gives 4 << 18 plus 0x10 << 12, which is 0x110000, a value the encoder above
// refuses. unicode_wstring_from_utf8 rejects both of these inputs.
TEST(UnicodeUtf8, DecodeIsLenientWhereItCanBe) {
    EXPECT_TRUE(unicode_cpts_from_utf8("").empty());
    EXPECT_THAT(unicode_cpts_from_utf8(std::string("\xC0\x80", 2)), ElementsAre(0u));  // overlong
    EXPECT_THAT(unicode_cpts_from_utf8("\xF4\x90\x80\x80"), ElementsAre(0x110000u));
    EXPECT_THAT(unicode_cpts_from_utf8("\xF7\xBF\xBF\xBF"), ElementsAre(0x1FFFFFu));
    EXPECT_THAT(unicode_cpts_from_utf8("a\xC3\xA9z"), ElementsAre(0x61u, 0xE9u, 0x7Au));

    // These are continuation bytes with no lead, sequences cut off by the end of the string, and
    // sequences whose second or third byte is not a continuation. The last entry shows that a
    // valid start does not save the string: the whole call throws.
    const std::vector<std::string> invalid_character = {
        "\x80", "\xBF", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC3(", "\xE2(\xA1", "\xF0\x9F(\x80", "a\xC3",
    };
    for (const std::string & s : invalid_character) {
        SCOPED_TRACE(testing::PrintToString(s));
        expect_throw_what<std::invalid_argument>([&] { unicode_cpts_from_utf8(s); }, "invalid character");
    }
    // Bytes from 0xF8 up cannot lead a sequence of one to four bytes, and they are reported with a
    // message of their own, even when continuation bytes follow.
    for (const std::string s : {"\xF8", "\xFF\x80\x80\x80\x80", "a\xFE"}) {
        expect_throw_what<std::invalid_argument>([&] { unicode_cpts_from_utf8(s); },
                                                 "failed to convert utf8 to codepoint");
    }
}

// The offset is both input and output: it names the byte to start at and is left on the first byte
// after the sequence. Lengths of 1, 2, 3 and 4 move it to 1, 3, 6 and 10, the last being the size
// of the string.
TEST(UnicodeUtf8, DecodeOneAdvancesTheOffset) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    size_t offset = 0;
    const std::vector<std::pair<uint32_t, size_t>> steps = {{0x61, 1}, {0xE9, 3}, {0x20AC, 6}, {0x1F600, 10}};
    for (const auto & [cpt, next] : steps) {
        EXPECT_EQ(unicode_cpt_from_utf8(s, offset), cpt);
        EXPECT_EQ(offset, next);
    }
}

TEST(UnicodeFlags, KnownCodePoints) {
    // Whole flag values are compared, so a stray extra bit fails too. The space is 0x0108, the
    // separator bit 0x08 plus 0x0100, while a newline is 0x0180, the same high bit over category
    // bit 0x80. U+001C to U+001F carry 0x80 alone.
    const std::vector<std::pair<uint32_t, uint16_t>> cases = {
        {0x20, 0x0108},    {'A', 0x0C04},     {'a', 0x0A04},     {'0', 0x0002},     {0xA0, 0x0108},
        {0x3000, 0x0108},  {'\n', 0x0180},    {'\t', 0x0180},    {'\r', 0x0180},    {0x0B, 0x0180},
        {0x85, 0x0180},    {0x1C, 0x0080},    {0x1D, 0x0080},    {0x1E, 0x0080},    {0x1F, 0x0080},
        {0x00, 0x0880},    {0x301, 0x0810},   {0x200B, 0x0080},  {0xFEFF, 0x0080},  {0x2019, 0x0020},
        {0x2C2F, 0x0004},  {0x110000, 0x0001}, {0xFFFFFFFF, 0x0001},
        {0x2EBF0, 0x0004}, {0x2EE5D, 0x0004}, {0x2EE5E, 0x0080}, {0x10D40, 0x0080},  // 15.1 yes, 16.0 no
        {0xD800, 0x0080},  {0xE000, 0x0080},  {0x10FFFF, 0x0080},                   // Cs, Co, Cn
    };
    for (const auto & [cpt, flags] : cases) {
        SCOPED_TRACE(cpt);
        EXPECT_EQ(unicode_cpt_flags(cpt).value, flags);
    }
    const codepoint_flags space = unicode_cpt_flags(0x20);
    EXPECT_TRUE(space.is_separator() && space.is_whitespace());
    EXPECT_FALSE(space.is_letter() || space.is_undefined());
    EXPECT_EQ(space.category_flag(), codepoint_flags::SEPARATOR);
}

TEST(UnicodeFlags, EveryCodePointHasExactlyOneCategory) {
    for (uint32_t c = 0; c < 0x110000; ++c) {
        const uint16_t category = unicode_cpt_flags(c).category_flag();
        // Clearing the lowest set bit leaves zero only for a power of two: 0x0C & 0x0B is 0x08, so
        // two categories at once would fail. Zero would pass that step and needs its own check,
        // and UNDEFINED is ruled out by name. ASSERT stops at the first bad value instead of
        // printing up to a million messages.
        ASSERT_TRUE(category != 0 && (category & (category - 1)) == 0 && category != codepoint_flags::UNDEFINED)
            << std::hex << c;
    }
}

// The string overload reports on the first code point alone: U+3000 followed by x gives the flags
// of U+3000. An empty string gives the same 0x0001 as a value out of range, while malformed bytes
// throw.
TEST(UnicodeFlags, OfAString) {
    EXPECT_EQ(unicode_cpt_flags(std::string()).value, 0x0001);
    EXPECT_EQ(unicode_cpt_flags(std::string("a")).value, unicode_cpt_flags(0x61u).value);
    EXPECT_EQ(unicode_cpt_flags(std::string("\xE3\x80\x80x")).value, 0x0108);
    expect_throw_what<std::invalid_argument>([] { unicode_cpt_flags(std::string("\x80")); }, "invalid character");
}

TEST(UnicodeFlags, ConcurrentFirstUseSeesOneTable) {
    std::vector<std::thread> threads;
    std::vector<uint64_t> sums(8);
    for (size_t t = 0; t < sums.size(); ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. Each
        // thread writes only its own element and the vector is never resized, so no lock is
        // needed.
        threads.emplace_back([&, t] {
            uint64_t sum = 0;
            for (uint32_t c = 0; c < 0x110000; c += 7) {
                // The weight runs from 1 to 13 and ties each value to its position, so two entries
                // in each other's place would usually change the sum. A plain sum would hide the
                // swap.
                sum += unicode_cpt_flags(c).value * (c % 13 + 1);
            }
            // This draws the byte map into the same race; the text stands for byte 0x20, so it
            // adds 32.
            sums[t] = sum + static_cast<uint64_t>(unicode_utf8_to_byte("\xC4\xA0"));
        });
    }
    // Joining comes before the sums are read, since it is what makes each thread's write visible
    // here.
    for (std::thread & th : threads) {
        th.join();
    }
    for (uint64_t s : sums) {
        EXPECT_EQ(s, sums[0]);
    }
}

TEST(UnicodeNfd, FirstCodePointOfTheDecomposition) {
    // Each input yields exactly one output, so positions are kept. U+1E08 decomposes in more than
    // one step, through U+00C7, and ends at 0x43.
    EXPECT_THAT(unicode_cpts_normalize_nfd({0xC5, 0x41, 0x00, 0x1E08}), ElementsAre(0x41u, 0x41u, 0x00u, 0x43u));
    EXPECT_TRUE(unicode_cpts_normalize_nfd({}).empty());
    // Hangul syllables by the algorithm, singletons through their chain, marks kept, edges of runs.
    EXPECT_THAT(unicode_cpts_normalize_nfd({0xAC01, 0xD7A3, 0x212B, 0xE9, 0x301, 0xC6, 0x2FA1D, 0x2FA1E, 0x110000}),
                ElementsAre(0x1100u, 0x1112u, 0x41u, 0x65u, 0x301u, 0xC6u, 0x2A600u, 0x2FA1Eu, 0x110000u));
}

TEST(UnicodeByteMap, BothDirections) {
    // Bytes such as 0x21, 0x7E and 0xA1 stand for the code point of the same number. The rest are
    // numbered upward from U+0100 in byte order: 0x00 to 0x20 take U+0100 to U+0120, 0x7F takes
    // U+0121, 0xA0 takes U+0142 and 0xAD takes U+0143.
    const std::vector<std::pair<uint8_t, std::string>> cases = {
        {0x20, "\xC4\xA0"}, {0x21, "\x21"}, {0xAD, "\xC5\x83"}, {0xFF, "\xC3\xBF"}, {0x0A, "\xC4\x8A"},
        {0x00, "\xC4\x80"}, {0x7F, "\xC4\xA1"}, {0xA0, "\xC5\x82"}, {0x7E, "~"}, {0xA1, "\xC2\xA1"},
    };
    for (const auto & [byte, text] : cases) {
        SCOPED_TRACE(int(byte));
        EXPECT_EQ(unicode_byte_to_utf8(byte), text);
        EXPECT_EQ(unicode_utf8_to_byte(text), byte);
    }
    // The full round trip also proves that no two bytes share a text. The counter is an int
    // because a uint8_t would wrap before reaching 256 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
        ASSERT_EQ(unicode_utf8_to_byte(unicode_byte_to_utf8(static_cast<uint8_t>(b))), b);
    }
    // Only a whole key is accepted. U+0144 is one past the last code point handed out, a raw space
    // is not a key because 0x20 is written as U+0120, and two valid keys joined together do not
    // count as one.
    for (const std::string s : {"", "ab", "\xC5\x84", " ", "\xC4\xA0\xC4\xA0"}) {
        SCOPED_TRACE(testing::PrintToString(s));
        expect_throw_what<std::out_of_range>([&] { unicode_utf8_to_byte(s); }, "unordered_map::at: key not found");
    }
}

TEST(UnicodeCase, ToLower) {
    // Without a mapping the input comes back, even when it is out of range. U+10570 and U+2C2F
    // stay as they are because their case pairs came with Unicode 14.0, after the version these
    // maps follow.
    const std::vector<std::pair<char32_t, char32_t>> cases = {
        {U'A', U'a'}, {0x130, U'i'}, {0x212A, U'k'}, {0x10570, 0x10570}, {U'a', U'a'}, {0x1E9E, 0xDF},
        {0xA7C7, 0xA7C8}, {0x2C2F, 0x2C2F}, {0x110000, 0x110000},
    };
    for (const auto & [from, to] : cases) {
        EXPECT_EQ(unicode_tolower(from), to) << std::hex << uint32_t(from);
    }
}

TEST(UnicodeWide, StrictConversion) {
    EXPECT_EQ(unicode_wstring_from_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), L"a\u00E9\u20AC\U0001F600");
    EXPECT_EQ(unicode_wstring_from_utf8(""), L"");
    EXPECT_EQ(unicode_wstring_from_utf8("\xEF\xBB\xBF"), L"\uFEFF");  // no byte-order handling
    // Refused here are an encoded surrogate, overlong forms, a value above 0x10FFFF, a stray
    // continuation byte, a five-byte form and cut-off sequences. The error type is range_error,
    // not the invalid_argument of the lenient decoder.
    for (const std::string s : {"\xED\xA0\x80", "\xC0\x80", "\xE0\x80\x80", "\xF4\x90\x80\x80", "\x80", "\xC3",
                                "\xF8\x88\x80\x80\x80", "a\xE2\x82"}) {
        SCOPED_TRACE(testing::PrintToString(s));
        expect_throw_what<std::range_error>([&] { unicode_wstring_from_utf8(s); }, "wstring_convert: from_bytes error");
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Our conversion accepts and rejects what the standard library's UTF-8 facet does, except for
// encoded surrogates and a sequence cut off at the end.
TEST(UnicodeWide, AgreesWithTheStandardConverter) {
    std::wstring_convert<std::codecvt_utf8<wchar_t>> conv;
    std::vector<std::string> inputs;
    // The values straddle the limits on a second byte: at least 0xA0 after E0, at most 0x9F after
    // ED, at least 0x90 after F0 and at most 0x8F after F4. With 22 values in three places and
    // three forms each, that makes 31944 inputs.
    const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                   0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF};
    for (uint8_t a : interesting) {
        for (uint8_t b : interesting) {
            for (uint8_t c : interesting) {
                inputs.push_back({char(a), char(b), char(c)});
                // The fixed fourth byte here, and the fixed third byte in the next form, let
                // four-byte sequences such as F0 90 80 80 come out complete.
                inputs.push_back({char(a), char(b), char(c), char(0x80)});
                inputs.push_back({char(a), char(b), char(0xBF), char(c)});
            }
        }
    }
    for (const std::string & s : inputs) {
        std::wstring expected;
        bool std_ok = true;
        try {
            expected = conv.from_bytes(s);
        } catch (const std::range_error &) {
            std_ok = false;
        }
        bool ours_ok = true;
        std::wstring got;
        try {
            got = unicode_wstring_from_utf8(s);
        } catch (const std::range_error &) {
            ours_ok = false;
        }
        // Only this direction has exceptions. An input that we accept and the facet rejects falls
        // through to the comparison of outcomes and fails there.
        if (std_ok && !ours_ok) {
            // The facet lets encoded surrogates through and silently drops a sequence cut off by
            // the end of the input; we refuse both rather than pass on ill-formed or lost text.
            if (std::any_of(expected.begin(), expected.end(), [](wchar_t w) { return w >= 0xD800 && w <= 0xDFFF; })) {
                continue;
            }
            // Encoding the facet's result again shows how much of the input it used. For 41 E0 A0
            // it returns only "A", so one byte was kept, and the next one, E0, must be a possible
            // lead byte. The size check has to come first, because it makes the index below valid.
            const std::string kept = conv.to_bytes(expected);
            ASSERT_LT(kept.size(), s.size()) << testing::PrintToString(s);
            ASSERT_EQ(s.compare(0, kept.size(), kept), 0) << testing::PrintToString(s);
            ASSERT_GE(static_cast<uint8_t>(s[kept.size()]), 0xC2) << testing::PrintToString(s);
            continue;
        }
        ASSERT_EQ(ours_ok, std_ok) << testing::PrintToString(s);
        if (std_ok) {
            ASSERT_EQ(got, expected) << testing::PrintToString(s);
        }
    }
}
#pragma GCC diagnostic pop

}  // namespace
