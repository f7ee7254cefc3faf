// The encoding of one graph node: what an operation's encoder receives and the helpers that
// bind its arguments. The node loop (encoder.cpp) looks each operation's encoder up with
// tezo_metal_find_encoder; each family of operations has its own file.
#pragma once

#include "metal/metal_impl.h"

#include <cstdint>

// One node, its tensors and where their bytes lie on the device.
struct tezo_metal_node {
    tezo_metal_context * ctx;
    tezo::mtl::compute_command_encoder * enc;
    int index;  // in the graph
    tezo_tensor * dst;
    const tezo_tensor * src0;  // null when absent
    const tezo_tensor * src1;
    const tezo_tensor * src2;
    tezo::mtl::buffer * buf_src0;  // null for an absent source
    tezo::mtl::buffer * buf_src1;
    tezo::mtl::buffer * buf_src2;
    tezo::mtl::buffer * buf_dst;
    size_t offs_src0, offs_src1, offs_src2, offs_dst;
};

// Encodes the node's dispatches; false (after a message) ends the computation with FAILED.
typedef bool (*tezo_metal_encode_fn)(const tezo_metal_node & n);

// Operations that only reinterpret their source's memory: nothing to encode.
inline bool tezo_metal_reinterprets_only(tezo_op op) {
    return op == TEZO_OP_NONE || op == TEZO_OP_RESHAPE || op == TEZO_OP_VIEW || op == TEZO_OP_PERMUTE ||
           op == TEZO_OP_TRANSPOSE;
}

// The encoder of op, or null when the backend has none yet.
tezo_metal_encode_fn tezo_metal_find_encoder(const tezo_tensor * node);

// The nodes [*first, *end) that command buffer i of n_cb encodes: consecutive ranges of
// ceil(n_nodes / n_cb) nodes, the last buffer taking the rest; a range may be empty.
void tezo_metal_node_range(int n_nodes, int n_cb, int i, int * first, int * end);

// ---- helpers --------------------------------------------------------------------------------

// Selects the pipeline of a slot and returns it.
inline tezo::mtl::compute_pipeline_state * tezo_metal_use(const tezo_metal_node & n, tezo_metal_kernel_type type) {
    tezo::mtl::compute_pipeline_state * p = n.ctx->kernels[type].pipeline;
    n.enc->set_compute_pipeline_state(p);
    return p;
}

inline void tezo_metal_set_i64(const tezo_metal_node & n, int64_t v, uint32_t slot) { n.enc->set_bytes(&v, sizeof(v), slot); }
inline void tezo_metal_set_u64(const tezo_metal_node & n, uint64_t v, uint32_t slot) { n.enc->set_bytes(&v, sizeof(v), slot); }
inline void tezo_metal_set_i32(const tezo_metal_node & n, int32_t v, uint32_t slot) { n.enc->set_bytes(&v, sizeof(v), slot); }
inline void tezo_metal_set_f32(const tezo_metal_node & n, float v, uint32_t slot) { n.enc->set_bytes(&v, sizeof(v), slot); }

// The eight slots from `first` on: ne[0..3] (i64) then nb[0..3] (u64); zeros for an absent tensor.
inline void tezo_metal_set_shape(const tezo_metal_node & n, const tezo_tensor * t, uint32_t first) {
    for (int i = 0; i < 4; i++) {
        tezo_metal_set_i64(n, t != nullptr ? t->ne[i] : 0, first + i);
    }
    for (int i = 0; i < 4; i++) {
        tezo_metal_set_u64(n, t != nullptr ? (uint64_t) t->nb[i] : 0, first + 4 + i);
    }
}

// Threadgroup memory of at least bytes at threadgroup slot `slot`, in whole 16-byte units.
inline void tezo_metal_set_threadgroup_memory(const tezo_metal_node & n, size_t bytes, uint32_t slot) {
    n.enc->set_threadgroup_memory_length((bytes + 15) / 16 * 16, slot);
}

inline void tezo_metal_dispatch(const tezo_metal_node & n, uint64_t gx, uint64_t gy, uint64_t gz, uint64_t tx,
                                uint64_t ty, uint64_t tz) {
    n.enc->dispatch_threadgroups({ gx, gy, gz }, { tx, ty, tz });
}

// The f32 parameter i of a node.
inline float tezo_metal_param_f32(const tezo_tensor * t, int i) {
    float v;
    static_assert(sizeof(v) == sizeof(t->op_params[0]), "parameters are 32-bit words");
    __builtin_memcpy(&v, &t->op_params[i], sizeof(v));
    return v;
}

// The i32 parameter i of a node.
inline int32_t tezo_metal_param_i32(const tezo_tensor * t, int i) { return t->op_params[i]; }

// ---- the families ---------------------------------------------------------------------------

