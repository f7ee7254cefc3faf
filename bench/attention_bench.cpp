// FLASH_ATTN_EXT for one query token over an f16 key/value cache: the rate at which it reads K
// and V, as a fraction of the read rate of a plain sum over as many bytes with as many threads
// (one, or up to eight), measured in the same iteration. SOFT_MAX, RMS_NORM and ROPE over rows of 4096 values: the
// AVX2 form's time against the scalar form's, measured in the same iteration.
#include "tezo.h"
#include "kernels/isa.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int bench_threads() { return (int) std::max(1u, std::min(8u, std::thread::hardware_concurrency())); }

// One graph in its own context with its plan and work buffer.
struct graph_run {
    tezo_context * ctx = nullptr;
    tezo_cgraph * gf = nullptr;
    tezo_cplan plan{};
    std::vector<uint8_t> work;
    void finish(tezo_tensor * out, int n_threads) {
        gf = tezo_new_graph(ctx);
        tezo_build_forward_expand(gf, out);
        plan = tezo_graph_plan(gf, n_threads);
        work.resize(plan.work_size);
        plan.work_data = work.empty() ? nullptr : work.data();
    }
    void run() { tezo_graph_compute(gf, &plan); }
    ~graph_run() { tezo_free(ctx); }
};

void fill(tezo_tensor * t, float scale) {
    const int64_t n = tezo_nelements(t);
    for (int64_t i = 0; i < n; i++) tezo_set_f32_1d(t, (int) i, scale * std::sin(0.37f * (float) i));
}

// Sums n bytes with n_threads threads, each reading its own slice once.
uint64_t read_all(const uint64_t * p, size_t words, int n_threads) {
    std::vector<std::thread> th;
    std::vector<uint64_t> sums((size_t) n_threads);
    for (int t = 0; t < n_threads; t++) {
        th.emplace_back([&, t] {
            const size_t a = words * t / n_threads, b = words * (t + 1) / n_threads;
            uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            for (size_t i = a; i + 4 <= b; i += 4) {
                s0 += p[i];
                s1 += p[i + 1];
                s2 += p[i + 2];
                s3 += p[i + 3];
            }
            sums[t] = s0 + s1 + s2 + s3;
        });
    }
    for (auto & x : th) x.join();
    uint64_t s = 0;
    for (uint64_t v : sums) s += v;
    return s;
}

void BM_flash_attn_ext_decode(benchmark::State & state) {
    const int64_t n_kv = state.range(0), D = 128, n_head = 32, n_head_kv = 8;
    const int n_threads = state.range(1) == 0 ? 1 : bench_threads();
    graph_run g;
    g.ctx = tezo_init({ (size_t) (4 * D * n_kv * n_head_kv * 2 + (64u << 20)), nullptr, false });
    tezo_tensor * q = tezo_new_tensor_3d(g.ctx, TEZO_TYPE_F32, D, 1, n_head);
    tezo_tensor * k = tezo_new_tensor_3d(g.ctx, TEZO_TYPE_F16, D, n_kv, n_head_kv);
    tezo_tensor * v = tezo_new_tensor_3d(g.ctx, TEZO_TYPE_F16, D, n_kv, n_head_kv);
    tezo_tensor * m = tezo_new_tensor_2d(g.ctx, TEZO_TYPE_F16, n_kv, TEZO_KQ_MASK_PAD);
    fill(q, 1.0f);
    fill(k, 1.0f);
    fill(v, 1.0f);
    tezo_set_zero(m);
    g.finish(tezo_flash_attn_ext(g.ctx, q, k, v, m, 1.0f / std::sqrt((float) D), 0.0f), n_threads);

    const size_t kv_bytes = tezo_nbytes(k) + tezo_nbytes(v);
    std::vector<uint64_t> buf(kv_bytes / 8, 1);
    double t_attn = 0, t_read = 0;
    uint64_t sink = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        g.run();
        t_attn += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        sink += read_all(buf.data(), buf.size(), n_threads);
        t_read += seconds_since(t0);
    }
    benchmark::DoNotOptimize(sink);
    const double iters = (double) state.iterations();
    state.counters["kv_GBps"] = kv_bytes * iters / t_attn / 1e9;
    state.counters["read_GBps"] = kv_bytes * iters / t_read / 1e9;
    state.counters["fraction"] = t_read / t_attn;
    state.counters["threads"] = n_threads;
}
BENCHMARK(BM_flash_attn_ext_decode)->ArgsProduct({ { 512, 1024, 2048, 4096, 8192 }, { 0, 1 } })->UseRealTime();

enum row_kernel { SOFT_MAX, RMS_NORM, ROPE };

// Rows of 4096 values, 16 rows, one thread: AVX2 time against scalar time. The rotary rows
// share one position, as the heads of one token do.
void BM_rows_4096(benchmark::State & state) {
    const row_kernel kind = (row_kernel) state.range(0);
    const int64_t n = 4096, rows = 16;
    graph_run g;
    g.ctx = tezo_init({ 16u << 20, nullptr, false });
    tezo_tensor * x = tezo_new_tensor_3d(g.ctx, TEZO_TYPE_F32, n, rows, 1);
    fill(x, 3.0f);
    tezo_tensor * out = nullptr;
    switch (kind) {
        case SOFT_MAX: out = tezo_soft_max_ext(g.ctx, x, nullptr, 0.125f, 0.0f); break;
        case RMS_NORM: out = tezo_rms_norm(g.ctx, x, 1e-5f); break;
        case ROPE: {
            tezo_tensor * pos = tezo_new_tensor_1d(g.ctx, TEZO_TYPE_I32, 1);
            tezo_set_i32_1d(pos, 0, 77);
            out = tezo_rope(g.ctx, x, pos, (int) n, 0, 0);
            break;
        }
    }
    g.finish(out, 1);
    double t_simd = 0, t_scalar = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        g.run();
        t_simd += seconds_since(t0);
        tezo_isa_force_scalar(true);
        t0 = std::chrono::steady_clock::now();
        g.run();
        t_scalar += seconds_since(t0);
        tezo_isa_force_scalar(false);
    }
    state.counters["simd_us"] = t_simd / state.iterations() * 1e6;
    state.counters["scalar_us"] = t_scalar / state.iterations() * 1e6;
    state.counters["speedup"] = t_scalar / t_simd;
    state.SetLabel(kind == SOFT_MAX ? "soft_max" : kind == RMS_NORM ? "rms_norm" : "rope");
}
BENCHMARK(BM_rows_4096)->Arg(SOFT_MAX)->Arg(RMS_NORM)->Arg(ROPE)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
