// Encoding of the element-wise operations: ADD, MUL and DIV with broadcast, ACC, SCALE, CLAMP,
// SQR, the unary activations, LEAKY_RELU and SUM_ROWS.
#include "metal/encode.h"

#include <algorithm>

namespace {

// The 4-wide kernels read float4: the tensors' device offsets must allow it.
bool aligned16(size_t a, size_t b, size_t c = 0) { return a % 16 == 0 && b % 16 == 0 && c % 16 == 0; }

// Callers take the smaller of this and a row length, so a threadgroup never gets more threads than
// the pipeline allows.
uint64_t max_threads(tezo::mtl::compute_pipeline_state * p) { return p->max_total_threads_per_threadgroup(); }

// Buffers 0 src0 and 1 dst, the slots of every one-operand kernel.
void bind_unary(const tezo_metal_node & n) {
    n.enc->set_buffer(n.buf_src0, n.offs_src0, 0);
    n.enc->set_buffer(n.buf_dst, n.offs_dst, 1);
}

} // namespace

// Chooses between a flat 4-wide kernel and a general one that walks rows. Both share one slot
// layout, and only the meaning of slot 28 and the dispatch depend on `row`.
bool tezo_metal_encode_binary(const tezo_metal_node & n) {
    const tezo_tensor * src0 = n.src0;
    const tezo_tensor * src1 = n.src1;
    const tezo_tensor * dst = n.dst;
    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];

    // src1 one contiguous row, repeated over a contiguous src0, 4 values at a time. The row
    // repeats every ne10 values, so the kernel takes src1's index modulo ne10 / 4.
    const bool row = tezo_nelements(src1) == ne10 && tezo_is_contiguous(src1) && ne00 % 4 == 0 && ne10 % 4 == 0 &&
                     tezo_is_contiguous(src0) && tezo_is_contiguous(dst) &&
                     aligned16(n.offs_src0, n.offs_src1, n.offs_dst);

    tezo_metal_kernel_type type;
    switch (dst->op) {
        case TEZO_OP_ADD: type = row ? TEZO_METAL_KERNEL_TYPE_ADD_ROW : TEZO_METAL_KERNEL_TYPE_ADD; break;
        case TEZO_OP_MUL: type = row ? TEZO_METAL_KERNEL_TYPE_MUL_ROW : TEZO_METAL_KERNEL_TYPE_MUL; break;
        case TEZO_OP_DIV: type = row ? TEZO_METAL_KERNEL_TYPE_DIV_ROW : TEZO_METAL_KERNEL_TYPE_DIV; break;
        default: TEZO_ASSERT(false);
    }
    // The pipeline is kept because the general dispatch needs its thread limit.
    tezo::mtl::compute_pipeline_state * p = tezo_metal_use(n, type);
    n.enc->set_buffer(n.buf_src0, n.offs_src0, 0);
    n.enc->set_buffer(n.buf_src1, n.offs_src1, 1);
    n.enc->set_buffer(n.buf_dst, n.offs_dst, 2);
    tezo_metal_set_shape(n, src0, 3);
    tezo_metal_set_shape(n, src1, 11);
    tezo_metal_set_shape(n, dst, 19);
    // Slot 27 is the byte offset of the window, which ACC sets for the same ADD kernel; here the
    // operation covers the whole tensor.
    tezo_metal_set_i64(n, 0, 27);
    // In the row form the repeat length is counted in groups of four values: a src1 row of 512
    // gives 128.
    tezo_metal_set_i64(n, row ? ne10 / 4 : ne00, 28);
    if (row) {
        // One single-thread threadgroup per four values of dst, with no notion of rows: 4096 x 32
        // values make 32768 of them. This is why src0 and dst must be contiguous for the row form.
        tezo_metal_dispatch(n, (uint64_t) tezo_nelements(dst) / 4, 1, 1, 1, 1, 1);
    } else {
        tezo_metal_dispatch(n, dst->ne[1], dst->ne[2], dst->ne[3], std::min<uint64_t>(max_threads(p), dst->ne[0]), 1, 1);
    }
    return true;
}

