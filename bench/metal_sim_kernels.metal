// Two kernels of one shape for the simulator's element rate: threadgroups of 256 threads, four
// values per thread. The first runs its threads as plain loops; the second meets its threads
// in SIMD-group sums and at barriers, so it runs them as fibers.

#if defined(__METAL_VERSION__)
#include <metal_stdlib>
using namespace metal;
#else
#include "metal/kernels/kernel_compat.h"
#endif

kernel void bench_scale(
        device const float4 * src,
        device       float4 * dst,
        constant      float & scale,
        uint tpig[[thread_position_in_grid]]) {
    dst[tpig] = src[tpig] * scale;
}

// The row sum of the reductions: a SIMD-group sum, the groups' sums through threadgroup
// memory between two barriers, and a second SIMD-group sum.
kernel void bench_row_sum(
        device const float4 * src,
        device       float  * dst,
        threadgroup  float  * buf,
        uint tgpig[[threadgroup_position_in_grid]],
        uint tpig[[thread_position_in_grid]],
        uint tiitg[[thread_index_in_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]]) {
    const float4 x = src[tpig];
    float sum = simd_sum(x.x + x.y + x.z + x.w);
    if (sgitg == 0) {
        buf[tiisg] = 0.0f;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (tiisg == 0) {
        buf[sgitg] = sum;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    sum = simd_sum(buf[tiisg]);
    if (tiitg == 0) {
        dst[tgpig] = sum;
    }
}
