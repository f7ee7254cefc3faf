// f32 and f16 dot products of rows in cache: the AVX2 form against the portable form, measured
// in the same run and reported as the ratio "simd_speedup".
#include "tezo.h"
#include "cpu/cpu_impl.h"
#include "kernels/isa.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

// Both benchmarks fill two vectors with small repeating values and pass them to run, which times
// the type's dot product in the benchmark loop, then twice by hand: first as dispatched, then with
// the scalar form forced. That switch outlasts the call, so run clears it before the next
// benchmark starts.
constexpr int kN = 4096;

// Nanoseconds per call of fn, over at least 20 ms.
template <typename F>
double ns_per_call(F fn) {
    using clock = std::chrono::steady_clock;
    int64_t calls = 0;
    const auto start = clock::now();
    // Starting at start makes the loop run at least once, so calls is not zero in the division.
    auto now = start;
    while (now - start < std::chrono::milliseconds(20)) {
        // Batches of 64 spread the cost of reading the clock.
        for (int i = 0; i < 64; i++) fn();
        calls += 64;
        now = clock::now();
    }
    return std::chrono::duration<double, std::nano>(now - start).count() / (double) calls;
}

template <typename T>
void run(benchmark::State & state, tezo_type type, const std::vector<T> & x, const std::vector<T> & y) {
    // Fetched once, before the switch: the two timings differ only if the function behind it
    // consults the switch when called.
    const tezo_vec_dot_t dot = tezo_internal_get_type_traits(type).vec_dot;
    float s = 0.0f;
    auto call = [&] {
        dot(kN, &s, 0, x.data(), 0, y.data(), 0, 1);
        benchmark::DoNotOptimize(s);
    };
    for (auto _ : state) {
        call();
    }
    const double simd = ns_per_call(call);
    tezo_isa_force_scalar(true);
    const double scalar = ns_per_call(call);
    tezo_isa_force_scalar(false);
    state.SetItemsProcessed(state.iterations() * kN);
    state.counters["simd_speedup"] = scalar / simd;
    state.counters["simd_ns"] = simd;
    state.counters["scalar_ns"] = scalar;
    state.SetLabel(tezo_isa_avx2_runs() ? "avx2 vs scalar" : tezo_isa_arm_runs() ? "arm64 vs scalar" : "scalar vs scalar");
}

void BM_vec_dot_f32(benchmark::State & state) {
    std::vector<float> x(kN), y(kN);
    for (int i = 0; i < kN; i++) {
        x[i] = (float) (i % 17) * 0.25f - 2.0f;
        y[i] = (float) (i % 13) * 0.125f - 0.75f;
    }
    run(state, TEZO_TYPE_F32, x, y);
}
BENCHMARK(BM_vec_dot_f32);

void BM_vec_dot_f16(benchmark::State & state) {
    std::vector<tezo_fp16_t> x(kN), y(kN);
    for (int i = 0; i < kN; i++) {
        // Multiples of 0.25 from -2 to 2 are exact in f16, so x matches the f32 benchmark's.
        x[i] = tezo_fp32_to_fp16((float) (i % 17) * 0.25f - 2.0f);
        y[i] = tezo_fp32_to_fp16((float) (i % 13) * 0.125f - 0.75f);
    }
    run(state, TEZO_TYPE_F16, x, y);
}
BENCHMARK(BM_vec_dot_f16);

} // namespace

BENCHMARK_MAIN();
