// Sampling per token, each against a baseline measured in the same iterations:
// - the default chain (top-k 40, tail-free and typical off, top-p 0.95, min-p 0.05, temperature
//   0.8, the draw) from a logits row over 32k and 128k vocabularies, against a full sort of the
//   same candidate list ("x_full_sort" is the chain's time as a share of that sort);
// - top-k 0 at 128k, which orders the whole list through the bucket path, against the same full
//   sort;
// - greedy at 4k and 128k against a one-chain scan of the same list ("x_plain_scan").
// The grammar step has its own program (grammar_bench.cpp).
#include "model_like_logits.h"
#include "sample/sample.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace {

using vk_bench::model_like_logits;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void fill(std::vector<vemba_token_data> & cur, const std::vector<float> & logits) {
    cur.clear();
    for (size_t i = 0; i < logits.size(); ++i) {
        cur.push_back({ (vemba_token) i, logits[i], 0.0f });
    }
}

double full_sort_seconds(std::vector<vemba_token_data> & cur, const std::vector<float> & logits) {
    fill(cur, logits);
    const auto t0 = std::chrono::steady_clock::now();
    std::sort(cur.begin(), cur.end(), [](const auto & a, const auto & b) { return a.logit > b.logit; });
    benchmark::DoNotOptimize(cur.data());
    return seconds_since(t0);
}

void BM_default_chain(benchmark::State & state) {
    const size_t n = (size_t) state.range(0);
    const std::vector<float> logits = model_like_logits(n, 1);
    std::vector<vemba_token_data> cur;
    cur.reserve(n);
    std::mt19937 rng(7);
    double t_chain = 0;
    double t_sort = 0;
    for (auto _ : state) {
        t_sort += full_sort_seconds(cur, logits);

        const auto t0 = std::chrono::steady_clock::now();
        fill(cur, logits);
        vemba_token_data_array list = { cur.data(), cur.size(), false };
        vemba_sample_top_k(nullptr, &list, 40, 1);
        vemba_sample_tail_free(nullptr, &list, 1.0f, 1);
        vemba_sample_typical(nullptr, &list, 1.0f, 1);
        vemba_sample_top_p(nullptr, &list, 0.95f, 1);
        vemba_sample_min_p(nullptr, &list, 0.05f, 1);
        vemba_sample_temp(nullptr, &list, 0.8f);
        benchmark::DoNotOptimize(sample_token_draw(nullptr, &list, rng));
        const double t = seconds_since(t0);
        t_chain += t;
        state.SetIterationTime(t);
    }
    const double iters = (double) state.iterations();
    state.counters["ms_per_token"] = t_chain / iters * 1e3;
    state.counters["x_full_sort"] = t_chain / t_sort;
}
BENCHMARK(BM_default_chain)->Arg(32000)->Arg(128000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_top_k_all(benchmark::State & state) {
    const size_t n = (size_t) state.range(0);
    const std::vector<float> logits = model_like_logits(n, 2);
    std::vector<vemba_token_data> cur;
    cur.reserve(n);
    double t_top_k = 0;
    double t_sort = 0;
    for (auto _ : state) {
        t_sort += full_sort_seconds(cur, logits);

        fill(cur, logits);
        const auto t0 = std::chrono::steady_clock::now();
        vemba_token_data_array list = { cur.data(), cur.size(), false };
        vemba_sample_top_k(nullptr, &list, 0, 1);
        benchmark::DoNotOptimize(cur.data());
        const double t = seconds_since(t0);
        t_top_k += t;
        state.SetIterationTime(t);
    }
    const double iters = (double) state.iterations();
    state.counters["ms_per_token"] = t_top_k / iters * 1e3;
    state.counters["x_full_sort"] = t_top_k / t_sort;
}
BENCHMARK(BM_top_k_all)->Arg(128000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The first largest logit, one compare-and-keep after the other.
__attribute__((noinline)) vemba_token plain_scan(const std::vector<vemba_token_data> & cur) {
    const vemba_token_data * best = &cur[0];
    for (const vemba_token_data & c : cur) {
        if (c.logit > best->logit) {
            best = &c;
        }
    }
    return best->id;
}

void BM_greedy(benchmark::State & state) {
    const size_t n = (size_t) state.range(0);
    const std::vector<float> logits = model_like_logits(n, 3);
    std::vector<vemba_token_data> cur;
    fill(cur, logits);
    double t_greedy = 0;
    double t_plain = 0;
    for (auto _ : state) {
        // Many calls per timing: one is a few microseconds at the smaller size.
        auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < 16; k++) {
            benchmark::DoNotOptimize(plain_scan(cur));
            benchmark::ClobberMemory();
        }
        t_plain += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < 16; k++) {
            vemba_token_data_array list = { cur.data(), cur.size(), false };
            benchmark::DoNotOptimize(vemba_sample_token_greedy(nullptr, &list));
            benchmark::ClobberMemory();
        }
        const double t = seconds_since(t0);
        t_greedy += t;
        state.SetIterationTime(t / 16);
    }
    const double iters = (double) state.iterations();
    state.counters["us_per_token"] = t_greedy / iters / 16 * 1e6;
    state.counters["x_plain_scan"] = t_greedy / t_plain;
}
BENCHMARK(BM_greedy)->Arg(4096)->Arg(128000)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
