// One token through one weight matrix: the matrix-vector product done row by row through the
// type's vec_dot, with rows split over persistent workers. The weights rotate over more than
// 1 GB so that no matrix is in cache when it is read. The figure is the weight bytes read per
// second, and its ratio to a plain AVX2 read of the same bytes by the same workers, measured in
// the same run.
//
// And each dot kernel with its weights in cache (BM_dot_in_cache): every thread multiplies its
// own rows, small enough for its second-level cache, over and over; for q4_0 and q8_0 also the
// tile kernels of the tiled matrix kernel, which take those one-token products in MUL_MAT. The
// figure is GB/s of weights at 1 and 8 threads against the 8-thread read from memory of the same
// run: "vs_read" is the 8-thread rate over that read, "thread_vs_share" the 1-thread rate over
// one eighth of it (target for both: at least 2, the headroom that lets a product stay at the
// speed of memory).
#include "tezo-quants.h"
#include "quants/tiled/sgemm.h"

#include "bench_threads.h"

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr size_t ROTATION_BYTES = (size_t) 1200 << 20;

// One buffer of raw blocks shared by every type. Bit 14 of each 16-bit word is cleared so
// that every half-precision field is finite and below 2; codes stay otherwise random.
uint8_t * weight_pool() {
    static uint8_t * pool = [] {
        void * p = nullptr;
        if (posix_memalign(&p, 1 << 21, ROTATION_BYTES) != 0) abort();
        madvise(p, ROTATION_BYTES, MADV_HUGEPAGE);
        uint64_t s = 0x9e3779b97f4a7c15ull;
        uint64_t * w = (uint64_t *) p;
        for (size_t i = 0; i < ROTATION_BYTES / 8; i++) {
            s ^= s << 13; s ^= s >> 7; s ^= s << 17;
            w[i] = s & 0xBFFFBFFFBFFFBFFFull;
        }
        return (uint8_t *) p;
    }();
    return pool;
}

// Every weight format of the list, and f16 as the unquantized partner.
const tezo_type TYPES[] = {
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq) TEZO_TYPE_##T,
#include "kernels/formats.inc"
    TEZO_TYPE_F16,
};
struct shape { int64_t rows, cols; };
const shape SHAPES[] = { { 4096, 4096 }, { 4096, 14336 } };

void BM_matvec(benchmark::State & state) {
    const tezo_type type = TYPES[state.range(0)];
    const shape sh = SHAPES[state.range(1)];
    const int nth = (int) state.range(2);
    const tezo_type_traits tt = tezo_internal_get_type_traits(type);
    if (!tt.vec_dot) {
        state.SkipWithError("this type has no vec_dot in this build");
        return;
    }
    const tezo_type_traits yt = tezo_internal_get_type_traits(tt.vec_dot_type);
    const size_t row_bytes = tezo_row_size(type, sh.cols);
    const size_t mat_bytes = row_bytes * (size_t) sh.rows;
    const size_t nmat = ROTATION_BYTES / mat_bytes;
    uint8_t * pool = weight_pool();

    std::vector<float> x((size_t) sh.cols);
    for (int64_t i = 0; i < sh.cols; i++) x[i] = (float) ((i * 37) % 101) / 50.0f - 1.0f;
    std::vector<uint8_t> xq(tezo_row_size(tt.vec_dot_type, sh.cols));
    if (yt.from_float) {
        yt.from_float(x.data(), xq.data(), sh.cols);
    } else {
        memcpy(xq.data(), x.data(), xq.size());   // f32 partners take the row as it is
    }
    std::vector<float> out((size_t) sh.rows);
    vk_bench::crew pool_threads(nth);
    const int64_t dr = (sh.rows + nth - 1) / nth;

    // Baseline: the same workers read the same rotation with plain AVX2 loads; the best of
    // three passes over it, so that a neighbour's burst does not lower the bar.
    std::atomic<uint64_t> sink{0};
    double base_rate = 0.0;
    for (int pass = 0; pass < 3; pass++) {
        const auto b0 = std::chrono::steady_clock::now();
        for (size_t m = 0; m < nmat; m++) {
            const uint8_t * w = pool + m * mat_bytes;
            pool_threads.run([&](int ith, int n) {
                const int64_t r0 = dr * ith, r1 = std::min<int64_t>(sh.rows, r0 + dr);
                if (r0 < r1) sink += vk_bench::read_sum(w + r0 * row_bytes, (size_t) (r1 - r0) * row_bytes);
                (void) n;
            });
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - b0).count();
        base_rate = std::max(base_rate, (double) (nmat * mat_bytes) / secs);
    }
    benchmark::DoNotOptimize(sink.load());

    size_t m = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const uint8_t * w = pool + (m++ % nmat) * mat_bytes;
        pool_threads.run([&](int ith, int n) {
            const int64_t r0 = dr * ith, r1 = std::min<int64_t>(sh.rows, r0 + dr);
            for (int64_t r = r0; r < r1; r++) {
                tt.vec_dot((int) sh.cols, &out[r], 0, w + r * row_bytes, 0, xq.data(), 0, 1);
            }
            (void) n;
        });
        benchmark::DoNotOptimize(out.data());
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = (double) mat_bytes * (double) state.iterations() / secs;
    state.SetBytesProcessed((int64_t) (mat_bytes * state.iterations()));
    state.counters["GB/s"] = rate / 1e9;
    state.counters["read_GB/s"] = base_rate / 1e9;
    state.counters["of_read"] = rate / base_rate;
    state.SetLabel(std::string(tt.type_name) + " " + std::to_string(sh.rows) + "x" + std::to_string(sh.cols));
}

