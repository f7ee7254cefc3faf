// What the benchmarks of the CPU engine share: persistent threads for baselines, the plain
// memory read every bandwidth figure is measured against, and another program that keeps one
// core busy (the contended figures).
#pragma once

#include "memory_read.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace vk_bench {

template <typename F>
double seconds(F && f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The plain wide read and the busy-wait turn of memory_read.h, for this namespace's callers.
using ::read_sum;
using ::spin_pause;

// Persistent threads that meet at an atomic generation counter: spawning threads per job would
// cost more than a small job takes, and the baselines must not pay what the measured side does
// not. Between jobs they sleep, so that they take no core from what is measured after them.
class crew {
public:
    explicit crew(int n) : n_(n) {
        for (int i = 1; i < n; i++) {
            threads_.emplace_back([this, i] { loop(i); });
        }
    }
    ~crew() {
        stop_.store(true);
        gen_.fetch_add(1);
        gen_.notify_all();
        for (auto & t : threads_) t.join();
    }
    int size() const { return n_; }
    // Runs f(ith, nth) on every thread, the caller being thread 0, and waits for all.
    void run(const std::function<void(int, int)> & f) {
        job_ = &f;
        done_.store(0);
        gen_.fetch_add(1, std::memory_order_release);
        gen_.notify_all();
        f(0, n_);
        while (done_.load(std::memory_order_acquire) != n_ - 1) spin_pause();
    }
    // Every thread reads its own contiguous share of [p, p + n).
    void read(const uint8_t * p, size_t n) {
        std::atomic<uint64_t> sink{0};
        const size_t share = (n / (size_t) n_ + 127) & ~(size_t) 127;
        run([&](int ith, int) {
            const size_t b = share * (size_t) ith;
            if (b < n) sink += read_sum(p + b, std::min(share, n - b));
        });
        benchmark::DoNotOptimize(sink.load());
    }

private:
    void loop(int i) {
        uint32_t seen = 0;
        for (;;) {
            gen_.wait(seen, std::memory_order_acquire);
            seen = gen_.load(std::memory_order_acquire);
            if (stop_.load()) return;
            (*job_)(i, n_);
            done_.fetch_add(1, std::memory_order_release);
        }
    }

    int n_;
    std::vector<std::thread> threads_;
    std::atomic<uint32_t> gen_{0};
    std::atomic<int> done_{0};
    std::atomic<bool> stop_{false};
    const std::function<void(int, int)> * job_ = nullptr;
};

// Another program spinning on one core for as long as the object lives, as a user's machine
// always has one: a child process in an endless loop, killed at the end.
class busy_process {
public:
    busy_process() {
        pid_ = fork();
        if (pid_ == 0) {
            for (;;) {
                __asm__ volatile("" ::: "memory");
            }
        }
    }
    ~busy_process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    busy_process(const busy_process &) = delete;
    busy_process & operator=(const busy_process &) = delete;

private:
    pid_t pid_;
};

} // namespace vk_bench
