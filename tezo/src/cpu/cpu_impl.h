// Internal to the CPU engine: the per-thread state, the kernel signature, the kernels of this
// library and the helpers they share.
#pragma once

#include "tezo.h"
#include "core/tezo_impl.h"
#include "cpu/wait.h"

#include <atomic>

// What the workers of one computation share; lives on the stack of tezo_graph_compute.
//
// The threads do not meet at barriers. A node's phase (INIT, then COMPUTE) is published as a
// count of tasks, which any thread takes one at a time; the thread that finishes the last task
// of a phase moves the graph on. A thread pushed off its core by another program therefore holds
// up only the task it has taken, never the others' progress, and one without work sleeps.
struct tezo_compute_state_shared {
    tezo_cgraph * cgraph;
    const tezo_cplan * cplan;
    int32_t n_threads;
    // The published phase. Written by the thread that publishes it before it stores claim;
    // read by a thread that has taken one of its tasks (the phase cannot end before that task).
    int32_t node_n;     // the node the threads work on
    int32_t node_task;  // its phase
    // Each counter has its own cache line: the threads taking tasks must not disturb the word
    // that the waiting ones watch.
    alignas(64) std::atomic<uint64_t> claim;        // task count << 32 | next task to take
    alignas(64) std::atomic<int32_t> done;          // tasks of the phase finished
    alignas(64) tezo::cpu::wait_word phase;         // changes with every publication and at the end
    std::atomic<int32_t> finished;                  // 1 once the last node is complete
    alignas(64) std::atomic<int32_t> current_chunk; // the matrix product's chunk counter
    // 0 while running; otherwise the status that ends the computation. Every wait watches it,
    // so a thread that leaves early can never strand the others.
    alignas(64) std::atomic<int32_t> stop;
};

// Ends the computation with status (the first reason given wins).
void tezo_compute_stop(tezo_compute_state_shared * shared, tezo_status status);

// One worker of a computation; lives on the stack of tezo_graph_compute.
struct tezo_compute_state {
    int32_t ith;
    tezo_compute_state_shared * shared;
    tezo_status ec;
};

// Every kernel: computes task params->ith of params->nth of node for the phase params->type.
typedef void (*tezo_compute_kernel)(const tezo_compute_params * params, tezo_tensor * node);
// A kernel that also needs the calling worker (the matrix product's shared chunk counter).
typedef void (*tezo_compute_kernel_with_state)(const tezo_compute_params * params, tezo_tensor * node,
                                               tezo_compute_state * state);

// Runs the node's kernel for the phase in params. state is the calling worker.
void tezo_compute_forward(const tezo_compute_params * params, tezo_tensor * node, tezo_compute_state * state);

// How a MUL_MAT node is computed: by the platform BLAS on threads of its own, by the tiled
// kernel's packed form shared by all the computation's tasks, or by the library's other paths
// (tiles, dot products) for products of few rows and what the first two do not take. A fixed
// rule of the shapes and types (cpu/ops/matmul_path.cpp).
enum class tezo_mul_mat_path { own, blas, panels };
tezo_mul_mat_path tezo_mul_mat_path_of(const tezo_tensor * node);

// Whether a MUL_MAT node goes to the platform BLAS.
bool tezo_compute_forward_mul_mat_use_blas(const tezo_tensor * node);

// Whether only task 0 does anything in a MUL_MAT node's INIT phase (the other paths convert the
// activations there with one task; the packed form packs them with all).
bool tezo_mul_mat_init_by_first_task(const tezo_tensor * node);

// Test-only: a product the rule gives to either engine goes to the BLAS (path 1) or to the tiles
// (path 2) until the switch is set back to -1 (the rule). Flip it between computations.
void tezo_mul_mat_force_path(int path);
// For a product on the BLAS path: the parts the node's tasks share it in, or 0 when task 0 hands
// it whole to the BLAS's own threads.
int64_t tezo_mul_mat_blas_parts(const tezo_tensor * node);