// Works in up to two passes on the same encoder: copy src0 into dst, then add src1 over a window
// of it. The copy has to come first, because the second pass writes only the window and the values
// around it come from the copy.
bool tezo_metal_encode_acc(const tezo_metal_node & n) {
    const tezo_tensor * src0 = n.src0;
    const tezo_tensor * src1 = n.src1;
    const tezo_tensor * dst = n.dst;
    TEZO_ASSERT(src0->type == TEZO_TYPE_F32 && src1->type == TEZO_TYPE_F32 && dst->type == TEZO_TYPE_F32);
    TEZO_ASSERT(tezo_is_contiguous(src0) && tezo_is_contiguous(src1));

    // The window: strides and byte offset into src0 (and dst), src1's extents.
    const uint64_t pnb1 = (uint64_t) dst->op_params[0];
    const uint64_t pnb2 = (uint64_t) dst->op_params[1];
    const uint64_t pnb3 = (uint64_t) dst->op_params[2];
    const int64_t offs = dst->op_params[3];
    // A non-zero flag skips the copy, so dst must already hold the values of src0.
    const bool inplace = dst->op_params[4] != 0;

    if (!inplace) {
        // dst starts as a copy of src0.
        tezo::mtl::compute_pipeline_state * p = tezo_metal_use(n, TEZO_METAL_KERNEL_TYPE_CPY_F32_F32);
        bind_unary(n);
        // The slots of the copy kernel, as in `tezo_metal_encode_cpy`: src0 from 2, dst from 10.
        tezo_metal_set_shape(n, src0, 2);
        tezo_metal_set_shape(n, dst, 10);
        tezo_metal_dispatch(n, src0->ne[1], src0->ne[2], src0->ne[3], std::min<uint64_t>(max_threads(p), src0->ne[0]), 1, 1);
    }

    // The ADD kernel has another layout than the copy, with src1 in slot 1 where the copy had dst,
    // so every buffer and argument is bound anew after the switch.
    tezo::mtl::compute_pipeline_state * p = tezo_metal_use(n, TEZO_METAL_KERNEL_TYPE_ADD);
    n.enc->set_buffer(n.buf_src0, n.offs_src0, 0);
    n.enc->set_buffer(n.buf_src1, n.offs_src1, 1);
    n.enc->set_buffer(n.buf_dst, n.offs_dst, 2);
    // Slots 3 to 26 are laid out as three shapes, but src0 and dst are written by hand because
    // their strides 1 to 3 are those of the window and not the tensors' own.
    for (int i = 0; i < 4; i++) {
        tezo_metal_set_i64(n, src0->ne[i], 3 + i);
    }
    tezo_metal_set_u64(n, src0->nb[0], 7);
    tezo_metal_set_u64(n, pnb1, 8);
    tezo_metal_set_u64(n, pnb2, 9);
    tezo_metal_set_u64(n, pnb3, 10);
    tezo_metal_set_shape(n, src1, 11);
    // The extents given for dst are those of src1, so the kernel sees dst as a view of the
    // window's size.
    for (int i = 0; i < 4; i++) {
        tezo_metal_set_i64(n, src1->ne[i], 19 + i);
    }
    tezo_metal_set_u64(n, dst->nb[0], 23);
    tezo_metal_set_u64(n, pnb1, 24);
    tezo_metal_set_u64(n, pnb2, 25);
    tezo_metal_set_u64(n, pnb3, 26);
    // Byte offset of the window's first value.
    tezo_metal_set_i64(n, offs, 27);
    // The grid runs over the rows of src1, so rows of dst outside the window are not visited.
    tezo_metal_dispatch(n, src1->ne[1], src1->ne[2], src1->ne[3], std::min<uint64_t>(max_threads(p), src0->ne[0]), 1, 1);
    return true;
}

// Treats the tensor as one flat array, which the contiguity assert permits. 1000 aligned values
// become 250 threadgroups of one thread with the 4-wide kernel; 1002 values, or offsets not
// divisible by 16, fall back to one threadgroup per value.
bool tezo_metal_encode_scale(const tezo_metal_node & n) {
    TEZO_ASSERT(tezo_is_contiguous(n.src0));
    const float scale = tezo_metal_param_f32(n.dst, 0);
    int64_t count = tezo_nelements(n.dst);
    const bool four = count % 4 == 0 && aligned16(n.offs_src0, n.offs_dst);
    if (four) {
        count /= 4;
    }
    tezo_metal_use(n, four ? TEZO_METAL_KERNEL_TYPE_SCALE_4 : TEZO_METAL_KERNEL_TYPE_SCALE);
    bind_unary(n);
    tezo_metal_set_f32(n, scale, 2);
    tezo_metal_dispatch(n, (uint64_t) count, 1, 1, 1, 1, 1);
    return true;
}

// One value per threadgroup over the flat element count, with the two limits from the operation's
// parameters in slots 2 and 3.
bool tezo_metal_encode_clamp(const tezo_metal_node & n) {
    tezo_metal_use(n, TEZO_METAL_KERNEL_TYPE_CLAMP);
    bind_unary(n);
    tezo_metal_set_f32(n, tezo_metal_param_f32(n.dst, 0), 2);
    tezo_metal_set_f32(n, tezo_metal_param_f32(n.dst, 1), 3);
    tezo_metal_dispatch(n, (uint64_t) tezo_nelements(n.dst), 1, 1, 1, 1, 1);
    return true;
}

