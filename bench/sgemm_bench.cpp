// The tiled f32 kernel against OpenBLAS's sgemm on the same product, both on 8 threads. Each
// iteration times four calls of each; the counters report both rates and the ratio
// tiled / blas (target: at least 0.5).
//
// One-token products of q8_0 and q4_0 weights on one thread: the tiled kernel against the
// type's dot product row by row, over weights larger than the caches, in weight bytes per second
// (tiled_vs_dot: the tiles should read as fast as the dot products).
#include "quants/tiled/sgemm.h"
#include "tezo.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

extern "C" void openblas_set_num_threads(int num_threads);

namespace {

constexpr int THREADS = 8;

// C(i, j) = dot(A row i, B row j) with C rows of m elements, which is C = B * A^T row-major.
void blas_product(int64_t m, int64_t n, int64_t k, const float * A, const float * B, float * C) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int) n, (int) m, (int) k, 1.0f, B,
                (int) k, A, (int) k, 0.0f, C, (int) m);
}

void tiled_product(int64_t m, int64_t n, int64_t k, const float * A, const float * B, float * C) {
    std::vector<std::thread> workers;
    for (int ith = 1; ith < THREADS; ith++) {
        workers.emplace_back([=] {
            vembafile_sgemm(m, n, k, A, k, B, k, C, m, ith, THREADS, TEZO_TASK_TYPE_COMPUTE, TEZO_TYPE_F32,
                            TEZO_TYPE_F32, TEZO_TYPE_F32);
        });
    }
    vembafile_sgemm(m, n, k, A, k, B, k, C, m, 0, THREADS, TEZO_TASK_TYPE_COMPUTE, TEZO_TYPE_F32, TEZO_TYPE_F32,
                    TEZO_TYPE_F32);
    for (auto & w : workers) {
        w.join();
    }
}

template <typename F>
double seconds(F && f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_sgemm_tiled_vs_blas(benchmark::State & state) {
    const int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    std::mt19937 gen(42);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> A(m * k), B(n * k), C_blas(m * n), C_tiled(m * n);
    for (auto & x : A) { x = dist(gen); }
    for (auto & x : B) { x = dist(gen); }
    openblas_set_num_threads(THREADS);

    blas_product(m, n, k, A.data(), B.data(), C_blas.data());   // warm both up
    tiled_product(m, n, k, A.data(), B.data(), C_tiled.data());
    double worst = 0.0;
    for (int64_t e = 0; e < m * n; e++) {
        worst = std::max(worst, (double) std::fabs(C_blas[e] - C_tiled[e]));
    }

    // OpenBLAS's workers spin for a while after each call; the pause keeps them off the cores
    // while the tiled kernel's threads run.
    double t_blas = 0.0, t_tiled = 0.0;
    int64_t calls = 0;
    for (auto _ : state) {
        for (int r = 0; r < 4; r++) {
            t_blas += seconds([&] { blas_product(m, n, k, A.data(), B.data(), C_blas.data()); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int r = 0; r < 4; r++) {
            t_tiled += seconds([&] { tiled_product(m, n, k, A.data(), B.data(), C_tiled.data()); });
        }
        calls += 4;
        benchmark::DoNotOptimize(C_tiled.data());
    }
    const double flops = 2.0 * (double) m * (double) n * (double) k * (double) calls;
    state.counters["blas_GFLOPS"] = flops / t_blas * 1e-9;
    state.counters["tiled_GFLOPS"] = flops / t_tiled * 1e-9;
    state.counters["tiled_vs_blas"] = t_blas / t_tiled;
    state.counters["max_abs_diff"] = worst;
}

void BM_sgemm_q0_vec_vs_dot(benchmark::State & state) {
    const tezo_type type = (tezo_type) state.range(0);
    const int64_t k = 4096, m = 4096, mats = 6;
    const size_t row = tezo_row_size(type, k);
    const tezo_type_traits traits = tezo_internal_get_type_traits(type);
    std::vector<uint8_t> W(row * (size_t) (m * mats));
    std::vector<uint8_t> x(tezo_row_size(TEZO_TYPE_Q8_0, k));
    std::vector<float> C_tiled(m), C_dot(m);
    {
        std::mt19937 gen(7);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<float> v(k);
        for (int64_t r = 0; r < m * mats; r++) {
            for (auto & e : v) { e = dist(gen); }
            traits.from_float(v.data(), W.data() + row * (size_t) r, k);
        }
        for (auto & e : v) { e = dist(gen); }
        tezo_internal_get_type_traits(TEZO_TYPE_Q8_0).from_float(v.data(), x.data(), k);
    }
    const int64_t blocks = k / 32;
    auto tiled = [&](int64_t mat) {
        vembafile_sgemm(m, 1, blocks, W.data() + row * (size_t) (m * mat), blocks, x.data(), blocks,
                        C_tiled.data(), m, 0, 1, TEZO_TASK_TYPE_COMPUTE, type, TEZO_TYPE_Q8_0, TEZO_TYPE_F32);
    };
    auto dot = [&](int64_t mat) {
        const uint8_t * w = W.data() + row * (size_t) (m * mat);
        for (int64_t r = 0; r < m; r++) {
            traits.vec_dot((int) k, &C_dot[r], 0, w + row * (size_t) r, 0, x.data(), 0, 1);
        }
    };
    double t_tiled = 0.0, t_dot = 0.0;
    for (auto _ : state) {
        for (int64_t mat = 0; mat < mats; mat++) {
            t_tiled += seconds([&] { tiled(mat); });
        }
        for (int64_t mat = 0; mat < mats; mat++) {
            t_dot += seconds([&] { dot(mat); });
        }
        benchmark::DoNotOptimize(C_tiled.data());
        benchmark::DoNotOptimize(C_dot.data());
    }
    const double bytes = (double) W.size() * (double) state.iterations();
    state.counters["tiled_GBps"] = bytes / t_tiled * 1e-9;
    state.counters["dot_GBps"] = bytes / t_dot * 1e-9;
    state.counters["tiled_vs_dot"] = t_dot / t_tiled;
    state.SetLabel(tezo_type_name(type));
}

} // namespace

BENCHMARK(BM_sgemm_q0_vec_vs_dot)
    ->Arg(TEZO_TYPE_Q8_0)
    ->Arg(TEZO_TYPE_Q4_0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_sgemm_tiled_vs_blas)
    ->Args({1024, 1024, 1024})
    ->Args({4096, 4096, 512})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

BENCHMARK_MAIN();
