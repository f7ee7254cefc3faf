// Softmax and the filters on small lists with known answers: each keeps the float order the
// functions document, so results are compared exactly where the arithmetic is spelled out.
#include "candidates.h"
#include "sample/sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using vk_test::candidate_list;
using vk_test::log_of;
using vk_test::softmax_of_sorted;

const float nan_value = std::numeric_limits<float>::quiet_NaN();
const float neg_inf   = -std::numeric_limits<float>::infinity();

TEST(SampleSoftmax, SortsAnUnsortedListAndNormalisesInListOrder) {
    candidate_list c({ 1.0f, 3.0f, 2.0f, 0.5f });
    vemba_sample_softmax(nullptr, c.list());
    EXPECT_TRUE(c.sorted());
    EXPECT_EQ(c.ids(), (std::vector<vemba_token>{ 1, 2, 0, 3 }));
    EXPECT_EQ(c.probs(), softmax_of_sorted({ 3.0f, 2.0f, 1.0f, 0.5f }));
}

TEST(SampleSoftmax, TrustsTheSortedFlag) {
    // Flagged as sorted, so the order stays and the first logit is taken as the largest.
    candidate_list c({ 1.0f, 3.0f }, true);
    vemba_sample_softmax(nullptr, c.list());
    EXPECT_EQ(c.ids(), (std::vector<vemba_token>{ 0, 1 }));
    EXPECT_EQ(c.probs(), softmax_of_sorted({ 1.0f, 3.0f }));
}

TEST(SampleSoftmax, LogitsThatAreNotNumbersSortLastWithoutBreakingTheSort) {
    // A comparison that is false both ways for NaN would break the sort's ordering contract;
    // many of them in a long list is where a sort runs off its range.
    std::vector<float> logits;
    for (int i = 0; i < 5000; ++i) {
        logits.push_back(i % 3 == 0 ? nan_value : (float) (i % 97) - 40.0f);
    }
    candidate_list c(logits);
    vemba_sample_top_k(nullptr, c.list(), 0, 1);
    const std::vector<float> sorted_logits = c.logits();
    size_t first_nan = 0;
    while (first_nan < sorted_logits.size() && !std::isnan(sorted_logits[first_nan])) {
        ++first_nan;
    }
    for (size_t i = 1; i < first_nan; ++i) {
        ASSERT_GE(sorted_logits[i - 1], sorted_logits[i]) << i;
    }
    for (size_t i = first_nan; i < sorted_logits.size(); ++i) {
        ASSERT_TRUE(std::isnan(sorted_logits[i])) << i;
    }
    EXPECT_EQ(sorted_logits.size() - first_nan, 1667u);

    candidate_list small({ 1.0f, nan_value, 2.0f });
    vemba_sample_softmax(nullptr, small.list());
    EXPECT_EQ(small.ids(), (std::vector<vemba_token>{ 2, 0, 1 }));
}

TEST(SampleSoftmaxDeathTest, AnEmptyListIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    candidate_list c({});
    EXPECT_DEATH(vemba_sample_softmax(nullptr, c.list()), "candidates->size > 0");
    EXPECT_DEATH(vemba_sample_top_p(nullptr, c.list(), 0.5f, 1), "candidates->size > 0");
    EXPECT_DEATH(vemba_sample_typical(nullptr, c.list(), 0.5f, 1), "candidates->size > 0");
}

TEST(SampleTopP, CutsAtTheFirstPositionThatReachesTheCutOff) {
    struct row {
        std::vector<float> probs;
        float p;
        size_t min_keep;
        size_t size;
    };
    const row rows[] = {
        { { 0.7f, 0.2f, 0.1f }, 0.5f, 1, 1 },
        { { 0.7f, 0.2f, 0.1f }, 0.5f, 0, 1 },
        { { 0.7f, 0.2f, 0.1f }, 0.85f, 1, 2 },
        { { 0.7f, 0.2f, 0.1f }, 0.5f, 2, 2 },
        { { 0.7f, 0.2f, 0.1f }, 0.5f, 5, 3 },   // no position qualifies: the list stays
        { { 0.1f, 0.2f, 0.7f }, 0.5f, 1, 1 },   // sorted first
        { { 0.4f, 0.3f, 0.2f, 0.1f }, 0.65f, 1, 2 },
        { { 0.4f, 0.3f, 0.2f, 0.1f }, 0.95f, 1, 4 },
    };
    for (const row & r : rows) {
        candidate_list c(log_of(r.probs));
        vemba_sample_top_p(nullptr, c.list(), r.p, r.min_keep);
        EXPECT_EQ(c.size(), r.size) << "p " << r.p << " min_keep " << r.min_keep;
        EXPECT_TRUE(c.sorted());
    }
}

