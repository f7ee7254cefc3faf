// The operation dispatcher: one row per operation, in operation order. Adding a kernel is
// changing its row; a row without a kernel reports the operation as not implemented.
#include "cpu/cpu_impl.h"
#include "cpu/ops/matmul_kernels.h"
#include "cpu/ops/transformer_kernels.h"
#include "cpu/ops/sequence_kernels.h"
#include "cpu/ops/image_kernels.h"
#include "cpu/ops/custom_kernels.h"

#include <cstdio>

namespace {

// Views and reshapes only reinterpret their source's memory.
void forward_nothing(const tezo_compute_params *, tezo_tensor *) {}

// The matrix product's row: the dispatcher hands it the worker state (the chunk counter) itself.
void forward_mul_mat(const tezo_compute_params * params, tezo_tensor * node) {
    // The null state is what a direct call gets, for example through the pointer
    // tezo_cpu_replace_kernel returns. In normal dispatch this body does not run:
    // tezo_compute_forward recognises the function by its address and calls the product with the
    // real worker. Keeping it in the kernel column lets the row be swapped and put back like a
    // state-free one.
    tezo_compute_forward_mul_mat(params, node, nullptr);
}

// Reads back the function pointer that was stored as raw bytes at the start of op_params. Nothing
// records its type, so Fn must be the very type that was stored: each forwarder below names the
// one that belongs to its operation.
template <typename Fn>
Fn stored_fun(const tezo_tensor * node) {
    Fn fun;
    // A byte copy, because op_params is not declared as a function pointer: reading it through a
    // cast pointer would break the aliasing rules and could be misaligned.
    memcpy(&fun, node->op_params, sizeof(fun));
    return fun;
}

// The phase is not tested here: the kernel gets params whole, along with the callback, and so sees
// the phase and its task index itself.
void forward_map_unary(const tezo_compute_params * params, tezo_tensor * node) {
    tezo_compute_forward_map_unary(params, node, stored_fun<tezo_map_unary_fn>(node));
}

void forward_map_binary(const tezo_compute_params * params, tezo_tensor * node) {
    tezo_compute_forward_map_binary(params, node, stored_fun<tezo_map_binary_fn>(node));
}

// The callback takes tensors only, so it can't tell INIT from COMPUTE or one task from another.
// The phase test therefore has to be here, or a node run through several phases would call it once
// for each. Since ith is not looked at, every COMPUTE task makes the full call: the node must be
// planned as a single task.
void forward_map_custom1_f32(const tezo_compute_params * params, tezo_tensor * node) {
    if (params->type == TEZO_TASK_TYPE_COMPUTE) {
        stored_fun<tezo_map_custom1_f32_fn>(node)(node, node->src[0]);
    }
}

void forward_map_custom2_f32(const tezo_compute_params * params, tezo_tensor * node) {
    if (params->type == TEZO_TASK_TYPE_COMPUTE) {
        stored_fun<tezo_map_custom2_f32_fn>(node)(node, node->src[0], node->src[1]);
    }
}

// Under the same phase and single-task rules as the one-operand form; the sources are passed in
// src order, after the destination node.
void forward_map_custom3_f32(const tezo_compute_params * params, tezo_tensor * node) {
    if (params->type == TEZO_TASK_TYPE_COMPUTE) {
        stored_fun<tezo_map_custom3_f32_fn>(node)(node, node->src[0], node->src[1], node->src[2]);
    }
}

// A row fills at most one of the two kernel columns. An entry with two initialisers leaves
// with_state null, and a stateful kernel writes nullptr in the first column to reach the second.
struct kernel_row {
    tezo_op op;
    tezo_compute_kernel kernel;                  // null: no CPU kernel yet
    tezo_compute_kernel_with_state with_state;   // instead, for kernels that share worker state
};

// Indexed directly by operation number. Too many rows do not compile; a row left out shifts those
// behind it and leaves a zeroed one at the end, which rows_in_op_order catches.
constexpr kernel_row kernel_rows[TEZO_OP_COUNT] = {
    { TEZO_OP_NONE,                    forward_nothing },
    { TEZO_OP_DUP,                     tezo_compute_forward_dup },
    { TEZO_OP_ADD,                     tezo_compute_forward_add },
    { TEZO_OP_ADD1,                    tezo_compute_forward_add1 },
    { TEZO_OP_ACC,                     tezo_compute_forward_acc },
    { TEZO_OP_SUB,                     tezo_compute_forward_sub },
    { TEZO_OP_MUL,                     tezo_compute_forward_mul },
    { TEZO_OP_DIV,                     tezo_compute_forward_div },
    { TEZO_OP_SQR,                     tezo_compute_forward_sqr },
    { TEZO_OP_SQRT,                    tezo_compute_forward_sqrt },
    { TEZO_OP_LOG,                     tezo_compute_forward_log },
    { TEZO_OP_SUM,                     tezo_compute_forward_sum },
    { TEZO_OP_SUM_ROWS,                tezo_compute_forward_sum_rows },
    { TEZO_OP_MEAN,                    tezo_compute_forward_mean },
    { TEZO_OP_ARGMAX,                  tezo_compute_forward_argmax },
    { TEZO_OP_REPEAT,                  tezo_compute_forward_repeat },
    { TEZO_OP_REPEAT_BACK,             tezo_compute_forward_repeat_back },
    { TEZO_OP_CONCAT,                  tezo_compute_forward_concat },
    { TEZO_OP_SILU_BACK,               tezo_compute_forward_silu_back },
    { TEZO_OP_NORM,                    tezo_compute_forward_norm },
    { TEZO_OP_RMS_NORM,                tezo_compute_forward_rms_norm },
    { TEZO_OP_RMS_NORM_BACK,           tezo_compute_forward_rms_norm_back },
    { TEZO_OP_GROUP_NORM,              tezo_compute_forward_group_norm },
    { TEZO_OP_MUL_MAT,                 forward_mul_mat },
    { TEZO_OP_MUL_MAT_ID,              tezo_compute_forward_mul_mat_id },
    { TEZO_OP_OUT_PROD,                tezo_compute_forward_out_prod },
    { TEZO_OP_SCALE,                   tezo_compute_forward_scale },
    { TEZO_OP_SET,                     tezo_compute_forward_set },
    { TEZO_OP_CPY,                     tezo_compute_forward_dup },
    { TEZO_OP_CONT,                    tezo_compute_forward_dup },
    { TEZO_OP_RESHAPE,                 forward_nothing },
    { TEZO_OP_VIEW,                    forward_nothing },
    { TEZO_OP_PERMUTE,                 forward_nothing },
    { TEZO_OP_TRANSPOSE,               forward_nothing },
    { TEZO_OP_GET_ROWS,                nullptr, tezo_compute_forward_get_rows_checked },
    { TEZO_OP_GET_ROWS_BACK,           tezo_compute_forward_get_rows_back },
    { TEZO_OP_DIAG,                    tezo_compute_forward_diag },
    { TEZO_OP_DIAG_MASK_INF,           tezo_compute_forward_diag_mask_inf },
    { TEZO_OP_DIAG_MASK_ZERO,          tezo_compute_forward_diag_mask_zero },
    { TEZO_OP_SOFT_MAX,                tezo_compute_forward_soft_max },
    { TEZO_OP_SOFT_MAX_BACK,           tezo_compute_forward_soft_max_back },
    { TEZO_OP_ROPE,                    tezo_compute_forward_rope },
    { TEZO_OP_ROPE_BACK,               tezo_compute_forward_rope_back },
    { TEZO_OP_CLAMP,                   tezo_compute_forward_clamp },
    { TEZO_OP_CONV_TRANSPOSE_1D,       tezo_compute_forward_conv_transpose_1d },
    { TEZO_OP_IM2COL,                  tezo_compute_forward_im2col },
    { TEZO_OP_CONV_TRANSPOSE_2D,       tezo_compute_forward_conv_transpose_2d },
    { TEZO_OP_POOL_1D,                 tezo_compute_forward_pool_1d },
    { TEZO_OP_POOL_2D,                 tezo_compute_forward_pool_2d },
    { TEZO_OP_UPSCALE,                 tezo_compute_forward_upscale },
    { TEZO_OP_PAD,                     tezo_compute_forward_pad },
    { TEZO_OP_ARANGE,                  tezo_compute_forward_arange },
    { TEZO_OP_TIMESTEP_EMBEDDING,      tezo_compute_forward_timestep_embedding },
    { TEZO_OP_ARGSORT,                 tezo_compute_forward_argsort },
    { TEZO_OP_LEAKY_RELU,              tezo_compute_forward_leaky_relu },
    { TEZO_OP_FLASH_ATTN,              tezo_compute_forward_flash_attn_node },
    { TEZO_OP_FLASH_ATTN_EXT,          nullptr, tezo_compute_forward_flash_attn_ext_node },
    { TEZO_OP_FLASH_FF,                tezo_compute_forward_flash_ff },
    { TEZO_OP_FLASH_ATTN_BACK,         tezo_compute_forward_flash_attn_back_node },
    { TEZO_OP_SSM_CONV,                tezo_compute_forward_ssm_conv },
    { TEZO_OP_SSM_SCAN,                tezo_compute_forward_ssm_scan },
    { TEZO_OP_WIN_PART,                tezo_compute_forward_win_part },
    { TEZO_OP_WIN_UNPART,              tezo_compute_forward_win_unpart },
    { TEZO_OP_GET_REL_POS,             tezo_compute_forward_get_rel_pos },
    { TEZO_OP_ADD_REL_POS,             tezo_compute_forward_add_rel_pos },
    { TEZO_OP_UNARY,                   tezo_compute_forward_unary },
    { TEZO_OP_MAP_UNARY,               forward_map_unary },
    { TEZO_OP_MAP_BINARY,              forward_map_binary },
    { TEZO_OP_MAP_CUSTOM1_F32,         forward_map_custom1_f32 },
    { TEZO_OP_MAP_CUSTOM2_F32,         forward_map_custom2_f32 },
    { TEZO_OP_MAP_CUSTOM3_F32,         forward_map_custom3_f32 },
    { TEZO_OP_MAP_CUSTOM1,             tezo_compute_forward_map_custom1 },
    { TEZO_OP_MAP_CUSTOM2,             tezo_compute_forward_map_custom2 },
    { TEZO_OP_MAP_CUSTOM3,             tezo_compute_forward_map_custom3 },
    { TEZO_OP_CROSS_ENTROPY_LOSS,      tezo_compute_forward_cross_entropy_loss },
    { TEZO_OP_CROSS_ENTROPY_LOSS_BACK, tezo_compute_forward_cross_entropy_loss_back },
};

// Runs at compile time and compares each row's op with its position. With the ADD and ADD1 rows
// swapped, for instance, index 2 would hold op 3 and the answer would be false.
constexpr bool rows_in_op_order() {
    for (int i = 0; i < TEZO_OP_COUNT; i++) {
        if (kernel_rows[i].op != i) {
            return false;
        }
    }
    return true;
}
// The dispatcher looks up by index and does not read a row's op field, so without this check a
// misplaced row would quietly run another operation's kernel.
static_assert(rows_in_op_order(), "the dispatch list holds one row per operation, in operation order");

// The table the dispatcher reads; a copy of the list so that tests can swap a row.
struct kernel_table {
    tezo_compute_kernel kernel[TEZO_OP_COUNT];
    tezo_compute_kernel_with_state with_state[TEZO_OP_COUNT];
    kernel_table() {
        for (int i = 0; i < TEZO_OP_COUNT; i++) {
            kernel[i] = kernel_rows[i].kernel;
            with_state[i] = kernel_rows[i].with_state;
        }
    }
};

// Built on the first call; C++ makes that initialisation safe when several workers arrive at once.
// Later reads take no lock, so a row may be changed only while no computation runs.
kernel_table & table() {
    static kernel_table t;
    return t;
}

} // namespace

