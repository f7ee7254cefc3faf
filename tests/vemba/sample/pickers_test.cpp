// The pickers: greedy, the discrete draw against the rule it documents, and mirostat's cut and
// update. The cores run without a context; the public entries that need one refuse null.
#include "candidates.h"
#include "sample/sample.h"
#include "support/rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using vk_test::candidate_list;
using vk_test::log_of;

// A tie goes to the lowest position: logits 1, 3, 3 give id 1. The list must come back unchanged,
// and p still at -1 shows that no softmax ran.
TEST(SampleGreedy, TakesTheFirstLargestLogitAndLeavesTheList) {
    struct row {
        std::vector<float> logits;
        vemba_token id;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const row rows[] = {
        { { 1.0f, 3.0f, 3.0f }, 1 },
        { { 5.0f }, 0 },
        { { -inf, -1.0f }, 1 },
        { { -inf, -inf }, 0 },
        { { 2.0f, 1.0f, 2.0f }, 0 },
    };
    for (const row & r : rows) {
        candidate_list c(r.logits);
        EXPECT_EQ(vemba_sample_token_greedy(nullptr, c.list()), r.id);
        EXPECT_EQ(c.logits(), r.logits);
        EXPECT_EQ(c.probs(), std::vector<float>(r.logits.size(), -1.0f));
        EXPECT_FALSE(c.sorted());
    }
}

// The interleaved scan against the plain one on lists full of ties, NaNs and infinities, of every
// length around its groups of four.
TEST(SampleGreedy, AgreesWithAPlainScanOnTiesAndNaNs) {
    const float inf = std::numeric_limits<float>::infinity();
    const float choices[] = { 0.0f, 1.0f, 2.0f, -1.0f, inf, -inf, std::nanf("") };
    std::mt19937 rng(7);
    for (int t = 0; t < 5000; t++) {
        // Lengths run from 1 to 40 for the first 4000 lists and from 501 to 540 for the rest, so
        // each remainder modulo four turns up in short and long lists.
        const size_t n = 1 + (size_t) (t < 4000 ? rng() % 40 : 500 + rng() % 40);
        std::vector<float> logits(n);
        for (float & x : logits) {
            // With seven values to choose from, a list of eight or more must repeat one.
            x = choices[rng() % 7];
        }
        size_t expect = 0;
        for (size_t i = 1; i < n; i++) {
            // A comparison with NaN is false, which makes position matter: a NaN in front is never
            // displaced, so NaN, 2 gives 0, while a later NaN is never taken, so 1, NaN, 2 gives
            // 2.
            if (logits[i] > logits[expect]) {
                expect = i;
            }
        }
        candidate_list c(logits);
        ASSERT_EQ(vemba_sample_token_greedy(nullptr, c.list()), (vemba_token) expect) << "list " << t << ", " << n;
    }
}

// The draw as documented: normalise the weights in double, cumulative sums of all but the last,
// u from two outputs, index = number of sums <= u.
size_t reference_index(const std::vector<float> & p, std::mt19937 & rng) {
    // Both outputs are taken before the size check, so a list of one uses up as much of the
    // generator as a longer one. Separate statements fix their order: the first is the low half,
    // the second the high half. With a = 0 and b = 2147483648, u is 0.5.
    const uint32_t a = rng();
    const uint32_t b = rng();
    const double u = ((double) a + (double) b * 4294967296.0) * 0x1p-64;
    if (p.size() <= 1) {
        return 0;
    }
    double sum = 0.0;
    for (float w : p) {
        sum += w;
    }
    std::vector<double> cum;
    double acc = 0.0;
    // Leaving out the last sum bounds the index by p.size() - 1, even if u rounds up to 1 or the
    // sums fall short of 1 through rounding.
    for (size_t i = 0; i + 1 < p.size(); ++i) {
        acc += (double) p[i] / sum;
        cum.push_back(acc);
    }
    // For probabilities 0.1, 0.2, 0.3, 0.4 the sums are about 0.1, 0.3, 0.6; u = 0.25 has one sum
    // at or below it, so the index is 1.
    return std::upper_bound(cum.begin(), cum.end(), u) - cum.begin();
}

TEST(SampleDraw, FollowsTheDiscreteDistributionRule) {
    vk_test::rng r(41);
    // Equal seeds keep the two generators in step. A draw that used a different number of outputs
    // would throw off the trials after it.
    std::mt19937 ours(1234);
    std::mt19937 theirs(1234);
    std::vector<size_t> hits(4, 0);
    for (int trial = 0; trial < 2000; ++trial) {
        const size_t n = 1 + r.next_u32() % 6;
        const std::vector<float> logits = r.uniform_vector(n, -3.0f, 3.0f);
        candidate_list c(logits);
        // The softmax sorts the list and fills p, so the reference works on the order the draw
        // sees. Its result is a position, which has to be turned into an id through the list.
        vemba_sample_softmax(nullptr, c.list());
        const std::vector<float> p = c.probs();
        const size_t want = reference_index(p, theirs);
        const vemba_token got = sample_token_draw(nullptr, c.list(), ours);
        ASSERT_EQ(got, c.data[want].id) << "trial " << trial;
    }
    // A fixed list: the frequencies follow the probabilities.
    for (int i = 0; i < 20000; ++i) {
        candidate_list c(log_of({ 0.1f, 0.2f, 0.3f, 0.4f }));
        // The draw does its own softmax here, which reorders the list; hits are therefore counted
        // by id, and id 3 should get about 0.4 of them.
        hits[sample_token_draw(nullptr, c.list(), ours)]++;
    }
    // The standard error is at most about 0.0035 with 20000 draws, so the tolerance is over four
    // times that.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(hits[i] / 20000.0, 0.1 * (i + 1), 0.015) << i;
    }
}

