// MUL_MAT through the graph executor, each figure a ratio against a baseline measured in the
// same run:
//  - f32 products (by the tiles' packed form) against calling OpenBLAS's sgemm directly on 8
//    threads (mulmat_vs_sgemm);
//  - one-token products of q8_0 and q4_0 weights larger than the caches, in weight bytes per
//    second against a plain 8-thread read of the same memory, each in its steady state (target:
//    at least 0.70);
//  - prompt-sized products of the reference decoder's shapes in every weight type the tiles take,
//    by the BLAS (weights widened to f32, then sgemm) against the tiles' packed form;
//  - products of a few activation rows (the decode step of several streams), by the tiles and by
//    the packed form, as the time of n rows over the time of one row (rows_vs_one; n rows at the
//    cost of one read of the weights would give 1);
//  - the plain attention's two products (scores against the cached keys, weights against the
//    cached values) of a decode step of several streams: a plane per head, 32 heads over 4
//    key-value heads, 64 values each, as the time of n tokens over the time of one token on the
//    same cache (tokens_vs_one: a token of each of n streams attends to every cell of the shared
//    cache, so n times the arithmetic of one token).
#include "tezo.h"
#include "cpu/cpu_impl.h"

#include "bench_threads.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

extern "C" void openblas_set_num_threads(int num_threads);

namespace {

constexpr int THREADS = 8;

using vk_bench::seconds;

void fill_uniform(float * p, size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (size_t i = 0; i < n; i++) {
        p[i] = dist(gen);
    }
}

// Quantized rows from uniform values, a row at a time (the pool is too large for one f32 copy).
void fill_rows(tezo_tensor * t, uint32_t seed) {
    std::vector<float> row((size_t) t->ne[0]);
    const tezo_from_float_t from_float = tezo_internal_get_type_traits(t->type).from_float;
    for (int64_t r = 0; r < tezo_nrows(t); r++) {
        fill_uniform(row.data(), row.size(), seed + (uint32_t) r);
        char * dst = (char *) t->data + (size_t) r * t->nb[1];
        if (t->type == TEZO_TYPE_F32) {
            memcpy(dst, row.data(), row.size() * sizeof(float));
        } else {
            from_float(row.data(), dst, t->ne[0]);
        }
    }
}

// A graph and its work buffer, planned and computed on `threads` threads with the products'
// path forced to `path` (-1: the library's own rule).
struct runner {
    tezo_cgraph * gf;
    tezo_cplan plan;
    std::vector<uint8_t> work;
    int path;
    runner(tezo_context * ctx, const std::vector<tezo_tensor *> & outs, int threads = THREADS, int path = -1)
        : path(path) {
        gf = tezo_new_graph(ctx);
        for (tezo_tensor * t : outs) {
            tezo_build_forward_expand(gf, t);
        }
        tezo_mul_mat_force_path(path);
        plan = tezo_graph_plan(gf, threads);
        tezo_mul_mat_force_path(-1);
        work.resize(plan.work_size);
        plan.work_data = work.empty() ? nullptr : work.data();
    }
    void run() {
        tezo_mul_mat_force_path(path);
        tezo_graph_compute(gf, &plan);
        tezo_mul_mat_force_path(-1);
    }
    double timed() {
        return seconds([&] { run(); });
    }
};

tezo_context * new_context(size_t bytes) { return tezo_init({ bytes, nullptr, false }); }

void BM_mul_mat_f32_vs_sgemm(benchmark::State & state) {
    const int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    tezo_context * ctx = new_context((size_t) (m * k + n * k + m * n) * sizeof(float) + (64u << 20));
    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, k, m);
    tezo_tensor * b = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, k, n);
    fill_rows(a, 1);
    fill_rows(b, 2);
    tezo_tensor * c = tezo_mul_mat(ctx, a, b);
    std::vector<float> direct((size_t) (m * n));
    runner g(ctx, { c });
    openblas_set_num_threads(THREADS);
    auto sgemm = [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int) n, (int) m, (int) k, 1.0f, (const float *) b->data,
                    (int) k, (const float *) a->data, (int) k, 0.0f, direct.data(), (int) m);
    };
    sgemm();
    g.run();
    double t_direct = 0.0, t_graph = 0.0;
    for (auto _ : state) {
        t_direct += seconds(sgemm);
        t_graph += g.timed();
    }
    const double flops = 2.0 * (double) m * (double) n * (double) k * (double) state.iterations();
    state.counters["sgemm_GFLOPS"] = flops / t_direct * 1e-9;
    state.counters["mulmat_GFLOPS"] = flops / t_graph * 1e-9;
    state.counters["mulmat_vs_sgemm"] = t_direct / t_graph;
    tezo_free(ctx);
}

