// The sequence kernels: the per-row sort that picks experts (against the exchange sort written
// out plainly, with ties and NaN), ranges, time-step embeddings, windows and relative positions.
#include "support/op_harness.h"
#include "ops/ops_impl.h"

#include <cmath>

using namespace vk_test;

namespace {

// The exchange sort as stated: swap idx[j] and idx[k] (j < k, both ascending) whenever the value
// at j compares strictly after the value at k.
std::vector<float> exchange_sort_ref(const std::vector<float> & row, bool descending) {
    // Sorts indices, not values, starting from the identity. Each outer step leaves at position j
    // the index chosen by comparing against all later positions.
    std::vector<int> idx(row.size());
    for (size_t j = 0; j < idx.size(); j++) idx[j] = (int) j;
    for (size_t j = 0; j < idx.size(); j++) {
        for (size_t k = j + 1; k < idx.size(); k++) {
            // Both values are read again for each k, because a swap in the previous step may have
            // changed idx[j].
            const float a = row[idx[j]], b = row[idx[k]];
            // The comparison is strict, so ties stay put, and one with a NaN is false in either
            // order, so a NaN never causes a swap. The result with NaN therefore depends on the
            // sequence of comparisons, and the kernel has to reproduce exactly that sequence's
            // outcome.
            if (descending ? a < b : a > b) std::swap(idx[j], idx[k]);
        }
    }
    // The indices are returned as floats to match what compute_all gives; the longest row here has
    // 2049 elements, far below the point where f32 stops holding integers exactly.
    return std::vector<float>(idx.begin(), idx.end());
}

std::vector<float> argsort_all(const shape & ne, const std::vector<float> & x, tezo_sort_order order) {
    return compute_all([&](tezo_context * ctx) { return tezo_argsort(ctx, make(ctx, TEZO_TYPE_F32, ne, x), order); });
}

// For { 3, 1, 2 } ascending, the indices go 0 1 2, then 1 0 2, then 1 2 0. For { 3, 3, 1 } the
// first 3 trades places with the 1, giving 2 1 0, where a stable sort would give 2 0 1.
TEST(ArgSort, Examples) {
    EXPECT_EQ(argsort_all({ 3 }, { 3, 1, 2 }, TEZO_SORT_ORDER_ASC), (std::vector<float>{ 1, 2, 0 }));
    EXPECT_EQ(argsort_all({ 3 }, { 3, 1, 2 }, TEZO_SORT_ORDER_DESC), (std::vector<float>{ 0, 2, 1 }));
    // Not stable: equal values end in the order the exchanges leave them.
    EXPECT_EQ(argsort_all({ 3 }, { 3, 3, 1 }, TEZO_SORT_ORDER_ASC), (std::vector<float>{ 2, 1, 0 }));
}

// Rows of router-like scores with ties, NaN and infinities, at the expert counts models use and
// around them, including a row longer than the kernel keeps on its stack.
TEST(ArgSort, MatchesTheExchangeSortOnTiesAndNaN) {
    for (int64_t n : { 1, 2, 7, 8, 9, 60, 64, 65, 160, 2049 }) {
        // The reference compares all pairs, about 2.1 million per row at 2049 elements, so the
        // long case has fewer rows.
        const int64_t rows = n > 1000 ? 2 : 13;
        rng r((uint64_t) n);
        std::vector<float> x((size_t) (n * rows));
        // The cast truncates towards zero, so the values are small multiples of 0.25 and zero is
        // the most common, taking in everything drawn between -1 and 1.
        for (float & v : x) {
            // Few distinct values make ties common.
            v = (float) (int) r.uniform(-4.0f, 4.0f) * 0.25f;
        }
        for (size_t i = 0; i < x.size(); i += 7) x[i] = NAN;
        // Runs after the NaN loop and wins where both hit: index 14 is first NaN and then, being
        // even, -INFINITY. Odd indices such as 3 get +INFINITY.
        for (size_t i = 3; i < x.size(); i += 11) x[i] = (i % 2) ? INFINITY : -INFINITY;
        for (tezo_sort_order order : { TEZO_SORT_ORDER_ASC, TEZO_SORT_ORDER_DESC }) {
            SCOPED_TRACE("n " + std::to_string(n) + (order == TEZO_SORT_ORDER_DESC ? " descending" : " ascending"));
            const auto got = argsort_all({ n, rows }, x, order);
            std::vector<float> want;
            for (int64_t i = 0; i < rows; i++) {
                const auto w = exchange_sort_ref(std::vector<float>(x.begin() + i * n, x.begin() + (i + 1) * n),
                                                 order == TEZO_SORT_ORDER_DESC);
                want.insert(want.end(), w.begin(), w.end());
            }
            // Ties and NaN are compared by index, so agreeing on the sorted values alone would not
            // be enough.
            EXPECT_TRUE(same_bits(got, want));
        }
    }
}

TEST(ArgSort, ViewsAndPlanesUseTheirStrides) {
    // A transposed view: rows of the sort are columns of the stored matrix; plus a 3-D source.
    const auto x = random(5, 6 * 8, -1, 1);
    // The stored matrix has 6 rows of 8. After the transpose a row to sort has 6 elements that lie
    // 8 floats apart, so a kernel that assumed adjacent elements would read the wrong values.
    const auto got = compute_all([&](tezo_context * ctx) {
        tezo_tensor * m = make(ctx, TEZO_TYPE_F32, { 8, 6 }, x);
        return tezo_argsort(ctx, tezo_transpose(ctx, m), TEZO_SORT_ORDER_DESC);
    });
    std::vector<float> want;
    for (int c = 0; c < 8; c++) {
        std::vector<float> col;
        for (int rr = 0; rr < 6; rr++) col.push_back(x[rr * 8 + c]);
        const auto w = exchange_sort_ref(col, true);
        want.insert(want.end(), w.begin(), w.end());
    }
    EXPECT_TRUE(same_bits(got, want));

    const auto y = random(6, 5 * 3 * 2 * 2);
    const auto got3 = argsort_all({ 5, 3, 2, 2 }, y, TEZO_SORT_ORDER_ASC);
    std::vector<float> want3;
    // 3 * 2 * 2 gives 12 rows of 5 across the outer dimensions, each sorted on its own.
    for (int rr = 0; rr < 12; rr++) {
        const auto w = exchange_sort_ref(std::vector<float>(y.begin() + rr * 5, y.begin() + rr * 5 + 5), false);
        want3.insert(want3.end(), w.begin(), w.end());
    }
    EXPECT_TRUE(same_bits(got3, want3));
}

TEST(ArgSort, TopKIsTheStartOfTheDescendingSort) {
    const auto x = random(7, 64 * 5);
    const auto got = compute_all([&](tezo_context * ctx) {
        // tezo_cont packs the kept indices of the rows together, which is what lets the check
        // below address them as rr * 8 + i.
        return tezo_cont(ctx, tezo_top_k(ctx, make(ctx, TEZO_TYPE_F32, { 64, 5 }, x), 8));
    });
    // Stops the test on a wrong size, as the loop would otherwise read past the end of got.
    ASSERT_EQ(got.size(), 8u * 5u);
    for (int rr = 0; rr < 5; rr++) {
        const auto w = exchange_sort_ref(std::vector<float>(x.begin() + rr * 64, x.begin() + rr * 64 + 64), true);
        for (int i = 0; i < 8; i++) EXPECT_EQ(got[rr * 8 + i], w[i]) << "row " << rr << " rank " << i;
    }
}

TEST(ArgSort, AnOtherOrderLeavesTheIdentity) {
    const auto got = compute_all([&](tezo_context * ctx) {
        // One row descends and the other ascends, so either real order would have to move the
        // indices of one of them.
        tezo_tensor * s = tezo_argsort(ctx, make(ctx, TEZO_TYPE_F32, { 4, 2 }, { 4, 3, 2, 1, 1, 2, 3, 4 }),
                                       TEZO_SORT_ORDER_ASC);
        // Overwrites the stored order after the node is built and before it is computed, with a
        // value that is neither ascending nor descending. No exchange may then happen.
        tezo_set_op_params_i32(s, 0, 2);
        return s;
    });
    EXPECT_EQ(got, (std::vector<float>{ 0, 1, 2, 3, 0, 1, 2, 3 }));
}

TEST(ArgSortDeathTest, RefusesOtherTypes) {
    EXPECT_DEATH(compute_once([](tezo_context * ctx) {
        return tezo_argsort(ctx, make(ctx, TEZO_TYPE_F16, { 4 }, { 1, 2, 3, 4 }), TEZO_SORT_ORDER_ASC);
    }), assert_text("false"));
}

TEST(Arange, ValuesAndCount) {
    // The end is exclusive: (5 - 0) / 2 = 2.5 rounds up to three values, and 5 itself does not
    // appear.
    EXPECT_EQ(compute_all([](tezo_context * ctx) { return tezo_arange(ctx, 0.0f, 5.0f, 2.0f); }),
              (std::vector<float>{ 0, 2, 4 }));
    const auto got = compute_all([](tezo_context * ctx) { return tezo_arange(ctx, -1.5f, 20.0f, 0.37f); });
    ASSERT_EQ(got.size(), (size_t) std::ceil((20.0 + 1.5) / 0.37f));
    // Each value comes from its index with one rounding, not from adding the step repeatedly. A
    // separately rounded product and sum could differ in the last bit, which EXPECT_EQ would
    // report.
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], std::fmaf(0.37f, (float) i, -1.5f)) << i;
}

