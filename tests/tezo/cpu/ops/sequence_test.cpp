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
    std::vector<int> idx(row.size());
    for (size_t j = 0; j < idx.size(); j++) idx[j] = (int) j;
    for (size_t j = 0; j < idx.size(); j++) {
        for (size_t k = j + 1; k < idx.size(); k++) {
            const float a = row[idx[j]], b = row[idx[k]];
            if (descending ? a < b : a > b) std::swap(idx[j], idx[k]);
        }
    }
    return std::vector<float>(idx.begin(), idx.end());
}

std::vector<float> argsort_all(const shape & ne, const std::vector<float> & x, tezo_sort_order order) {
    return compute_all([&](tezo_context * ctx) { return tezo_argsort(ctx, make(ctx, TEZO_TYPE_F32, ne, x), order); });
}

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
        const int64_t rows = n > 1000 ? 2 : 13;
        rng r((uint64_t) n);
        std::vector<float> x((size_t) (n * rows));
        for (float & v : x) {
            // Few distinct values make ties common.
            v = (float) (int) r.uniform(-4.0f, 4.0f) * 0.25f;
        }
        for (size_t i = 0; i < x.size(); i += 7) x[i] = NAN;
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
            EXPECT_TRUE(same_bits(got, want));
        }
    }
}

TEST(ArgSort, ViewsAndPlanesUseTheirStrides) {
    // A transposed view: rows of the sort are columns of the stored matrix; plus a 3-D source.
    const auto x = random(5, 6 * 8, -1, 1);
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
    for (int rr = 0; rr < 12; rr++) {
        const auto w = exchange_sort_ref(std::vector<float>(y.begin() + rr * 5, y.begin() + rr * 5 + 5), false);
        want3.insert(want3.end(), w.begin(), w.end());
    }
    EXPECT_TRUE(same_bits(got3, want3));
}

TEST(ArgSort, TopKIsTheStartOfTheDescendingSort) {
    const auto x = random(7, 64 * 5);
    const auto got = compute_all([&](tezo_context * ctx) {
        return tezo_cont(ctx, tezo_top_k(ctx, make(ctx, TEZO_TYPE_F32, { 64, 5 }, x), 8));
    });
    ASSERT_EQ(got.size(), 8u * 5u);
    for (int rr = 0; rr < 5; rr++) {
        const auto w = exchange_sort_ref(std::vector<float>(x.begin() + rr * 64, x.begin() + rr * 64 + 64), true);
        for (int i = 0; i < 8; i++) EXPECT_EQ(got[rr * 8 + i], w[i]) << "row " << rr << " rank " << i;
    }
}

TEST(ArgSort, AnOtherOrderLeavesTheIdentity) {
    const auto got = compute_all([&](tezo_context * ctx) {
        tezo_tensor * s = tezo_argsort(ctx, make(ctx, TEZO_TYPE_F32, { 4, 2 }, { 4, 3, 2, 1, 1, 2, 3, 4 }),
                                       TEZO_SORT_ORDER_ASC);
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

} // namespace