TEST(SampleTopP, ACutOffOfOneLeavesTheListAsItIs) {
    candidate_list c({ 1.0f, 3.0f, 2.0f });
    vemba_sample_top_p(nullptr, c.list(), 1.0f, 1);
    EXPECT_FALSE(c.sorted());
    EXPECT_EQ(c.ids(), (std::vector<vemba_token>{ 0, 1, 2 }));
    EXPECT_EQ(c.probs(), (std::vector<float>{ -1.0f, -1.0f, -1.0f }));
}

TEST(SampleMinP, KeepsWhatIsWithinTheRatioOfTheBest) {
    struct row {
        std::vector<float> logits;
        bool sorted_in;
        float p;
        size_t min_keep;
        std::vector<vemba_token> ids;
        bool sorted_out;
    };
    // ln(0.3) = -1.204: logits 0 and -1 pass, -2 and -3 do not.
    const row rows[] = {
        { { 0.0f, -1.0f, -2.0f, -3.0f }, true, 0.3f, 1, { 0, 1 }, true },
        { { -2.0f, 0.0f, -1.0f, -3.0f }, false, 0.3f, 1, { 1, 2 }, false },      // list order kept
        { { -2.0f, 0.0f, -1.0f, -3.0f }, false, 0.3f, 3, { 1, 2, 0 }, true },    // too few: sorted path
        { { 0.0f, -1.0f, -2.0f, -3.0f }, true, 0.3f, 3, { 0, 1, 2 }, true },
        { { -2.0f, 0.0f, -1.0f, -3.0f }, false, 0.0f, 1, { 0, 1, 2, 3 }, false }, // cut-off 0: nothing
        { { -2.0f, 0.0f, -1.0f, -3.0f }, false, -1.0f, 1, { 0, 1, 2, 3 }, false },
        // A cut-off above 1 reaches no logit: min_keep 0 still keeps the best one.
        { { -2.0f, 0.0f, -1.0f, -3.0f }, false, 2.0f, 0, { 1 }, true },
        { { 0.0f, -1.0f, -2.0f, -3.0f }, true, 2.0f, 0, { 0 }, true },
    };
    for (const row & r : rows) {
        candidate_list c(r.logits, r.sorted_in);
        vemba_sample_min_p(nullptr, c.list(), r.p, r.min_keep);
        EXPECT_EQ(c.ids(), r.ids) << "p " << r.p << " min_keep " << r.min_keep << " sorted " << r.sorted_in;
        EXPECT_EQ(c.sorted(), r.sorted_out);
    }
    candidate_list empty({});
    vemba_sample_min_p(nullptr, empty.list(), 0.5f, 1);
    EXPECT_EQ(empty.size(), 0u);
}

TEST(SampleTailFree, CutsWhereTheSecondDifferencesAddUpPastZ) {
    struct row {
        std::vector<float> probs;
        float z;
        size_t min_keep;
        size_t size;
    };
    // Probabilities 0.4 0.3 0.2 0.06 0.04: second differences 0, 0.04, 0.12, weights 0, 1/4, 3/4.
    const std::vector<float> five = { 0.4f, 0.3f, 0.2f, 0.06f, 0.04f };
    // Equal probabilities: every second difference is 0, each weight 1 / (size - 2).
    const std::vector<float> equal = { 0.25f, 0.25f, 0.25f, 0.25f };
    const row rows[] = {
        { five, 0.2f, 1, 1 },
        { five, 0.3f, 1, 2 },
        { five, 0.3f, 3, 5 },    // no position qualifies
        { five, 1.0f, 1, 5 },    // z of 1 does nothing
        { equal, 0.4f, 1, 1 },
        { equal, 0.4f, 0, 1 },   // min_keep 0 counts as 1: never an empty list
        { equal, 0.6f, 1, 1 },
        { { 0.5f, 0.3f, 0.2f }, 0.1f, 1, 3 },
        { { 0.6f, 0.4f }, 0.1f, 0, 2 },  // fewer than three: nothing
    };
    for (const row & r : rows) {
        candidate_list c(log_of(r.probs));
        vemba_sample_tail_free(nullptr, c.list(), r.z, r.min_keep);
        EXPECT_EQ(c.size(), r.size) << "z " << r.z << " min_keep " << r.min_keep << " n " << r.probs.size();
    }
}

