// The small text and embedding helpers.
#include "common.h"

#include "support/rng.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

TEST(TextHelpers, SystemInfoLine) {
    gpt_params params;
    params.n_threads = 6;
    // The thread count and the feature text are read at run time, so the expected line follows
    // whichever machine runs the test.
    const std::string hardware = std::to_string(std::thread::hardware_concurrency());
    const std::string features = vemba_print_system_info();
    EXPECT_EQ(get_system_info(params), "system_info: n_threads = 6 / " + hardware + " | " + features);
    // Setting the batch count brings in the parenthesised part; the expectation above relies on
    // its default leaving that part out.
    params.n_threads_batch = 3;
    EXPECT_EQ(get_system_info(params),
              "system_info: n_threads = 6 (n_threads_batch = 3) / " + hardware + " | " + features);
    EXPECT_NE(features.find("AVX2 = "), std::string::npos);
}

TEST(TextHelpers, StringStrip) {
    // Only the ends are trimmed: the space inside "a b" stays, and a text of nothing but
    // whitespace becomes empty. The last row ends in a two-byte UTF-8 character, whose bytes must
    // not be taken for whitespace.
    const std::pair<std::string, std::string> rows[] = {
        { "  a b \t\n", "a b" }, { "", "" }, { " \r\n\v\f\t", "" }, { "x", "x" }, { "\xc3\xa9 ", "\xc3\xa9" },
    };
    for (const auto & [input, expected] : rows) {
        EXPECT_EQ(string_strip(input), expected) << input;
    }
}

TEST(TextHelpers, RandomPromptFollowsOneDraw) {
    const char * const openings[10] = {
        "So", "Once upon a time", "When", "The", "After", "If", "import", "He", "She", "They",
    };
    std::mt19937 rng(1234);
    // Both engines start from one seed and stay in step only while each prompt takes exactly one
    // draw; a second draw inside the call would shift every later comparison.
    std::mt19937 mirror(1234);
    bool seen[10] = {};
    for (int i = 0; i < 200; ++i) {
        const unsigned draw = mirror() % 10;
        EXPECT_EQ(gpt_random_prompt(rng), openings[draw]);
        seen[draw] = true;
    }
    // Without this check, an opening that was never drawn would go uncompared.
    for (bool s : seen) {
        EXPECT_TRUE(s);
    }
    // The generator's standard first output for the default seed.
    std::mt19937 fresh;
    // 3499211612 % 10 is 2, so the expected opening is "When".
    EXPECT_EQ(gpt_random_prompt(fresh), openings[3499211612u % 10]);
}

TEST(TextHelpers, EmbeddingNormaliseAndCosine) {
    vk_test::rng random(7);
    for (const int n : { 1, 3, 8, 257 }) {
        std::vector<float> a(n), b(n), out(n);
        for (int i = 0; i < n; ++i) {
            a[i] = random.uniform(-2.0f, 2.0f);
            b[i] = random.uniform(-2.0f, 2.0f);
        }
        // The reference sums use long double so that their own rounding stays small beside the
        // tolerances below.
        long double norm = 0, dot = 0, na = 0, nb = 0;
        for (int i = 0; i < n; ++i) {
            norm += (long double) a[i] * a[i];
            dot  += (long double) a[i] * b[i];
            na   += (long double) a[i] * a[i];
            nb   += (long double) b[i] * b[i];
        }
        vemba_embd_normalize(a.data(), out.data(), n);
        for (int i = 0; i < n; ++i) {
            // One rounding of the scale and one of the product.
            EXPECT_NEAR(out[i], (double) (a[i] / std::sqrt(norm)), 4e-7 * std::fabs(out[i]) + 1e-12) << n << " " << i;
        }
        const double cos = (double) (dot / (std::sqrt(na) * std::sqrt(nb)));
        EXPECT_NEAR(vemba_embd_similarity_cos(a.data(), b.data(), n), cos, 1e-6) << n;
        EXPECT_NEAR(vemba_embd_similarity_cos(a.data(), a.data(), n), 1.0, 1e-6) << n;
    }

    const float zero[4] = {};
    const float one[4]  = { 1, 0, 0, 0 };
    // The nines show that the zeros come from the call and were not there before it.
    float out[4] = { 9, 9, 9, 9 };
    vemba_embd_normalize(zero, out, 4);
    for (float v : out) {
        EXPECT_EQ(v, 0.0f);
    }
    // A zero vector normalises to zeros, but its cosine is not a number. A length of zero gives
    // the same result even for a nonzero vector.
    EXPECT_TRUE(std::isnan(vemba_embd_similarity_cos(zero, one, 4)));
    EXPECT_TRUE(std::isnan(vemba_embd_similarity_cos(one, one, 0)));
}

} // namespace