// THREADS threads each read one contiguous share of the pool.
void read_pool(const uint8_t * p, size_t n) {
    std::vector<std::thread> ts;
    std::vector<uint64_t> sums(THREADS);
    const size_t share = (n / THREADS) & ~(size_t) 127;
    for (int t = 0; t < THREADS; t++) {
        ts.emplace_back([&, t] { sums[(size_t) t] = vk_bench::read_sum(p + (size_t) t * share, share); });
    }
    for (auto & t : ts) {
        t.join();
    }
    benchmark::DoNotOptimize(sums.data());
}

// One token through a chain of distinct weight matrices, together far larger than the caches.
void BM_mul_mat_vec_bandwidth(benchmark::State & state) {
    const tezo_type type = (tezo_type) state.range(0);
    const int64_t k = 4096, m = 4096, layers = 24;
    const size_t weight_bytes = tezo_row_size(type, k) * (size_t) m;
    tezo_context * ctx = new_context(weight_bytes * (size_t) layers + (64u << 20));
    tezo_tensor * x = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, k);
    fill_rows(x, 3);
    std::vector<tezo_tensor *> outs;
    tezo_tensor * first = nullptr;
    for (int64_t l = 0; l < layers; l++) {
        tezo_tensor * w = tezo_new_tensor_2d(ctx, type, k, m);
        if (first == nullptr) {
            first = w;
        }
        fill_rows(w, 100 + (uint32_t) l);
        outs.push_back(tezo_mul_mat(ctx, w, x));
    }
    // The weights were created one after another: one span of memory to read as the baseline.
    const uint8_t * pool = (const uint8_t *) first->data;
    const size_t pool_bytes = weight_bytes * (size_t) layers;
    runner g(ctx, outs);
    g.run();
    read_pool(pool, pool_bytes);
    // Each side runs in blocks of WARM + TIMED runs and only the last TIMED are timed. A run right
    // after the other workload starts its threads on cores the other left idle, which on the
    // virtual machines here take a few milliseconds to come back to speed; token generation runs
    // graph after graph, so the steady state is what is compared. The blocks alternate, so both
    // sides see the same machine.
    constexpr int WARM = 1, TIMED = 3;
    double t_read = 0.0, t_graph = 0.0;
    for (auto _ : state) {
        for (int r = 0; r < WARM + TIMED; r++) {
            const double t = seconds([&] { read_pool(pool, pool_bytes); });
            t_read += r >= WARM ? t : 0.0;
        }
        for (int r = 0; r < WARM + TIMED; r++) {
            const double t = g.timed();
            t_graph += r >= WARM ? t : 0.0;
        }
    }
    const double bytes = (double) pool_bytes * (double) state.iterations() * TIMED;
    state.counters["read_GBps"] = bytes / t_read * 1e-9;
    state.counters["mulmat_GBps"] = bytes / t_graph * 1e-9;
    state.counters["mulmat_vs_read"] = t_read / t_graph;
    state.SetLabel(tezo_type_name(type));
    tezo_free(ctx);
}

