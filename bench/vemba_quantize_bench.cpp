// Quantizing a 1 GB f32 model to Q4_0 and to Q4_K_M: one run at 1 thread and one at 8 in the
// same iteration, reported as the 8-thread speed-up. Also the peak resident memory a run adds,
// against the bytes of the largest tensor (the run holds a few tensor-sized buffers at most).
#include "big_model.h"

#include "vemba.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

void quiet(tezo_log_level, const char *, void *) {}

// Three layers of a 2048-wide model with a 32000-token vocabulary: 263 M weights, 1.05 GB in f32.
big_model_spec spec() {
    big_model_spec s;
    s.n_layer = 3;
    return s;
}

struct model_file {
    std::string path;
    std::string out;

    model_file() {
        const char * tmp = getenv("TMPDIR");
        const std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/vk-bench-quantize-" + std::to_string(getpid());
        path = base + ".zekt";
        out = base + "-out.zekt";
        if (!write_big_model(path, spec(), TEZO_TYPE_F32)) {
            abort();
        }
    }
    ~model_file() {
        remove(path.c_str());
        remove(out.c_str());
    }
};

const model_file & model() {
    static const model_file m;
    return m;
}

// Kilobytes of the process's peak resident set since the last reset.
long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

long current_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Seconds of one run at n threads, and the resident memory it added at its peak.
double run(vemba_ftype ftype, int n_threads, long * added_kb) {
    vemba_model_quantize_params p = vemba_model_quantize_default_params();
    p.target_ftype = ftype;
    p.thread_count = n_threads;
    reset_peak_rss();
    const long before = current_rss_kb();
    const auto t0 = std::chrono::steady_clock::now();
    if (vemba_model_quantize(model().path.c_str(), model().out.c_str(), &p) != 0) {
        abort();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *added_kb = peak_rss_kb() - before;
    return s;
}

void BM_quantize_model(benchmark::State & state) {
    const vemba_ftype ftype = (vemba_ftype) state.range(0);
    vemba_log_set(quiet, nullptr);
    model();
    // One untimed run warms the file cache and the allocator.
    long added = 0;
    run(ftype, 8, &added);
    double t1 = 0, t8 = 0;
    long peak = 0;
    for (auto _ : state) {
        t1 = run(ftype, 1, &added);
        peak = added;
        t8 = run(ftype, 8, &added);
        peak = std::max(peak, added);
        state.SetIterationTime(t1 + t8);
    }
    const big_model_spec s = spec();
    const double largest_mb = (double) s.n_embd * s.n_vocab * 4 / 1e6;
    state.counters["t1_s"] = t1;
    state.counters["t8_s"] = t8;
    state.counters["speedup_8"] = t1 / t8;
    state.counters["peak_added_MB"] = peak / 1e3;
    state.counters["largest_tensor_MB"] = largest_mb;
    state.counters["peak_per_largest"] = peak / 1e3 / largest_mb;
    state.SetLabel(ftype == VEMBA_FTYPE_MOSTLY_Q4_0 ? "Q4_0" : "Q4_K_M");
    vemba_log_set(nullptr, nullptr);
}

BENCHMARK(BM_quantize_model)
    ->Arg(VEMBA_FTYPE_MOSTLY_Q4_0)
    ->Arg(VEMBA_FTYPE_MOSTLY_Q4_K_M)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
