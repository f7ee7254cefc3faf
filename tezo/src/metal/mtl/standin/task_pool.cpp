/*
 * Splits a range of items into chunks that the workers and the calling thread claim together. run
 * keeps the job on its own stack, queues a pointer to it, wakes the workers and then claims chunks
 * itself, each claim being one atomic add. The mutex guards the queue, the stop flag and each
 * job's count of active workers. A worker raises that count before unlocking, and run waits for it
 * to reach zero, so the job outlives its users.
 */
#include "metal/mtl/standin/task_pool.h"

#include <algorithm>
#include <atomic>

namespace tezo::mtl {

struct task_pool::job {
    const std::function<void(size_t, size_t)> * fn;
    size_t n;
    size_t chunk;
    std::atomic<size_t> next{ 0 };
    int active = 0;  // workers inside work(); guarded by the pool's mutex
};

task_pool::task_pool(unsigned n_workers) {
    threads_.reserve(n_workers);
    for (unsigned i = 0; i < n_workers; i++) {
        threads_.emplace_back([this] { worker_main(); });
    }
}

task_pool::~task_pool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread & t : threads_) {
        t.join();
    }
}

void task_pool::work(job & j) {
    for (;;) {
        // With n 10 and chunk 4 the claims begin at 0, 4 and 8, the last cut to end at 10; a claim
        // of 12 ends the loop.
        const size_t begin = j.next.fetch_add(j.chunk, std::memory_order_relaxed);
        if (begin >= j.n) {
            return;
        }
        (*j.fn)(begin, std::min(begin + j.chunk, j.n));
    }
}

void task_pool::worker_main() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (stop_) {
            return;
        }
        job * j = jobs_.front();
        if (j->next.load(std::memory_order_relaxed) >= j->n) {
            jobs_.pop_front();  // every chunk is claimed: nothing for newcomers
            continue;
        }
        j->active++;
        lock.unlock();
        work(*j);
        lock.lock();
        j->active--;
        idle_cv_.notify_all();
    }
}

void task_pool::run(size_t n, size_t chunk, const std::function<void(size_t, size_t)> & fn) {
    if (n == 0) {
        return;
    }
    job j;
    j.fn = &fn;
    j.n = n;
    j.chunk = chunk > 0 ? chunk : 1;
    const bool share = !threads_.empty() && n > j.chunk;
    if (share) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(&j);
        }
        work_cv_.notify_all();
    }
    work(j);
    if (share) {
        // The job lives on this stack: no worker may still hold it when run returns.
        std::unique_lock<std::mutex> lock(mutex_);
        // Unqueued before the wait so that no further worker can join; a worker may have popped it
        // already.
        auto it = std::find(jobs_.begin(), jobs_.end(), &j);
        if (it != jobs_.end()) {
            jobs_.erase(it);
        }
        idle_cv_.wait(lock, [&j] { return j.active == 0; });
    }
}

} // namespace tezo::mtl
