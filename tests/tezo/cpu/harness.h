// The one-operation harness of the CPU kernel tests: a context, random fills, element access
// over any view, and graph computation at a chosen thread count on the SIMD or the scalar path.
#pragma once

#include "tezo.h"
#include "cpu/isa.h"
#include "support/rng.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace vk_test {

struct cpu_ctx {
    tezo_context * ctx;
    explicit cpu_ctx(size_t mem = 32u << 20) {
        tezo_init_params p{ mem, nullptr, false };
        ctx = tezo_init(p);
    }
    ~cpu_ctx() { tezo_free(ctx); }
    cpu_ctx(const cpu_ctx &) = delete;
    cpu_ctx & operator=(const cpu_ctx &) = delete;
    operator tezo_context *() const { return ctx; }
};

// Keeps the scalar path forced for its lifetime.
struct scalar_scope {
    explicit scalar_scope(bool on) { tezo_isa_force_scalar(on); }
    ~scalar_scope() { tezo_isa_force_scalar(false); }
};

// The paths a kernel test runs: the SIMD path (when the machine has it) and the scalar one.
inline std::vector<bool> paths() { return { false, true }; }

// Computes the graph of out with n_threads and a work buffer from the heap.
inline tezo_status compute(tezo_context * ctx, tezo_tensor * out, int n_threads) {
    tezo_cgraph * gf = tezo_new_graph(ctx);
    tezo_build_forward_expand(gf, out);
    tezo_cplan plan = tezo_graph_plan(gf, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    return tezo_graph_compute(gf, &plan);
}

inline void for_each_index(const tezo_tensor * t, const std::function<void(int, int, int, int)> & f) {
    for (int i3 = 0; i3 < t->ne[3]; i3++)
        for (int i2 = 0; i2 < t->ne[2]; i2++)
            for (int i1 = 0; i1 < t->ne[1]; i1++)
                for (int i0 = 0; i0 < t->ne[0]; i0++) f(i0, i1, i2, i3);
}

inline void fill_uniform(tezo_tensor * t, rng & r, float lo, float hi) {
    for_each_index(t, [&](int i0, int i1, int i2, int i3) { tezo_set_f32_nd(t, i0, i1, i2, i3, r.uniform(lo, hi)); });
}

// Every element in index order, as f32.
inline std::vector<float> values(const tezo_tensor * t) {
    std::vector<float> v;
    for_each_index(t, [&](int i0, int i1, int i2, int i3) { v.push_back(tezo_get_f32_nd(t, i0, i1, i2, i3)); });
    return v;
}

inline uint32_t bits_of(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Bit-for-bit equality of two value lists, NaNs included; a failure names the first index.
inline ::testing::AssertionResult same_bits(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (bits_of(a[i]) != bits_of(b[i])) {
            return ::testing::AssertionFailure() << "index " << i << ": " << a[i] << " vs " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// |a - b| <= atol + rtol * |b| everywhere (NaN matches NaN); a failure names the first index.
inline ::testing::AssertionResult near_all(const std::vector<float> & a, const std::vector<float> & b, float rtol,
                                           float atol) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (a[i] == b[i]) continue;
        if (!(std::fabs(a[i] - b[i]) <= atol + rtol * std::fabs(b[i]))) {
            return ::testing::AssertionFailure() << "index " << i << ": " << a[i] << " vs reference " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// The thread counts every kernel result must be identical over.
inline const std::vector<int> & thread_counts() {
    static const std::vector<int> counts = { 1, 2, 3, 7, 16 };
    return counts;
}

// Computes out on both paths at every thread count; every result must be bit-identical to the
// first, which is returned. reset (optional) restores the inputs before each run (in-place nodes).
inline std::vector<float> run_everywhere(tezo_context * ctx, tezo_tensor * out,
                                         const std::function<void()> & reset = nullptr) {
    std::vector<float> first;
    bool have = false;
    for (bool scalar : paths()) {
        for (int threads : thread_counts()) {
            scalar_scope s(scalar);
            if (reset) reset();
            EXPECT_EQ(compute(ctx, out, threads), TEZO_STATUS_SUCCESS);
            std::vector<float> v = values(out);
            if (!have) {
                first = v;
                have = true;
            } else {
                EXPECT_TRUE(same_bits(v, first)) << (scalar ? "scalar" : "simd") << ", " << threads << " threads";
            }
        }
    }
    return first;
}

// Saves a tensor's values so that a reset can put them back.
struct saved_values {
    tezo_tensor * t;
    std::vector<float> v;
    explicit saved_values(tezo_tensor * t_) : t(t_), v(values(t_)) {}
    void restore() const {
        size_t k = 0;
        for_each_index(t, [&](int i0, int i1, int i2, int i3) { tezo_set_f32_nd(t, i0, i1, i2, i3, v[k++]); });
    }
};

} // namespace vk_test
