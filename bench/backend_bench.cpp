// The CPU backend's cost per graph over the engine called directly with a plan made once:
// planning on every call and the wrapper around the engine, on a small graph where it shows.
#include "tezo-alloc.h"
#include "tezo-backend.h"

#include <benchmark/benchmark.h>

#include <vector>

static void BM_cpu_graph_compute(benchmark::State & state) {
    const bool through_backend = state.range(0) != 0;
    const int n_threads = (int) state.range(1);

    tezo_context * ctx = tezo_init({ 64 * tezo_tensor_overhead() + tezo_graph_overhead(), nullptr, true });
    tezo_tensor * a = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 4096);
    tezo_tensor * b = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 4096);
    tezo_tensor * x = tezo_gelu(ctx, tezo_mul(ctx, tezo_add(ctx, a, b), tezo_sqr(ctx, a)));
    tezo_cgraph * graph = tezo_new_graph(ctx);
    tezo_build_forward_expand(graph, x);

    tezo_backend * cpu = tezo_backend_cpu_init();
    tezo_backend_cpu_set_n_threads(cpu, n_threads);
    tezo_backend_buffer * buffer = tezo_backend_alloc_ctx_tensors(ctx, cpu);
    tezo_backend_buffer_clear(buffer, 0);

    tezo_cplan plan = tezo_graph_plan(graph, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();

    for (auto _ : state) {
        const tezo_status status =
            through_backend ? tezo_backend_graph_compute(cpu, graph) : tezo_graph_compute(graph, &plan);
        benchmark::DoNotOptimize(status);
    }
    state.SetLabel(through_backend ? "backend" : "engine");

    tezo_backend_buffer_free(buffer);
    tezo_backend_free(cpu);
    tezo_free(ctx);
}
BENCHMARK(BM_cpu_graph_compute)->Args({ 0, 1 })->Args({ 1, 1 })->Args({ 0, 4 })->Args({ 1, 4 });

BENCHMARK_MAIN();
