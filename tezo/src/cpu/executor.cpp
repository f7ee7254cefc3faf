// The threaded executor: the calling thread and n_threads - 1 workers of the pool walk the graph's
// nodes together. Each multi-task node's phases are published as tasks, task i first thread i's;
// runs of single-task nodes are done by the thread that saw the node before them complete.
#include "cpu/cpu_impl.h"
#include "kernels/isa.h"
#include "cpu/workers.h"

#include <alloca.h>
#include <cstdint>
#include <cstdio>
#include <new>

namespace {

constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;
constexpr auto relaxed = std::memory_order_relaxed;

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
            // worth: shared from eight rows of an ordinary model's width. A single row, however
            // wide, is one task's work: handed over, the other threads would only wait for it.
            return tezo_nrows(node) < 2 || tezo_nelements(node) < min_values / 8;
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
    return tezo_compute_n_tasks(node, shared->n_threads);
}

// Whether only task 0 does anything in the node's INIT phase: the matrix products convert their
// activations there, but share large ones (and on the BLAS path every task widens weights, in the
// packed form every task packs activations).
bool init_by_first_task(const tezo_tensor * node) {
    return (node->op == TEZO_OP_MUL_MAT && tezo_mul_mat_init_by_first_task(node)) || node->op == TEZO_OP_MUL_MAT_ID;
}

// Whether the node is a product on the packed form, whose INIT packs its activations with every
// task.
bool is_packed_product(const tezo_tensor * node) {
    return node->op == TEZO_OP_MUL_MAT && tezo_mul_mat_path_of(node) == tezo_mul_mat_path::panels;
}

// Runs task `task` of phase `seq` unless another thread has taken it. The fields of the
// published phase are those of seq while any task of seq is untaken.
bool try_task(tezo_compute_state * state, uint32_t seq, int task) {
    tezo_compute_state_shared * shared = state->shared;
    tezo_compute_state & t = shared->workers[task];
    // Phase numbers only grow: a thread that looks with the number of a phase that has ended
    // finds a later one there and takes nothing. The look before the exchange spares the owner's
    // line when the task is taken.
    uint32_t old = t.claimed.load(relaxed);
    do {
        if ((int32_t) (seq - old) <= 0) {
            return false;
        }
    } while (!t.claimed.compare_exchange_weak(old, seq, std::memory_order_acq_rel, relaxed));
    // A thread that read seq as the phase ended may have read the task count of the next one,
    // being published, and claimed a task that phase seq did not have: it leaves that task to the
    // next phase's threads (whose number is later than the claim) and runs nothing of the fields
    // being written. A task that phase seq has cannot meet this: the phase is not complete
    // before it has run.
    if ((int32_t) (shared->completed.load(std::memory_order_seq_cst) - seq) >= 0 ||
        shared->phase.value.load(std::memory_order_seq_cst) != seq) {
        return false;
    }
    for (int m = 0; m < shared->n_members; m++) {
        run_phase(state, shared->cgraph->nodes[shared->members[m]], (tezo_task_type) shared->node_task, task,
                  shared->n_tasks.load(relaxed));
    }
    t.done.store(seq, release);
    return true;
}

// Publishes phase type of node n in n_tasks tasks. Only the thread that moves the graph on
// publishes, so the fields are never written while a task reads them.
void publish(tezo_compute_state_shared * shared, int n, tezo_task_type type, int n_tasks) {
    if (shared->cgraph->nodes[n]->op == TEZO_OP_FLASH_ATTN_EXT) {
        for (std::atomic<int32_t> & t : shared->tally) {
            t.store(0, relaxed);
        }
    }
    shared->node_n = n;
    shared->node_task = type;
    shared->n_tasks.store(n_tasks, relaxed);
    if (shared->n_members == 0) {
        shared->members[shared->n_members++] = n;
        shared->n_after = 0;
        shared->last = n;
    }
    // The publisher takes tasks itself: the others are woken only for the rest.
    tezo::cpu::bump(shared->phase, n_tasks - 1);
}

// Runs node alone on this thread, all its phases (a task count of 0 calls no kernel but its
// FINALIZE).
void run_alone(tezo_compute_state * state, tezo_tensor * node, int n_tasks) {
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
}

