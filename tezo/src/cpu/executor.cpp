// The threaded executor: the calling thread and n_threads - 1 POSIX threads walk the graph's
// nodes together, meeting at atomic counters between phases; runs of single-task nodes are done
// by the last thread to arrive while the others wait.
#include "cpu/cpu_impl.h"
#include "cpu/isa.h"
#include "cpu/thread_stacks.h"

#include <alloca.h>
#include <cstdio>
#include <pthread.h>
#include <sched.h>

namespace {

constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;

bool stopped(tezo_compute_state_shared * shared) {
    return shared->stop.load(acquire) != 0;
}

// One turn of a busy wait. Spinning is what keeps a barrier to a fraction of a microsecond, but
// when the machine has fewer free cores than threads, a thread spinning on a core that the
// thread it waits for needs would hold it for a whole time slice: after a long spin it yields.
struct spinner {
    uint32_t spins = 0;
    void pause() {
        if (++spins < 4096) {
            tezo_isa_pause();
        } else {
            sched_yield();
        }
    }
};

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

void * leave(tezo_compute_state * state) {
    state->ec = (tezo_status) state->shared->stop.load(acquire);
    return nullptr;
}

void * compute_thread(void * data) {
    tezo_compute_state * state = (tezo_compute_state *) data;
    tezo_compute_state_shared * shared = state->shared;
    tezo_cgraph * cgraph = shared->cgraph;
    const int n_threads = shared->n_threads;
    const int ith = state->ith;

    int node_n = -1;
    int task_phase = TEZO_TASK_TYPE_FINALIZE;

    while (true) {
        if (poll_stop(shared)) {
            return leave(state);
        }

        // Node barrier.
        if (shared->n_active.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            if (node_n != -1) {
                tezo_tensor * node = cgraph->nodes[node_n];
                if (TEZO_OP_HAS_FINALIZE[node->op]) {
                    run_phase(state, node, TEZO_TASK_TYPE_FINALIZE, 0, tezo_get_n_tasks(node, n_threads, n_threads));
                }
                node->perf_runs++;
            }
            // Single-task nodes run here, back to back, while the other threads wait.
            while (++node_n < cgraph->n_nodes) {
                tezo_tensor * node = cgraph->nodes[node_n];
                if (tezo_get_n_tasks(node, n_threads, n_threads) != 1) {
                    break;
                }
                if (TEZO_OP_HAS_INIT[node->op]) {
                    run_phase(state, node, TEZO_TASK_TYPE_INIT, 0, 1);
                }
                run_phase(state, node, TEZO_TASK_TYPE_COMPUTE, 0, 1);
                if (TEZO_OP_HAS_FINALIZE[node->op]) {
                    run_phase(state, node, TEZO_TASK_TYPE_FINALIZE, 0, 1);
                }
                node->perf_runs++;
                if (poll_stop(shared)) {
                    return leave(state);
                }
            }
            task_phase = TEZO_TASK_TYPE_INIT;
            shared->n_active.store(n_threads, release);
            shared->node_n.store(node_n, release);
            shared->node_task.store(task_phase, release);
        } else {
            int seen;
            spinner spin;
            while ((seen = shared->node_n.load(acquire)) == node_n) {
                if (stopped(shared)) {
                    return leave(state);
                }
                spin.pause();
            }
            node_n = seen;
            while ((seen = shared->node_task.load(acquire)) == task_phase) {
                if (stopped(shared)) {
                    return leave(state);
                }
                spin.pause();
            }
            task_phase = seen;
        }

        if (node_n >= cgraph->n_nodes) {
            return nullptr;
        }

        tezo_tensor * node = cgraph->nodes[node_n];
        const int n_tasks = tezo_get_n_tasks(node, n_threads, n_threads);

        if (ith < n_tasks && TEZO_OP_HAS_INIT[node->op]) {
            run_phase(state, node, TEZO_TASK_TYPE_INIT, ith, n_tasks);
        }

        // INIT -> COMPUTE barrier. Only the matrix product, whose waits can be long, yields.
        if (shared->n_active.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            shared->n_active.store(n_threads, release);
            shared->node_task.store(TEZO_TASK_TYPE_COMPUTE, release);
        } else {
            const bool yield = node->op == TEZO_OP_MUL_MAT;
            spinner spin;
            while (true) {
                if (yield) {
                    sched_yield();
                }
                if (shared->node_task.load(acquire) != TEZO_TASK_TYPE_INIT) {
                    break;
                }
                if (stopped(shared)) {
                    return leave(state);
                }
                spin.pause();
            }
        }
        task_phase = TEZO_TASK_TYPE_COMPUTE;

        if (ith < n_tasks) {
            run_phase(state, node, TEZO_TASK_TYPE_COMPUTE, ith, n_tasks);
        }

        // COMPUTE -> FINALIZE barrier.
        if (shared->n_active.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            shared->n_active.store(n_threads, release);
            shared->node_task.store(TEZO_TASK_TYPE_FINALIZE, release);
        } else {
            spinner spin;
            while (shared->node_task.load(acquire) == TEZO_TASK_TYPE_COMPUTE) {
                if (stopped(shared)) {
                    return leave(state);
                }
                spin.pause();
            }
        }
        task_phase = TEZO_TASK_TYPE_FINALIZE;
    }
}

} // namespace

void tezo_compute_stop(tezo_compute_state_shared * shared, tezo_status status) {
    int32_t expected = 0;
    shared->stop.compare_exchange_strong(expected, (int32_t) status, std::memory_order_acq_rel);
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
    shared.n_active.store(n_threads);
    shared.node_n.store(-1);
    shared.node_task.store(TEZO_TASK_TYPE_FINALIZE);
    shared.current_chunk.store(0);
    shared.stop.store(0);

    // A variable-length array is not C++: the records come from the stack in one block.
    tezo_compute_state * workers = (tezo_compute_state *) alloca(sizeof(tezo_compute_state) * (size_t) n_threads);
    pthread_t * threads = (pthread_t *) alloca(sizeof(pthread_t) * (size_t) n_threads);
    for (int j = 0; j < n_threads; j++) {
        workers[j].ith = j;
        workers[j].shared = &shared;
        workers[j].ec = TEZO_STATUS_SUCCESS;
    }
    for (int j = 1; j < n_threads; j++) {
        const int rc = tezo::cpu::start_thread(&threads[j], compute_thread, &workers[j]);
        TEZO_ASSERT(rc == 0);
    }
    compute_thread(&workers[0]);

    tezo_status result = workers[0].ec;
    for (int j = 1; j < n_threads; j++) {
        const int rc = tezo::cpu::join_thread(threads[j]);
        TEZO_ASSERT(rc == 0);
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