TEST(ArangeDeathTest, ResultOfAnotherCount) {
    EXPECT_DEATH(compute_once([](tezo_context * ctx) {
        // The result is sized for three values here; raising the stored end to 7 afterwards makes
        // the kernel count ceil(7 / 2) = 4 and stop at its check.
        tezo_tensor * r = tezo_arange(ctx, 0.0f, 5.0f, 2.0f);
        tezo_set_op_params_f32(r, 1, 7.0f);  // four steps for a result of three
        return r;
    }), assert_text("tezo_nelements(dst) == steps"));
}

std::vector<double> timestep_ref(const std::vector<float> & t, int dim, int max_period) {
    // An odd dim is widened to the next even number. For dim 5, half is 2 and width is 6: columns
    // 0 and 1 hold cosines, 2 and 3 sines, and 4 and 5 stay zero.
    const int half = dim / 2, width = dim + dim % 2;
    std::vector<double> out(t.size() * width, 0.0);
    for (size_t i = 0; i < t.size(); i++) {
        for (int j = 0; j < half; j++) {
            // Frequencies fall geometrically from 1 at j = 0. With half 2 and max_period 10000
            // they are 1 and 0.01. The product is a double before the division by half, so no
            // integer division takes place.
            const double f = std::exp(-std::log((double) max_period) * j / half);
            out[i * width + j] = std::cos(t[i] * f);
            out[i * width + j + half] = std::sin(t[i] * f);
        }
    }
    return out;
}

