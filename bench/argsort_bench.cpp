// ARGSORT of the router scores of a mixture-of-experts layer against the MUL_MAT_ID of the
// expert matrices it routes, both at 8 threads in the same iteration: q4_K experts of
// 4096 x 14336 with 2 of 8 used, and of 4096 x 1408 with 8 of 64 used, for 1 and 512 tokens.
//
// "percent" is the figure: the sort's own time at 8 threads (the share of its busiest task, task
// 0 of 8, whose rows the other tasks' shares never exceed) against the product computed as a
// graph at 8 threads. Beside it: "node_percent", the sort as a node inside a running graph (a
// graph of many sort nodes, so that the workers' start is spread over them as over a model's
// layers), which adds the executor's three barriers of a multi-task node; "barrier_us", those
// barriers alone (a node of the same task count with next to no work); and "graph_percent", a
// graph holding one sort, thread start included. On a machine shared with other work the
// barriers, not the sort, make up the node's time.
#include "tezo.h"
#include "cpu/ops/sequence_kernels.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int64_t N_EMBD = 4096;
constexpr int N_SORT_NODES = 64;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int bench_threads() { return (int) std::max(1u, std::min(8u, std::thread::hardware_concurrency())); }

struct graph_run {
    tezo_cgraph * gf = nullptr;
    tezo_cplan plan{};
    std::vector<uint8_t> work;
    void finish(tezo_context * ctx, const std::vector<tezo_tensor *> & outs, int n_threads) {
        gf = tezo_new_graph_custom(ctx, 4 * (size_t) outs.size() + 16, false);
        for (tezo_tensor * t : outs) tezo_build_forward_expand(gf, t);
        plan = tezo_graph_plan(gf, n_threads);
        work.resize(plan.work_size);
        plan.work_data = work.empty() ? nullptr : work.data();
    }
    double run() {
        const auto t0 = std::chrono::steady_clock::now();
        if (tezo_graph_compute(gf, &plan) != TEZO_STATUS_SUCCESS) abort();
        return seconds_since(t0);
    }
};

// Random q4_K blocks: every 16-bit word has bit 14 cleared, so the half-precision scales are
// finite and below 2, the codes otherwise random.
void fill_raw(tezo_tensor * t) {
    uint64_t s = 0x9e3779b97f4a7c15ull;
    uint64_t * w = (uint64_t *) t->data;
    for (size_t i = 0; i < tezo_nbytes(t) / 8; i++) {
        s ^= s << 13; s ^= s >> 7; s ^= s << 17;
        w[i] = s & 0xBFFFBFFFBFFFBFFFull;
    }
}

// Router probabilities: the soft-max of random logits per token.
void fill_probs(tezo_tensor * p) {
    uint64_t s = 12345;
    for (int64_t t = 0; t < p->ne[1]; t++) {
        float * row = (float *) ((char *) p->data + t * p->nb[1]);
        double sum = 0;
        for (int64_t e = 0; e < p->ne[0]; e++) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            row[e] = std::exp((float) ((s >> 40) % 1000) / 250.0f);
            sum += row[e];
        }
        for (int64_t e = 0; e < p->ne[0]; e++) row[e] = (float) (row[e] / sum);
    }
}

void BM_argsort_vs_mul_mat_id(benchmark::State & state) {
    const int64_t n_ff = state.range(0), n_expert = state.range(1), n_used = state.range(2), n_tokens = state.range(3);
    const int n_threads = bench_threads();
    const size_t wbytes = tezo_row_size(TEZO_TYPE_Q4_K, N_EMBD) * (size_t) (n_ff * n_expert);
    tezo_context * ctx = tezo_init({ wbytes + (size_t) (4 * (N_EMBD + n_ff * n_used + 2 * n_expert) * n_tokens) +
                                         (size_t) N_SORT_NODES * 8 * (size_t) (n_expert * n_tokens) + (64u << 20),
                                     nullptr, false });
    tezo_tensor * experts = tezo_new_tensor_3d(ctx, TEZO_TYPE_Q4_K, N_EMBD, n_ff, n_expert);
    fill_raw(experts);
    tezo_tensor * probs = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, n_expert, n_tokens);
    fill_probs(probs);
    tezo_tensor * x = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, N_EMBD, 1, n_tokens);
    for (int64_t i = 0; i < tezo_nelements(x); i++) ((float *) x->data)[i] = std::sin(0.01f * (float) i);

    // The routing the product uses is the sort's own result.
    graph_run one_sort;
    tezo_tensor * sorted = tezo_argsort(ctx, probs, TEZO_SORT_ORDER_DESC);
    one_sort.finish(ctx, { sorted }, n_threads);
    one_sort.run();
    tezo_tensor * ids = tezo_view_2d(ctx, sorted, n_used, n_tokens, sorted->nb[1], 0);

    std::vector<tezo_tensor *> sorts;
    for (int i = 0; i < N_SORT_NODES; i++) sorts.push_back(tezo_argsort(ctx, probs, TEZO_SORT_ORDER_DESC));
    graph_run many_sorts;
    many_sorts.finish(ctx, sorts, n_threads);

    // Nodes of the same task count as the sort with four values of work each.
    tezo_tensor * tiny = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 4);
    tezo_set_f32(tiny, 1.0f);
    std::vector<tezo_tensor *> adds;
    for (int i = 0; i < N_SORT_NODES; i++) adds.push_back(tezo_add(ctx, tiny, tiny));
    graph_run many_adds;
    many_adds.finish(ctx, adds, n_threads);

    graph_run product;
    product.finish(ctx, { tezo_mul_mat_id(ctx, experts, x, ids) }, n_threads);

    // The busiest task's share of one sort, repeated so that one timing spans many.
    const int reps = (int) std::max<int64_t>(1, 4096 / n_tokens);
    tezo_compute_params task0{};
    task0.type = TEZO_TASK_TYPE_COMPUTE;
    task0.ith = 0;
    task0.nth = n_threads;
    tezo_tensor * sort_node = sorts[0];

    double t_kernel = 0, t_node = 0, t_barrier = 0, t_sort_alone = 0, t_product = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; r++) tezo_compute_forward_argsort(&task0, sort_node);
        t_kernel += seconds_since(t0) / reps;
        t_node += many_sorts.run() / N_SORT_NODES;
        t_barrier += many_adds.run() / N_SORT_NODES;
        t_sort_alone += one_sort.run();
        t_product += product.run();
    }
    const double iters = (double) state.iterations();
    state.counters["sort_us"] = t_kernel / iters * 1e6;
    state.counters["node_us"] = t_node / iters * 1e6;
    state.counters["barrier_us"] = t_barrier / iters * 1e6;
    state.counters["mul_mat_id_us"] = t_product / iters * 1e6;
    state.counters["percent"] = 100.0 * t_kernel / t_product;
    state.counters["node_percent"] = 100.0 * t_node / t_product;
    state.counters["graph_percent"] = 100.0 * t_sort_alone / t_product;
    state.counters["threads"] = n_threads;
    tezo_free(ctx);
}
BENCHMARK(BM_argsort_vs_mul_mat_id)
    ->ArgNames({ "n_ff", "experts", "used", "tokens" })
    ->Args({ 14336, 8, 2, 1 })
    ->Args({ 14336, 8, 2, 512 })
    ->Args({ 1408, 64, 8, 1 })
    ->Args({ 1408, 64, 8, 512 })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
