// The threaded executor: the calling thread and n_threads - 1 workers of the pool walk the graph's
// nodes together. Each multi-task node's phases are published as tasks that any thread takes;
// runs of single-task nodes are done by the thread that finished the node before them.
#include "cpu/cpu_impl.h"
#include "cpu/workers.h"

#include <alloca.h>
#include <cstdio>

namespace {

constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;

bool stopped(tezo_compute_state_shared * shared) {
    return shared->stop.load(acquire) != 0;
}

// Polls the caller's abort callback; a true answer stops every worker.
bool poll_stop(tezo_compute_state_shared * shared) {
    const tezo_cplan * cplan = shared->cplan;
    if (cplan->abort_callback != nullptr && cplan->abort_callback(cplan->abort_callback_data)) {
        tezo_compute_stop(shared, TEZO_STATUS_ABORTED);
    }
    return stopped(shared);
}

void run_phase(tezo_compute_state * state, tezo_tensor * node, tezo_task_type type, int ith, int nth) {
    const tezo_cplan * cplan = state->shared->cplan;
    tezo_compute_params params{};
    params.type = type;
    params.ith = ith;
    params.nth = nth;
    params.wsize = cplan->work_size;
    params.wdata = cplan->work_data;
    tezo_compute_forward(&params, node, state);
}

// Handing a phase to the other threads costs a few microseconds of hand-overs between cores. A
// node with less work than that runs as one task on the thread that reached it, which then goes
// straight on to the next node: the row and element-wise nodes of a one-token decode are a few
// hundred values each. Only operations whose result does not depend on the split are run so;
// the rest keep their task counts.
bool too_small_to_share(const tezo_tensor * node) {
    constexpr int64_t min_values = 16384;     // elements written by an element-wise or row node
    constexpr int64_t min_products = 32768;   // multiply-adds of a matrix product
    switch (node->op) {
        case TEZO_OP_MUL_MAT: {
            const tezo_tensor * src0 = node->src[0];
            return src0->ne[0] * node->ne[0] * node->ne[1] * node->ne[2] * node->ne[3] < min_products;
        }
        case TEZO_OP_SOFT_MAX:
            // Six passes over each row, one of them an exponential: some ten times the work per
            // value of the element-wise nodes.
            return tezo_nelements(node) < min_values / 8;
        case TEZO_OP_UNARY:
            // The activations of a feed-forward layer take an exponential or a table look-up per
            // value.
            return tezo_nelements(node) < min_values / 4;
        case TEZO_OP_ROPE:
            // A sine and a cosine per pair of values: a few nanoseconds a value, so that the
            // queries of eight tokens already take ten microseconds on one thread.
            return tezo_nelements(node) < min_values / 16;
        case TEZO_OP_RMS_NORM:
            // Rows most often just written by other threads, read twice, each row a task's
            // worth: shared from eight rows of an ordinary model's width.
            return tezo_nelements(node) < min_values / 8;
        case TEZO_OP_CPY:
            // Into a strided view (the transposed value cache) every destination row is a line of
            // its own, most often one that has left this core's caches: a row counts as a line's
            // worth of values.
            if (!tezo_is_contiguous(node)) {
                return tezo_nelements(node) + 64 * tezo_nrows(node) < min_values;
            }
            return tezo_nelements(node) < min_values;
        case TEZO_OP_DUP: case TEZO_OP_ADD: case TEZO_OP_ADD1: case TEZO_OP_MUL: case TEZO_OP_DIV:
        case TEZO_OP_NORM:
        case TEZO_OP_GET_ROWS: case TEZO_OP_DIAG_MASK_INF: case TEZO_OP_CONCAT:
            return tezo_nelements(node) < min_values;
        default:
            return false;
    }
}

int n_tasks_of(tezo_compute_state_shared * shared, const tezo_tensor * node) {
    const int n_tasks = tezo_get_n_tasks(node, shared->n_threads, shared->n_threads);
    return n_tasks > 1 && too_small_to_share(node) ? 1 : n_tasks;
}

// Makes n_tasks tasks of phase type of node n available. Only the thread that finished the
// previous phase publishes, so the fields are not written while any task of theirs runs.
void publish(tezo_compute_state_shared * shared, int n, tezo_task_type type, int n_tasks) {
    shared->node_n = n;
    shared->node_task = type;
    shared->done.store(0, std::memory_order_relaxed);
    shared->claim.store((uint64_t) (uint32_t) n_tasks << 32, release);
    // The publisher takes tasks itself: the others are woken only for the rest.
    tezo::cpu::bump(shared->phase, n_tasks - 1);
}

// Whether only task 0 does anything in the node's INIT phase: the matrix products convert their
// activations and set the chunk counter there (on the BLAS path every task widens weights, in the
// packed form every task packs activations).
bool init_by_first_task(const tezo_tensor * node) {
    return (node->op == TEZO_OP_MUL_MAT && tezo_mul_mat_init_by_first_task(node)) || node->op == TEZO_OP_MUL_MAT_ID;
}

// After node `from` is complete: runs the single-task nodes that follow, in order on this thread,
// then publishes the first phase of the next multi-task node, or ends the computation.
void advance(tezo_compute_state * state, int from) {
    tezo_compute_state_shared * shared = state->shared;
    tezo_cgraph * cgraph = shared->cgraph;
    int n = from;
    int n_tasks = 1;
    while (++n < cgraph->n_nodes) {
        tezo_tensor * node = cgraph->nodes[n];
        n_tasks = n_tasks_of(shared, node);
        if (n_tasks > 1) {
            break;
        }
        // A node whose task count is 0 (a custom map asking for no tasks) calls no kernel but
        // its FINALIZE.
        if (n_tasks == 1) {
            if (TEZO_OP_HAS_INIT[node->op]) {
                run_phase(state, node, TEZO_TASK_TYPE_INIT, 0, 1);
            }
            run_phase(state, node, TEZO_TASK_TYPE_COMPUTE, 0, 1);
        }
        if (TEZO_OP_HAS_FINALIZE[node->op]) {
            run_phase(state, node, TEZO_TASK_TYPE_FINALIZE, 0, n_tasks);
        }
        node->perf_runs++;
        if (poll_stop(shared)) {
            return;
        }
    }
    if (n >= cgraph->n_nodes) {
        shared->finished.store(1, release);
        tezo::cpu::bump(shared->phase, -1);
        return;
    }
    tezo_tensor * node = cgraph->nodes[n];
    if (TEZO_OP_HAS_INIT[node->op] && init_by_first_task(node)) {
        // Task 0's part of the phase is all of it: done here, it saves the other threads a round
        // of taking empty tasks.
        run_phase(state, node, TEZO_TASK_TYPE_INIT, 0, n_tasks);
        if (poll_stop(shared)) {
            return;
        }
        publish(shared, n, TEZO_TASK_TYPE_COMPUTE, n_tasks);
        return;
    }
    publish(shared, n, TEZO_OP_HAS_INIT[node->op] ? TEZO_TASK_TYPE_INIT : TEZO_TASK_TYPE_COMPUTE, n_tasks);
}

// Called by the thread that finished the last task of the published phase.
void phase_complete(tezo_compute_state * state, int n_tasks) {
    tezo_compute_state_shared * shared = state->shared;
    if (stopped(shared)) {
        return;  // nothing more is published; every thread leaves
    }
    const int n = shared->node_n;
    tezo_tensor * node = shared->cgraph->nodes[n];
    if (shared->node_task == TEZO_TASK_TYPE_INIT) {
        publish(shared, n, TEZO_TASK_TYPE_COMPUTE, n_tasks);
        return;
    }
    if (TEZO_OP_HAS_FINALIZE[node->op]) {
        run_phase(state, node, TEZO_TASK_TYPE_FINALIZE, 0, n_tasks);
    }
    node->perf_runs++;
    advance(state, n);
}

// Takes tasks of the published phase until none is left.
void take_tasks(tezo_compute_state * state) {
    tezo_compute_state_shared * shared = state->shared;
    while (!stopped(shared)) {
        const uint64_t w = shared->claim.fetch_add(1, std::memory_order_acq_rel);
        const int n_tasks = (int) (w >> 32);
        const int task = (int) (uint32_t) w;
        if (task >= n_tasks) {
            return;
        }
        tezo_tensor * node = shared->cgraph->nodes[shared->node_n];
        run_phase(state, node, (tezo_task_type) shared->node_task, task, n_tasks);
        if (shared->done.fetch_add(1, std::memory_order_acq_rel) == n_tasks - 1) {
            phase_complete(state, n_tasks);
            return;
        }
    }
}

void leave(tezo_compute_state * state) {
    state->ec = (tezo_status) state->shared->stop.load(acquire);
}

void compute_thread(tezo_compute_state * state) {
    tezo_compute_state_shared * shared = state->shared;
    uint32_t seen = 0;
    if (state->ith == 0) {
        if (poll_stop(shared)) {
            return leave(state);
        }
        advance(state, -1);
    }
    while (true) {
        if (stopped(shared)) {
            return leave(state);
        }
        if (shared->finished.load(acquire) != 0) {
            return;
        }
        const uint32_t now = shared->phase.value.load(acquire);
        if (now == seen) {
            tezo::cpu::wait_for_change(shared->phase, seen, tezo::cpu::SPIN_IN_GRAPH_NS);
            continue;
        }
        seen = now;
        if (poll_stop(shared)) {
            return leave(state);
        }
        take_tasks(state);
    }
}

void team_member(void * arg, int index) {
    compute_thread((tezo_compute_state *) arg + index);
}

} // namespace