// Whether the bytes of a and b meet (a null tensor meets nothing).
bool overlap(const tezo_tensor * a, const tezo_tensor * b) {
    if (a == nullptr || b == nullptr || a->data == nullptr || b->data == nullptr) {
        return false;
    }
    const char * pa = (const char *) a->data;
    const char * pb = (const char *) b->data;
    return pa < pb + tezo_nbytes(b) && pb < pa + tezo_nbytes(a);
}

// Whether node's result may be written before the nodes set[0..n) run: the memory planner, which
// places tensors for the graph's order, may have given it bytes one of them still reads or
// writes, or that another product of the phase writes.
bool clobbers(const tezo_tensor * node, const tezo_cgraph * cgraph, const int32_t * set, int n) {
    for (int i = 0; i < n; i++) {
        const tezo_tensor * other = cgraph->nodes[set[i]];
        if (overlap(node, other)) {
            return true;
        }
        for (const tezo_tensor * src : other->src) {
            if (overlap(node, src)) {
                return true;
            }
        }
    }
    return false;
}

bool depends_on(const tezo_tensor * node, const tezo_cgraph * cgraph, const int32_t * set, int n) {
    for (const tezo_tensor * src : node->src) {
        for (int i = 0; src != nullptr && i < n; i++) {
            if (src == cgraph->nodes[set[i]]) {
                return true;
            }
        }
    }
    return false;
}

// The products after product n (its INIT done) that go into the same phase: the next ones that
// read the same activations converted or packed the same way (the query, key and value
// projections of a layer; the gate and the up projection), each task doing its part of every one
// in turn. The single-task nodes met between them that depend on them (a reshape, a rotation)
// wait until the phase is complete; the search stops at the first node that is neither. A
// product whose result would land on bytes that a waiting node reads or writes is not taken.
// Their converted activations are those in the work buffer already, so their INIT is left out.
void gather_members(tezo_compute_state_shared * shared, int n, int n_tasks) {
    const tezo_cgraph * cgraph = shared->cgraph;
    const tezo_tensor * first = cgraph->nodes[n];
    shared->n_members = 1;
    shared->members[0] = n;
    shared->n_after = 0;
    shared->last = n;
    if (first->op != TEZO_OP_MUL_MAT) {
        return;
    }
    int32_t waiting[TEZO_MAX_MEMBERS + TEZO_MAX_AFTER];
    int n_waiting = 0;
    waiting[n_waiting++] = n;
    for (int m = n + 1; m < cgraph->n_nodes; m++) {
        const tezo_tensor * node = cgraph->nodes[m];
        const bool after_them = depends_on(node, cgraph, waiting, n_waiting);
        const int m_tasks = n_tasks_of(shared, node);
        if (!after_them && node->op == TEZO_OP_MUL_MAT && node->src[1] == first->src[1] && m_tasks == n_tasks &&
            tezo_mul_mat_reads_init_of(first, node) && shared->n_members < TEZO_MAX_MEMBERS &&
            !clobbers(node, cgraph, waiting, n_waiting)) {
            shared->members[shared->n_members++] = m;
        } else if (after_them && m_tasks <= 1 && shared->n_after < TEZO_MAX_AFTER) {
            shared->after[shared->n_after++] = m;
        } else {
            break;
        }
        waiting[n_waiting++] = m;
        shared->last = m;
    }
    if (shared->n_members == 1) {
        shared->n_after = 0;
        shared->last = n;
    }
}

// From node `from` on (complete): runs the single-task nodes that follow, in order on this
// thread, then publishes the first phase of the next multi-task node, or ends the computation.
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
        run_alone(state, node, n_tasks);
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
    shared->n_members = 0;
    if (TEZO_OP_HAS_INIT[node->op] && init_by_first_task(node)) {
        // Task 0's part of the phase is all of it: done here, it saves the other threads a round
        // of taking empty tasks.
        run_phase(state, node, TEZO_TASK_TYPE_INIT, 0, n_tasks);
        if (poll_stop(shared)) {
            return;
        }
        gather_members(shared, n, n_tasks);
        publish(shared, n, TEZO_TASK_TYPE_COMPUTE, n_tasks);
        return;
    }
    publish(shared, n, TEZO_OP_HAS_INIT[node->op] ? TEZO_TASK_TYPE_INIT : TEZO_TASK_TYPE_COMPUTE, n_tasks);
}

