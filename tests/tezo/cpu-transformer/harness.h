// The harness of the transformer-kernel tests: tensors filled from plain vectors, one graph
// computed on the SIMD and the scalar path at several thread counts (every run must give the
// same bits), and tolerance checks against double-precision references.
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

namespace vk_test::tfm {

struct context {
    tezo_context * ctx;
    explicit context(size_t mem = 64u << 20) { ctx = tezo_init({ mem, nullptr, false }); }
    ~context() { tezo_free(ctx); }
    context(const context &) = delete;
    context & operator=(const context &) = delete;
    operator tezo_context *() const { return ctx; }
};

struct scalar_scope {
    explicit scalar_scope(bool on) { tezo_isa_force_scalar(on); }
    ~scalar_scope() { tezo_isa_force_scalar(false); }
};

using shape = std::vector<int64_t>;

inline int64_t count(const shape & ne) {
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    return n;
}

// Calls f(flat index, i0, i1, i2, i3) over a tensor's elements in index order.
inline void each(const tezo_tensor * t, const std::function<void(size_t, int, int, int, int)> & f) {
    size_t k = 0;
    for (int i3 = 0; i3 < t->ne[3]; i3++)
        for (int i2 = 0; i2 < t->ne[2]; i2++)
            for (int i1 = 0; i1 < t->ne[1]; i1++)
                for (int i0 = 0; i0 < t->ne[0]; i0++) f(k++, i0, i1, i2, i3);
}

// A new tensor holding values (index order; F16 and BF16 round them).
inline tezo_tensor * make(tezo_context * ctx, tezo_type type, const shape & ne, const std::vector<float> & values) {
    int64_t e[4] = { 1, 1, 1, 1 };
    for (size_t i = 0; i < ne.size(); i++) e[i] = ne[i];
    tezo_tensor * t = tezo_new_tensor(ctx, type, (int) ne.size(), e);
    each(t, [&](size_t k, int i0, int i1, int i2, int i3) {
        if (type == TEZO_TYPE_I32) {
            tezo_set_i32_nd(t, i0, i1, i2, i3, (int32_t) values.at(k));
        } else {
            tezo_set_f32_nd(t, i0, i1, i2, i3, values.at(k));
        }
    });
    return t;
}

inline tezo_tensor * make_i32(tezo_context * ctx, const shape & ne, const std::vector<int32_t> & values) {
    return make(ctx, TEZO_TYPE_I32, ne, std::vector<float>(values.begin(), values.end()));
}

inline std::vector<float> read(const tezo_tensor * t) {
    std::vector<float> v;
    each(t, [&](size_t, int i0, int i1, int i2, int i3) { v.push_back(tezo_get_f32_nd(t, i0, i1, i2, i3)); });
    return v;
}

// The values as a tensor of type would store them (f16 / bf16 rounding).
inline std::vector<float> stored_as(tezo_type type, const std::vector<float> & v) {
    context c(1u << 20);
    std::vector<float> out(v.size());
    tezo_tensor * t = tezo_new_tensor_1d(c, type, 1);
    for (size_t i = 0; i < v.size(); i++) {
        tezo_set_f32_1d(t, 0, v[i]);
        out[i] = tezo_get_f32_1d(t, 0);
    }
    return out;
}

inline std::vector<float> random(uint64_t seed, size_t n, float lo = -1.0f, float hi = 1.0f) {
    rng r(seed);
    return r.uniform_vector(n, lo, hi);
}

using builder = std::function<tezo_tensor *(tezo_context *)>;

// Computes the graph of the node that build returns; the result's values in index order.
inline std::vector<float> compute(const builder & build, bool scalar, int n_threads) {
    scalar_scope force(scalar);
    context ctx;
    tezo_tensor * out = build(ctx);
    tezo_cgraph * gf = tezo_new_graph(ctx);
    tezo_build_forward_expand(gf, out);
    tezo_cplan plan = tezo_graph_plan(gf, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    EXPECT_EQ(tezo_graph_compute(gf, &plan), TEZO_STATUS_SUCCESS);
    return read(out);
}

inline uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

inline ::testing::AssertionResult same_bits(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    for (size_t i = 0; i < a.size(); i++) {
        if (bits(a[i]) != bits(b[i])) {
            return ::testing::AssertionFailure() << "index " << i << ": " << a[i] << " vs " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Runs build on the AVX2 path (when the machine has it) and the scalar path, each with 1, 2, 3
// and 8 threads; every run must agree bit for bit with the first. Returns the values.
inline std::vector<float> compute_all(const builder & build) {
    const std::vector<float> first = compute(build, false, 1);
    for (bool scalar : { false, true }) {
        for (int n : { 1, 2, 3, 8 }) {
            if (!scalar && n == 1) continue;
            EXPECT_TRUE(same_bits(compute(build, scalar, n), first)) << (scalar ? "scalar" : "simd") << ", " << n
                                                                     << " threads";
        }
    }
    return first;
}

// |got - want| <= atol + rtol * |want| everywhere; infinities and NaNs must match exactly.
inline ::testing::AssertionResult near(const std::vector<float> & got, const std::vector<double> & want, double rtol,
                                       double atol) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
    }
    for (size_t i = 0; i < got.size(); i++) {
        const double g = got[i], w = want[i];
        if (std::isnan(w) || std::isinf(w)) {
            if ((std::isnan(w) && std::isnan(g)) || g == w) continue;
        } else if (std::fabs(g - w) <= atol + rtol * std::fabs(w)) {
            continue;
        }
        return ::testing::AssertionFailure() << "index " << i << ": " << g << " vs reference " << w;
    }
    return ::testing::AssertionSuccess();
}

inline std::vector<double> widen(const std::vector<float> & v) { return std::vector<double>(v.begin(), v.end()); }

// The per-head linear position slope for max_bias over n_head heads, from its closed form:
// powers of 2^(-max_bias / p) below the largest power of two p <= n_head, odd powers of
// 2^(-max_bias / 2p) above it; 1 without a bias.
inline double alibi_slope_ref(double max_bias, int64_t h, int64_t n_head) {
    if (max_bias <= 0) return 1.0;
    int64_t p = 1;
    while (p * 2 <= n_head) p *= 2;
    const double m0 = std::pow(2.0, -max_bias / p), m1 = std::pow(2.0, -max_bias / 2 / p);
    return h < p ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - p) + 1);
}

// A death-test pattern for the assertion text cond (regex characters escaped).
inline std::string assert_text(const std::string & cond) {
    std::string out = "TEZO_ASSERT: .*: ";
    for (char c : cond) {
        if (std::strchr("()[]{}*+?.^$|\\", c)) out += '\\';
        out += c;
    }
    return out;
}

// Computes the graph of build with 1 thread (for death tests).
inline void compute_once(const builder & build) { (void) compute(build, false, 1); }

} // namespace vk_test::tfm
