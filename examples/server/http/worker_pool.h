// The HTTP server's worker pool: a fixed number of threads over a bounded queue of connections.
// A connection that finds the queue full is not queued behind the others: a thread of its own
// answers it at once with 503 "unavailable_error" and "Retry-After: 1" (the pre-routing check
// overloaded_connection() tells the handlers), so a flood never reaches the engine and memory
// stays bounded.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class bounded_worker_pool : public httplib::TaskQueue {
public:
    bounded_worker_pool(size_t n_threads, size_t max_queued);
    ~bounded_worker_pool() override;

    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

    // True on the thread that answers connections turned away.
    static bool overloaded_connection();

private:
    void work();
    void reject();

    const size_t max_queued_;

    std::mutex                        mutex_;  // guards the members below
    std::condition_variable           cond_;
    std::deque<std::function<void()>> jobs_;
    std::deque<std::function<void()>> rejected_;
    bool                              stopping_ = false;

    std::vector<std::thread> threads_;
    std::thread              rejecter_;
};