// No 4-wide form is chosen here, so the count is not divided whatever the size and alignment.
bool tezo_metal_encode_sqr(const tezo_metal_node & n) {
    TEZO_ASSERT(tezo_is_contiguous(n.src0));
    tezo_metal_use(n, TEZO_METAL_KERNEL_TYPE_SQR);
    bind_unary(n);
    tezo_metal_dispatch(n, (uint64_t) tezo_nelements(n.dst), 1, 1, 1, 1, 1);
    return true;
}

// Returns false for an activation not listed, after a warning and before anything is bound, so the
// encoder is left as it was.
bool tezo_metal_encode_unary(const tezo_metal_node & n) {
    int64_t count = tezo_nelements(n.dst);
    // Only says that a 4-wide kernel could be used; whether one exists depends on the activation
    // chosen below.
    const bool four = count % 4 == 0 && aligned16(n.offs_src0, n.offs_dst);
    tezo_metal_kernel_type type;
    switch (tezo_get_unary_op(n.dst)) {
        case TEZO_UNARY_OP_TANH:    type = TEZO_METAL_KERNEL_TYPE_TANH; break;
        case TEZO_UNARY_OP_RELU:    type = TEZO_METAL_KERNEL_TYPE_RELU; break;
        case TEZO_UNARY_OP_SIGMOID: type = TEZO_METAL_KERNEL_TYPE_SIGMOID; break;
        case TEZO_UNARY_OP_GELU:
            type = four ? TEZO_METAL_KERNEL_TYPE_GELU_4 : TEZO_METAL_KERNEL_TYPE_GELU;
            break;
        case TEZO_UNARY_OP_GELU_QUICK:
            type = four ? TEZO_METAL_KERNEL_TYPE_GELU_QUICK_4 : TEZO_METAL_KERNEL_TYPE_GELU_QUICK;
            break;
        case TEZO_UNARY_OP_SILU:
            type = four ? TEZO_METAL_KERNEL_TYPE_SILU_4 : TEZO_METAL_KERNEL_TYPE_SILU;
            break;
        default:
            TEZO_METAL_LOG_WARN("%s: node %3d, op = %8s not implemented\n", "tezo_metal_graph_compute", n.index,
                                tezo_op_desc(n.dst));
            return false;
    }
    // The count is divided by the kernel actually picked and not by `four`. RELU over 1024 aligned
    // values has `four` true but a one-value kernel, and dividing there would leave 768 values
    // unprocessed.
    if (type == TEZO_METAL_KERNEL_TYPE_GELU_4 || type == TEZO_METAL_KERNEL_TYPE_GELU_QUICK_4 ||
        type == TEZO_METAL_KERNEL_TYPE_SILU_4) {
        count /= 4;
    }
    tezo_metal_use(n, type);
    bind_unary(n);
    tezo_metal_dispatch(n, (uint64_t) count, 1, 1, 1, 1, 1);
    return true;
}

// The slope for negative input is the operation's parameter 0 and goes to slot 2, after the two
// buffers.
bool tezo_metal_encode_leaky_relu(const tezo_metal_node & n) {
    TEZO_ASSERT(n.src0->type == TEZO_TYPE_F32);
    tezo_metal_use(n, TEZO_METAL_KERNEL_TYPE_LEAKY_RELU_F32);
    bind_unary(n);
    tezo_metal_set_f32(n, tezo_metal_param_f32(n.dst, 0), 2);
    tezo_metal_dispatch(n, (uint64_t) tezo_nelements(n.dst), 1, 1, 1, 1, 1);
    return true;
}

// Each row of src0 is one threadgroup of one thread, which sums it alone. The values within a row
// must be packed, hence the test on the first stride; rows may lie apart, since all strides are
// sent.
bool tezo_metal_encode_sum_rows(const tezo_metal_node & n) {
    TEZO_ASSERT(n.src0->nb[0] == tezo_type_size(n.src0->type));
    tezo_metal_use(n, TEZO_METAL_KERNEL_TYPE_SUM_ROWS);
    bind_unary(n);
    tezo_metal_set_shape(n, n.src0, 2);
    tezo_metal_set_shape(n, nullptr, 10);  // the operation has no src1
    // Starts at 18 because slots 10 to 17 belong to src1 in this layout.
    tezo_metal_set_shape(n, n.dst, 18);
    tezo_metal_dispatch(n, n.src0->ne[1], n.src0->ne[2], n.src0->ne[3], 1, 1, 1);
    return true;
}
