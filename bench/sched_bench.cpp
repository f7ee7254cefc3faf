// The scheduler's cost per graph: reset, split and allocate a decode-shaped graph of about 2,000
// nodes, against computing that graph on the CPU engine. Both are timed in the same run; the
// ratio is the share of a token's time the scheduler adds.
#include "tezo-alloc.h"
#include "tezo-backend.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

constexpr int64_t N_EMBD = 2048;
constexpr int N_LAYERS = 100;  // 20 nodes a layer

struct layer {
    tezo_tensor * w[8];
};

// One token through an attention-shaped and a feed-forward-shaped block per layer. Element-wise
// products stand in for the matrix products: same dependencies, kernels the engine has.
tezo_tensor * build(tezo_context * ctx, tezo_tensor * x, const std::vector<layer> & layers) {
    tezo_tensor * h = x;
    for (const layer & l : layers) {
        tezo_tensor * n = tezo_mul(ctx, h, l.w[0]);
        tezo_tensor * q = tezo_reshape_2d(ctx, tezo_mul(ctx, n, l.w[1]), 128, N_EMBD / 128);
        tezo_tensor * k = tezo_reshape_2d(ctx, tezo_mul(ctx, n, l.w[2]), 128, N_EMBD / 128);
        tezo_tensor * v = tezo_reshape_2d(ctx, tezo_mul(ctx, n, l.w[3]), 128, N_EMBD / 128);
        tezo_tensor * kq = tezo_silu(ctx, tezo_mul(ctx, q, k));
        tezo_tensor * kqv = tezo_reshape_1d(ctx, tezo_mul(ctx, kq, v), N_EMBD);
        tezo_tensor * res = tezo_add(ctx, h, tezo_mul(ctx, kqv, l.w[4]));
        tezo_tensor * n2 = tezo_mul(ctx, res, l.w[0]);
        tezo_tensor * g = tezo_silu(ctx, tezo_mul(ctx, n2, l.w[5]));
        tezo_tensor * u = tezo_mul(ctx, n2, l.w[6]);
        h = tezo_add(ctx, res, tezo_mul(ctx, tezo_mul(ctx, g, u), l.w[7]));
    }
    return h;
}

void BM_sched_overhead_per_graph(benchmark::State & state) {
    tezo_backend * cpu = tezo_backend_cpu_init();
    tezo_backend_cpu_set_n_threads(cpu, (int) state.range(0));

    tezo_context * wctx = tezo_init({ (8 * N_LAYERS + 8) * tezo_tensor_overhead(), nullptr, true });
    std::vector<layer> layers(N_LAYERS);
    for (layer & l : layers) {
        for (tezo_tensor *& w : l.w) {
            w = tezo_new_tensor_1d(wctx, TEZO_TYPE_F32, N_EMBD);
        }
    }
    tezo_backend_buffer * wbuf = tezo_backend_alloc_ctx_tensors(wctx, cpu);
    tezo_backend_buffer_set_usage(wbuf, TEZO_BACKEND_BUFFER_USAGE_WEIGHTS);
    tezo_backend_buffer_clear(wbuf, 0);

    const size_t graph_size = 4096;
    const size_t ctx_size = graph_size * tezo_tensor_overhead() + tezo_graph_overhead_custom(graph_size, false);
    std::vector<uint8_t> ctx_mem(ctx_size);
    tezo_backend_sched_t sched = tezo_backend_sched_new(&cpu, nullptr, 1, graph_size, false);

    tezo_context * ctx = nullptr;
    tezo_tensor * x = nullptr;
    int n_nodes = 0;
    auto make_graph = [&]() {
        if (ctx != nullptr) {
            tezo_free(ctx);
        }
        ctx = tezo_init({ ctx_size, ctx_mem.data(), true });
        x = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, N_EMBD);
        tezo_set_input(x);
        tezo_tensor * out = build(ctx, x, layers);
        tezo_set_output(out);
        tezo_cgraph * graph = tezo_new_graph_custom(ctx, graph_size, false);
        tezo_build_forward_expand(graph, out);
        n_nodes = graph->n_nodes;
        return graph;
    };
    tezo_backend_sched_reserve(sched, make_graph());

    using clock = std::chrono::steady_clock;
    double sched_s = 0.0;
    double compute_s = 0.0;
    std::vector<float> input(N_EMBD, 0.5f);
    for (auto _ : state) {
        state.PauseTiming();
        tezo_backend_sched_reset(sched);
        tezo_cgraph * graph = make_graph();
        state.ResumeTiming();

        const auto t0 = clock::now();
        tezo_backend_sched_reset(sched);
        const bool ok = tezo_backend_sched_alloc_graph(sched, graph);
        const auto t1 = clock::now();
        tezo_backend_tensor_set(x, input.data(), 0, input.size() * sizeof(float));
        // The engine itself, on the graph just placed: what a token costs without the scheduler.
        const tezo_status status = tezo_backend_graph_compute(cpu, graph);
        const auto t2 = clock::now();
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(status);
        sched_s += std::chrono::duration<double>(t1 - t0).count();
        compute_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = (double) state.iterations();
    state.counters["nodes"] = n_nodes;
    state.counters["sched_us"] = 1e6 * sched_s / n;
    state.counters["compute_us"] = 1e6 * compute_s / n;
    state.counters["sched/compute"] = sched_s / compute_s;

    tezo_free(ctx);
    tezo_backend_sched_free(sched);
    tezo_backend_buffer_free(wbuf);
    tezo_free(wctx);
    tezo_backend_free(cpu);
}

} // namespace

BENCHMARK(BM_sched_overhead_per_graph)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