// Once every task of phase seq is done: its INIT is followed by its COMPUTE, its COMPUTE by the
// node's FINALIZE and the next node. Called by the one thread that saw the phase complete.
void phase_complete(tezo_compute_state * state) {
    tezo_compute_state_shared * shared = state->shared;
    if (poll_stop(shared)) {
        return;  // nothing more is published; every thread leaves
    }
    const int n = shared->node_n;
    if (shared->node_task == TEZO_TASK_TYPE_INIT) {
        const int n_tasks = shared->n_tasks.load(relaxed);
        shared->n_members = 0;
        if (is_packed_product(shared->cgraph->nodes[n])) {
            gather_members(shared, n, n_tasks);  // the products that read the same packing
        }
        publish(shared, n, TEZO_TASK_TYPE_COMPUTE, n_tasks);
        return;
    }
    tezo_cgraph * cgraph = shared->cgraph;
    for (int m = 0; m < shared->n_members; m++) {
        tezo_tensor * node = cgraph->nodes[shared->members[m]];
        if (TEZO_OP_HAS_FINALIZE[node->op]) {
            run_phase(state, node, TEZO_TASK_TYPE_FINALIZE, 0, shared->n_tasks.load(relaxed));
        }
        node->perf_runs++;
    }
    for (int a = 0; a < shared->n_after; a++) {
        tezo_tensor * node = cgraph->nodes[shared->after[a]];
        run_alone(state, node, n_tasks_of(shared, node));
        if (poll_stop(shared)) {
            return;
        }
    }
    advance(state, shared->last);
}

// Phase seq is complete: of the threads that finish last, at least one sees every done mark (each
// writes its own before it looks at the others'), and the first of those moves the graph on:
// whoever finishes last, so no one thread has to be on its core for the graph to go on.
bool completes(tezo_compute_state * state, uint32_t seq, int n_tasks) {
    tezo_compute_state_shared * shared = state->shared;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (int j = 0; j < n_tasks; j++) {
        if (shared->workers[j].done.load(acquire) != seq) {
            return false;
        }
    }
    uint32_t old = shared->completed.load(relaxed);
    while ((int32_t) (seq - old) > 0) {
        if (shared->completed.compare_exchange_weak(old, seq, std::memory_order_acq_rel, relaxed)) {
            phase_complete(state);
            return true;
        }
    }
    return true;
}

// The calling thread's task of phase seq; then, unless the phase is complete, every task of it
// that nobody has taken yet, from the next thread's on: a thread that is late, or off its core,
// leaves its task to the first thread that is done with its own. Looking at a task that is
// taken only reads its line.
void take_tasks(tezo_compute_state * state, uint32_t seq) {
    tezo_compute_state_shared * shared = state->shared;
    const int n_tasks = shared->n_tasks.load(relaxed);
    if (state->ith < n_tasks && try_task(state, seq, state->ith) && completes(state, seq, n_tasks)) {
        return;
    }
    // A thread past the task count has no task of its own: it looks at every task, starting from
    // the one its number falls on, so that the publisher and the threads it wakes cover them all
    // between them whatever their numbers.
    bool any = false;
    for (int k = state->ith < n_tasks ? 1 : 0; k < n_tasks && !stopped(shared); k++) {
        any = try_task(state, seq, (state->ith + k) % n_tasks) || any;
    }
    // a thread that did none of the tasks is never the one that completes the phase
    if (any && !stopped(shared)) {
        completes(state, seq, n_tasks);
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
        // The end of the graph and a stop change the phase number too.
        tezo::cpu::wait_for_change(shared->phase, seen, tezo::cpu::SPIN_IN_GRAPH_NS);
        seen = shared->phase.value.load(acquire);
        if (stopped(shared)) {
            return leave(state);
        }
        if (shared->finished.load(acquire) != 0) {
            return;
        }
        take_tasks(state, seen);
    }
}

void team_member(void * arg, int index) {
    compute_thread((tezo_compute_state *) arg + index);
}

} // namespace

