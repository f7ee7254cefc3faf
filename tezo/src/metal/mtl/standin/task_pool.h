// A fixed pool of worker threads that runs ranges of items; the calling thread works too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tezo::mtl {

class task_pool {
public:
    // n_workers threads besides each caller (0: the caller does everything).
    explicit task_pool(unsigned n_workers);
    ~task_pool();
    task_pool(const task_pool &) = delete;
    task_pool & operator=(const task_pool &) = delete;

    // Calls fn(begin, end) over [0, n) in chunks of at most chunk items and returns when every
    // chunk is done. Callers on several threads may run ranges at the same time; fn must not
    // call run on the same pool.
    void run(size_t n, size_t chunk, const std::function<void(size_t, size_t)> & fn);

private:
    struct job;
    static void work(job & j);
    void worker_main();

    std::mutex mutex_;
    // guarded by mutex_
    std::deque<job *> jobs_;   // jobs with chunks left to claim
    bool stop_ = false;
    std::condition_variable work_cv_;  // a job was queued, or stop
    std::condition_variable idle_cv_;  // a worker left a job

    std::vector<std::thread> threads_;
};

} // namespace tezo::mtl
