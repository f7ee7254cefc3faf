// The tiled f32 kernel against OpenBLAS's sgemm on the same product, both on 8 threads. Each
// iteration times four calls of each; the counters report both rates and the ratio
// tiled / blas (target: at least 0.5).
#include "quants/sgemm.h"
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

} // namespace

BENCHMARK(BM_sgemm_tiled_vs_blas)
    ->Args({1024, 1024, 1024})
    ->Args({4096, 4096, 512})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

BENCHMARK_MAIN();
