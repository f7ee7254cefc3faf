// Encoding of the position and shape operations: IM2COL, UPSCALE, PAD, ARANGE,
// TIMESTEP_EMBEDDING, ARGSORT and CONCAT.
#include "metal/encode.h"

#include <algorithm>

namespace {

// The limit belongs to the pipeline, so it can be asked for only once tezo_metal_use has returned
// one.
uint64_t max_threads(tezo::mtl::compute_pipeline_state * p) { return p->max_total_threads_per_threadgroup(); }

// Source in slot 0 and destination in slot 1; the callers' further arguments start at slot 2.
void bind_unary(const tezo_metal_node & n) {
    n.enc->set_buffer(n.buf_src0, n.offs_src0, 0);
    n.enc->set_buffer(n.buf_dst, n.offs_dst, 1);
}

} // namespace

// Returns the smallest power of two that is at least ne00: 5 gives 8, 8 stays 8, and 0 or 1 gives
// 1. ARGSORT takes both its thread count and its scratch size from it.
int64_t tezo_metal_argsort_threads(int64_t ne00) {
    int64_t ncols_pad = 1;
    while (ncols_pad < ne00) {
        ncols_pad *= 2;
    }
    return ncols_pad;
}

// Src0 is never bound; it supplies only KW and KH. The input is src1, which therefore goes to slot
// 0, and bind_unary does not fit here.
bool tezo_metal_encode_im2col(const tezo_metal_node & n) {
    const tezo_tensor * src0 = n.src0;  // the kernel: only its shape is used
    const tezo_tensor * src1 = n.src1;  // the input
    const tezo_tensor * dst = n.dst;
    TEZO_ASSERT(src0->type == TEZO_TYPE_F16 && src1->type == TEZO_TYPE_F32);
    TEZO_ASSERT(dst->type == TEZO_TYPE_F16 || dst->type == TEZO_TYPE_F32);
    const int32_t s0 = tezo_metal_param_i32(dst, 0);
    const int32_t s1 = tezo_metal_param_i32(dst, 1);
    const int32_t p0 = tezo_metal_param_i32(dst, 2);
    const int32_t p1 = tezo_metal_param_i32(dst, 3);
    const int32_t d0 = tezo_metal_param_i32(dst, 4);
    const int32_t d1 = tezo_metal_param_i32(dst, 5);
    const bool is_2d = tezo_metal_param_i32(dst, 6) == 1;

    // In 2D the input is laid out as width, height, channels, batch. In 1D there is no height, so
    // channels and batch move down one dimension and the heights IH, KH and OH become 1, which
    // lets one kernel serve both cases.
    const int32_t N = (int32_t) src1->ne[is_2d ? 3 : 2];
    const int32_t IC = (int32_t) src1->ne[is_2d ? 2 : 1];
    const int32_t IH = is_2d ? (int32_t) src1->ne[1] : 1;
    const int32_t IW = (int32_t) src1->ne[0];
    const int32_t KH = is_2d ? (int32_t) src0->ne[1] : 1;
    const int32_t KW = (int32_t) src0->ne[0];
    const int32_t OH = is_2d ? (int32_t) dst->ne[2] : 1;
    const int32_t OW = (int32_t) dst->ne[1];
    // Elements in one output column block, the flattened patch: 3 channels with a 3 x 3 kernel
    // give 27.
    const int32_t CHW = IC * KH * KW;
    // Strides are converted from bytes to floats, which relies on src1 being F32 as asserted
    // above. A packed 224 x 224 plane of 200704 bytes gives 50176.
    const int32_t ofs0 = (int32_t) (src1->nb[is_2d ? 3 : 2] / 4);
    const int32_t ofs1 = (int32_t) (src1->nb[is_2d ? 2 : 1] / 4);

    tezo_metal_use(n, dst->type == TEZO_TYPE_F32 ? TEZO_METAL_KERNEL_TYPE_IM2COL_F32 : TEZO_METAL_KERNEL_TYPE_IM2COL_F16);
    n.enc->set_buffer(n.buf_src1, n.offs_src1, 0);
    n.enc->set_buffer(n.buf_dst, n.offs_dst, 1);
    // The position in this array decides the slot, from 2 for ofs0 to 12 for d1, so the order must
    // match the kernel's arguments.
    const int32_t values[] = { ofs0, ofs1, IW, IH, CHW, s0, s1, p0, p1, d0, d1 };
    for (uint32_t i = 0; i < sizeof(values) / sizeof(values[0]); i++) {
        tezo_metal_set_i32(n, values[i], 2 + i);
    }
    // A threadgroup stands for one channel at one output position; its threads run over the batch
    // and the kernel's height and width.
    tezo_metal_dispatch(n, (uint64_t) IC, (uint64_t) OH, (uint64_t) OW, (uint64_t) N, (uint64_t) KH, (uint64_t) KW);
    return true;
}

bool tezo_metal_encode_upscale(const tezo_metal_node & n) {
    const tezo_tensor * src0 = n.src0;
    const tezo_tensor * dst = n.dst;
    TEZO_ASSERT(src0->type == TEZO_TYPE_F32);
    tezo::mtl::compute_pipeline_state * p = tezo_metal_use(n, TEZO_METAL_KERNEL_TYPE_UPSCALE_F32);
    bind_unary(n);
    // A shape takes eight slots, hence the next one at 10 and the scale factors at 18.
    tezo_metal_set_shape(n, src0, 2);
    tezo_metal_set_shape(n, dst, 10);
    for (int i = 0; i < 4; i++) {
        // Ratio of output to input size per dimension, taken in float so that it may be
        // fractional: 48 from 32 gives 1.5.
        tezo_metal_set_f32(n, (float) dst->ne[i] / (float) src0->ne[i], (uint32_t) (18 + i));
    }
    // One threadgroup per destination row, with no more threads than the row has elements or the
    // pipeline allows.
    tezo_metal_dispatch(n, dst->ne[1], dst->ne[2], dst->ne[3], std::min<uint64_t>(max_threads(p), dst->ne[0]), 1, 1);
    return true;
}

