// State-space kernels against a token-by-token reference, with several sequences in one batch.
#include "support/op_harness.h"

using namespace vk_test;

namespace {

// The sequence list of each token, n_kv entries per token (end markers included).
using seq_lists = std::vector<std::vector<int32_t>>;

// Joins the lists in token order to fill an { n_kv, n_t } tensor, so each list must have exactly
// n_kv entries.
std::vector<int32_t> flatten(const seq_lists & l) {
    std::vector<int32_t> out;
    for (const auto & r : l) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// The entries of a token's list that receive its state: the first, then until the first id
// outside [0, n_kv).
std::vector<int32_t> targets(const std::vector<int32_t> & l, int32_t n_kv) {
    // The first id is taken without a range check, because the convolution kernel asserts it. With
    // n_kv = 2, { 0, 5 } gives only { 0 }: an id that is too large ends the list just as -1 does.
    std::vector<int32_t> t = { l[0] };
    for (size_t k = 1; k < l.size() && l[k] >= 0 && l[k] < n_kv; k++) t.push_back(l[k]);
    return t;
}

struct conv_case {
    int64_t d_conv, d_inner;
    int32_t n_kv;
    seq_lists seqs;
};

class SsmConv : public ::testing::TestWithParam<conv_case> {};

// Replays the batch one token at a time on double-precision windows, then compares both the
// outputs and the final windows with what the kernel returns.
TEST_P(SsmConv, MatchesReference) {
    const conv_case c = GetParam();
    const int64_t n_t = (int64_t) c.seqs.size();
    // The incoming state holds d_conv - 1 past inputs per channel and sequence. The windows in the
    // result are one column wider, as they also hold the newest input.
    const auto s = random(71, (c.d_conv - 1) * c.d_inner * c.n_kv);
    const auto x = random(72, c.d_inner * n_t);
    const auto w = random(73, c.d_conv * c.d_inner);
    const auto got = compute_all([&](tezo_context * ctx) {
        return tezo_ssm_conv(ctx, make(ctx, TEZO_TYPE_F32, { c.d_conv - 1, c.d_inner, c.n_kv }, s),
                             make(ctx, TEZO_TYPE_F32, { c.d_inner, n_t }, x), make(ctx, TEZO_TYPE_F32, { c.d_conv, c.d_inner }, w),
                             make_i32(ctx, { c.n_kv, n_t }, flatten(c.seqs)));
    });
    // Windows [d_conv] per (sequence, channel); column 0 of an untouched window is unwritten,
    // so only columns 1.. are compared for sequences no token names.
    std::vector<double> win(c.d_conv * c.d_inner * c.n_kv, 0.0);
    // The state goes into columns 1 and up, because each token first shifts its window left. With
    // d_conv = 4, state columns 0 to 2 land in 1 to 3, and the first token moves them to 0 to 2.
    for (int32_t q = 0; q < c.n_kv; q++)
        for (int64_t i = 0; i < c.d_inner; i++)
            for (int64_t k = 0; k + 1 < c.d_conv; k++) win[(q * c.d_inner + i) * c.d_conv + k + 1] = s[(q * c.d_inner + i) * (c.d_conv - 1) + k];
    // The result is one flat array: the d_inner outputs of every token, followed by all the
    // windows.
    std::vector<double> want(c.d_inner * n_t + win.size());
    std::vector<bool> named(c.n_kv, false);
    for (int64_t t = 0; t < n_t; t++) {
        const auto to = targets(c.seqs[t], c.n_kv);
        double * wq = &win[to[0] * c.d_inner * c.d_conv];
        for (int64_t i = 0; i < c.d_inner; i++) {
            double * r = wq + i * c.d_conv;
            // Runs upwards so that each entry is read before it is overwritten. The last column
            // then takes the token's input.
            for (int64_t k = 0; k + 1 < c.d_conv; k++) r[k] = r[k + 1];
            r[c.d_conv - 1] = x[t * c.d_inner + i];
            double y = 0;
            for (int64_t k = 0; k < c.d_conv; k++) y += r[k] * w[i * c.d_conv + k];
            want[t * c.d_inner + i] = y;
        }
        // The copy waits until every channel of the first sequence is updated. The other sequences
        // lose their own history: { 2, 0, -1 } replaces the windows of sequence 0 with those of
        // sequence 2.
        for (size_t k = 1; k < to.size(); k++) std::copy(wq, wq + c.d_inner * c.d_conv, &win[to[k] * c.d_inner * c.d_conv]);
        for (int32_t q : to) named[q] = true;
    }
    std::copy(win.begin(), win.end(), want.begin() + c.d_inner * n_t);
    for (int32_t q = 0; q < c.n_kv; q++) {
        // In the last case no token names sequence 1, so column 0 of its windows has no defined
        // value. Taking it from the result makes that column agree, while the columns copied from
        // the state are still compared.
        if (named[q]) continue;
        for (int64_t i = 0; i < c.d_inner; i++) {
            const size_t at = (size_t) (c.d_inner * n_t + (q * c.d_inner + i) * c.d_conv);
            want[at] = got[at];  // never written
        }
    }
    EXPECT_TRUE(near(got, want, 1e-6, 1e-6));  // f32 sums of d_conv products
}

// The third case forks a history: token 0 writes sequences 1 and 0, token 1 advances only 0, and
// token 2 must continue 1 from where token 0 left it.
INSTANTIATE_TEST_SUITE_P(Batches, SsmConv,
                         ::testing::Values(conv_case{ 4, 5, 1, { { 0 }, { 0 }, { 0 } } },
                                           conv_case{ 4, 6, 2, { { 0, -1 }, { 1, -1 }, { 0, -1 }, { 1, -1 } } },
                                           conv_case{ 3, 7, 2, { { 1, 0 }, { 0, 5 }, { 1, -1 } } },
                                           conv_case{ 4, 3, 3, { { 2, -1, -1 }, { 2, 0, -1 } } }));

TEST(SsmConvDeath, FirstSequenceMustExist) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With n_kv = 2 the valid ids are 0 and 1, so these two values sit just outside each end of
    // the range.
    for (int32_t bad : { -1, 2 }) {
        EXPECT_DEATH(compute_once([&](tezo_context * ctx) {
                         return tezo_ssm_conv(ctx, make(ctx, TEZO_TYPE_F32, { 3, 2, 2 }, std::vector<float>(12, 0.0f)),
                                              make(ctx, TEZO_TYPE_F32, { 2, 1 }, { 1.0f, 2.0f }),
                                              make(ctx, TEZO_TYPE_F32, { 4, 2 }, std::vector<float>(8, 1.0f)),
                                              make_i32(ctx, { 2, 1 }, { bad, -1 }));
                     }),
                     assert_text("0 <= sq[0] && sq[0] < n_kv"));
    }
}

struct scan_case {
    int64_t d_state, d_inner;
    int32_t n_kv;
    seq_lists seqs;
};

class SsmScan : public ::testing::TestWithParam<scan_case> {};

// Follows the same token order as the convolution test, with a recurrent state per channel in
// place of the window. Tokens must run in sequence, since later ones read the state left by
// earlier ones.
TEST_P(SsmScan, MatchesReference) {
    const scan_case c = GetParam();
    const int64_t n_t = (int64_t) c.seqs.size(), ns = c.d_state, ni = c.d_inner;
    const auto s = random(81, ns * ni * c.n_kv);
    const auto x = random(82, ni * n_t);
    auto dt = random(83, ni * n_t, -3.0f, 3.0f);
    dt[0] = 20.0f;   // the soft-plus boundary: still soft-plus
    dt[1] = 20.5f;   // above it: taken as it is
    // Negative values keep the state from growing: delta is positive, so exp(delta * A) stays
    // below 1 even for the large steps set above.
    const auto A = random(84, ns * ni, -2.0f, -0.1f);
    const auto Bm = random(85, ns * n_t);
    const auto Cm = random(86, ns * n_t);
    const auto got = compute_all([&](tezo_context * ctx) {
        return tezo_ssm_scan(ctx, make(ctx, TEZO_TYPE_F32, { ns, ni, c.n_kv }, s), make(ctx, TEZO_TYPE_F32, { ni, n_t }, x),
                             make(ctx, TEZO_TYPE_F32, { ni, n_t }, dt), make(ctx, TEZO_TYPE_F32, { ns, ni }, A),
                             make(ctx, TEZO_TYPE_F32, { ns, n_t }, Bm), make(ctx, TEZO_TYPE_F32, { ns, n_t }, Cm),
                             make_i32(ctx, { c.n_kv, n_t }, flatten(c.seqs)));
    });
    std::vector<double> st = widen(s);
    std::vector<double> want(ni * n_t);
    for (int64_t t = 0; t < n_t; t++) {
        const auto to = targets(c.seqs[t], c.n_kv);
        double * h = &st[to[0] * ns * ni];
        for (int64_t i = 0; i < ni; i++) {
            const double d0 = dt[t * ni + i];
            // The comparison is strict, so 20 itself still goes through log1p. There the two
            // branches differ by only about 2e-9, while a small input such as 0 gives log 2, about
            // 0.693.
            const double delta = d0 > 20 ? d0 : std::log1p(std::exp(d0));
            double y = 0;
            for (int64_t k = 0; k < ns; k++) {
                // A reference, so the state is updated in place and the output below uses the new
                // value, not the one from the previous token.
                double & v = h[i * ns + k];
                v = v * std::exp(delta * A[i * ns + k]) + Bm[t * ns + k] * x[t * ni + i] * delta;
                y += v * Cm[t * ns + k];
            }
            want[t * ni + i] = y;
        }
        for (size_t k = 1; k < to.size(); k++) std::copy(h, h + ns * ni, &st[to[k] * ns * ni]);
    }
    // The final states follow the outputs in the result. Every sequence in these cases is named by
    // some token, so no part of them needs to be left out.
    want.insert(want.end(), st.begin(), st.end());
    EXPECT_TRUE(near(got, want, 1e-5, 1e-5));  // f32 recurrences of a few tokens
}

// In the last case token 1 starts from the untouched state of sequence 0 and copies its result
// over 2 and 1, discarding what token 0 put in 2.
INSTANTIATE_TEST_SUITE_P(Batches, SsmScan,
                         ::testing::Values(scan_case{ 16, 5, 1, { { 0 }, { 0 }, { 0 } } },
                                           scan_case{ 8, 6, 2, { { 0, -1 }, { 1, -1 }, { 0, -1 }, { 1, -1 } } },
                                           scan_case{ 4, 7, 2, { { 1, 0 }, { 0, 5 }, { 1, -1 } } },
                                           scan_case{ 3, 9, 3, { { 2, -1, -1 }, { 0, 2, 1 } } }));

} // namespace
