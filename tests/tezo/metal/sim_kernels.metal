// Kernels that exercise the stand-in's simulator: index attributes, threadgroup memory and
// barriers, SIMD-group operations (full and partial groups, divergent lanes), SIMD-group
// matrices, and kernels that must fail.

#if defined(__METAL_VERSION__)
#include <metal_stdlib>
using namespace metal;
#else
#include "metal/kernels/kernel_compat.h"
#endif

// Every index attribute of every thread, 16 values each, at the thread's flat index.
kernel void test_indices(
        device uint * out,
        uint3 tgpig[[threadgroup_position_in_grid]],
        uint3 tpitg[[thread_position_in_threadgroup]],
        uint3   ntg[[threads_per_threadgroup]],
        uint3  tpig[[thread_position_in_grid]],
        uint  tiitg[[thread_index_in_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]],
        uint3  tgpg[[threadgroups_per_grid]]) {
    const uint gx = tgpg.x*ntg.x;
    const uint gy = tgpg.y*ntg.y;
    device uint * o = out + 16*((tpig.z*gy + tpig.y)*gx + tpig.x);
    o[0] = tgpig.x; o[1] = tgpig.y; o[2] = tgpig.z;
    o[3] = tpitg.x; o[4] = tpitg.y; o[5] = tpitg.z;
    o[6] = ntg.x;   o[7] = ntg.y;   o[8] = ntg.z;
    o[9] = tiitg;   o[10] = tiisg;  o[11] = sgitg;
    o[12] = tpig.x; o[13] = tpig.y; o[14] = tpig.z;
    o[15] = tgpg.x;
}

// Each threadgroup reverses its slice of the input through threadgroup memory.
kernel void test_reverse(
        device const float * src,
        device       float * dst,
        threadgroup  float * shared,
        uint tpig[[thread_position_in_grid]],
        uint tiitg[[thread_index_in_threadgroup]],
        uint ntg[[threads_per_threadgroup]]) {
    shared[tiitg] = src[tpig];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    dst[tpig] = shared[ntg - 1 - tiitg];
}

// The SIMD-group operations of each lane, 9 results per thread.
kernel void test_simd(
        device const float * src,
        device       float * dst,
        uint tpig[[thread_position_in_grid]],
        ushort tiisg[[thread_index_in_simdgroup]]) {
    const float x = src[tpig];
    device float * o = dst + 9*tpig;
    o[0] = simd_sum(x);
    o[1] = simd_max(x);
    o[2] = simd_min(x);
    o[3] = simd_shuffle_down(x, 1);
    o[4] = simd_shuffle_xor(x, 1);
    o[5] = simd_broadcast(x, 3);
    o[6] = simd_prefix_exclusive_sum(x);
    o[7] = simd_prefix_inclusive_sum(x);
    o[8] = simd_shuffle(x, (ushort) (tiisg ^ 2));
}

// The row sum of the reductions: partial sums per thread, a SIMD-group sum, the group results
// through threadgroup memory, and a second SIMD-group sum. One threadgroup per row.
inline float test_row_partial(device const float * row, int64_t n, uint tiitg, uint ntg) {
    float s = 0.0f;
    for (int64_t i = tiitg; i < n; i += ntg) {
        s += row[i];
    }
    return simd_sum(s);
}

kernel void test_row_sum(
        device const float * src,
        device       float * dst,
        constant   int64_t & n,
        threadgroup  float * buf,
        uint tgpig[[threadgroup_position_in_grid]],
        uint tiitg[[thread_index_in_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]],
        uint ntg[[threads_per_threadgroup]]) {
    float sum = test_row_partial(src + tgpig*n, n, tiitg, ntg);
    if (ntg > 32) {
        if (sgitg == 0) {
            buf[tiisg] = 0.0f;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        if (tiisg == 0) {
            buf[sgitg] = sum;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        sum = simd_sum(buf[tiisg]);
    }
    if (tiitg == 0) {
        dst[tgpig] = sum;
    }
}

// Threads from `live` on return at once; the others meet at a barrier and in a SIMD-group sum.
kernel void test_early_return(
        device const float * src,
        device       float * dst,
        constant      uint & live,
        threadgroup  float * shared,
        uint tiitg[[thread_index_in_threadgroup]]) {
    if (tiitg >= live) {
        return;
    }
    shared[tiitg] = src[tiitg];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    dst[tiitg] = simd_sum(shared[(tiitg + 1) % live]);
}

// Lanes split over two branches, each with its own SIMD-group sum.
kernel void test_divergent(
        device const float * src,
        device       float * dst,
        ushort tiisg[[thread_index_in_simdgroup]]) {
    const float x = src[tiisg];
    if (tiisg < 10) {
        dst[tiisg] = simd_sum(x);
    } else {
        dst[tiisg] = simd_sum(2.0f*x);
    }
}

// Odd threads wait at another barrier than even ones: an error.
kernel void test_split_barrier(
        device float * dst,
        uint tiitg[[thread_index_in_threadgroup]]) {
    if (tiitg % 2 == 0) {
        threadgroup_barrier(mem_flags::mem_device);
    } else {
        threadgroup_barrier(mem_flags::mem_device);
    }
    dst[tiitg] = 1.0f;
}

// C = A B + C of 8 x 8 matrices, A and B in half or float, through SIMD-group matrices.
kernel void test_matrix(
        device const half  * a,
        device const float * b,
        device       float * c,
        ushort tiisg[[thread_index_in_simdgroup]]) {
    simdgroup_half8x8  ma;
    simdgroup_float8x8 mb;
    simdgroup_float8x8 mc;
    simdgroup_load(ma, a, 8);
    simdgroup_load(mb, b, 8);
    simdgroup_load(mc, c, 8);
    simdgroup_multiply_accumulate(mc, ma, mb, mc);
    simdgroup_barrier(mem_flags::mem_none);
    simdgroup_store(mc, c, 8);
}

// Plain copies of float4 with a count, for argument checks.
kernel void test_copy4(
        device const float4 * src,
        device       float4 * dst,
        constant    int64_t & n,
        uint tpig[[thread_position_in_grid]]) {
    if ((int64_t) tpig < n) {
        dst[tpig] = src[tpig] * 2.0f;
    }
}