TEST(TimestepEmbedding, ExamplesAndReference) {
    // At time 0 all cosines are 1 and all sines 0, which shows the cosine half coming first.
    EXPECT_EQ(compute_all([](tezo_context * ctx) {
        return tezo_timestep_embedding(ctx, make(ctx, TEZO_TYPE_F32, { 1 }, { 0 }), 4, 10000);
    }), (std::vector<float>{ 1, 1, 0, 0 }));
    for (int dim : { 5, 6, 33, 64 }) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        context c;
        std::vector<float> t = random(8, 7, 0.0f, 1000.0f);
        t[0] = 0.0f;
        tezo_tensor * e = tezo_timestep_embedding(c, make(c, TEZO_TYPE_F32, { 7 }, t), dim, 10000);
        ASSERT_EQ(e->ne[0], dim + dim % 2);
        // Every element is written, the zero columns of an odd dim included (the result starts as NaN).
        compute_and_check(c, e, [&] {
            // Arguments up to 1000 radians: f32 rounding of the argument costs about 1000 * 2^-24.
            EXPECT_TRUE(near(values(e), timestep_ref(t, dim, 10000), 0.0, 1e-4));
        });
    }
}

std::vector<float> window_image(int64_t C, int64_t W, int64_t H) {
    std::vector<float> v((size_t) (C * W * H));
    // Counting from 1 keeps zero out of the image, so a zero in a window can only be padding.
    for (size_t i = 0; i < v.size(); i++) v[i] = (float) (i + 1);
    return v;
}

TEST(Windows, PartitionPadsAndUnpartitionRestores) {
    const int64_t C = 3;
    const auto img = window_image(C, 5, 5);
    const auto parts = compute_all([&](tezo_context * ctx) { return tezo_win_part(ctx, make(ctx, TEZO_TYPE_F32, { C, 5, 5 }, img), 4); });
    // A 5 x 5 image is padded to 8 x 8 for windows of 4, which gives 2 x 2 windows of 16 positions
    // with C channels each.
    ASSERT_EQ(parts.size(), (size_t) (C * 4 * 4 * 4));
    // Window 3 holds pixel (4, 4) at its position (0, 0) and zeros elsewhere.
    const float * w3 = parts.data() + 3 * C * 16;
    for (int64_t p = 0; p < 16; p++) {
        for (int64_t c = 0; c < C; c++) {
            EXPECT_EQ(w3[p * C + c], p == 0 ? img[(4 * 5 + 4) * C + c] : 0.0f) << "position " << p;
        }
    }
    // The shapes cover padding on both sides (10 x 7 to 12 x 8), none at all (8 x 8), and an image
    // narrower than one window (3 x 9 to 4 x 12).
    for (const shape & s : { shape{ 3, 5, 5 }, shape{ 2, 10, 7 }, shape{ 4, 8, 8 }, shape{ 1, 3, 9 } }) {
        SCOPED_TRACE(std::to_string(s[1]) + " x " + std::to_string(s[2]));
        const auto x = window_image(s[0], s[1], s[2]);
        const auto back = compute_all([&](tezo_context * ctx) {
            tezo_tensor * p = tezo_win_part(ctx, make(ctx, TEZO_TYPE_F32, s, x), 4);
            // The original width and height are passed again because the windows alone do not tell
            // how much of them is padding to drop.
            return tezo_win_unpart(ctx, p, (int) s[1], (int) s[2], 4);
        });
        EXPECT_TRUE(same_bits(back, x));
    }
}