int tezo_compute_n_tasks(const tezo_tensor * node, int n_threads) {
    const int n_tasks = tezo_get_n_tasks(node, n_threads, n_threads);
    return n_tasks > 1 && too_small_to_share(node) ? 1 : n_tasks;
}

void tezo_compute_stop(tezo_compute_state_shared * shared, tezo_status status) {
    int32_t expected = 0;
    if (shared->stop.compare_exchange_strong(expected, (int32_t) status, std::memory_order_acq_rel)) {
        tezo::cpu::bump(shared->phase, -1);
    }
}

// A task's chunk word: next in bits 0-23, end in bits 24-47, and in bits 48-63 a count of the
// runs begun on it, so that a thread that read the word of an earlier run cannot take a chunk of
// a later one that happens to have the same bounds.
constexpr uint64_t CHUNK_FIELD = (1u << 24) - 1;

tezo_chunks tezo_chunks_begin(const tezo_compute_params * params, tezo_compute_state * state, int64_t n,
                              const void * work) {
    tezo_chunks c{};
    c.self = params->ith;
    c.work = work;
    tezo_chunks_run(n, params->ith, params->nth, &c.next, &c.last);
    if (state != nullptr) {
        TEZO_ASSERT(n < (int64_t) CHUNK_FIELD);
        tezo_compute_state & t = state->shared->workers[params->ith];
        const uint64_t runs = ((t.chunks.load(relaxed) >> 48) + 1) & 0xFFFF;
        // The work first: a thread that reads the new word sees which work it belongs to.
        t.chunks_work.store(work, relaxed);
        t.chunks.store(runs << 48 | (uint64_t) c.last << 24 | (uint64_t) c.next, release);
    }
    return c;
}

int64_t tezo_chunks_next(const tezo_compute_params * params, tezo_compute_state * state, tezo_chunks * c) {
    if (state == nullptr) {
        return c->next < c->last ? c->next++ : -1;
    }
    tezo_compute_state * workers = state->shared->workers;
    const int nth = params->nth;
    const auto next_of = [](uint64_t w) { return w & CHUNK_FIELD; };
    const auto end_of = [](uint64_t w) { return w >> 24 & CHUNK_FIELD; };
    while (true) {
        tezo_compute_state & t = workers[c->self];
        if (c->self == params->ith) {
            const uint64_t old = t.chunks.fetch_add(1, std::memory_order_acq_rel);
            if (next_of(old) < end_of(old)) {
                return (int64_t) next_of(old);
            }
        } else {
            // Every run of an ended phase is used up, so a task that has not begun this one offers
            // nothing; nor does one that is on another work of the phase.
            uint64_t old = t.chunks.load(acquire);
            while (next_of(old) < end_of(old) && t.chunks_work.load(relaxed) == c->work) {
                if (t.chunks.compare_exchange_weak(old, old + 1, std::memory_order_acq_rel, acquire)) {
                    return (int64_t) next_of(old);
                }
            }
        }
        if (++c->tries >= nth) {
            return -1;
        }
        c->self = (c->self + 1) % nth;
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
    shared.n_tasks.store(0, relaxed);
    shared.n_members = 0;
    shared.n_after = 0;
    shared.last = -1;
    shared.finished.store(0);
    shared.completed.store(0);
    shared.current_chunk.store(0);
    shared.stop.store(0);

    // A variable-length array is not C++: the records come from the stack in one block, aligned
    // to their cache lines.
    const size_t align = alignof(tezo_compute_state);
    void * block = alloca(sizeof(tezo_compute_state) * (size_t) n_threads + align);
    tezo_compute_state * workers = (tezo_compute_state *) (((uintptr_t) block + align - 1) & ~(uintptr_t) (align - 1));
    for (int j = 0; j < n_threads; j++) {
        new (&workers[j]) tezo_compute_state();
        workers[j].ith = j;
        workers[j].shared = &shared;
        workers[j].ec = TEZO_STATUS_SUCCESS;
        workers[j].claimed.store(0, relaxed);
        workers[j].chunks.store(0, relaxed);
        workers[j].chunks_work.store(nullptr, relaxed);
        workers[j].done.store(0, relaxed);
    }
    shared.workers = workers;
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
