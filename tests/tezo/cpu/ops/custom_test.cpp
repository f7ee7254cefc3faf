// The caller-function operations (which rows and tasks the function sees) and the cross-entropy
// loss and its gradient against double-precision references.
#include "support/op_harness.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

using namespace vk_test;

namespace {

// n is the length of one row, so for the [5, 3, 2] input below the function handles 5 values at a
// time.
void affine_row(int n, float * y, const float * x) {
    for (int i = 0; i < n; i++) y[i] = 2.0f * x[i] + 1.0f;
}

// Subtraction depends on the order of its operands, so sources passed the wrong way round would
// show in the result.
void diff_row(int n, float * y, const float * a, const float * b) {
    for (int i = 0; i < n; i++) y[i] = a[i] - b[i];
}

TEST(MapRows, UnaryAndBinaryEveryRow) {
    // The 30 values form 6 rows over two outer dimensions. The tests compare for equality because
    // they repeat the function's own f32 arithmetic, and a row that was skipped or misplaced would
    // differ.
    const auto x = random(40, 5 * 3 * 2), z = random(41, 5 * 3 * 2);
    const auto got = compute_all([&](tezo_context * ctx) {
        return tezo_map_unary_f32(ctx, make(ctx, TEZO_TYPE_F32, { 5, 3, 2 }, x), affine_row);
    });
    for (size_t i = 0; i < x.size(); i++) EXPECT_EQ(got[i], 2.0f * x[i] + 1.0f) << i;
    const auto d = compute_all([&](tezo_context * ctx) {
        return tezo_map_binary_f32(ctx, make(ctx, TEZO_TYPE_F32, { 5, 3, 2 }, x), make(ctx, TEZO_TYPE_F32, { 5, 3, 2 }, z),
                                   diff_row);
    });
    for (size_t i = 0; i < x.size(); i++) EXPECT_EQ(d[i], x[i] - z[i]) << i;
}

TEST(MapRowsDeathTest, UnaryResultOfOtherExtents) {
    EXPECT_DEATH(compute_once([](tezo_context * ctx) {
        tezo_tensor * m = tezo_map_unary_f32(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 4, 2), affine_row);
        // Swapping the source after the node is built lets the mismatch of [4, 3] against the
        // result's [4, 2] reach the computation, where the assertion is expected.
        m->src[0] = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 4, 3);
        return m;
    }), assert_text("tezo_are_same_shape(src0, dst)"));
}

// Every (ith, nth) a custom function was called with, and with which sources.
struct calls {
    // Several tasks may call the custom function at the same time, so both containers change only
    // under this lock. The test reads them without it, after compute has returned.
    std::mutex mu;
    // A multiset keeps repeats, so a task that ran twice shows up as an extra entry instead of
    // merging with the first.
    std::multiset<std::pair<int, int>> seen;
    // A set merges the same pointer coming from different tasks, so its size is the number of
    // distinct sources seen.
    std::set<const tezo_tensor *> sources;
    void add(int ith, int nth, std::initializer_list<const tezo_tensor *> srcs) {
        std::lock_guard<std::mutex> lock(mu);
        seen.insert({ ith, nth });
        for (const tezo_tensor * s : srcs) sources.insert(s);
    }
};

// ud must point to a calls object that lives until the computation ends. The result tensor is left
// unwritten, since only the calls are of interest.
void custom1(tezo_tensor *, const tezo_tensor * a, int ith, int nth, void * ud) { ((calls *) ud)->add(ith, nth, { a }); }
void custom2(tezo_tensor *, const tezo_tensor * a, const tezo_tensor * b, int ith, int nth, void * ud) {
    ((calls *) ud)->add(ith, nth, { a, b });
}
void custom3(tezo_tensor *, const tezo_tensor * a, const tezo_tensor * b, const tezo_tensor * c, int ith, int nth, void * ud) {
    ((calls *) ud)->add(ith, nth, { a, b, c });
}

