// The generator's text form against a plain Mersenne Twister that keeps its window of the last
// 624 words, oldest first, as the text lists them.
#include "state/rng_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A slow but plain reference: instead of a block of state with a position in it, it moves the
// window on by one word per draw, so w is at every moment what the text must list.
struct window_mt {
    std::vector<uint32_t> w;  // oldest first

    explicit window_mt(uint32_t seed) : w(624) {
        w[0] = seed;
        for (uint32_t i = 1; i < 624; i++) {
            // Unsigned 32-bit arithmetic wraps, which gives the reduction modulo 2^32 that the
            // seeding needs.
            w[i] = 1812433253u * (w[i - 1] ^ (w[i - 1] >> 30)) + i;
        }
    }
    uint32_t next() {
        // The new word takes the top bit of the oldest word and the low 31 bits of the next. It
        // also needs w[397], so it must be computed before the erase shifts the indices.
        const uint32_t y = (w[0] & 0x80000000u) | (w[1] & 0x7FFFFFFFu);
        uint32_t x = w[397] ^ (y >> 1) ^ ((y & 1u) ? 0x9908B0DFu : 0u);
        w.erase(w.begin());
        w.push_back(x);
        // The window already holds the raw word. The shifts from here on change only the number
        // returned.
        x ^= x >> 11;
        x ^= (x << 7) & 0x9D2C5680u;
        x ^= (x << 15) & 0xEFC60000u;
        x ^= x >> 18;
        return x;
    }
    std::string text() const {
        std::string s;
        for (size_t i = 0; i < w.size(); i++) {
            s += (i ? " " : "") + std::to_string(w[i]);
        }
        return s;
    }
};

TEST(RngText, IsTheWindowOfTheLast624WordsAfterAnyNumberOfDraws) {
    // The counts sit around the offset 397 and around one and two full windows of 624, where a
    // generator that refills its state in blocks could list the words from the wrong place.
    for (const int draws : { 0, 1, 2, 396, 397, 398, 623, 624, 625, 1000, 1248, 1500 }) {
        std::mt19937 rng(1234);
        window_mt ref(1234);
        for (int i = 0; i < draws; i++) {
            ASSERT_EQ(rng(), ref.next()) << "draw " << i;
        }
        EXPECT_EQ(vemba_rng_to_text(rng), ref.text()) << "after " << draws << " draws";
    }
}

TEST(RngText, ReadBackContinuesWithTheSameNumbers) {
    for (const int draws : { 0, 1, 300, 623, 624, 625, 2000 }) {
        std::mt19937 rng(42);
        rng.discard(draws);
        const std::string text = vemba_rng_to_text(rng);
        std::mt19937 back;
        ASSERT_TRUE(vemba_rng_from_text(text.data(), text.size(), back));
        EXPECT_EQ(vemba_rng_to_text(back), text);
        // 3000 draws go through more than four windows of 624, so each word read back affects the
        // numbers compared.
        for (int i = 0; i < 3000; i++) {
            ASSERT_EQ(back(), rng()) << "after " << draws << " draws, number " << i;
        }
    }
}

TEST(RngText, MalformedTextsAreRefusedAndLeaveTheGeneratorAlone) {
    const std::string good = vemba_rng_to_text(std::mt19937(7));
    // Cutting at the last space drops the last word and leaves 623.
    std::string words_623 = good.substr(0, good.rfind(' '));
    // The rows that put a new first word before good.substr(good.find(' ')) keep the other 623
    // words, so the count is right and only that word is wrong.
    const std::vector<std::string> bad = {
        "",
        words_623,
        good + " 5",
        good + "x",
        "4294967296" + good.substr(good.find(' ')),  // a word of 33 bits
        "-1" + good.substr(good.find(' ')),
        "12a" + good.substr(good.find(' ')),
    };
    for (const std::string & text : bad) {
        std::mt19937 rng(99);
        // The copy is compared as a whole state, so a text that fails at its last word must not
        // leave the earlier words behind.
        const std::mt19937 before = rng;
        EXPECT_FALSE(vemba_rng_from_text(text.data(), text.size(), rng)) << text.substr(0, 40);
        EXPECT_TRUE(rng == before);
    }
    std::mt19937 rng;
    // White space before and after the words is accepted, unlike the extra word or letter above.
    const std::string spaced = "  " + good + " \n";
    EXPECT_TRUE(vemba_rng_from_text(spaced.data(), spaced.size(), rng));
    EXPECT_TRUE(rng == std::mt19937(7));
}

} // namespace
