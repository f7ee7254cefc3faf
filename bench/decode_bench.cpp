// The decode hot path: one token through 32 distinct weight matrices (4096 x 4096, and 4096 rows
// of 14336), computed as one graph of 32 MUL_MAT nodes on 8 threads, in q4_0, q8_0, q4_K and
// q6_K. The weights are together far larger than the caches, so every product streams its
// weights from memory. Each figure is a ratio of the fastest runs of its two sides, which
// alternate in one run:
//  - "vs_read": weight bytes per second against 8 threads reading the same bytes with plain
//    vector loads (target: 0.8);
//  - "busy_vs_quiet": the graph's speed while another program keeps one core busy against its
//    speed without it (target: at least 0.6).
#include "tezo.h"

#include "bench_threads.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int THREADS = 8;
constexpr int PRODUCTS = 32;

const tezo_type TYPES[] = { TEZO_TYPE_Q4_0, TEZO_TYPE_Q8_0, TEZO_TYPE_Q4_K, TEZO_TYPE_Q6_K };
struct shape {
    int64_t k, m;  // m rows of k values
};
const shape SHAPES[] = { { 4096, 4096 }, { 14336, 4096 } };

// Rows quantized from uniform values, one row at a time.
void fill_rows(tezo_tensor * t, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> row((size_t) t->ne[0]);
    const tezo_from_float_t from_float = tezo_internal_get_type_traits(t->type).from_float;
    for (int64_t r = 0; r < tezo_nrows(t); r++) {
        for (float & v : row) {
            v = dist(gen);
        }
        char * dst = (char *) t->data + (size_t) r * t->nb[1];
        if (t->type == TEZO_TYPE_F32) {
            memcpy(dst, row.data(), row.size() * sizeof(float));
        } else {
            from_float(row.data(), dst, t->ne[0]);
        }
    }
}

void BM_decode(benchmark::State & state) {
    const tezo_type type = TYPES[state.range(0)];
    const shape sh = SHAPES[state.range(1)];
    const size_t weight_bytes = tezo_row_size(type, sh.k) * (size_t) sh.m;
    const size_t pool_bytes = weight_bytes * PRODUCTS;
    tezo_context * ctx = tezo_init({ pool_bytes + (64u << 20), nullptr, false });
    if (ctx == nullptr) {
        state.SkipWithError("no memory for the weights");
        return;
    }
    tezo_tensor * x = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, sh.k);
    fill_rows(x, 3);
    tezo_cgraph * gf = tezo_new_graph(ctx);
    const uint8_t * first = nullptr;
    for (int p = 0; p < PRODUCTS; p++) {
        tezo_tensor * w = tezo_new_tensor_2d(ctx, type, sh.k, sh.m);
        // quantizing 32 matrices takes long: one is filled and copied
        if (first == nullptr) {
            fill_rows(w, 100);
            first = (const uint8_t *) w->data;
        } else {
            memcpy(w->data, first, weight_bytes);
        }
        tezo_build_forward_expand(gf, tezo_mul_mat(ctx, w, x));
    }
    tezo_cplan plan = tezo_graph_plan(gf, THREADS);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    vk_bench::crew readers(THREADS);
    auto graph = [&] { tezo_graph_compute(gf, &plan); };
    auto read = [&] { readers.read(first, pool_bytes); };

    // The sides alternate, run by run, and each keeps its fastest run: the machines here are
    // shared, and the least disturbed run of each side is the one that says what it can do. A
    // warm-up run precedes each side's run: one right after the other workload starts its threads
    // on cores that the other left idle, which on a virtual machine take a moment to come back.
    constexpr int ROUNDS = 5;
    auto best = [&](auto && f, double & t) {
        f();
        t = std::min(t, vk_bench::seconds(f));
    };
    double t_read = 1e30, t_quiet = 1e30, t_busy = 1e30;
    for (auto _ : state) {
        for (int r = 0; r < ROUNDS; r++) {
            best(read, t_read);
            best(graph, t_quiet);
        }
        vk_bench::busy_process other;
        for (int r = 0; r < ROUNDS; r++) {
            best(graph, t_busy);
        }
    }
    const double bytes = (double) pool_bytes;
    state.counters["read_GBps"] = bytes / t_read * 1e-9;
    state.counters["graph_GBps"] = bytes / t_quiet * 1e-9;
    state.counters["vs_read"] = t_read / t_quiet;
    state.counters["busy_vs_quiet"] = t_quiet / t_busy;
    state.SetLabel(std::string(tezo_type_name(type)) + " " + std::to_string(sh.m) + "x" + std::to_string(sh.k));
    tezo_free(ctx);
}

void args(benchmark::internal::Benchmark * b) {
    for (int t = 0; t < (int) (sizeof(TYPES) / sizeof(TYPES[0])); t++) {
        for (int s = 0; s < 2; s++) {
            b->Args({ t, s });
        }
    }
}
BENCHMARK(BM_decode)->Apply(args)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