bool tezo_metal_encode_pad(const tezo_metal_node & n) {
    TEZO_ASSERT(n.src0->type == TEZO_TYPE_F32);
    tezo_metal_use(n, TEZO_METAL_KERNEL_TYPE_PAD_F32);
    bind_unary(n);
    tezo_metal_set_shape(n, n.src0, 2);
    tezo_metal_set_shape(n, n.dst, 10);
    // The grid follows dst, not src0, so that the padded rows and planes are written too.
    tezo_metal_dispatch(n, n.dst->ne[1], n.dst->ne[2], n.dst->ne[3], std::min<uint64_t>(1024, n.dst->ne[0]), 1, 1);
    return true;
}

// With no source tensor, dst takes slot 0 and a single threadgroup fills the whole sequence, its
// length given by ne[0].
bool tezo_metal_encode_arange(const tezo_metal_node & n) {
    TEZO_ASSERT(n.dst->type == TEZO_TYPE_F32);
    tezo_metal_use(n, TEZO_METAL_KERNEL_TYPE_ARANGE_F32);
    n.enc->set_buffer(n.buf_dst, n.offs_dst, 0);
    tezo_metal_set_i64(n, n.dst->ne[0], 1);
    tezo_metal_set_f32(n, tezo_metal_param_f32(n.dst, 0), 2);  // start; [1], the stop, is not needed
    tezo_metal_set_f32(n, tezo_metal_param_f32(n.dst, 2), 3);  // step
    tezo_metal_dispatch(n, 1, 1, 1, std::min<uint64_t>(1024, n.dst->ne[0]), 1, 1);
    return true;
}

bool tezo_metal_encode_timestep_embedding(const tezo_metal_node & n) {
    TEZO_ASSERT(n.src0->type == TEZO_TYPE_F32);
    const int32_t dim = tezo_metal_param_i32(n.dst, 0);
    const int32_t max_period = tezo_metal_param_i32(n.dst, 1);
    // Half the columns set the thread count: dim 320 gives 160 threads, while dim 1 gives 0 and is
    // raised to 1 below.
    const int32_t half = dim / 2;
    tezo_metal_use(n, TEZO_METAL_KERNEL_TYPE_TIMESTEP_EMBEDDING_F32);
    bind_unary(n);
    tezo_metal_set_u64(n, n.dst->nb[1], 2);
    tezo_metal_set_i32(n, dim, 3);
    tezo_metal_set_i32(n, max_period, 4);
    // One thread at least: it writes the zero columns of an odd dim.
    tezo_metal_dispatch(n, n.src0->ne[0], 1, 1, (uint64_t) std::clamp<int32_t>(half, 1, 1024), 1, 1);
    return true;
}

bool tezo_metal_encode_argsort(const tezo_metal_node & n) {
    TEZO_ASSERT(n.src0->type == TEZO_TYPE_F32 && n.dst->type == TEZO_TYPE_I32);
    const int32_t order = tezo_metal_param_i32(n.dst, 0);
    tezo_metal_kernel_type type;
    switch (order) {
        case TEZO_SORT_ORDER_ASC:  type = TEZO_METAL_KERNEL_TYPE_ARGSORT_F32_I32_ASC; break;
        case TEZO_SORT_ORDER_DESC: type = TEZO_METAL_KERNEL_TYPE_ARGSORT_F32_I32_DESC; break;
        default: TEZO_ASSERT(false);
    }
    const int64_t ne00 = n.src0->ne[0];
    const int64_t ncols_pad = tezo_metal_argsort_threads(ne00);
    tezo_metal_use(n, type);
    bind_unary(n);
    tezo_metal_set_i64(n, ne00, 2);
    tezo_metal_set_i64(n, ncols_pad, 3);
    // Room for one int32 index per padded column: 5 columns pad to 8 and need 32 bytes.
    tezo_metal_set_threadgroup_memory(n, (size_t) ncols_pad * sizeof(int32_t), 0);
    // Each row is sorted by its own threadgroup. The row count sits in the grid's second
    // dimension, not the first as in NORM.
    tezo_metal_dispatch(n, 1, (uint64_t) tezo_nrows(n.src0), 1, (uint64_t) ncols_pad, 1, 1);
    return true;
}

bool tezo_metal_encode_concat(const tezo_metal_node & n) {
    tezo_metal_use(n, TEZO_METAL_KERNEL_TYPE_CONCAT);
    n.enc->set_buffer(n.buf_src0, n.offs_src0, 0);
    n.enc->set_buffer(n.buf_src1, n.offs_src1, 1);
    n.enc->set_buffer(n.buf_dst, n.offs_dst, 2);
    tezo_metal_set_shape(n, n.src0, 3);
    tezo_metal_set_shape(n, n.src1, 11);
    tezo_metal_set_shape(n, n.dst, 19);
    // Walks the rows of the result, so each threadgroup may draw on either source; all three
    // shapes are bound for that.
    tezo_metal_dispatch(n, n.dst->ne[1], n.dst->ne[2], n.dst->ne[3], std::min<uint64_t>(1024, n.dst->ne[0]), 1, 1);
    return true;
}