void args(benchmark::internal::Benchmark * b) {
    for (int t = 0; t < (int) (sizeof(TYPES) / sizeof(TYPES[0])); t++) {
        for (int s = 0; s < 2; s++) {
            for (int nth : { 1, 8 }) b->Args({ t, s, nth });
        }
    }
}

// ---------------------------------------------------------------------------------------------
// In cache.

constexpr int64_t IN_CACHE_COLS = 4096;
constexpr size_t IN_CACHE_BYTES = 160 << 10;  // per thread, with room for the activations in 512 KiB

// The 8-thread read of the rotation, the best of three passes.
double memory_read_rate(vk_bench::crew & readers) {
    uint8_t * pool = weight_pool();
    double best = 0.0;
    for (int pass = 0; pass < 3; pass++) {
        const double secs = vk_bench::seconds([&] { readers.read(pool, ROTATION_BYTES); });
        best = std::max(best, (double) ROTATION_BYTES / secs);
    }
    return best;
}

// Weight bytes per second of nth threads, each multiplying its own rows (in its cache) by its
// own activation row, pass after pass, through vec_dot or (tiles) the tiled kernel's entry.
double in_cache_rate(vk_bench::crew & threads, tezo_type type, bool tiles) {
    const tezo_type_traits tt = tezo_internal_get_type_traits(type);
    const size_t row_bytes = tezo_row_size(type, IN_CACHE_COLS);
    const int64_t rows = std::max<int64_t>(6, (int64_t) (IN_CACHE_BYTES / row_bytes) / 6 * 6);
    const int64_t blocks = IN_CACHE_COLS / tezo_blck_size(type);
    const int nth = threads.size();
    std::vector<std::vector<uint8_t>> w((size_t) nth), xq((size_t) nth);
    std::vector<std::vector<float>> out((size_t) nth, std::vector<float>((size_t) rows));
    std::vector<float> x((size_t) IN_CACHE_COLS);
    for (int64_t i = 0; i < IN_CACHE_COLS; i++) x[i] = (float) ((i * 37) % 101) / 50.0f - 1.0f;
    for (int t = 0; t < nth; t++) {
        w[t].assign(weight_pool() + (size_t) t * row_bytes * rows, weight_pool() + (size_t) (t + 1) * row_bytes * rows);
        xq[t].resize(tezo_row_size(tt.vec_dot_type, IN_CACHE_COLS));
        tezo_internal_get_type_traits(tt.vec_dot_type).from_float(x.data(), xq[t].data(), IN_CACHE_COLS);
    }
    auto pass = [&](int ith, int passes) {
        const uint8_t * wt = w[ith].data();
        const uint8_t * yt = xq[ith].data();
        float * o = out[ith].data();
        for (int p = 0; p < passes; p++) {
            if (tiles) {
                vembafile_sgemm(rows, 1, blocks, wt, blocks, yt, blocks, o, rows, 0, 1, 1, type, tt.vec_dot_type,
                                TEZO_TYPE_F32);
            } else {
                for (int64_t r = 0; r < rows; r++) {
                    tt.vec_dot((int) IN_CACHE_COLS, &o[r], 0, wt + r * row_bytes, 0, yt, 0, 1);
                }
            }
            benchmark::DoNotOptimize(o);
        }
    };
    threads.run([&](int ith, int) { pass(ith, 20); });  // warm the caches
    // Passes for about 30 ms at the single-thread rate of 10 GB/s.
    const int passes = std::max(10, (int) (3e8 / (double) (row_bytes * rows)));
    const double secs = vk_bench::seconds([&] { threads.run([&](int ith, int) { pass(ith, passes); }); });
    return (double) row_bytes * (double) rows * passes * nth / secs;
}

// The dot kernels of every listed format, then the q4_0 and q8_0 tiles.
struct in_cache_case {
    tezo_type type;
    bool tiles;
};
std::vector<in_cache_case> in_cache_cases() {
    std::vector<in_cache_case> c;
    for (tezo_type t : TYPES) {
        if (t != TEZO_TYPE_F16) c.push_back({ t, false });
    }
    c.push_back({ TEZO_TYPE_Q4_0, true });
    c.push_back({ TEZO_TYPE_Q8_0, true });
    return c;
}

void BM_dot_in_cache(benchmark::State & state) {
    const in_cache_case c = in_cache_cases()[(size_t) state.range(0)];
    vk_bench::crew one(1), eight(8);
    double r1 = 0.0, r8 = 0.0, read = 0.0;
    for (auto _ : state) {
        read += memory_read_rate(eight);
        r1 += in_cache_rate(one, c.type, c.tiles);
        r8 += in_cache_rate(eight, c.type, c.tiles);
    }
    const double n = (double) state.iterations();
    state.counters["1t_GBps"] = r1 / n * 1e-9;
    state.counters["8t_GBps"] = r8 / n * 1e-9;
    state.counters["read_8t_GBps"] = read / n * 1e-9;
    state.counters["vs_read"] = r8 / read;
    state.counters["thread_vs_share"] = r1 / (read / 8.0);
    state.SetLabel(std::string(tezo_type_name(c.type)) + (c.tiles ? " tiles" : " vec_dot"));
}

void in_cache_args(benchmark::internal::Benchmark * b) {
    for (size_t i = 0; i < in_cache_cases().size(); i++) b->Arg((int) i);
}

} // namespace

BENCHMARK(BM_matvec)->Apply(args)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dot_in_cache)->Apply(in_cache_args)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
