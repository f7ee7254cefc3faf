// What the executor itself costs per node: a chain of 1,000 small nodes computed at 1, 8 and all
// threads. Multi-task nodes (ADD of 16 values) cost three barriers each; single-task nodes (SQR)
// run back to back on one thread. "us_per_node" is the figure; "vs_kernels" divides it by the
// time the same kernels take when called directly, measured in the same run.
#include "tezo.h"
#include "cpu/cpu_impl.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr int kNodes = 1000;

struct chain {
    tezo_context * ctx;
    tezo_cgraph * gf;
    explicit chain(bool multi_task) {
        tezo_init_params p{ 16u << 20, nullptr, false };
        ctx = tezo_init(p);
        tezo_tensor * a = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 16);
        tezo_set_f32(a, 0.5f);
        tezo_tensor * x = a;
        for (int i = 0; i < kNodes; i++) {
            x = multi_task ? tezo_add(ctx, x, a) : tezo_sqr(ctx, x);
        }
        gf = tezo_new_graph_custom(ctx, 2 * kNodes, false);
        tezo_build_forward_expand(gf, x);
    }
    ~chain() { tezo_free(ctx); }
};

// The nodes' kernels called directly on one thread, for the baseline.
double direct_us_per_node(const chain & c) {
    using clock = std::chrono::steady_clock;
    const tezo_compute_params params{ TEZO_TASK_TYPE_COMPUTE, 0, 1, 0, nullptr };
    int rounds = 0;
    const auto start = clock::now();
    auto now = start;
    while (now - start < std::chrono::milliseconds(50)) {
        for (int i = 0; i < c.gf->n_nodes; i++) {
            tezo_compute_forward(&params, c.gf->nodes[i], nullptr);
        }
        rounds++;
        now = clock::now();
    }
    return std::chrono::duration<double, std::micro>(now - start).count() / ((double) rounds * c.gf->n_nodes);
}

void BM_executor(benchmark::State & state) {
    const bool multi_task = state.range(0) != 0;
    const int threads = (int) state.range(1);
    chain c(multi_task);
    tezo_cplan plan = tezo_graph_plan(c.gf, threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    using clock = std::chrono::steady_clock;
    double total_us = 0.0;
    for (auto _ : state) {
        const auto start = clock::now();
        tezo_graph_compute(c.gf, &plan);
        total_us += std::chrono::duration<double, std::micro>(clock::now() - start).count();
    }
    const double us_per_node = total_us / ((double) state.iterations() * c.gf->n_nodes);
    const double kernel_us = direct_us_per_node(c);
    state.counters["us_per_node"] = us_per_node;
    state.counters["kernel_us_per_node"] = kernel_us;
    state.counters["vs_kernels"] = us_per_node / kernel_us;
    state.counters["threads"] = plan.n_threads;
    state.SetLabel(multi_task ? "ADD chain (multi-task)" : "SQR chain (single-task)");
}

void args(benchmark::internal::Benchmark * b) {
    const int all = (int) std::thread::hardware_concurrency();
    for (int multi : { 1, 0 }) {
        for (int t : { 1, 8, all }) {
            b->Args({ multi, t });
        }
    }
}
BENCHMARK(BM_executor)->Apply(args)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
