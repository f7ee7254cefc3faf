// The costs an inference context adds around the arithmetic:
// - building and allocating the worst-case graph of a 32-layer model (what every decode's graph
//   build and the reservation after cache maintenance cost), against computing one token through
//   the same model's graph, timed in the same iterations;
// - the cache operations a server calls per request on a 131,072-cell cache (the slot search
//   over the whole cache, a sequence removal from every cell, the inspection view), each against
//   one plain pass over the cells' positions, the least any full scan can cost.
#include "context/context.h"
#include "graph/build_graph.h"
#include "model/model.h"
#include "one_token_graph.h"
#include "vemba_bench_models.h"

#include "tezo-backend.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

namespace {

using vk_bench::clock_type;
using vk_bench::model_and_context;
using vk_bench::seconds;

// A 32-layer model of 256-wide embeddings with a 4096-token cache.
std::unique_ptr<vk_bench::model_and_context> deep_model() {
    vk_test::tiny_model_spec spec;
    spec.n_layer = 32;
    spec.n_embd = 256;
    spec.n_head = 8;
    spec.n_head_kv = 4;
    spec.n_ff = 688;
    spec.n_vocab = 4096;
    spec.n_ctx_train = 4096;
    spec.type = TEZO_TYPE_F16;
    return vk_bench::load_with_context(spec, 4096, 512);
}

// One token at position 0 through the graph, its inputs filled as decoding fills them.
double compute_one_token(vemba_context & lctx) {
    const one_token_graph g(lctx);
    tezo_backend_cpu_set_n_threads(lctx.backend_cpu, 1);
    const auto t1 = clock_type::now();
    tezo_backend_sched_graph_compute(lctx.sched, g.gf);
    const double s = seconds(t1, clock_type::now());
    vemba_kv_cache_clear_cells(lctx.kv_self);
    return s;
}

void BM_worst_case_graph_build_and_alloc(benchmark::State & state) {
    auto mc = deep_model();
    if (mc->ctx == nullptr) {
        state.SkipWithError("the model did not load");
        return;
    }
    vemba_context & lctx = *mc->ctx;
    const uint32_t n_tokens = std::min(lctx.cparams.n_ctx, lctx.cparams.n_ubatch);
    vemba_token token = 0;
    vemba_batch batch = {};
    batch.n_tokens = (int32_t) n_tokens;
    batch.token = &token;
    batch.all_pos_0 = (int32_t) (lctx.cparams.n_ctx - n_tokens);
    batch.all_pos_1 = 1;

    double build_s = 0, compute_s = 0;
    int n_nodes = 0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        tezo_backend_sched_reset(lctx.sched);
        tezo_cgraph * gf = vemba_build_graph(lctx, batch, true);
        const bool ok = tezo_backend_sched_alloc_graph(lctx.sched, gf);
        const auto t1 = clock_type::now();
        benchmark::DoNotOptimize(ok);
        n_nodes = gf->n_nodes;
        build_s += seconds(t0, t1);
        compute_s += compute_one_token(lctx);
    }
    const double n = (double) state.iterations();
    state.counters["nodes"] = n_nodes;
    state.counters["build_alloc_us"] = 1e6 * build_s / n;
    state.counters["token_compute_us"] = 1e6 * compute_s / n;
    state.counters["build/token"] = build_s / compute_s;
}

// The 131,072-cell cache of the operations, filled with two sequences sharing every cell but the
// last 512, which stay free.
constexpr uint32_t N_CELLS = 131072;
constexpr uint32_t N_FREE = 512;

void fill_shared(vemba_kv_cache & kv) {
    vemba_kv_cache_reset_cells(kv, N_CELLS, false);
    for (uint32_t i = 0; i < N_CELLS - N_FREE; i++) {
        kv.cells[i].pos = (int32_t) i;
        kv.cells[i].seq_id.insert(0);
        kv.cells[i].seq_id.insert(1);
    }
    kv.used = N_CELLS - N_FREE;
}

// The least a full pass costs: every cell's position read once.
double scan_cells(const vemba_kv_cache & kv) {
    const auto t0 = clock_type::now();
    int64_t sum = 0;
    for (const vemba_kv_cell & c : kv.cells) sum += c.pos;
    benchmark::DoNotOptimize(sum);
    return seconds(t0, clock_type::now());
}

struct slot_batch {
    std::vector<int32_t> pos, n_seq, seq;
    std::vector<int32_t *> seq_ptrs;
    vemba_batch batch = {};
    explicit slot_batch(int32_t n) : pos(n), n_seq(n, 1), seq(n, 2), seq_ptrs(n) {
        std::iota(pos.begin(), pos.end(), 0);
        for (int32_t i = 0; i < n; i++) seq_ptrs[i] = &seq[i];
        batch.n_tokens = n;
        batch.pos = pos.data();
        batch.n_seq_id = n_seq.data();
        batch.seq_id = seq_ptrs.data();
    }
};

void report(benchmark::State & state, double op_s, double scan_s) {
    const double n = (double) state.iterations();
    state.counters["op_us"] = 1e6 * op_s / n;
    state.counters["scan_us"] = 1e6 * scan_s / n;
    state.counters["op/scan"] = op_s / scan_s;
}

// The search from head 0 finds the only room at the very end: the whole cache is scanned.
void BM_kv_find_slot(benchmark::State & state) {
    vemba_kv_cache kv;
    fill_shared(kv);
    slot_batch b((int32_t) state.range(0));
    double op_s = 0, scan_s = 0;
    for (auto _ : state) {
        kv.head = 0;
        const auto t0 = clock_type::now();
        const bool ok = vemba_kv_cache_find_slot(kv, b.batch);
        op_s += seconds(t0, clock_type::now());
        benchmark::DoNotOptimize(ok);
        vemba_kv_cache_seq_rm(kv, 2, -1, -1);  // untimed: free the slot again
        scan_s += scan_cells(kv);
    }
    report(state, op_s, scan_s);
}

// Removing one of two sequences from every cell (a slot released), then freeing cells
// (every sequence dropped from a range).
void BM_kv_seq_rm(benchmark::State & state) {
    vemba_kv_cache kv;
    fill_shared(kv);
    const bool free_cells = state.range(0) != 0;
    double op_s = 0, scan_s = 0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        const bool ok = free_cells ? vemba_kv_cache_seq_rm(kv, -1, 0, -1) : vemba_kv_cache_seq_rm(kv, 1, -1, -1);
        op_s += seconds(t0, clock_type::now());
        benchmark::DoNotOptimize(ok);
        state.PauseTiming();
        fill_shared(kv);
        state.ResumeTiming();
        scan_s += scan_cells(kv);
    }
    report(state, op_s, scan_s);
}

void BM_kv_view_update(benchmark::State & state) {
    vemba_kv_cache kv;
    fill_shared(kv);
    vemba_kv_cache_view view = {};
    view.n_seq_max = 4;
    view.max_contiguous_idx = -1;
    vemba_kv_cache_view_fill(kv, view);  // the arrays are allocated once, as a display refreshing does
    double op_s = 0, scan_s = 0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        vemba_kv_cache_view_fill(kv, view);
        op_s += seconds(t0, clock_type::now());
        benchmark::DoNotOptimize(view.token_count);
        scan_s += scan_cells(kv);
    }
    report(state, op_s, scan_s);
    vemba_kv_cache_view_free(&view);
}

} // namespace

BENCHMARK(BM_worst_case_graph_build_and_alloc)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_kv_find_slot)->Arg(1)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_kv_seq_rm)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_kv_view_update)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