// The two engines of a prompt-sized product, through the executor on the same graph: OpenBLAS on
// its own threads against the tiled kernel's packed form on the graph's threads, alternated in
// rounds of a few runs, medians of the rounds. Products of the reference decoder: weight rows m,
// prompt tokens n, row length k. The figures behind the rule in cpu/ops/matmul_path.cpp.
void BM_prompt_product_blas_vs_tiles(benchmark::State & state) {
    const tezo_type type = (tezo_type) state.range(0);
    const int64_t m = state.range(1), n = state.range(2), k = state.range(3);
    const int threads = (int) state.range(4);
    tezo_context * ctx = new_context(tezo_row_size(type, k) * (size_t) m + (size_t) (k * n + m * n) * sizeof(float) +
                                     (64u << 20));
    tezo_tensor * w = tezo_new_tensor_2d(ctx, type, k, m);
    fill_rows(w, 11);
    tezo_tensor * x = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, k, n);
    fill_rows(x, 12);
    tezo_tensor * y = tezo_mul_mat(ctx, w, x);
    runner by_blas(ctx, { y }, threads, 1), by_tiles(ctx, { y }, threads, 2);
    by_blas.timed();
    by_tiles.timed();
    std::vector<double> tb, tt;
    for (auto _ : state) {
        for (int round = 0; round < 7; round++) {
            double b = 1e30, t = 1e30;
            for (int r = 0; r < 3; r++) b = std::min(b, by_blas.timed());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // OpenBLAS's threads stop spinning
            for (int r = 0; r < 3; r++) t = std::min(t, by_tiles.timed());
            tb.push_back(b);
            tt.push_back(t);
        }
    }
    std::sort(tb.begin(), tb.end());
    std::sort(tt.begin(), tt.end());
    const double flops = 2.0 * (double) m * (double) n * (double) k;
    state.counters["blas_GFLOPS"] = flops / tb[tb.size() / 2] * 1e-9;
    state.counters["tiles_GFLOPS"] = flops / tt[tt.size() / 2] * 1e-9;
    state.counters["tiles_vs_blas"] = tb[tb.size() / 2] / tt[tt.size() / 2];
    state.counters["spread_lo"] = tb.front() / tt.back();
    state.counters["spread_hi"] = tb.back() / tt.front();
    state.SetLabel(tezo_type_name(type));
    tezo_free(ctx);
}

void prompt_shapes(benchmark::internal::Benchmark * b) {
    for (int64_t threads : { 8, 14 }) {
        for (int64_t type : { TEZO_TYPE_F32, TEZO_TYPE_F16, TEZO_TYPE_Q8_0, TEZO_TYPE_Q4_0, TEZO_TYPE_Q4_K }) {
            for (int64_t n : { 128, 512 }) {
                b->Args({ type, 2048, n, 2048, threads });   // 1.1e9 model: attention output
                b->Args({ type, 5632, n, 2048, threads });   // its feed-forward up and gate
                b->Args({ type, 2048, n, 5632, threads });   // its feed-forward down
                b->Args({ type, 768, n, 768, threads });     // 125M model: attention
                b->Args({ type, 2048, n, 768, threads });    // its feed-forward up and gate
            }
        }
    }
}

