// One-operation graphs for the matrix-product and copy kernels: tensors filled with seeded data,
// computed at several thread counts with the SIMD and the scalar forms.
#pragma once

#include "tezo.h"
#include "tezo-quants.h"
#include "core/fp16.h"
#include "cpu/isa.h"
#include "support/rng.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace mm_test {

// Thread counts every result is computed at; results must not depend on them.
inline const std::vector<int> & thread_counts() {
    static const std::vector<int> n = { 1, 3, 4, 8 };
    return n;
}

// A context of its own per test, freed at the end.
class context {
public:
    explicit context(size_t mem = 64u << 20) : ctx_(tezo_init({ mem, nullptr, false })) {}
    ~context() { tezo_free(ctx_); }
    context(const context &) = delete;
    context & operator=(const context &) = delete;
    tezo_context * get() const { return ctx_; }
    operator tezo_context *() const { return ctx_; }

private:
    tezo_context * ctx_;
};

// Computes out with n_threads through the planner's work buffer.
inline void compute(tezo_context * ctx, tezo_tensor * out, int n_threads) {
    tezo_cgraph * gf = tezo_new_graph(ctx);
    tezo_build_forward_expand(gf, out);
    tezo_cplan plan = tezo_graph_plan(gf, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    ASSERT_EQ(tezo_graph_compute(gf, &plan), TEZO_STATUS_SUCCESS);
}

// The bytes of t's data span.
inline std::vector<uint8_t> bytes_of(const tezo_tensor * t) {
    const uint8_t * p = (const uint8_t *) t->data;
    return std::vector<uint8_t>(p, p + tezo_nbytes(t));
}

// Fills an f32 tensor's elements (any strides) with uniform values in [lo, hi).
inline void fill_f32(tezo_tensor * t, vk_test::rng & r, float lo = -1.0f, float hi = 1.0f) {
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) {
                    float * p = (float *) ((char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
                    *p = r.uniform(lo, hi);
                }
}

// Fills a contiguous tensor of any type with rows made from uniform f32 values through its
// from_float converter (f32 itself is copied).
inline void fill_rows(tezo_tensor * t, vk_test::rng & r, float lo = -1.0f, float hi = 1.0f) {
    const int64_t n = t->ne[0];
    const int64_t rows = tezo_nrows(t);
    const size_t rs = tezo_row_size(t->type, n);
    for (int64_t i = 0; i < rows; i++) {
        std::vector<float> v = r.uniform_vector((size_t) n, lo, hi);
        char * dst = (char *) t->data + (size_t) i * rs;
        if (t->type == TEZO_TYPE_F32) {
            memcpy(dst, v.data(), rs);
        } else {
            tezo_internal_get_type_traits(t->type).from_float(v.data(), dst, n);
        }
    }
}

// The f32 values of one row of n elements of type at p (dequantized for block types).
inline std::vector<float> row_as_f32(tezo_type type, const void * p, int64_t n) {
    std::vector<float> out((size_t) n);
    switch (type) {
        case TEZO_TYPE_F32:
            memcpy(out.data(), p, sizeof(float) * (size_t) n);
            break;
        case TEZO_TYPE_Q8_K:
            dequantize_row_q8_K((const block_q8_K *) p, out.data(), n);
            break;
        case TEZO_TYPE_Q8_1: {
            const block_q8_1 * b = (const block_q8_1 *) p;
            for (int64_t i = 0; i < n; i++) {
                out[(size_t) i] = tezo_fp16_to_fp32(b[i / QK8_1].d) * (float) b[i / QK8_1].qs[i % QK8_1];
            }
            break;
        }
        default:
            tezo_internal_get_type_traits(type).to_float(p, out.data(), n);
    }
    return out;
}

// The f32 values an activation row takes after conversion to type (and back).
inline std::vector<float> through_type(tezo_type type, const float * x, int64_t n) {
    if (type == TEZO_TYPE_F32) {
        return std::vector<float>(x, x + n);
    }
    std::vector<uint8_t> tmp(tezo_row_size(type, n));
    tezo_internal_get_type_traits(type).from_float(x, tmp.data(), n);
    return row_as_f32(type, tmp.data(), n);
}

// The dot product that weights with a per-block offset (q4_1, q5_1: value = d * q + m, the f16
// m at byte 2 of the block) form with q8_1 activations: the offset meets the block's stored
// sum s = d * (sum of codes), rounded to f16 when the activations were quantized.
inline double offset_dot_reference(tezo_type wtype, const char * wrow, const std::vector<float> & w, const float * x,
                                   int64_t k, double * mag) {
    std::vector<block_q8_1> xq((size_t) (k / QK8_1));
    tezo_internal_get_type_traits(TEZO_TYPE_Q8_1).from_float(x, xq.data(), k);
    double sum = 0.0;
    *mag = 0.0;
    for (int64_t b = 0; b < k / QK8_1; b++) {
        tezo_fp16_t mh;
        memcpy(&mh, wrow + b * tezo_type_size(wtype) + 2, 2);
        const double m = tezo_fp16_to_fp32(mh);
        const double dx = tezo_fp16_to_fp32(xq[(size_t) b].d);
        for (int64_t i = 0; i < QK8_1; i++) {
            const double t = ((double) w[(size_t) (b * QK8_1 + i)] - m) * dx * xq[(size_t) b].qs[i];
            sum += t;
            *mag += std::fabs(t);
        }
        const double off = m * tezo_fp16_to_fp32(xq[(size_t) b].s);
        sum += off;
        *mag += std::fabs(off);
    }
    return sum;
}

// Element (i0, i1, i2, i3) of an f32 tensor with any strides.
inline float at(const tezo_tensor * t, int64_t i0, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    return *(const float *) ((const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Runs body with the SIMD forms and again with the scalar forms.
template <typename Body>
void for_both_isas(Body body) {
    for (bool scalar : { false, true }) {
        SCOPED_TRACE(scalar ? "scalar" : "simd");
        tezo_isa_force_scalar(scalar);
        body();
        tezo_isa_force_scalar(false);
    }
}

// Computes dst at every thread count with the SIMD and the scalar forms, the result first filled
// with NaN bytes so that an unwritten value fails. check() judges the first result of each form;
// the other thread counts must give the same bytes.
template <typename Check>
void compute_and_check(tezo_context * ctx, tezo_tensor * dst, Check check) {
    for_both_isas([&] {
        std::vector<uint8_t> first;
        for (int nt : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(nt));
            memset(dst->data, 0xff, tezo_nbytes(dst));
            compute(ctx, dst, nt);
            if (first.empty()) {
                check();
                first = bytes_of(dst);
            } else {
                EXPECT_TRUE(bytes_of(dst) == first) << "result depends on the thread count";
            }
        }
    });
}

} // namespace mm_test