TEST(SampleTypical, KeepsTheCandidatesNearestTheEntropyInScoreOrder) {
    // Entropy of 0.6 0.3 0.1 is 0.898; the surprises 0.511, 1.204, 2.303 are 0.387, 0.306 and
    // 1.405 from it, so the order by score is ids 1, 0, 2.
    struct row {
        float p;
        size_t min_keep;
        std::vector<vemba_token> ids;
    };
    const row rows[] = {
        { 0.5f, 1, { 1, 0 } },
        { 0.2f, 1, { 1 } },
        { 0.2f, 2, { 1, 0 } },
        { 0.95f, 1, { 1, 0, 2 } },
    };
    for (const row & r : rows) {
        candidate_list c(log_of({ 0.6f, 0.3f, 0.1f }));
        vemba_sample_typical(nullptr, c.list(), r.p, r.min_keep);
        EXPECT_EQ(c.ids(), r.ids) << "p " << r.p;
        EXPECT_FALSE(c.sorted());

        // A candidate of probability 0 adds nothing to the entropy and comes last.
        std::vector<float> with_zero = log_of({ 0.6f, 0.3f, 0.1f });
        with_zero.push_back(neg_inf);
        candidate_list z(with_zero);
        vemba_sample_typical(nullptr, z.list(), r.p, r.min_keep);
        EXPECT_EQ(z.ids(), r.ids) << "p " << r.p;
    }
    candidate_list all(log_of({ 0.6f, 0.3f, 0.1f }));
    vemba_sample_typical(nullptr, all.list(), 1.0f, 1);
    EXPECT_EQ(all.ids(), (std::vector<vemba_token>{ 0, 1, 2 }));
}

TEST(SampleEntropy, DividesByTheTemperatureItPicksAndRecomputesInDouble) {
    candidate_list one({ 2.0f });
    vemba_sample_entropy(nullptr, one.list(), 0.5f, 1.5f, 1.0f);
    EXPECT_EQ(one.logits(), (std::vector<float>{ 2.0f }));
    EXPECT_EQ(one.probs(), (std::vector<float>{ -1.0f }));

    const std::vector<float> logits = { 0.5f, 2.0f, -1.0f, 1.0f };
    const std::vector<float> sorted = { 2.0f, 1.0f, 0.5f, -1.0f };

    // With equal bounds it acts as that temperature.
    candidate_list c(logits);
    vemba_sample_entropy(nullptr, c.list(), 0.7f, 0.7f, 1.0f);
    std::vector<float> divided;
    for (float l : sorted) {
        divided.push_back(l / 0.7f);
    }
    EXPECT_EQ(c.logits(), divided);
    EXPECT_TRUE(c.sorted());

    double sum = 0.0;
    std::vector<float> p;
    for (float l : divided) {
        const double e = exp((double) l - (double) divided[0]);
        p.push_back((float) e);
        sum += e;
    }
    for (float & v : p) {
        v = (float) ((double) v / sum);
    }
    EXPECT_EQ(c.probs(), p);

    // Between the bounds: T = min + (max - min) * (H / ln n)^exponent.
    candidate_list d(logits);
    vemba_sample_entropy(nullptr, d.list(), 0.5f, 1.5f, 2.0f);
    const std::vector<float> q = softmax_of_sorted(sorted);
    float h = 0.0f;
    for (float v : q) {
        h += -v * logf(v);
    }
    const float t = 0.5f + 1.0f * powf(h / -logf(1.0f / 4.0f), 2.0f);
    EXPECT_EQ(d.logits()[0], sorted[0] / t);
    EXPECT_EQ(d.logits()[3], sorted[3] / t);
}