TEST(SampleDraw, SameStateSameTokenAndTwoOutputsPerDraw) {
    std::mt19937 a(99);
    std::mt19937 b(99);
    candidate_list c1({ 0.1f, 0.7f, 0.3f, 0.0f });
    candidate_list c2({ 0.1f, 0.7f, 0.3f, 0.0f });
    EXPECT_EQ(sample_token_draw(nullptr, c1.list(), a), sample_token_draw(nullptr, c2.list(), b));

    std::mt19937 g(7);
    std::mt19937 expected(7);
    // Even a single candidate, where nothing is left to choose, must advance the generator by two
    // outputs. Comparing the generators compares their whole state.
    expected.discard(2);
    candidate_list one({ 4.0f });
    EXPECT_EQ(sample_token_draw(nullptr, one.list(), g), 0);
    EXPECT_EQ(g, expected);
}

TEST(SampleMirostatV2, MuBelowTheBestSurpriseKeepsOnlyTheBest) {
    std::mt19937 rng(3);
    candidate_list c(log_of({ 0.5f, 0.3f, 0.2f }));
    float mu = 0.5f;  // the best candidate's surprise is 1 bit
    const vemba_token x = sample_mirostat_v2(nullptr, c.list(), 5.0f, 0.1f, &mu, rng);
    EXPECT_EQ(x, 0);
    // The best candidate already exceeds mu, yet one must remain to draw from. Its surprise of 0
    // is 5 below the target, so mu rises by 0.1 * 5, from 0.5 to 1.
    EXPECT_EQ(c.size(), 1u);
    // The kept candidate has probability 1 after the second softmax: surprise 0.
    EXPECT_FLOAT_EQ(mu, 0.5f + 0.1f * 5.0f);
}

TEST(SampleMirostatV2, CutsBeforeTheFirstCandidateMoreSurprisingThanMu) {
    std::mt19937 rng(3);
    // Surprises 1, 2, 3 and 4 bits.
    candidate_list c(log_of({ 0.5f, 0.25f, 0.125f, 0.0625f, 0.0625f }));
    // At 2.5 the candidates of 1 and 2 bits stay and the one of 3 bits ends the list. The kept 0.5
    // and 0.25 are normalised again to 2/3 and 1/3.
    float mu = 2.5f;
    const vemba_token x = sample_mirostat_v2(nullptr, c.list(), 3.0f, 0.5f, &mu, rng);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_TRUE(x == 0 || x == 1);
    // The list was given in descending order, so ids equal positions and the token can index the
    // data directly.
    const float p = c.data[x].p;
    EXPECT_FLOAT_EQ(p, x == 0 ? 2.0f / 3.0f : 1.0f / 3.0f);
    // The update is mu - 0.5 * (surprise - 3): token 0, at about 0.585 bits, gives about 3.71. The
    // fused form rounds once, and the exact comparison depends on that.
    EXPECT_EQ(mu, std::fmaf(-0.5f, -log2f(p) - 3.0f, 2.5f));
}