TEST(MapCustom, OncePerTaskWithItsIndexAndCount) {
    for (int arity = 1; arity <= 3; arity++) {
        for (int n_tasks : { TEZO_N_TASKS_MAX, 1, 2, 5 }) {
            for (int threads : { 1, 2, 3, 7, 8, 16 }) {
                SCOPED_TRACE("arity " + std::to_string(arity) + ", n_tasks " + std::to_string(n_tasks) + ", threads " +
                             std::to_string(threads));
                // A fresh log for each combination keeps earlier calls out of the comparison. It
                // is declared before the context and outlives the computation that writes to it.
                calls log;
                context c;
                tezo_tensor * a = tezo_new_tensor_1d(c, TEZO_TYPE_F32, 4);
                tezo_tensor * b = tezo_new_tensor_1d(c, TEZO_TYPE_F32, 4);
                tezo_tensor * d = tezo_new_tensor_1d(c, TEZO_TYPE_F32, 4);
                tezo_tensor * out = arity == 1 ? tezo_map_custom1(c, a, custom1, n_tasks, &log)
                                  : arity == 2 ? tezo_map_custom2(c, a, b, custom2, n_tasks, &log)
                                               : tezo_map_custom3(c, a, b, d, custom3, n_tasks, &log);
                ASSERT_EQ(compute(c, out, threads), TEZO_STATUS_SUCCESS);
                // TEZO_N_TASKS_MAX stands for one task per thread; a number is capped by the
                // threads there are. With n_tasks 2 and 8 threads the calls are (0, 2) and (1, 2);
                // with n_tasks 5 and 3 threads they are (0, 3), (1, 3) and (2, 3).
                const int n = n_tasks == TEZO_N_TASKS_MAX ? threads : std::min(n_tasks, threads);
                std::multiset<std::pair<int, int>> want;
                for (int i = 0; i < n; i++) want.insert({ i, n });
                EXPECT_EQ(log.seen, want);
                // The source tensors are distinct objects, so the count equals the arity only if
                // each one reached the function.
                EXPECT_EQ(log.sources.size(), (size_t) arity);
            }
        }
    }
}

// This form of custom function takes no user pointer, so it reports through a global. The writes
// have no lock and rely on a single task making the call.
const tezo_tensor * g_f32_sources[3];
void custom3_f32(tezo_tensor *, const tezo_tensor * a, const tezo_tensor * b, const tezo_tensor * c) {
    g_f32_sources[0] = a;
    g_f32_sources[1] = b;
    g_f32_sources[2] = c;
}

TEST(MapCustom, ThreeSourceFormOnOneTaskGetsSourcesInOrder) {
    context c;
    tezo_tensor * s[3];
    for (auto & t : s) t = tezo_new_tensor_1d(c, TEZO_TYPE_F32, 2);
    // The computation gets 8 threads although this form runs on one task, so the extra threads
    // must not call the function.
    ASSERT_EQ(compute(c, tezo_map_custom3_f32(c, s[0], s[1], s[2], custom3_f32), 8), TEZO_STATUS_SUCCESS);
    for (int i = 0; i < 3; i++) EXPECT_EQ(g_f32_sources[i], s[i]);
}

// The loss over rows of logits x against targets t: -(1/nr) sum t log(p (1 - eps) + eps).
double loss_ref(const std::vector<float> & x, const std::vector<float> & t, int64_t nc) {
    const int64_t nr = (int64_t) x.size() / nc;
    double total = 0;
    for (int64_t r = 0; r < nr; r++) {
        double mx = -INFINITY, sum = 0;
        // The row's maximum is subtracted before exponentiating, so the largest term is exp(0) =
        // 1. That keeps large logits from overflowing, makes the sum at least 1 and leaves the
        // probabilities unchanged.
        for (int64_t i = 0; i < nc; i++) mx = std::max(mx, (double) x[r * nc + i]);
        for (int64_t i = 0; i < nc; i++) sum += std::exp(x[r * nc + i] - mx);
        for (int64_t i = 0; i < nc; i++) {
            const double p = std::exp(x[r * nc + i] - mx) / sum;
            // The small constant keeps the logarithm finite at p = 0, where 0 * log(0) would be
            // NaN. For logits { 0, 0 } and targets { 1, 0 }, p is 0.5 and the row adds log(0.5) =
            // -0.693147.
            total += t[r * nc + i] * std::log(p * (1 - 1e-9) + 1e-9);
        }
    }
    return -total / nr;
}

std::vector<double> loss_grad_ref(const std::vector<float> & x, const std::vector<float> & t, int64_t nc, double d) {
    const int64_t nr = (int64_t) x.size() / nc;
    std::vector<double> g(x.size());
    for (int64_t r = 0; r < nr; r++) {
        double mx = -INFINITY, sum = 0;
        for (int64_t i = 0; i < nc; i++) mx = std::max(mx, (double) x[r * nc + i]);
        for (int64_t i = 0; i < nc; i++) sum += std::exp(x[r * nc + i] - mx);
        for (int64_t i = 0; i < nc; i++) {
            const double p = std::exp(x[r * nc + i] - mx) / sum;
            // This is the smoothed probability minus the target, scaled by the incoming gradient d
            // and by 1 / nr because the loss is a mean over rows. With p = 0.5, t = 1 and d = 1 it
            // gives -0.5 for one row and -0.25 for two.
            g[r * nc + i] = (p * (1 - 1e-9) + 1e-9 - t[r * nc + i]) * d / nr;
        }
    }
    return g;
}