// Answers null for a row whose kernel was in the with_state column, since only the state-free
// column is returned.
tezo_compute_kernel tezo_cpu_replace_kernel(tezo_op op, tezo_compute_kernel kernel) {
    TEZO_ASSERT(op >= 0 && op < TEZO_OP_COUNT);
    tezo_compute_kernel previous = table().kernel[op];
    table().kernel[op] = kernel;
    // The dispatcher tries with_state first: left in place, it would hide the new kernel.
    table().with_state[op] = nullptr;
    return previous;
}

// Called once per task and phase. The order of the look-ups matters: a stateful kernel wins over a
// plain one, and the matrix product is picked out last, by address. state may be null when there
// is no executor around the call.
void tezo_compute_forward(const tezo_compute_params * params, tezo_tensor * node, tezo_compute_state * state) {
    TEZO_ASSERT(params);
    // Empty nodes leave before any kernel is looked up, so an unimplemented operation on an empty
    // tensor is not an error.
    if (node->op == TEZO_OP_NONE || tezo_is_empty(node)) {
        return;
    }
    // op indexes both columns of the table, so it has to be checked before the first look-up.
    if (node->op < 0 || node->op >= TEZO_OP_COUNT) {
        TEZO_ASSERT(false);
    }
    const tezo_compute_kernel_with_state with_state = table().with_state[node->op];
    if (with_state != nullptr) {
        with_state(params, node, state);
        return;
    }
    const tezo_compute_kernel kernel = table().kernel[node->op];
    if (kernel == nullptr) {
        // A graph that needs a kernel this build lacks fails cleanly instead of leaving its
        // result unwritten.
        if (params->type == TEZO_TASK_TYPE_COMPUTE) {
            // Every task of the node gets here, so with eight tasks this keeps the message to one
            // line instead of eight.
            if (params->ith == 0) {
                fprintf(stderr, "%s: op not implemented: %s\n", __func__, tezo_op_name(node->op));
            }
            // Any task may ask for the stop, as the first status given is kept. This task still
            // returns normally and is marked done; the executor sees the stop when it next polls
            // and publishes no further phase. Without a state there is no shared record to stop,
            // and the message is the only sign.
            if (state != nullptr) {
                tezo_compute_stop(state->shared, TEZO_STATUS_FAILED);
            }
        }
        // INIT and FINALIZE also end here, silently, so that the failure is reported in COMPUTE
        // alone.
        return;
    }
    // Compares against the table's current entry, so a replacement kernel for the matrix product
    // skips this branch and is called like any other, without the state.
    if (kernel == forward_mul_mat) {
        tezo_compute_forward_mul_mat(params, node, state);
        return;
    }
    kernel(params, node);
}