// Test-only: puts kernel in the dispatch row of op and returns the (state-free) kernel it replaced.
tezo_compute_kernel tezo_cpu_replace_kernel(tezo_op op, tezo_compute_kernel kernel);

// Dot products of the floating-point rows (the vec_dot of the F32, F16 and BF16 traits rows).
// One call is one pair of rows: bs, bx, by and nrc are not read (these types' nrows is 1).
void tezo_vec_dot_f32(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_f16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_bf16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);

// The rows of a tensor are evenly spaced in its planes and volumes (the row stride is free).
inline bool tezo_is_contiguous_except_dim_1(const tezo_tensor * t) {
    return t->nb[0] == tezo_type_size(t->type) && t->nb[2] == t->nb[1] * t->ne[1] &&
           t->nb[3] == t->nb[2] * t->ne[2];
}

// Kernels of element-wise binary operations.
void tezo_compute_forward_add(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_add1(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_acc(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_sub(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_mul(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_div(const tezo_compute_params * params, tezo_tensor * dst);

// Kernels of one-operand element-wise operations.
void tezo_compute_forward_sqr(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_sqrt(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_log(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_unary(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_clamp(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_leaky_relu(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_silu_back(const tezo_compute_params * params, tezo_tensor * dst);

// Kernels of reductions and broadcasts.
void tezo_compute_forward_sum(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_sum_rows(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_mean(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_argmax(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_repeat(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_repeat_back(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_concat(const tezo_compute_params * params, tezo_tensor * dst);

// The extents and byte strides of a kernel's operands under the names its checks use:
// ne00..ne03 / nb00..nb03 for src0, ne10..ne13 / nb10..nb13 for src1, ne0..ne3 / nb0..nb3 for dst.
#define TEZO_UNARY_LOCALS                                                                           \
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3]; \
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];  \
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];         \
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];          \
    (void) ne00; (void) ne01; (void) ne02; (void) ne03; (void) nb00; (void) nb01; (void) nb02;     \
    (void) nb03; (void) ne0; (void) ne1; (void) ne2; (void) ne3; (void) nb0; (void) nb1;           \
    (void) nb2; (void) nb3

#define TEZO_BINARY_LOCALS                                                                          \
    TEZO_UNARY_LOCALS;                                                                              \
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3]; \
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];  \
    (void) ne10; (void) ne11; (void) ne12; (void) ne13; (void) nb10; (void) nb11; (void) nb12;     \
    (void) nb13

// INIT and FINALIZE: nothing to do for kernels without those phases.
inline bool tezo_is_side_phase(const tezo_compute_params * params) {
    return params->type == TEZO_TASK_TYPE_INIT || params->type == TEZO_TASK_TYPE_FINALIZE;
}

// The block of rows [ir0, ir1) that task ith of nth computes out of nr.
struct tezo_row_block {
    int32_t ir0, ir1;
};
inline tezo_row_block tezo_rows_of_task(int32_t nr, int32_t ith, int32_t nth) {
    const int32_t dr = (nr + nth - 1) / nth;
    const int32_t ir0 = dr * ith;
    const int32_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    return { ir0, ir1 };
}

// The one-operand element-wise functions of f32 rows, with their parameters. The first 13
// values are the tezo_unary_op kinds.
enum tezo_ew_kind : int32_t {
    TEZO_EW_SQR = TEZO_UNARY_OP_COUNT,
    TEZO_EW_SQRT,
    TEZO_EW_LOG,
    TEZO_EW_CLAMP,
    TEZO_EW_LEAKY_RELU,
};
struct tezo_ew_args {
    float min, max;        // CLAMP
    float negative_slope;  // LEAKY_RELU
};

namespace tezo::cpu::scalar {
// The four-lane exponential of SILU for one lane: the r with y = x / (r + 1).
float silu_lane_denominator(float x);
}
