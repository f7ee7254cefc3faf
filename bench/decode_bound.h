// What the decoding benchmarks measure a token against: the bytes a decode step must read (every
// weight once, one row of the token embedding, the cache cells attended) over the read
// bandwidth of as many threads, measured in the same run; and the random models they decode,
// written into a temporary folder, or kept in $VK_BENCH_MODEL_DIR between runs when it is set.
#pragma once

#include "big_model.h"
#include "memory_read.h"
#include "model/model.h"
#include "vemba_bench_models.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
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
        const auto t0 = clock_type::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < n_threads; t++) {
            threads.emplace_back([&, t] {
                const size_t i0 = n / n_threads / 16 * 16 * t;
                const size_t i1 = t + 1 == n_threads ? n : n / n_threads / 16 * 16 * (t + 1);
                sink += read_sum((const uint8_t *) (buf.get() + i0), (i1 - i0) * sizeof(uint64_t));
            });
        }
        for (std::thread & th : threads) th.join();
        const double s = seconds(t0, clock_type::now());
        benchmark::DoNotOptimize(sink.load());
        best = std::max(best, (double) (n * sizeof(uint64_t)) / s);
    }
    return best;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The median of v with its lowest and highest values, as benchmark counters name_med, name_lo,
// name_hi.
inline void report_spread(benchmark::State & state, const std::string & name, const std::vector<double> & v) {
    if (v.empty()) return;
    state.counters[name] = median(v);
    state.counters[name + "_lo"] = *std::min_element(v.begin(), v.end());
    state.counters[name + "_hi"] = *std::max_element(v.begin(), v.end());
}

// The two sizes of the reference architecture the decoding figures are given for.
inline big_model_spec model_1b() { return big_model_spec{}; }
inline big_model_spec model_125m() {
    big_model_spec s;
    s.n_embd = 768;
    s.n_head = 12;
    s.n_head_kv = 4;
    s.n_layer = 12;
    s.n_ff = 2048;
    return s;
}

// A written random model: in a temporary folder removed with the object, or in
// $VK_BENCH_MODEL_DIR, where it stays for the next run (written once per name and type).
class model_file {
public:
    model_file(const std::string & name, const big_model_spec & spec, tezo_type type) {
        const char * keep = std::getenv("VK_BENCH_MODEL_DIR");
        const std::string file = name + "-" + tezo_type_name(type) + ".zekt";
        if (keep != nullptr && *keep != '\0') {
            path_ = std::string(keep) + "/" + file;
            struct stat st;
            ok_ = stat(path_.c_str(), &st) == 0 || write_big_model(path_, spec, type);
            if (!ok_) std::remove(path_.c_str());  // a part-written file must not be taken next time
            return;
        }
        dir_.emplace();
        path_ = dir_->path() + "/" + file;
        ok_ = write_big_model(path_, spec, type);
    }
    bool ok() const { return ok_; }
    const std::string & path() const { return path_; }

private:
    std::optional<vk_test::temp_dir> dir_;
    std::string path_;
    bool ok_ = false;
};

} // namespace vk_bench
