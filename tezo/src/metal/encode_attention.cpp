// Encoding of the fused attention FLASH_ATTN_EXT: the choice between the vector kernel (one
// query per threadgroup, for up to 3 queries with heads of 128 or 256) and the block kernel
// (eight queries per threadgroup), their SIMD-group counts, threadgroup memory and bindings.
#include "metal/encode.h"

#include <algorithm>
#include <cmath>

namespace {

// Only these six head sizes have a block kernel. For any other head, `*kernel` keeps its old value
// and false comes back, which the planner passes on as an unsupported size.
bool block_kernel(int64_t head, tezo_metal_kernel_type * kernel) {
    switch (head) {
        case 64:  *kernel = TEZO_METAL_KERNEL_TYPE_FLASH_ATTN_EXT_F16_H64;  return true;
        case 80:  *kernel = TEZO_METAL_KERNEL_TYPE_FLASH_ATTN_EXT_F16_H80;  return true;
        case 96:  *kernel = TEZO_METAL_KERNEL_TYPE_FLASH_ATTN_EXT_F16_H96;  return true;
        case 112: *kernel = TEZO_METAL_KERNEL_TYPE_FLASH_ATTN_EXT_F16_H112; return true;
        case 128: *kernel = TEZO_METAL_KERNEL_TYPE_FLASH_ATTN_EXT_F16_H128; return true;
        case 256: *kernel = TEZO_METAL_KERNEL_TYPE_FLASH_ATTN_EXT_F16_H256; return true;
        default:  return false;
    }
}

// The same contract as `block_kernel`, with two sizes. A head of 384 passes the planner's `% 128`
// test yet ends in false here.
bool vec_kernel(int64_t head, tezo_metal_kernel_type * kernel) {
    switch (head) {
        case 128: *kernel = TEZO_METAL_KERNEL_TYPE_FLASH_ATTN_EXT_VEC_F16_H128; return true;
        case 256: *kernel = TEZO_METAL_KERNEL_TYPE_FLASH_ATTN_EXT_VEC_F16_H256; return true;
        default:  return false;
    }
}

} // namespace

// Works out kernel, SIMD-group count, memory and grid from the shapes and the pipeline's limits,
// and encodes nothing. On false the plan may be partly written (`vec`, perhaps `kernel`), so its
// other fields must not be read.
bool tezo_metal_plan_flash_attn_ext(const tezo_metal_context * ctx, const tezo_tensor * dst, tezo_metal_attn_plan * p) {
    const tezo_tensor * q = dst->src[0];
    const tezo_tensor * k = dst->src[1];
    const int64_t ne00 = q->ne[0], ne01 = q->ne[1], ne02 = q->ne[2], ne03 = q->ne[3];
    const int64_t ne11 = k->ne[1];

    // The test is wider than the table in `vec_kernel`, but no head is lost by it: a multiple of
    // 128 other than 128 and 256 has no block kernel either.
    p->vec = ne00 % 128 == 0 && ne01 < 4;
    if (!(p->vec ? vec_kernel(ne00, &p->kernel) : block_kernel(ne00, &p->kernel))) {
        return false;
    }
    const tezo::mtl::compute_pipeline_state * pipeline = ctx->kernels[p->kernel].pipeline;
    // The thread limit below is read from the pipeline, so a kernel without one has to be turned
    // down first.
    if (pipeline == nullptr) {
        return false;
    }
    const int64_t max_threads = pipeline->max_total_threads_per_threadgroup();
    const int64_t max_tg_memory = (int64_t) ctx->device->max_threadgroup_memory_length();

    if (p->vec) {
        // A SIMD group per 32 cache entries, as many as a threadgroup holds, a power of two
        // for the tree merge.
        const int64_t t = std::max<int64_t>(2, std::min(ne11 / 32, max_threads / 32));
        // Finds the largest power of two not above t. With 1024 cache entries and 1024 threads, t
        // is 32 and nsg is 32; with 224 entries t is 7 and nsg is 4; with 32 entries the floor
        // lifts t from 1 to 2.
        int64_t nsg = 1;
        while (nsg * 2 <= t) {
            nsg *= 2;
        }
        p->nsg = nsg;
        // For a head of 128 and 32 SIMD groups this is 2 * (128 + 2112 + 4096) = 12672 bytes. The
        // encoder compares the result with the device limit before it binds anything.
        p->tg_memory = (size_t) (2 * (ne00 + 2 * nsg * 33 + nsg * ne00));
        p->grid[0] = (uint64_t) ne01;
    } else {
        // The most SIMD groups whose scratch fits, halved to leave room.
        int64_t c = 2;
        // The loop stops at the first count that does not fit, and the halving steps back to the
        // last one that did. With a head of 128 and 32768 bytes, 16 groups need 22528 and fit, 32
        // need 43008 and do not, so c ends as 16. If even 2 do not fit, c ends as 1.
        while (c < 4096 && 16 * (ne00 + 80 * c) <= max_tg_memory) {
            c *= 2;
        }
        c /= 2;
        // More than 8 queries take a fixed 4 groups each block; a single block of up to 8 widens
        // with the cache, so 5 queries over 512 entries can use 16. The floor of 4 overrides a
        // smaller c, which is why the encoder tests the final memory size again.
        p->nsg = ne01 > 8 ? 4 : std::max<int64_t>(4, std::min({ c, ne11 / 32, max_threads / 32 }));
        p->tg_memory = (size_t) (16 * (ne00 + 80 * p->nsg));
        // Rounded up, so 9 queries make 2 threadgroups, the second with one real query. That
        // partial block is why the mask must have its rows padded to 8.
        p->grid[0] = (uint64_t) ((ne01 + 7) / 8);
    }
    p->grid[1] = (uint64_t) ne02;
    p->grid[2] = (uint64_t) ne03;
    return true;
}