bool tezo_metal_encode_binary(const tezo_metal_node & n);     // ADD, MUL, DIV
bool tezo_metal_encode_acc(const tezo_metal_node & n);        // ACC
bool tezo_metal_encode_scale(const tezo_metal_node & n);      // SCALE
bool tezo_metal_encode_clamp(const tezo_metal_node & n);      // CLAMP
bool tezo_metal_encode_sqr(const tezo_metal_node & n);        // SQR
bool tezo_metal_encode_unary(const tezo_metal_node & n);      // UNARY
bool tezo_metal_encode_leaky_relu(const tezo_metal_node & n); // LEAKY_RELU
bool tezo_metal_encode_sum_rows(const tezo_metal_node & n);   // SUM_ROWS
bool tezo_metal_encode_cpy(const tezo_metal_node & n);        // DUP, CPY, CONT
bool tezo_metal_encode_norm(const tezo_metal_node & n);       // NORM
bool tezo_metal_encode_rms_norm(const tezo_metal_node & n);   // RMS_NORM
bool tezo_metal_encode_group_norm(const tezo_metal_node & n); // GROUP_NORM
bool tezo_metal_encode_soft_max(const tezo_metal_node & n);   // SOFT_MAX
bool tezo_metal_encode_diag_mask_inf(const tezo_metal_node & n); // DIAG_MASK_INF
bool tezo_metal_encode_rope(const tezo_metal_node & n);       // ROPE
bool tezo_metal_encode_im2col(const tezo_metal_node & n);     // IM2COL
bool tezo_metal_encode_upscale(const tezo_metal_node & n);    // UPSCALE
bool tezo_metal_encode_pad(const tezo_metal_node & n);        // PAD
bool tezo_metal_encode_arange(const tezo_metal_node & n);     // ARANGE
bool tezo_metal_encode_timestep_embedding(const tezo_metal_node & n); // TIMESTEP_EMBEDDING
bool tezo_metal_encode_argsort(const tezo_metal_node & n);    // ARGSORT
bool tezo_metal_encode_concat(const tezo_metal_node & n);     // CONCAT
bool tezo_metal_encode_mul_mat(const tezo_metal_node & n);    // MUL_MAT
bool tezo_metal_encode_mul_mat_id(const tezo_metal_node & n); // MUL_MAT_ID
bool tezo_metal_encode_get_rows(const tezo_metal_node & n);   // GET_ROWS
bool tezo_metal_encode_flash_attn_ext(const tezo_metal_node & n); // FLASH_ATTN_EXT

// ---- choices shared with the operation-support test ------------------------------------------

// Threads per row of ARGSORT: the smallest power of two holding a row of ne00 values.
int64_t tezo_metal_argsort_threads(int64_t ne00);

// The block formats in the order of their pipeline slots in every family (q4_0, q4_1, q5_0,
// q5_1, q8_0, q2_K .. q6_K, iq2_xxs, iq2_xs, iq3_xxs, iq3_s, iq2_s, iq1_s, iq1_m, iq4_nl,
// iq4_xs): 0 .. 18, or -1 for a type without GPU kernels.
int tezo_metal_quant_slot(tezo_type type);

// The dispatch of a matrix product: its kernel, grid and threadgroup, and the threadgroup
// memory at slot 0 (0 for none).
struct tezo_metal_plan {
    bool matrix;  // the matrix-matrix form (SIMD-group matrices), else matrix-vector
    tezo_metal_kernel_type kernel;
    uint64_t grid[3];
    uint64_t threads[3];
    size_t tg_memory;
};

// The kernel and dispatch a MUL_MAT or MUL_MAT_ID node gets on ctx's device; false for a
// weight type without kernels.
bool tezo_metal_plan_mul_mat(const tezo_metal_context * ctx, const tezo_tensor * dst, tezo_metal_plan * p);
bool tezo_metal_plan_mul_mat_id(const tezo_metal_context * ctx, const tezo_tensor * dst, tezo_metal_plan * p);
// Whether the weights suit the plan's kernel: the matrix-matrix kernels read f32 (f16) rows in
// whole 16-byte (8-byte) units, the matrix-vector kernels of block formats need a value per thread.
bool tezo_metal_plan_fits(const tezo_tensor * src0, const tezo_metal_plan & p);
// The row-gather kernel of a table type; false for a type without one.
bool tezo_metal_get_rows_kernel(tezo_type type, tezo_metal_kernel_type * kernel);

// The dispatch of a fused attention node: the block or the vector kernel, its SIMD groups per
// threadgroup, the grid and the threadgroup memory at slot 0.
struct tezo_metal_attn_plan {
    bool vec;  // the vector kernel (one query per threadgroup), else the block kernel (eight)
    tezo_metal_kernel_type kernel;
    int64_t nsg;
    uint64_t grid[3];
    size_t tg_memory;  // bytes the kernel uses; the encoder rounds it up to whole 16-byte units
};

// The kernel and dispatch a FLASH_ATTN_EXT node gets on ctx's device; false for a head size
// without a kernel, or when the kernel's pipeline is missing on the device.
bool tezo_metal_plan_flash_attn_ext(const tezo_metal_context * ctx, const tezo_tensor * dst, tezo_metal_attn_plan * p);