// Soft targets: each row a distribution.
std::vector<float> targets(uint64_t seed, int64_t nc, int64_t nr) {
    // The values are not negative, so dividing a row by its sum gives shares that add up to 1
    // within f32 rounding. The sum must not be zero.
    auto t = random(seed, nc * nr, 0.0f, 1.0f);
    for (int64_t r = 0; r < nr; r++) {
        float s = 0;
        for (int64_t i = 0; i < nc; i++) s += t[r * nc + i];
        for (int64_t i = 0; i < nc; i++) t[r * nc + i] /= s;
    }
    return t;
}

float loss_at(const shape & ne, const std::vector<float> & x, const std::vector<float> & t, bool scalar, int threads) {
    return compute([&](tezo_context * ctx) {
        return tezo_cross_entropy_loss(ctx, make(ctx, TEZO_TYPE_F32, ne, x), make(ctx, TEZO_TYPE_F32, ne, t));
    }, scalar, threads)[0];
}

TEST(CrossEntropyLoss, Examples) {
    // Equal logits give each of two classes 0.5, and the loss is -log(0.5) = 0.693147.
    EXPECT_NEAR(loss_at({ 2 }, { 0, 0 }, { 1, 0 }, false, 1), 0.693147, 1e-6);
    // Two identical rows: the mean over rows is the one row's loss.
    EXPECT_NEAR(loss_at({ 2, 2 }, { 0, 0, 0, 0 }, { 1, 0, 1, 0 }, false, 3), 0.693147, 1e-6);
    // A target of 0 where the probability is far below eps contributes 0, not an infinity.
    const float l = loss_at({ 3 }, { 0, -200, 0 }, { 0.5f, 0, 0.5f }, false, 2);
    // exp(-200) is below the smallest f32, so the middle probability becomes zero. The other two
    // classes have 0.5 each and together give 0.693147 again.
    EXPECT_TRUE(std::isfinite(l));
    EXPECT_NEAR(l, 0.693147, 1e-6);
}

TEST(CrossEntropyLoss, AgreesWithReferenceAtEveryThreadCount) {
    // The shapes have 1, 9 and 12 rows. The single row leaves further threads without work, and
    // the last shape spreads its rows over two dimensions.
    for (const shape & ne : { shape{ 7, 1 }, shape{ 33, 9 }, shape{ 100, 4, 3 } }) {
        const auto x = random(42, count(ne), -5, 5);
        const auto t = targets(43, ne[0], count(ne) / ne[0]);
        const double want = loss_ref(x, t, ne[0]);
        for (bool scalar : paths()) {
            for (int threads : thread_counts()) {
                // Per-thread partial sums: the order of the f32 additions follows the split.
                EXPECT_NEAR(loss_at(ne, x, t, scalar, threads), want, 2e-6 * std::fabs(want) + 1e-7)
                    << ne[0] << " classes, " << threads << " threads" << (scalar ? ", scalar" : "");
            }
        }
    }
}

TEST(CrossEntropyLossBack, ExamplesAndReference) {
    const auto one = compute_all([](tezo_context * ctx) {
        return tezo_cross_entropy_loss_back(ctx, make(ctx, TEZO_TYPE_F32, { 2 }, { 0, 0 }),
                                            make(ctx, TEZO_TYPE_F32, { 2 }, { 1, 0 }), make(ctx, TEZO_TYPE_F32, { 1 }, { 1 }));
    });
    // Both probabilities are 0.5, so subtracting the targets { 1, 0 } leaves -0.5 and 0.5.
    EXPECT_NEAR(one[0], -0.5, 1e-9);
    EXPECT_NEAR(one[1], 0.5, 1e-9);
    const auto two = compute_all([](tezo_context * ctx) {
        return tezo_cross_entropy_loss_back(ctx, make(ctx, TEZO_TYPE_F32, { 2, 2 }, { 0, 0, 0, 0 }),
                                            make(ctx, TEZO_TYPE_F32, { 2, 2 }, { 1, 0, 1, 0 }),
                                            make(ctx, TEZO_TYPE_F32, { 1 }, { 1 }));
    });
    // Even positions have target 1 and odd ones 0. The values are half those of the single row
    // because the gradient is divided by the two rows.
    for (int i = 0; i < 4; i++) EXPECT_NEAR(two[i], i % 2 ? 0.25 : -0.25, 1e-9);
    const shape ne = { 37, 6, 2 };
    const auto x = random(44, count(ne), -5, 5);
    const auto t = targets(45, ne[0], count(ne) / ne[0]);
    const auto got = compute_all([&](tezo_context * ctx) {
        // A factor other than 1 shows that the incoming gradient is applied at all; the reference
        // receives the same 0.75.
        return tezo_cross_entropy_loss_back(ctx, make(ctx, TEZO_TYPE_F32, ne, x), make(ctx, TEZO_TYPE_F32, ne, t),
                                            make(ctx, TEZO_TYPE_F32, { 1 }, { 0.75f }));
    });
    EXPECT_TRUE(near(got, loss_grad_ref(x, t, ne[0], 0.75), 1e-5, 1e-8));  // polynomial exponential
}

} // namespace