TEST(SampleMirostat, CutsToTheKItsZipfEstimateGives) {
    // A Zipf list with exponent 1.2 over 1000 candidates.
    std::vector<float> probs;
    for (int i = 1; i <= 1000; ++i) {
        // These weights do not add up to 1; the softmax normalises them, and the slope below
        // depends only on ratios of neighbours.
        probs.push_back(powf((float) i, -1.2f));
    }
    std::mt19937 rng(11);
    candidate_list c(log_of(probs));
    float mu = 10.0f;
    const float n_vocab = 32000.0f;
    vemba_sample_softmax(nullptr, c.list());
    const std::vector<float> p = c.probs();
    float sum_tb = 0.0f;
    float sum_tt = 0.0f;
    // The first 100 candidates give 99 neighbouring pairs. The exponent is the least-squares slope
    // through the origin of log probability ratio against log rank ratio, here close to 1.2.
    // Accumulation order and fused steps matter, since mu and the cut are compared exactly.
    for (size_t i = 0; i + 1 < 100; ++i) {
        const float t = logf((float) (i + 2) / (float) (i + 1));
        const float b = logf(p[i] / p[i + 1]);
        sum_tb = std::fmaf(t, b, sum_tb);
        sum_tt = std::fmaf(t, t, sum_tt);
    }
    const float s = sum_tb / sum_tt;
    EXPECT_NEAR(s, 1.2f, 0.01f);
    // With s near 1.2 and mu 10, this is about (0.2 * 1024 / 0.874)^(1/1.2), or 94; the fraction
    // is dropped when it becomes a list size.
    const float k = powf(((s - 1) * exp2f(mu)) / (1 - powf(n_vocab, -(s - 1))), 1 / s);

    const vemba_token x = sample_mirostat(nullptr, c.list(), 5.0f, 0.1f, 100, &mu, n_vocab, rng);
    EXPECT_EQ(c.size(), (size_t) (int) k);
    EXPECT_LT(x, (vemba_token) (int) k);
    // The token is looked up by id to get its p, which by now is normalised over the kept
    // candidates only.
    EXPECT_EQ(mu, std::fmaf(-0.1f, -log2f(c.data[std::find_if(c.data.begin(), c.data.end(),
                                                               [&](const auto & d) { return d.id == x; }) -
                                                  c.data.begin()]
                                                 .p) -
                                        5.0f,
                            10.0f));
}

// With m = 1 there is no pair, both sums stay 0 and the slope is 0 / 0. For 0 and -5 the test asks
// only that the list is not emptied.
TEST(SampleMirostat, AnEstimateThatIsNotANumberKeepsEveryCandidate) {
    std::mt19937 rng(2);
    for (int32_t m : { 1, 0, -5 }) {
        candidate_list c(log_of({ 0.4f, 0.3f, 0.2f, 0.1f }));
        float mu = 10.0f;
        sample_mirostat(nullptr, c.list(), 5.0f, 0.1f, m, &mu, 1000.0f, rng);
        if (m == 1) {
            EXPECT_EQ(c.size(), 4u) << "m " << m;  // no pair to estimate from
        } else {
            EXPECT_GE(c.size(), 1u) << "m " << m;
        }
    }
    // Here m is far larger than the list, so pairing has to stop at the list's end.
    candidate_list single({ 1.0f });
    float mu = 10.0f;
    EXPECT_EQ(sample_mirostat(nullptr, single.list(), 5.0f, 0.1f, 100, &mu, 1000.0f, rng), 0);
}

TEST(SamplePickersDeathTest, TheContextIsRequiredWhereItsGeneratorOrVocabularyIsUsed) {
    // The threadsafe style runs the test again from its start in a new process for each death
    // check, so the setup above a check is repeated there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    candidate_list c({ 1.0f, 2.0f });
    std::mt19937 rng(1);
    float mu = 10.0f;
    EXPECT_DEATH(vemba_sample_token_with_rng(nullptr, c.list(), rng), "ctx");
    EXPECT_DEATH(vemba_sample_token(nullptr, c.list()), "ctx");
    EXPECT_DEATH(vemba_sample_token_mirostat(nullptr, c.list(), 5.0f, 0.1f, 100, &mu), "ctx");
    EXPECT_DEATH(vemba_sample_token_mirostat_v2(nullptr, c.list(), 5.0f, 0.1f, &mu), "ctx");
    // Greedy accepts a null context, so it is the empty list that must stop it.
    candidate_list empty({});
    EXPECT_DEATH(vemba_sample_token_greedy(nullptr, empty.list()), "candidates->size > 0");
}

// Nothing is asserted: the test passes if both calls return.
TEST(SampleSeed, NullContextDoesNothing) {
    vemba_set_rng_seed(nullptr, 5);
    vemba_set_rng_seed(nullptr, 0xFFFFFFFFu);
}

} // namespace
