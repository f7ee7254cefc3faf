// Top-k: the rules for k, and the 128-bucket path against a full sort on vocabulary-sized lists.
#include "candidates.h"
#include "sample/sample.h"
#include "support/rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

namespace {

using vk_test::candidate_list;

TEST(SampleTopK, KRulesAndTheSortedList) {
    const std::vector<float> logits = { 0.5f, 3.0f, -1.0f, 2.0f, 1.0f };
    struct row {
        int32_t k;
        size_t min_keep;
        std::vector<vemba_token> ids;
    };
    const row rows[] = {
        { 2, 1, { 1, 3 } },
        { 0, 1, { 1, 3, 4, 0, 2 } },    // k <= 0 keeps every candidate, sorted
        { -3, 1, { 1, 3, 4, 0, 2 } },
        { 1, 3, { 1, 3, 4 } },          // k below min_keep keeps min_keep
        { 9, 1, { 1, 3, 4, 0, 2 } },    // k above the size keeps the list
        { 2, 0, { 1, 3 } },
        { 0, 0, { 1, 3, 4, 0, 2 } },
    };
    for (const row & r : rows) {
        candidate_list c(logits);
        vemba_sample_top_k(nullptr, c.list(), r.k, r.min_keep);
        EXPECT_EQ(c.ids(), r.ids) << "k " << r.k << " min_keep " << r.min_keep;
        EXPECT_TRUE(c.sorted());
    }

    // A sorted list is only cut.
    candidate_list s(logits, true);
    vemba_sample_top_k(nullptr, s.list(), 2, 1);
    EXPECT_EQ(s.ids(), (std::vector<vemba_token>{ 0, 1 }));

    candidate_list empty({});
    vemba_sample_top_k(nullptr, empty.list(), 40, 1);
    EXPECT_EQ(empty.size(), 0u);
}

TEST(SampleTopK, BucketsCoverMinusTenToTenInStepsOfAHundredAndTwentyEighth) {
    EXPECT_EQ(sample_top_k_bucket(10.0f), 127);
    EXPECT_EQ(sample_top_k_bucket(-10.0f), 0);
    EXPECT_EQ(sample_top_k_bucket(0.0f), 64);
    EXPECT_EQ(sample_top_k_bucket(-0.1f), 63);
    EXPECT_EQ(sample_top_k_bucket(0.15625f), 65);   // exactly one bucket width above 0
    EXPECT_EQ(sample_top_k_bucket(1e30f), 127);
    EXPECT_EQ(sample_top_k_bucket(-1e30f), 0);
    EXPECT_EQ(sample_top_k_bucket(-std::numeric_limits<float>::infinity()), 0);
    EXPECT_EQ(sample_top_k_bucket(std::numeric_limits<float>::quiet_NaN()), 0);
}

// Logits of several shapes: spread past both ends, clustered in one bucket, many ties.
std::vector<float> logits_of_shape(int shape, size_t n, vk_test::rng & r) {
    std::vector<float> logits(n);
    for (size_t i = 0; i < n; ++i) {
        switch (shape) {
            case 0: logits[i] = r.uniform(-15.0f, 15.0f); break;
            case 1: logits[i] = r.uniform(0.0f, 0.1f); break;                 // one bucket
            case 2: logits[i] = (float) (r.next_u32() % 41) * 0.5f - 10.0f; break;  // ties, both end values
            default: {
                // A long tail below and a few large values, as a language model gives.
                const float u = r.uniform(0.0f, 1.0f);
                logits[i] = u < 0.001f ? r.uniform(8.0f, 25.0f) : r.uniform(-30.0f, 2.0f);
            }
        }
    }
    return logits;
}

TEST(SampleTopK, TheBucketPathEqualsAFullSort) {
    vk_test::rng r(23);
    for (size_t n : { 32000u, 128000u }) {
        for (int shape = 0; shape < 4; ++shape) {
            const std::vector<float> logits = logits_of_shape(shape, n, r);
            std::vector<vemba_token_data> full;
            for (size_t i = 0; i < n; ++i) {
                full.push_back({ (vemba_token) i, logits[i], 0.0f });
            }
            std::sort(full.begin(), full.end(), [](const auto & a, const auto & b) { return a.logit > b.logit; });

            for (int32_t k : { 129, 1000 }) {
                candidate_list c(logits);
                vemba_sample_top_k(nullptr, c.list(), k, 1);
                ASSERT_EQ(c.size(), (size_t) k);
                ASSERT_TRUE(c.sorted());
                // Equal logits may come in any order: the logits must match in order, and the
                // ids as a set of candidates.
                std::vector<float> want_logits;
                std::vector<vemba_token_data> got(c.data.begin(), c.data.begin() + k);
                for (int32_t i = 0; i < k; ++i) {
                    want_logits.push_back(full[i].logit);
                }
                ASSERT_EQ(c.logits(), want_logits) << "n " << n << " shape " << shape << " k " << k;
                for (const vemba_token_data & d : got) {
                    ASSERT_EQ(d.logit, logits[d.id]);
                    ASSERT_GE(d.logit, full[k - 1].logit);
                }
                std::vector<vemba_token> ids = c.ids();
                std::sort(ids.begin(), ids.end());
                ASSERT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end()) << "an id twice";
            }
        }
    }
}

TEST(SampleTopK, KZeroSortsTheWholeListThroughTheBuckets) {
    vk_test::rng r(5);
    const std::vector<float> logits = logits_of_shape(3, 20000, r);
    candidate_list c(logits);
    vemba_sample_top_k(nullptr, c.list(), 0, 1);
    std::vector<float> want = logits;
    std::sort(want.begin(), want.end(), std::greater<float>());
    EXPECT_EQ(c.logits(), want);
}

} // namespace