// A few rows (streams decoding together) through a chain of 8 distinct weight matrices of k x m:
// the 1.1e9 model's feed-forward shape, together larger than the caches, or the default model's,
// which stay in them. Both engines at n rows, alternated in rounds, each against one row by the
// default path in the same round.
void BM_few_rows_product(benchmark::State & state) {
    const tezo_type type = (tezo_type) state.range(0);
    const int64_t n = state.range(1);
    const int threads = (int) state.range(2);
    const int64_t k = state.range(3), m = state.range(4), layers = 8;
    const size_t weight_bytes = tezo_row_size(type, k) * (size_t) m;
    tezo_context * ctx = new_context(weight_bytes * (size_t) layers + (64u << 20));
    tezo_tensor * x1 = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, k, 1);
    tezo_tensor * xn = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, k, n);
    fill_rows(x1, 3);
    fill_rows(xn, 4);
    std::vector<tezo_tensor *> one, many;
    for (int64_t l = 0; l < layers; l++) {
        tezo_tensor * w = tezo_new_tensor_2d(ctx, type, k, m);
        fill_rows(w, 200 + (uint32_t) l);
        one.push_back(tezo_mul_mat(ctx, w, x1));
        many.push_back(tezo_mul_mat(ctx, w, xn));
    }
    runner base(ctx, one, threads), tiles(ctx, many, threads, 0), panels(ctx, many, threads, 2);
    std::vector<double> rt, rp;
    double one_row_best = 1e30;
    for (auto _ : state) {
        for (int round = 0; round < 5; round++) {
            double b = 1e30, t = 1e30, p = 1e30;
            for (int r = 0; r < 3; r++) b = std::min(b, base.timed());
            for (int r = 0; r < 3; r++) t = std::min(t, tiles.timed());
            for (int r = 0; r < 3; r++) p = std::min(p, panels.timed());
            rt.push_back(t / b);
            rp.push_back(p / b);
            one_row_best = std::min(one_row_best, b);
        }
    }
    std::sort(rt.begin(), rt.end());
    std::sort(rp.begin(), rp.end());
    state.counters["tiles_rows_vs_one"] = rt[rt.size() / 2];
    state.counters["panels_rows_vs_one"] = rp[rp.size() / 2];
    state.counters["one_row_ms"] = one_row_best * 1e3;
    state.SetLabel(tezo_type_name(type));
    tezo_free(ctx);
}

void BM_attention_products(benchmark::State & state) {
    const int64_t n_tokens = state.range(0), n_kv = state.range(1), layers = 8;
    const int threads = (int) state.range(2);
    constexpr int64_t D = 64, n_head = 32, n_head_kv = 4;
    tezo_context * ctx = new_context((size_t) n_kv * (size_t) (D * n_head_kv * 4 + 2 * n_head * (n_tokens + 1) * 4) *
                                         (size_t) layers + (64u << 20));
    // the scores of a layer, then its weights against the values (the cache's values transposed:
    // a row per value dimension, as the plain path keeps them)
    const auto layer = [&](int64_t tokens, uint32_t seed) {
        tezo_tensor * k = tezo_new_tensor_3d(ctx, TEZO_TYPE_F16, D, n_kv, n_head_kv);
        tezo_tensor * vt = tezo_new_tensor_3d(ctx, TEZO_TYPE_F16, n_kv, D, n_head_kv);
        tezo_tensor * q = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, D, tokens, n_head);
        tezo_tensor * p = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, n_kv, tokens, n_head);
        fill_rows(k, seed);
        fill_rows(vt, seed + 1);
        fill_rows(q, seed + 2);
        fill_rows(p, seed + 3);
        return std::vector<tezo_tensor *>{ tezo_mul_mat(ctx, k, q), tezo_mul_mat(ctx, vt, p) };
    };
    std::vector<tezo_tensor *> one, many;
    for (int64_t l = 0; l < layers; l++) {
        for (tezo_tensor * t : layer(1, 300 + 10 * (uint32_t) l)) one.push_back(t);
        for (tezo_tensor * t : layer(n_tokens, 500 + 10 * (uint32_t) l)) many.push_back(t);
    }
    runner base(ctx, one, threads), rows(ctx, many, threads);
    std::vector<double> ratio;
    double many_best = 1e30;
    for (auto _ : state) {
        for (int round = 0; round < 7; round++) {
            double b = 1e30, t = 1e30;
            for (int r = 0; r < 3; r++) b = std::min(b, base.timed());
            for (int r = 0; r < 3; r++) t = std::min(t, rows.timed());
            ratio.push_back(t / b);
            many_best = std::min(many_best, t);
        }
    }
    std::sort(ratio.begin(), ratio.end());
    state.counters["tokens_vs_one"] = ratio[ratio.size() / 2];
    state.counters["us_per_layer"] = many_best / (double) layers * 1e6;
    tezo_free(ctx);
}