void tezo_compute_stop(tezo_compute_state_shared * shared, tezo_status status) {
    int32_t expected = 0;
    if (shared->stop.compare_exchange_strong(expected, (int32_t) status, std::memory_order_acq_rel)) {
        tezo::cpu::bump(shared->phase, -1);
    }
}

tezo_status tezo_graph_compute(tezo_cgraph * cgraph, tezo_cplan * cplan) {
    TEZO_ASSERT(cplan);
    TEZO_ASSERT(cplan->n_threads > 0);
    if (cplan->work_size > 0) {
        TEZO_ASSERT(cplan->work_data);
    }
    const int n_threads = cplan->n_threads;

    tezo_compute_state_shared shared;
    shared.cgraph = cgraph;
    shared.cplan = cplan;
    shared.n_threads = n_threads;
    shared.node_n = -1;
    shared.node_task = TEZO_TASK_TYPE_FINALIZE;
    shared.claim.store(0);
    shared.done.store(0);
    shared.finished.store(0);
    shared.current_chunk.store(0);
    shared.stop.store(0);

    // A variable-length array is not C++: the records come from the stack in one block.
    tezo_compute_state * workers = (tezo_compute_state *) alloca(sizeof(tezo_compute_state) * (size_t) n_threads);
    for (int j = 0; j < n_threads; j++) {
        workers[j].ith = j;
        workers[j].shared = &shared;
        workers[j].ec = TEZO_STATUS_SUCCESS;
    }
    // The calling thread alone can finish the graph: workers the machine has not scheduled by the
    // time it has are not waited for.
    const int rc = tezo::cpu::run_team_helping(n_threads, team_member, workers);
    TEZO_ASSERT(rc == 0);

    tezo_status result = workers[0].ec;
    for (int j = 1; j < n_threads; j++) {
        if (workers[j].ec != TEZO_STATUS_SUCCESS) {
            result = workers[j].ec;
        }
    }
    // Every thread that left early carries the stop status, but a thread that had already
    // finished the graph does not: the shared record is the one answer.
    if (shared.stop.load() != 0) {
        result = (tezo_status) shared.stop.load();
    }
    cgraph->perf_runs++;
    return result;
}

tezo_status tezo_graph_compute_with_ctx(tezo_context * ctx, tezo_cgraph * cgraph, int n_threads) {
    tezo_cplan cplan = tezo_graph_plan(cgraph, n_threads);
    if (cplan.work_size > 0) {
        tezo_object * obj = tezo_new_object(ctx, TEZO_OBJECT_TYPE_WORK_BUFFER, cplan.work_size);
        if (obj == nullptr) {
            return TEZO_STATUS_ALLOC_FAILED;
        }
        cplan.work_data = (uint8_t *) ctx->mem_buffer + obj->offs;
    }
    return tezo_graph_compute(cgraph, &cplan);
}

void tezo_numa_init(tezo_numa_strategy strategy) {
    (void) strategy;
    if (tezo_numa_n_nodes > 0) {
        fprintf(stderr, "tezo_numa_init: NUMA already initialized\n");
    }
}

bool tezo_is_numa(void) { return tezo_numa_n_nodes > 1; }
