/*
 * Runs connection jobs on a fixed set of threads and hands the surplus to one extra thread.
 * enqueue picks the queue by the length of jobs_; the workers drain jobs_ and the rejecter drains
 * rejected_, both under one mutex and condition variable. A thread-local flag set on the rejecter
 * tells the code it runs that the connection is being turned away.
 */
#include "http/worker_pool.h"

namespace {
thread_local bool tl_overloaded = false;
}

bounded_worker_pool::bounded_worker_pool(size_t n_threads, size_t max_queued) : max_queued_(max_queued) {
    for (size_t i = 0; i < n_threads; i++) {
        threads_.emplace_back([this] { work(); });
    }
    rejecter_ = std::thread([this] {
        tl_overloaded = true;
        reject();
    });
}

bounded_worker_pool::~bounded_worker_pool() {
    shutdown();
}

bool bounded_worker_pool::overloaded_connection() {
    return tl_overloaded;
}

void bounded_worker_pool::enqueue(std::function<void()> fn) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (jobs_.size() < max_queued_) {
            jobs_.push_back(std::move(fn));
        } else {
            rejected_.push_back(std::move(fn));
        }
    }
    // Workers and rejecter wait on the same condition, so waking just one thread could pick one
    // whose queue is empty.
    cond_.notify_all();
}

void bounded_worker_pool::shutdown() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
    }
    cond_.notify_all();
    // Joined without the lock, which the threads need to drain their queues before they return.
    for (std::thread & t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
    if (rejecter_.joinable()) rejecter_.join();
}

void bounded_worker_pool::work() {
    while (true) {
        std::function<void()> fn;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cond_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
            if (jobs_.empty()) return;  // stopping, and nothing left
            fn = std::move(jobs_.front());
            jobs_.pop_front();
        }
        fn();
    }
}

void bounded_worker_pool::reject() {
    while (true) {
        std::function<void()> fn;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cond_.wait(lock, [&] { return !rejected_.empty() || stopping_; });
            if (rejected_.empty()) return;
            fn = std::move(rejected_.front());
            rejected_.pop_front();
        }
        fn();  // the pre-routing check answers 503 on this thread
    }
}
