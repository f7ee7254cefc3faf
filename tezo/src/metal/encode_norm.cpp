// Encoding of the row reductions: NORM, RMS_NORM, GROUP_NORM and SOFT_MAX, and of the causal
// mask DIAG_MASK_INF.
#include "metal/encode.h"

#include <algorithm>
#include <cmath>

namespace {

// Slots 0 and 1 hold source and destination, so the encoders that call this number their scalars
// from slot 2. SOFT_MAX binds for itself because its mask takes slot 1.
void bind_unary(const tezo_metal_node & n) {
    n.enc->set_buffer(n.buf_src0, n.offs_src0, 0);
    n.enc->set_buffer(n.buf_dst, n.offs_dst, 1);
}

} // namespace

// Runs one threadgroup per row, with a thread per element up to 256: a row of 100 gets 100
// threads, a row of 4096 gets 256.
bool tezo_metal_encode_norm(const tezo_metal_node & n) {
    const int64_t ne00 = n.src0->ne[0];
    const int64_t nth = std::min<int64_t>(256, ne00);
    tezo_metal_use(n, TEZO_METAL_KERNEL_TYPE_NORM);
    bind_unary(n);
    tezo_metal_set_i64(n, ne00, 2);
    tezo_metal_set_u64(n, n.src0->nb[1], 3);
    tezo_metal_set_f32(n, tezo_metal_param_f32(n.dst, 0), 4);
    // One float per thread, so this size has to follow nth: 100 threads need 400 bytes.
    tezo_metal_set_threadgroup_memory(n, (size_t) nth * sizeof(float), 0);
    tezo_metal_dispatch(n, (uint64_t) tezo_nrows(n.src0), 1, 1, (uint64_t) nth, 1, 1);
    return true;
}

bool tezo_metal_encode_rms_norm(const tezo_metal_node & n) {
    const int64_t ne00 = n.src0->ne[0];
    // Threads are counted in float4 steps, so a row must divide evenly by 4.
    TEZO_ASSERT(ne00 % 4 == 0);
    // One float4 per thread and pass, at most a full threadgroup.
    int64_t nth = 32;
    // Doubles from 32 until there is a thread for each float4 or 1024 is reached. With ne00 = 768
    // there are 192 float4, so nth goes 32, 64, 128, 256; a row of 64 keeps 32 threads though it
    // has only 16 float4.
    while (nth < ne00 / 4 && nth < 1024) {
        nth *= 2;
    }
    tezo_metal_use(n, TEZO_METAL_KERNEL_TYPE_RMS_NORM);
    bind_unary(n);
    tezo_metal_set_i64(n, ne00, 2);
    tezo_metal_set_u64(n, n.src0->nb[1], 3);
    tezo_metal_set_f32(n, tezo_metal_param_f32(n.dst, 0), 4);
    // Fixed at 32 floats whatever nth is, unlike in NORM.
    tezo_metal_set_threadgroup_memory(n, 32 * sizeof(float), 0);
    tezo_metal_dispatch(n, (uint64_t) tezo_nrows(n.src0), 1, 1, (uint64_t) nth, 1, 1);
    return true;
}

bool tezo_metal_encode_group_norm(const tezo_metal_node & n) {
    const tezo_tensor * src0 = n.src0;
    TEZO_ASSERT(src0->ne[0] % 4 == 0);
    const int32_t n_groups = tezo_metal_param_i32(n.dst, 0);
    const float eps = 1e-6f;  // the operation carries none
    tezo_metal_use(n, TEZO_METAL_KERNEL_TYPE_GROUP_NORM);
    bind_unary(n);
    tezo_metal_set_i64(n, src0->ne[0], 2);
    tezo_metal_set_i64(n, src0->ne[1], 3);
    tezo_metal_set_i64(n, src0->ne[2], 4);
    tezo_metal_set_u64(n, src0->nb[0], 5);
    tezo_metal_set_u64(n, src0->nb[1], 6);
    tezo_metal_set_u64(n, src0->nb[2], 7);
    tezo_metal_set_i32(n, n_groups, 8);
    tezo_metal_set_f32(n, eps, 9);
    tezo_metal_set_threadgroup_memory(n, 32 * sizeof(float), 0);
    // The grid counts groups, not rows: each group is reduced by one threadgroup of 32 threads,
    // which finds its elements from the sizes and strides bound above.
    tezo_metal_dispatch(n, (uint64_t) n_groups, 1, 1, 32, 1, 1);
    return true;
}