TEST(RelativePositions, RowsOfTheTableBitForBit) {
    for (tezo_type type : { TEZO_TYPE_F16, TEZO_TYPE_BF16 }) {
        SCOPED_TRACE(tezo_type_name(type));
        context c;
        const int64_t C = 6, k = 3;
        // For k = 3 there are 2 * 3 - 1 = 5 rows, one for each difference between two positions
        // from -2 to 2.
        tezo_tensor * table = make(c, type, { C, 2 * k - 1 }, random(9, C * (2 * k - 1), -3, 3));
        tezo_tensor * r = tezo_get_rel_pos(c, table, (int) k, (int) k);
        compute_and_check(c, r, [&] {
            for (int64_t i2 = 0; i2 < k; i2++) {
                for (int64_t i1 = 0; i1 < k; i1++) {
                    // The table row is i2 - i1 shifted by k - 1 to start at 0: i1 = 2, i2 = 0
                    // takes row 0, and i1 = 0, i2 = 2 takes row 4. Raw bytes are compared, C
                    // elements of 2 bytes for both types, so a conversion that altered a bit would
                    // show.
                    EXPECT_EQ(memcmp((char *) r->data + i1 * r->nb[1] + i2 * r->nb[2],
                                     (char *) table->data + (k - 1 - i1 + i2) * table->nb[1], C * 2), 0)
                        << "row " << i1 << ", " << i2;
                }
            }
        });
    }
}

TEST(RelativePositions, AddsRowAndColumnTerms) {
    // Scores [ne10 * ne10, ne11 * ne12, ne13] with position terms [ne10, ne11, ne12, ne13].
    const int64_t n0 = 4, n1 = 3, n2 = 2, n3 = 5;
    const auto a = random(10, n0 * n0 * n1 * n2 * n3);
    const auto pw = random(11, n0 * n1 * n2 * n3), ph = random(12, n0 * n1 * n2 * n3);
    std::vector<double> want(a.size());
    for (int64_t b = 0; b < n1 * n2 * n3; b++) {
        for (int64_t r = 0; r < n0; r++) {
            for (int64_t col = 0; col < n0; col++) {
                // Each of the 30 blocks is an n0 x n0 matrix in which ph is added along rows and
                // pw along columns. For b = 1, r = 2, col = 3, element 27 takes ph[6] and pw[7];
                // swapping the two terms would give a different result.
                const size_t i = (size_t) ((b * n0 + r) * n0 + col);
                want[i] = (double) a[i] + ph[b * n0 + r] + pw[b * n0 + col];
            }
        }
    }
    for (bool inplace : { false, true }) {
        SCOPED_TRACE(inplace ? "in place" : "new result");
        context c;
        tezo_tensor * s = make(c, TEZO_TYPE_F32, { n0 * n0, n1 * n2, n3 }, a);
        tezo_tensor * w = make(c, TEZO_TYPE_F32, { n0, n1, n2, n3 }, pw);
        tezo_tensor * h = make(c, TEZO_TYPE_F32, { n0, n1, n2, n3 }, ph);
        tezo_tensor * out = inplace ? tezo_add_rel_pos_inplace(c, s, w, h) : tezo_add_rel_pos(c, s, w, h);
        // Taken before the first run, because the in-place form overwrites s. Without restoring it
        // ahead of a further run, the position terms would be added a second time.
        const saved_values keep(s);
        const auto got = run_everywhere(c, out, [&] { keep.restore(); });
        EXPECT_TRUE(near(got, want, 1e-6, 1e-6));  // two f32 additions per element
        // The in-place form must leave the result in s itself, and the other form must leave s as
        // it was.
        if (inplace) {
            EXPECT_TRUE(same_bits(values(s), got));
        } else {
            EXPECT_TRUE(same_bits(values(s), a));
        }
    }
}

} // namespace
