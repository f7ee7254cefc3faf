// The worker pool: parked threads, handed one job at a time by the caller that took them.
#include "cpu/workers.h"

#include "tezo.h"

#include "cpu/thread_stacks.h"
#include "cpu/wait.h"

#include <mutex>
#include <new>
#include <pthread.h>
#include <vector>

namespace tezo::cpu {

namespace {

// One parked thread. The record lives as long as the process (a worker never exits), so a
// caller may look at it after the job has returned.
// A job handed over is ASSIGNED; the worker takes it by moving it to RUNNING, or the caller takes
// it back (IDLE again) if the worker has not begun by the time the caller no longer needs it.
enum job_state : int { IDLE, ASSIGNED, RUNNING };

struct worker {
    wait_word go;    // bumped by the caller once job, arg and index are set
    wait_word done;  // bumped by the worker once the job has returned
    std::atomic<int> state{IDLE};
    team_job job = nullptr;
    void * arg = nullptr;
    int index = 0;
};

void * worker_main(void * data) {
    worker * w = (worker *) data;
    uint32_t seen = 0;
    while (true) {
        wait_for_change(w->go, seen, SPIN_IDLE_NS);
        seen = w->go.value.load(std::memory_order_acquire);
        // A bump whose job was taken back finds the state IDLE; the job of a later bump may be
        // taken already here, and its own bump then finds nothing to do.
        int expected = ASSIGNED;
        if (!w->state.compare_exchange_strong(expected, RUNNING, std::memory_order_acq_rel)) {
            continue;
        }
        w->job(w->arg, w->index);
        // IDLE before the bump: once the caller sees the bump it may hand the worker a new job.
        w->state.store(IDLE, std::memory_order_release);
        bump(w->done, 1);
    }
    return nullptr;
}

// The idle workers, most recently used last: a caller takes the ones whose caches and cores
// are still warm from its previous graph.
struct pool {
    std::mutex mutex;
    std::vector<worker *> idle;  // guarded by mutex
};

pool & the_pool();

// A child of fork has only the forking thread: the parent's workers do not exist there.
void lock_for_fork() { the_pool().mutex.lock(); }
void unlock_after_fork() { the_pool().mutex.unlock(); }
void forget_after_fork() {
    pool & p = the_pool();
    new (&p.mutex) std::mutex();
    p.idle.clear();  // the records leak: their threads are gone
}

pool & the_pool() {
    // Never destroyed: parked workers may outlive the static destructors at exit.
    static pool * p = [] {
        pool * created = new pool();
        pthread_atfork(lock_for_fork, unlock_after_fork, forget_after_fork);
        return created;
    }();
    return *p;
}

int start_worker(worker ** out) {
    worker * w = new worker();
    pthread_t thread;
    const int rc = start_thread(&thread, worker_main, w);
    if (rc != 0) {
        delete w;
        return rc;
    }
    pthread_detach(thread);
    *out = w;
    return 0;
}

int start_team(int n, team_job job, void * arg, bool helping) {
    if (n <= 1) {
        job(arg, 0);
        return 0;
    }
    pool & p = the_pool();
    std::vector<worker *> team;
    team.reserve((size_t) n - 1);
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        while ((int) team.size() < n - 1 && !p.idle.empty()) {
            team.push_back(p.idle.back());
            p.idle.pop_back();
        }
    }
    int rc = 0;
    while ((int) team.size() < n - 1) {
        worker * w = nullptr;
        rc = start_worker(&w);
        if (rc != 0) {
            break;
        }
        team.push_back(w);
    }
    if (rc == 0) {
        std::vector<uint32_t> done_before(team.size());
        for (size_t j = 0; j < team.size(); j++) {
            worker * w = team[j];
            done_before[j] = w->done.value.load(std::memory_order_relaxed);
            w->job = job;
            w->arg = arg;
            w->index = (int) j + 1;
            w->state.store(ASSIGNED, std::memory_order_release);
            bump(w->go, 1);
        }
        job(arg, 0);
        for (size_t j = 0; j < team.size(); j++) {
            int expected = ASSIGNED;
            if (helping && team[j]->state.compare_exchange_strong(expected, IDLE, std::memory_order_acq_rel)) {
                continue;  // taken back before it began
            }
            wait_for_change(team[j]->done, done_before[j], SPIN_IN_GRAPH_NS);
        }
    }
    std::lock_guard<std::mutex> lock(p.mutex);
    for (size_t j = team.size(); j-- > 0;) {
        p.idle.push_back(team[j]);
    }
    return rc;
}

} // namespace

int run_team(int n, team_job job, void * arg) { return start_team(n, job, arg, false); }

int run_team_helping(int n, team_job job, void * arg) { return start_team(n, job, arg, true); }

} // namespace tezo::cpu

void tezo_run_with_helpers(int n, tezo_helper_job job, void * arg) {
    if (tezo::cpu::run_team_helping(n, job, arg) != 0) {
        job(arg, 0);  // no worker could be started: the job was not run at all
    }
}