// One token's scores against the key cache as the decoder keeps it (each cell holds the keys of
// every key-value head side by side, so a head's rows are a cell apart) and against the same keys
// in a dense plane per head: the same bytes, read as short rows far apart or as one run. The
// 125M model's heads (12 over 4 of 64 values), each layer's cache its own, together larger than
// the shared cache; alternated in rounds, medians.
void BM_cached_scores(benchmark::State & state) {
    const int64_t n_kv = state.range(0), layers = 32;
    const int threads = (int) state.range(1);
    constexpr int64_t D = 64, n_head = 12, n_head_kv = 4;
    tezo_context * ctx = new_context((size_t) (2 * layers * n_kv * D * n_head_kv) * sizeof(tezo_fp16_t) + (64u << 20));
    std::vector<tezo_tensor *> cells, dense;
    for (int64_t l = 0; l < layers; l++) {
        tezo_tensor * cache = tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, D * n_head_kv, n_kv);
        fill_rows(cache, 700 + (uint32_t) l);
        tezo_tensor * k = tezo_view_3d(ctx, cache, D, n_kv, n_head_kv, cache->nb[1], D * sizeof(tezo_fp16_t), 0);
        tezo_tensor * kd = tezo_new_tensor_3d(ctx, TEZO_TYPE_F16, D, n_kv, n_head_kv);
        for (int64_t h = 0; h < n_head_kv; h++) {
            for (int64_t c = 0; c < n_kv; c++) {
                memcpy((char *) kd->data + h * kd->nb[2] + c * kd->nb[1], (const char *) k->data + h * k->nb[2] + c * k->nb[1],
                       D * sizeof(tezo_fp16_t));
            }
        }
        tezo_tensor * q = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, D, 1, n_head);
        fill_rows(q, 900 + (uint32_t) l);
        cells.push_back(tezo_mul_mat(ctx, k, q));
        dense.push_back(tezo_mul_mat(ctx, kd, q));
    }
    runner by_cells(ctx, cells, threads), by_dense(ctx, dense, threads);
    std::vector<double> tc, td;
    for (auto _ : state) {
        for (int round = 0; round < 9; round++) {
            double c = 1e30, d = 1e30;
            for (int r = 0; r < 3; r++) c = std::min(c, by_cells.timed());
            for (int r = 0; r < 3; r++) d = std::min(d, by_dense.timed());
            tc.push_back(c);
            td.push_back(d);
        }
    }
    std::sort(tc.begin(), tc.end());
    std::sort(td.begin(), td.end());
    state.counters["cells_us_per_layer"] = tc[tc.size() / 2] / (double) layers * 1e6;
    state.counters["dense_us_per_layer"] = td[td.size() / 2] / (double) layers * 1e6;
    state.counters["cells_vs_dense"] = td[td.size() / 2] / tc[tc.size() / 2];
    tezo_free(ctx);
}

void few_rows_shapes(benchmark::internal::Benchmark * b) {
    for (int64_t type : { TEZO_TYPE_Q8_0, TEZO_TYPE_Q4_0, TEZO_TYPE_Q4_K, TEZO_TYPE_F16, TEZO_TYPE_F32 }) {
        for (int64_t n : { 2, 4, 8, 16 }) {
            for (int64_t threads : { 1, 14 }) {
                b->Args({ type, n, threads, 2048, 5632 });
            }
            b->Args({ type, n, 14, 256, 704 });  // the default model's feed-forward weights
        }
    }
}

} // namespace

BENCHMARK(BM_few_rows_product)->Apply(few_rows_shapes)->Iterations(1)->Unit(benchmark::kMillisecond);
// 8 and 16 streams with 160 cached tokens each
BENCHMARK(BM_attention_products)
    ->Args({ 8, 1280, 14 })
    ->Args({ 16, 2560, 14 })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// after 3,936 cached tokens, at 8 and 14 threads
BENCHMARK(BM_cached_scores)->Args({ 3936, 8 })->Args({ 3936, 14 })->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_prompt_product_blas_vs_tiles)->Apply(prompt_shapes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mul_mat_f32_vs_sgemm)
    ->Args({ 1024, 1024, 1024 })
    ->Args({ 4096, 4096, 512 })
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_mul_mat_vec_bandwidth)
    ->Arg(TEZO_TYPE_Q8_0)
    ->Arg(TEZO_TYPE_Q4_0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

BENCHMARK_MAIN();
