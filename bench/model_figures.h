// The figures the benchmarks of large models share: the bytes a generated token reads (weights,
// and the cache cells it attends), the machine's memory read rate measured in the same run (the
// bound of decoding is the one over the other), the load average a benchmark started under, and
// the median of a run's rounds with their spread.
#pragma once

#include "context/context.h"
#include "memory_read.h"
#include "model/model.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vk_bench {

// Bytes read per generated token: every weight once, but of the token embedding one row.
inline double weight_bytes_per_token(const vemba_model & model) {
    double bytes = 0;
    for (const auto & [name, t] : model.tensors_by_name) {
        bytes += t == model.token_embd_weight ? (double) t->nb[1] : (double) tezo_nbytes(t);
    }
    return bytes;
}

// Bytes of one cache cell over all layers (keys and values): what a token reads per cell it
// attends.
inline double cache_bytes_per_cell(const vemba_context & lctx) {
    return (double) lctx.kv_self.total_size() / (double) lctx.kv_self.size;
}

// Reads 1 GiB, far beyond the caches, with n threads; the better of two passes, in bytes per
// second.
inline double read_bandwidth(int n_threads) {
    const size_t n = (size_t) 1 << 27;  // u64
    struct aligned_free {
        void operator()(uint64_t * p) const { free(p); }
    };
    static std::unique_ptr<uint64_t, aligned_free> buf;
    if (!buf) {
        buf.reset((uint64_t *) aligned_alloc(64, n * sizeof(uint64_t)));
        for (size_t i = 0; i < n; i++) buf.get()[i] = i;
    }
    double best = 0;
    for (int pass = 0; pass < 2; pass++) {
        std::atomic<uint64_t> sink{ 0 };
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < n_threads; t++) {
            threads.emplace_back([&, t] {
                const size_t i0 = n / n_threads / 16 * 16 * t;
                const size_t i1 = t + 1 == n_threads ? n : n / n_threads / 16 * 16 * (t + 1);
                sink += read_sum((const uint8_t *) (buf.get() + i0), (i1 - i0) * sizeof(uint64_t));
            });
        }
        for (std::thread & th : threads) th.join();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(sink.load());
        best = std::max(best, (double) (n * sizeof(uint64_t)) / s);
    }
    return best;
}

inline double load_average() {
    double l[1] = { 0 };
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The median of v with its lowest and highest values, as benchmark counters name, name_lo,
// name_hi.
inline void report_spread(benchmark::State & state, const std::string & name, const std::vector<double> & v) {
    if (v.empty()) return;
    state.counters[name] = median(v);
    state.counters[name + "_lo"] = *std::min_element(v.begin(), v.end());
    state.counters[name + "_hi"] = *std::max_element(v.begin(), v.end());
}

} // namespace vk_bench
