// Internal to the CPU engine: the per-thread state, the kernel signature, the kernels of this
// library and the helpers they share.
#pragma once

#include "tezo.h"
#include "core/tezo_impl.h"
#include "cpu/wait.h"
#include "kernels/kernels.h"

#include <atomic>

struct tezo_compute_state;

// The counters of tezo_compute_state_shared::tally; the products one phase holds, and the
// single-task nodes between them.
constexpr int TEZO_FA_MAX_TALLY = 64;
constexpr int TEZO_MAX_MEMBERS = 4;
constexpr int TEZO_MAX_AFTER = 16;

// What the workers of one computation share; lives on the stack of tezo_graph_compute.
//
// A multi-task node's phase (INIT, then COMPUTE) is published as a count of tasks. Task i is first
// thread i's, which takes it on a line of its own and marks it done on another; a thread done
// with its tasks takes those nobody has taken yet, so one that another program has pushed off
// its core, or that has not started, holds up only the task it has begun. A thread that has
// finished tasks looks at every task's done mark, and the one that first sees them all moves the
// graph on (the node's FINALIZE, the single-task nodes after it, the next publication). A
// hand-over between nodes so costs a few line transfers that happen at once, not a chain of them
// through one counter that every thread changes.
struct tezo_compute_state_shared {
    tezo_cgraph * cgraph;
    const tezo_cplan * cplan;
    int32_t n_threads;
    tezo_compute_state * workers;  // n_threads records, record i holding task i's lines
    // The published phase: written by the publisher before it changes phase.value, read by
    // threads that have seen the change. Task i of phase number phase.value is taken by the one
    // exchange of workers[i].claimed from an earlier number to it.
    int32_t node_n;     // the node the threads work on
    int32_t node_task;  // its phase
    // its tasks; atomic because a thread that read the phase number as that phase ended may read
    // it while the next phase is published (it then takes nothing, see try_task)
    std::atomic<int32_t> n_tasks;
    // The products whose tasks the phase holds: node_n and the ones after it that read the same
    // converted activations (task i of a phase is task i of each, in turn); the single-task nodes
    // between them that depend on them, run once the phase is complete; the last node either
    // covers.
    int32_t n_members;
    int32_t members[TEZO_MAX_MEMBERS];
    int32_t n_after;
    int32_t after[TEZO_MAX_AFTER];
    int32_t last;
    // The phase number: changes with every publication, at the end and at a stop.
    alignas(64) tezo::cpu::wait_word phase;
    std::atomic<int32_t> finished;  // 1 once the last node is complete
    // The last phase whose completion a thread has taken up (moving the graph on).
    alignas(64) std::atomic<uint32_t> completed;
    alignas(64) std::atomic<int32_t> current_chunk;  // the BLAS path's done flag
    // Counters a kernel's tasks share, all 0 when a phase of FLASH_ATTN_EXT is published: its
    // chunks done per group of rows.
    alignas(64) std::atomic<int32_t> tally[TEZO_FA_MAX_TALLY];
    // 0 while running; otherwise the status that ends the computation. Every wait watches it,
    // so a thread that leaves early can never strand the others.
    alignas(64) std::atomic<int32_t> stop;
};

// Ends the computation with status (the first reason given wins).
void tezo_compute_stop(tezo_compute_state_shared * shared, tezo_status status);

// The tasks the executor splits node into at n_threads: its task count, but 1 for a node too
// small to be worth handing to other threads.
int tezo_compute_n_tasks(const tezo_tensor * node, int n_threads);

// One worker of a computation and the lines of the task of its index; the records live in one
// block on the stack of tezo_graph_compute.
struct alignas(64) tezo_compute_state {
    int32_t ith;
    tezo_compute_state_shared * shared;
    tezo_status ec;
    // Written by whoever takes task ith (its own thread, unless that is late).
    alignas(64) std::atomic<uint32_t> claimed;  // the last phase whose task ith is taken
    // The task's share of a kernel's chunks (tezo_chunks_*) and the work they belong to: the
    // owner takes them one by one, other threads what is left once theirs are done.
    alignas(64) std::atomic<uint64_t> chunks;
    std::atomic<const void *> chunks_work;
    // Written when task ith is done, read by the threads that look for the phase's end.
    alignas(64) std::atomic<uint32_t> done;     // the last phase whose task ith is complete
};

// A kernel's work cut into chunks that the tasks of its node share: task ith owns a run of
// consecutive chunks and takes them in order, and once it has none left it takes those other
// tasks have not begun. Which chunk runs where never changes what any chunk computes.
// Outside the executor (state null) every task computes exactly its own run.
struct tezo_chunks {
    int64_t next, last;  // outside the executor: the own run still to take
    const void * work;   // what the chunks are of
    int32_t self;        // the task whose run is being taken
    int32_t tries;       // tasks looked at after the own run
};