bool tezo_metal_encode_soft_max(const tezo_metal_node & n) {
    const tezo_tensor * src0 = n.src0;
    const tezo_tensor * mask = n.src1;
    TEZO_ASSERT(mask == nullptr || mask->type == TEZO_TYPE_F16 || mask->type == TEZO_TYPE_F32);
    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t nrows = tezo_nrows(src0);
    // Stays false without a mask, so an unmasked call takes an F32 kernel.
    const bool mask_f16 = mask != nullptr && mask->type == TEZO_TYPE_F16;

    // The 4-wide kernels read float4 rows and 4-wide mask rows: their start addresses must allow it.
    const size_t mask_align = mask_f16 ? 8 : 16;
    const bool four = ne00 % 4 == 0 && n.offs_src0 % 16 == 0 && n.offs_dst % 16 == 0 &&
                      (mask == nullptr || n.offs_src1 % mask_align == 0);
    tezo_metal_kernel_type type;
    int64_t nth = 32;
    if (four) {
        type = mask_f16 ? TEZO_METAL_KERNEL_TYPE_SOFT_MAX_F16_4 : TEZO_METAL_KERNEL_TYPE_SOFT_MAX_F32_4;
        // The limit of 256 applies to threads times rows, so many rows keep the groups small: one
        // row of 4096 reaches 256 threads, 3 rows stop at 128 (64 * 3 = 192 is still below the
        // limit), and 8 rows stay at 32.
        while (nth < ne00 / 4 && nth * nrows < 256) {
            nth *= 2;
        }
    } else {
        type = mask_f16 ? TEZO_METAL_KERNEL_TYPE_SOFT_MAX_F16 : TEZO_METAL_KERNEL_TYPE_SOFT_MAX_F32;
        // Here a thread takes single elements, so the row bound is ne00 itself: one row of 50
        // gives 64 threads.
        while (nth < ne00 && nth * nrows < 256) {
            nth *= 2;
        }
    }

    const float scale = tezo_metal_param_f32(n.dst, 0);
    const float max_bias = tezo_metal_param_f32(n.dst, 1);
    // The slopes go by head, the index of dimension 2, so there are ne02 of them whatever the
    // number of sequences in dimension 3.
    const uint32_t n_head = (uint32_t) ne02;
    // Holds the largest power of two not above n_head, not its exponent: 12 heads give floor(3.58)
    // = 3 and so 8.
    const uint32_t n_head_log2 = 1u << (uint32_t) floorf(log2f((float) n_head));
    // Bases of the slopes: with max_bias 8 and 12 heads, m0 = 2^(-8/8) = 0.5 and m1 = 2^(-4/8),
    // about 0.707. A max_bias of 0 makes both 1.
    const float m0 = powf(2.0f, -(max_bias) / (float) n_head_log2);
    const float m1 = powf(2.0f, -(max_bias / 2.0f) / (float) n_head_log2);

    tezo_metal_use(n, type);
    n.enc->set_buffer(n.buf_src0, n.offs_src0, 0);
    // Without a mask src0 is bound again, which the kernel reads as no mask.
    if (mask != nullptr) {
        n.enc->set_buffer(n.buf_src1, n.offs_src1, 1);
    } else {
        n.enc->set_buffer(n.buf_src0, n.offs_src0, 1);
    }
    n.enc->set_buffer(n.buf_dst, n.offs_dst, 2);
    tezo_metal_set_i64(n, ne00, 3);
    tezo_metal_set_i64(n, ne01, 4);
    tezo_metal_set_i64(n, ne02, 5);
    tezo_metal_set_f32(n, scale, 6);
    tezo_metal_set_f32(n, max_bias, 7);
    tezo_metal_set_f32(n, m0, 8);
    tezo_metal_set_f32(n, m1, 9);
    n.enc->set_bytes(&n_head_log2, sizeof(n_head_log2), 10);
    tezo_metal_set_threadgroup_memory(n, 32 * sizeof(float), 0);
    tezo_metal_dispatch(n, (uint64_t) nrows, 1, 1, (uint64_t) nth, 1, 1);
    return true;
}

bool tezo_metal_encode_diag_mask_inf(const tezo_metal_node & n) {
    const tezo_tensor * src0 = n.src0;
    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    // The wide kernel handles 8 elements per thread, which fits only if the row length is a
    // multiple of 8.
    const bool eight = ne00 % 8 == 0;
    tezo_metal_use(n, eight ? TEZO_METAL_KERNEL_TYPE_DIAG_MASK_INF_8 : TEZO_METAL_KERNEL_TYPE_DIAG_MASK_INF);
    bind_unary(n);
    tezo_metal_set_i64(n, ne00, 2);
    tezo_metal_set_i64(n, ne01, 3);
    tezo_metal_set_i32(n, tezo_metal_param_i32(n.dst, 0), 4);
    if (eight) {
        // The wide form flattens the grid to one dimension: 512 x 512 x 1 becomes 32768
        // single-thread groups. The other form keeps three dimensions, one group per element.
        tezo_metal_dispatch(n, (uint64_t) (ne00 * ne01 * ne02 / 8), 1, 1, 1, 1, 1);
    } else {
        tezo_metal_dispatch(n, (uint64_t) ne00, (uint64_t) ne01, (uint64_t) ne02, 1, 1, 1);
    }
    return true;
}
