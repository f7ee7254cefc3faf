// What the executor itself costs per node: a chain of 1,000 small nodes computed at 1, 8 and all
// threads. Multi-task nodes (a custom operation adding 0.5 to 16 values, asking for every
// thread: the executor runs built-in operations this small as one task) are published as tasks
// for every thread to take; single-task nodes (SQR) run back to back on one thread. "us_per_node" is the figure;
// "vs_kernels" divides it by the time the same kernels take when called directly, measured in
// the same run.
//
// With another program busy on one core, the multi-task chain at 8 and all threads:
// "busy_vs_quiet" is the time per node with the busy program over the time without it, measured
// in alternating blocks of the same run (target: at most 3). And a graph of one multi-task node
// at 8 threads: "us_per_call", the whole call including the start of its workers (target: under
// 20 us), against the same graph on one thread.
#include "tezo.h"
#include "cpu/cpu_impl.h"

#include "bench_threads.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr int kNodes = 1000;

// dst = a + 0.5, each task its share of the values.
void add_half(tezo_tensor * dst, const tezo_tensor * a, int ith, int nth, void *) {
    const int64_t n = tezo_nelements(dst);
    const int64_t per = (n + nth - 1) / nth;
    const float * x = (const float *) a->data;
    float * y = (float *) dst->data;
    for (int64_t i = per * ith; i < std::min(n, per * (ith + 1)); i++) {
        y[i] = x[i] + 0.5f;
    }
}

tezo_tensor * shared_node(tezo_context * ctx, tezo_tensor * x) {
    return tezo_map_custom1(ctx, x, add_half, TEZO_N_TASKS_MAX, nullptr);
}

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
            x = multi_task ? shared_node(ctx, x) : tezo_sqr(ctx, x);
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
    state.SetLabel(multi_task ? "custom chain (multi-task)" : "SQR chain (single-task)");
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

double us_per_node(chain & c, tezo_cplan & plan, int rounds) {
    const double secs = vk_bench::seconds([&] {
        for (int r = 0; r < rounds; r++) {
            tezo_graph_compute(c.gf, &plan);
        }
    });
    return secs * 1e6 / ((double) rounds * c.gf->n_nodes);
}

void BM_executor_busy(benchmark::State & state) {
    const int threads = (int) state.range(0);
    chain c(true);
    tezo_cplan plan = tezo_graph_plan(c.gf, threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    constexpr int ROUNDS = 20;
    double quiet = 0.0, busy = 0.0;
    for (auto _ : state) {
        tezo_graph_compute(c.gf, &plan);
        quiet += us_per_node(c, plan, ROUNDS);
        vk_bench::busy_process other;
        tezo_graph_compute(c.gf, &plan);
        busy += us_per_node(c, plan, ROUNDS);
    }
    const double n = (double) state.iterations();
    state.counters["us_per_node"] = quiet / n;
    state.counters["busy_us_per_node"] = busy / n;
    state.counters["busy_vs_quiet"] = busy / quiet;
    state.counters["threads"] = plan.n_threads;
    state.SetLabel("custom chain, one other program busy");
}
BENCHMARK(BM_executor_busy)
    ->Arg(8)
    ->Arg((int) std::thread::hardware_concurrency())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_one_node_graph(benchmark::State & state) {
    tezo_init_params p{ 16u << 20, nullptr, false };
    tezo_context * ctx = tezo_init(p);
    tezo_tensor * a = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 4096);
    tezo_set_f32(a, 0.5f);
    tezo_cgraph * gf = tezo_new_graph(ctx);
    tezo_build_forward_expand(gf, shared_node(ctx, a));
    tezo_cplan plan = tezo_graph_plan(gf, 8);
    tezo_cplan one = tezo_graph_plan(gf, 1);
    constexpr int ROUNDS = 200;
    double t8 = 0.0, t1 = 0.0;
    for (auto _ : state) {
        t8 += vk_bench::seconds([&] {
            for (int r = 0; r < ROUNDS; r++) tezo_graph_compute(gf, &plan);
        });
        t1 += vk_bench::seconds([&] {
            for (int r = 0; r < ROUNDS; r++) tezo_graph_compute(gf, &one);
        });
    }
    const double calls = (double) state.iterations() * ROUNDS;
    state.counters["us_per_call"] = t8 * 1e6 / calls;
    state.counters["one_thread_us_per_call"] = t1 * 1e6 / calls;
    state.counters["vs_one_thread"] = t8 / t1;
    state.counters["threads"] = plan.n_threads;
    state.SetLabel("custom node over 4096 values");
    tezo_free(ctx);
}
BENCHMARK(BM_one_node_graph)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