// The run of chunks [first, last) of task ith out of n chunks and nth tasks.
inline void tezo_chunks_run(int64_t n, int32_t ith, int32_t nth, int64_t * first, int64_t * last) {
    *first = n * ith / nth;
    *last = n * (ith + 1) / nth;
}

// Begins task params->ith's share of n chunks (n < 2^24) of work (the node, say: the tasks of
// a phase may do several nodes' parts in turn). Call once per task and work, then take chunks
// with tezo_chunks_next until it answers -1; every task must pass the same n for one work.
tezo_chunks tezo_chunks_begin(const tezo_compute_params * params, tezo_compute_state * state, int64_t n,
                              const void * work);
int64_t tezo_chunks_next(const tezo_compute_params * params, tezo_compute_state * state, tezo_chunks * c);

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

// Whether MUL_MAT node b, of the same activations as a, can take what a's INIT left in the work
// buffer: both convert them with task 0 alone to the same type, or both are on the packed form
// with the same packing.
bool tezo_mul_mat_reads_init_of(const tezo_tensor * a, const tezo_tensor * b);

// Whether a MUL_MAT node goes to the platform BLAS.
bool tezo_compute_forward_mul_mat_use_blas(const tezo_tensor * node);

// Whether only task 0 does anything in a MUL_MAT node's INIT phase: the paths of few rows convert
// the activations there with task 0 alone, but with every task when they are large; the packed
// form packs them with every task, the BLAS path widens its weights with every task.
bool tezo_mul_mat_init_by_first_task(const tezo_tensor * node);

// Test-only: a product the rule gives to either engine goes to the BLAS (path 1) or to the tiles
// (path 2) until the switch is set back to -1 (the rule). Flip it between computations.
void tezo_mul_mat_force_path(int path);
// For a product on the BLAS path: the parts the node's tasks share it in, or 0 when task 0 hands
// it whole to the BLAS's own threads.
int64_t tezo_mul_mat_blas_parts(const tezo_tensor * node);

// Test-only: puts kernel in the dispatch row of op and returns the (state-free) kernel it replaced.
tezo_compute_kernel tezo_cpu_replace_kernel(tezo_op op, tezo_compute_kernel kernel);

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

// Fused attention over f16 keys and values for up to TEZO_FA_ROWS query rows that attend the
// same key and value rows (the query heads of one key head, or the queries of one head): each
// row's online soft-max state (running maximum M, running sum S, accumulator acc) goes on over
// keys [k0, k1) from where it stands. M starts at -inf, S and acc at 0.
//
// Keys go in blocks of TEZO_FA_BLOCK counted from k0 (the last one shorter). Per block, per row:
// mv = slope * mask[ic] for each key (0 without a mask); a key with mv = -inf is dead. A live key's
// score is s = dot * scale + mv, one fused multiply-add, where dot is the f16 dot of the key and
// q in eight lanes (lane l the fused sum of the products at positions 8i + l, in order of i) summed
// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)). m is the block's largest score; a block with
// none leaves the row as it is. When M is -inf, M = m; otherwise, when m > M, e = exp(M - m),
// S = S * e, acc = acc * e and M = m. Then p = exp(s - M) for each live key (0 for the others),
// S = S + the block's sum of the p (t_l = p_l + p_(l+8), then ((t0 + t4) + (t1 + t5)) +
// ((t2 + t6) + (t3 + t7))), and acc = fma(v, p, acc) for the live keys in order. exp is the
// four-lane polynomial of the soft-max rows. The arithmetic of a row never depends on the other
// rows.
constexpr int TEZO_FA_ROWS = 8;
constexpr int TEZO_FA_BLOCK = 16;
struct tezo_fa_rows {
    int64_t D;       // values per key, query and value row: a multiple of 32, at most TEZO_FA_MAX_D
    int32_t n_rows;  // 1 .. TEZO_FA_ROWS
    float scale;
    const tezo_fp16_t * q[TEZO_FA_ROWS];     // each row's query, rounded to f16
    const tezo_fp16_t * mask[TEZO_FA_ROWS];  // each row's mask row, indexed by key; or null
    float slope[TEZO_FA_ROWS];               // each row's mask factor
    const char * k;  // key ic at k + ic * k_stride, D f16 values
    size_t k_stride;
    const char * v;  // value ic at v + ic * v_stride
    size_t v_stride;
    int64_t k0, k1;
    float * M;  // n_rows values
    float * S;
    float * acc[TEZO_FA_ROWS];  // D values each
};
constexpr int64_t TEZO_FA_MAX_D = 256;

namespace tezo::cpu::scalar {
// The four-lane exponential of SILU for one lane: the r with y = x / (r + 1).
float silu_lane_denominator(float x);
}