TEST(SampleTemp, DividesEveryLiveLogit) {
    candidate_list c({ 1.0f, -2.0f, 3.0f });
    c.array.size = 2;
    vemba_sample_temp(nullptr, c.list(), 0.5f);
    EXPECT_EQ(c.data[0].logit, 2.0f);
    EXPECT_EQ(c.data[1].logit, -4.0f);
    EXPECT_EQ(c.data[2].logit, 3.0f);
    EXPECT_FALSE(c.sorted());
}

TEST(SampleRepetitionPenalties, ScalesTowardsZeroThenSubtractsCountAndPresence) {
    candidate_list c({ 2.0f, -2.0f, 0.0f, 5.0f, 1.0f }, true);
    const vemba_token last[] = { 0, 1, 2, 3, 3, 3 };
    vemba_sample_repetition_penalties(nullptr, c.list(), last, 6, 2.0f, 0.0f, 0.0f);
    EXPECT_EQ(c.logits(), (std::vector<float>{ 1.0f, -4.0f, 0.0f, 2.5f, 1.0f }));
    EXPECT_FALSE(c.sorted());

    // Seen three times, frequency 0.5 and presence 1: 2.5 less.
    candidate_list d({ 2.0f, 5.0f });
    const vemba_token thrice[] = { 1, 1, 1, 7 };
    vemba_sample_repetition_penalties(nullptr, d.list(), thrice, 4, 1.0f, 0.5f, 1.0f);
    EXPECT_EQ(d.logits(), (std::vector<float>{ 2.0f, 2.5f }));

    // Only the last penalty_last_n tokens count.
    candidate_list e({ 2.0f, 5.0f });
    vemba_sample_repetition_penalties(nullptr, e.list(), thrice, 0, 2.0f, 0.5f, 1.0f);
    EXPECT_EQ(e.logits(), (std::vector<float>{ 2.0f, 5.0f }));

    // Neutral penalties do nothing, not even clear the flag.
    candidate_list f({ 2.0f, 5.0f }, true);
    vemba_sample_repetition_penalties(nullptr, f.list(), thrice, 4, 1.0f, 0.0f, 0.0f);
    EXPECT_EQ(f.logits(), (std::vector<float>{ 2.0f, 5.0f }));
    EXPECT_TRUE(f.sorted());
}

TEST(SampleGuidance, MixesTheLogProbabilitiesOfBothRows) {
    std::vector<float> logits   = { 1.0f, 2.0f, 4.0f };
    std::vector<float> guidance = { 3.0f, 2.0f, 1.0f };
    const std::vector<float> l0 = logits;
    const std::vector<float> g0 = guidance;
    sample_apply_guidance(nullptr, logits.data(), guidance.data(), 3, 1.5f);

    const auto log_softmax = [](std::vector<float> row) {
        float m = row[0];
        for (float v : row) {
            m = std::max(m, v);
        }
        float sum = 0.0f;
        for (float & v : row) {
            v = expf(v - m);
            sum += v;
        }
        for (float & v : row) {
            v = logf(v / sum);
        }
        return row;
    };
    const std::vector<float> ll = log_softmax(l0);
    const std::vector<float> lg = log_softmax(g0);
    EXPECT_EQ(guidance, lg);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(logits[i], std::fmaf(1.5f, ll[i] - lg[i], lg[i])) << i;
    }
    // Scale 1 gives the row's own log-probabilities, within the rounding of the subtraction.
    std::vector<float> a = l0;
    std::vector<float> b = g0;
    sample_apply_guidance(nullptr, a.data(), b.data(), 3, 1.0f);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(a[i], ll[i], 1e-6f) << i;
    }
}

TEST(SampleGuidanceDeathTest, NeedsAContext) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    float a[2] = { 0, 1 };
    float b[2] = { 1, 0 };
    EXPECT_DEATH(vemba_sample_apply_guidance(nullptr, a, b, 1.0f), "ctx");
}

} // namespace
