// f16 row conversion: the F16C path against the scalar rule, in cache.
#include "tezo.h"
#include "kernels/isa.h"

#include <benchmark/benchmark.h>

#include <vector>

// Argument 0 times the conversion as dispatched, 1 with the scalar rule forced; the switch is set
// before the timed loop and cleared after it, so the next run starts without it.
static void BM_fp32_to_fp16_row(benchmark::State & state) {
    const bool scalar = state.range(0) != 0;
    const int64_t n = 4096;
    std::vector<float> x(n);
    for (int64_t i = 0; i < n; i++) {
        // From -700 to about 815, inside the finite f16 range.
        x[i] = (float) i * 0.37f - 700.0f;
    }
    std::vector<tezo_fp16_t> y(n);
    tezo_isa_force_scalar(scalar);
    for (auto _ : state) {
        tezo_fp32_to_fp16_row(x.data(), y.data(), n);
        benchmark::DoNotOptimize(y.data());
    }
    tezo_isa_force_scalar(false);
    state.SetItemsProcessed(state.iterations() * n);
    state.SetLabel(scalar ? "scalar" : "f16c");
}
BENCHMARK(BM_fp32_to_fp16_row)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
