// The i-quant quantizers and their search tables. Quantization: rows of 4096 seeded Gaussian
// values with importance weights through tezo_quantize_chunk, as rows per second and as a ratio
// to the importance-weighted q4_K quantizer measured in the same run. Tables: the build time of
// each set, and its ratio to quantizing one 4096 x 4096 matrix of a format that uses it.
#include "tezo.h"
#include "tezo-quants.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int64_t N = 4096;
constexpr int64_t ROWS = 16;

const std::vector<float> & values() {
    static const std::vector<float> v = [] {
        std::vector<float> x((size_t) (N * ROWS));
        uint64_t s = 0x243F6A8885A308D3ull;
        const auto uniform = [&s] {
            s ^= s << 13; s ^= s >> 7; s ^= s << 17;
            return ((double) (s >> 11) + 0.5) / 9007199254740992.0;
        };
        for (size_t i = 0; i < x.size(); i += 2) {
            const double m = std::sqrt(-2.0 * std::log(uniform())), a = 6.283185307179586 * uniform();
            x[i] = (float) (m * std::cos(a));
            x[i + 1] = (float) (m * std::sin(a));
        }
        return x;
    }();
    return v;
}

const std::vector<float> & importance() {
    static const std::vector<float> w = [] {
        std::vector<float> q((size_t) N);
        for (int64_t i = 0; i < N; i++) q[(size_t) i] = 0.5f + (float) ((i * 7919) % 1000) / 666.0f;
        return q;
    }();
    return w;
}

// Seconds per row of type, over ROWS rows at least min_seconds in all.
double seconds_per_row(tezo_type type, double min_seconds) {
    tezo_quantize_init(type);
    std::vector<uint8_t> out(tezo_row_size(type, N) * ROWS);
    int64_t rows = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double secs = 0.0;
    do {
        tezo_quantize_chunk(type, values().data(), out.data(), 0, ROWS, N, importance().data());
        benchmark::DoNotOptimize(out.data());
        rows += ROWS;
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } while (secs < min_seconds);
    return secs / (double) rows;
}

const tezo_type TYPES[] = { TEZO_TYPE_IQ1_S, TEZO_TYPE_IQ1_M, TEZO_TYPE_IQ2_XXS, TEZO_TYPE_IQ2_XS, TEZO_TYPE_IQ2_S,
                            TEZO_TYPE_IQ3_XXS, TEZO_TYPE_IQ3_S, TEZO_TYPE_IQ4_NL, TEZO_TYPE_IQ4_XS };

void BM_quantize_rows(benchmark::State & state) {
    const tezo_type type = TYPES[state.range(0)];
    tezo_quantize_init(type);
    const double base = seconds_per_row(TEZO_TYPE_Q4_K, 0.2);
    std::vector<uint8_t> out(tezo_row_size(type, N) * ROWS);
    for (auto _ : state) {
        tezo_quantize_chunk(type, values().data(), out.data(), 0, ROWS, N, importance().data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["rows/s"] = benchmark::Counter((double) (ROWS * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["q4_K_rows/s"] = 1.0 / base;
    state.SetLabel(tezo_type_name(type));
}

// One set built from nothing; the ratio is to quantizing a 4096 x 4096 matrix of its format.
void BM_table_build(benchmark::State & state) {
    const tezo_type type = TYPES[state.range(0)];
    const double per_row = seconds_per_row(type, 0.2);
    double total = 0.0;
    for (auto _ : state) {
        tezo_quantize_free();
        const auto t0 = std::chrono::steady_clock::now();
        tezo_quantize_init(type);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        total += s;
    }
    const double build = total / (double) state.iterations();
    state.counters["build_ms"] = build * 1e3;
    state.counters["of_4096x4096"] = build / (per_row * 4096.0);
    state.SetLabel(tezo_type_name(type));
}

} // namespace

BENCHMARK(BM_quantize_rows)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);
// iq1_m shares iq1_s's set, and the non-linear formats have none.
BENCHMARK(BM_table_build)->Arg(0)->Arg(2)->Arg(3)->Arg(4)->Arg(5)->Arg(6)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