// Returns false only when a mask is given but has no Metal buffer, and at that point nothing has
// been encoded. Every other unmet condition ends in an assert.
bool tezo_metal_encode_flash_attn_ext(const tezo_metal_node & n) {
    const tezo_tensor * q = n.src0;
    const tezo_tensor * k = n.src1;
    const tezo_tensor * v = n.src2;
    const tezo_tensor * mask = n.dst->src[3];
    const tezo_tensor * dst = n.dst;
    const int64_t ne00 = q->ne[0], ne01 = q->ne[1], ne02 = q->ne[2];

    TEZO_ASSERT(ne00 % 4 == 0);
    // The plan counts the cache in units of 32 entries (`ne11 / 32`), so the length has to be a
    // whole number of them.
    TEZO_ASSERT(k->ne[1] % 32 == 0);
    TEZO_ASSERT(q->type == TEZO_TYPE_F32);
    TEZO_ASSERT(tezo_are_same_shape(k, v));
    // The kernels read both as f16: any other cache type would be read as garbage.
    TEZO_ASSERT(k->type == TEZO_TYPE_F16 && v->type == TEZO_TYPE_F16);

    tezo::mtl::buffer * buf_mask = nullptr;
    size_t offs_mask = 0;
    if (mask != nullptr) {
        buf_mask = tezo_metal_get_buffer(mask, &offs_mask);
        if (buf_mask == nullptr) {
            return false;
        }
        TEZO_ASSERT(mask->type == TEZO_TYPE_F16);
        TEZO_ASSERT(mask->ne[1] >= TEZO_PAD(ne01, 8) &&
                    "the Flash-Attention Metal kernel requires the mask to be padded to 8 and at least n_queries big");
    }

    const float scale = tezo_metal_param_f32(dst, 0);
    const float max_bias = tezo_metal_param_f32(dst, 1);
    const uint32_t n_head = (uint32_t) ne02;
    // The largest power of two not above the head count: 12 heads give 8. With a max_bias of 8, m0
    // is then 2^-1 = 0.5 and m1 is 2^-0.5, about 0.707; with a max_bias of 0 both are 1. There
    // must be at least one head, since the logarithm of 0 has no usable integer value.
    const uint32_t n_head_log2 = 1u << (uint32_t) floorf(log2f((float) n_head));
    const float m0 = powf(2.0f, -(max_bias) / (float) n_head_log2);
    const float m1 = powf(2.0f, -(max_bias / 2.0f) / (float) n_head_log2);

    tezo_metal_attn_plan p;
    if (!tezo_metal_plan_flash_attn_ext(n.ctx, dst, &p)) {
        TEZO_METAL_LOG_ERROR("unsupported size: %lld\n", (long long) ne00);
        TEZO_METAL_LOG_ERROR("add template specialization for this size\n");
        TEZO_ASSERT(false && "add template specialization for this size");
    }
    // The plan's group counts have lower bounds that ignore the memory limit, so the size is
    // compared with the device here.
    TEZO_ASSERT(p.tg_memory <= n.ctx->device->max_threadgroup_memory_length());

    tezo_metal_use(n, p.kernel);
    n.enc->set_buffer(n.buf_src0, n.offs_src0, 0);
    n.enc->set_buffer(n.buf_src1, n.offs_src1, 1);
    n.enc->set_buffer(n.buf_src2, n.offs_src2, 2);
    // Without a mask q is bound again, which the kernels read as no mask.
    if (buf_mask != nullptr) {
        n.enc->set_buffer(buf_mask, offs_mask, 3);
    } else {
        n.enc->set_buffer(n.buf_src0, n.offs_src0, 3);
    }
    n.enc->set_buffer(n.buf_dst, n.offs_dst, 4);
    // Fills slots 5 to 19 in runs of three: q extents 5-7, q strides 8-10, k extents 11-13, k
    // strides 14-16, v strides 17-19. The extents of v are not sent because the shape assert makes
    // them equal to those of k, and extent 0 of q is already fixed by the chosen kernel.
    for (int i = 1; i < 4; i++) {
        tezo_metal_set_i64(n, q->ne[i], 4 + (uint32_t) i);
        tezo_metal_set_u64(n, q->nb[i], 7 + (uint32_t) i);
        tezo_metal_set_i64(n, k->ne[i], 10 + (uint32_t) i);
        tezo_metal_set_u64(n, k->nb[i], 13 + (uint32_t) i);
        tezo_metal_set_u64(n, v->nb[i], 16 + (uint32_t) i);
    }
    tezo_metal_set_u64(n, mask != nullptr ? mask->nb[1] : 0, 20);
    tezo_metal_set_i64(n, dst->ne[1], 21);
    tezo_metal_set_i64(n, dst->ne[2], 22);
    tezo_metal_set_f32(n, scale, 23);
    tezo_metal_set_f32(n, max_bias, 24);
    tezo_metal_set_f32(n, m0, 25);
    tezo_metal_set_f32(n, m1, 26);
    n.enc->set_bytes(&n_head_log2, sizeof(n_head_log2), 27);
    tezo_metal_set_threadgroup_memory(n, p.tg_memory, 0);
    // The threadgroup is 32 threads by nsg, the same 32 by which the plan divides the pipeline's
    // thread limit.
    tezo_metal_dispatch(n, p.grid[0], p.grid[1], p.grid[2], 32, (uint64_t) p.nsg, 1);
    return true;
}
