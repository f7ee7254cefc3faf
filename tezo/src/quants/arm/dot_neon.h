// The quantized dot products on arm64 of every family that has them, each written once over I,
// the way 8-bit products are summed (quants/arm/simd_neon.h): dot_neon.cpp instantiates them with
// plain Advanced SIMD, dot_dotprod.cpp with the dot-product instructions. The forms live in the
// families' rooms (quants/block/arm/dot_neon.h, quants/kquant/arm/dot_neon.h). Internal linkage
// throughout, as in simd_neon.h.
#pragma once

#include "quants/block/arm/dot_neon.h"
#include "quants/kquant/arm/dot_neon.h"

namespace {

// The kernels of one way of summing products, named as the list of formats names the formats.
template <typename I>
struct quant_dots {
    static void q4_0(int n, float * s, const void * x, const void * y) { dot_symmetric<I, w_q4_0>(n, s, x, y); }
    static void q5_0(int n, float * s, const void * x, const void * y) { dot_symmetric<I, w_q5_0>(n, s, x, y); }
    static void q8_0(int n, float * s, const void * x, const void * y) { dot_symmetric<I, w_q8_0>(n, s, x, y); }
    static void q4_1(int n, float * s, const void * x, const void * y) { dot_q4_1<I>(n, s, x, y); }
    static void q5_1(int n, float * s, const void * x, const void * y) { dot_q5_1<I>(n, s, x, y); }
    static void q2_K(int n, float * s, const void * x, const void * y) {
        *s = kq_dot<block_q2_K, sums_q2_K<I>, kq_step::min_first, arm_fp16>(n, x, y);
    }
    static void q3_K(int n, float * s, const void * x, const void * y) {
        *s = kq_dot<block_q3_K, sums_q3_K<I>, kq_step::scale_only, arm_fp16>(n, x, y);
    }
    static void q4_K(int n, float * s, const void * x, const void * y) {
        *s = kq_dot<block_q4_K, sums_k<I, block_q4_K, false>, kq_step::min_first, arm_fp16>(n, x, y);
    }
    static void q5_K(int n, float * s, const void * x, const void * y) {
        *s = kq_dot<block_q5_K, sums_k<I, block_q5_K, true>, kq_step::min_added, arm_fp16>(n, x, y);
    }
    static void q6_K(int n, float * s, const void * x, const void * y) {
        *s = kq_dot<block_q6_K, sums_q6_K<I>, kq_step::scale_only, arm_fp16>(n, x, y);
    }
};

} // namespace
