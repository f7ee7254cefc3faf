// One token through one weight matrix: the matrix-vector product done row by row through the
// type's vec_dot, with rows split over std::thread workers. The weights rotate over more than
// 1 GB so that no matrix is in cache when it is read. The figure is the weight bytes read per
// second over a pass of the rotation, and its ratio to a plain wide read of the same bytes by
// the same workers, passes of the two alternating in the same run (best pass of each).
#include "tezo-quants.h"

#include "memory_read.h"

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

// Persistent workers that meet at an atomic generation counter: spawning threads per product
// would cost more than a small product takes.
class workers {
public:
    explicit workers(int n) : n_(n) {
        for (int i = 1; i < n; i++) {
            threads_.emplace_back([this, i] { loop(i); });
        }
    }
    ~workers() {
        stop_.store(true);
        gen_.fetch_add(1);
        for (auto & t : threads_) t.join();
    }
    // Runs f(ith, nth) on every worker, the caller being worker 0, and waits for all.
    void run(const std::function<void(int, int)> & f) {
        job_ = &f;
        done_.store(0);
        gen_.fetch_add(1, std::memory_order_release);
        f(0, n_);
        while (done_.load(std::memory_order_acquire) != n_ - 1) spin_pause();
    }

private:
    void loop(int i) {
        uint64_t seen = 0;
        for (;;) {
            uint64_t g;
            while ((g = gen_.load(std::memory_order_acquire)) == seen) spin_pause();
            seen = g;
            if (stop_.load()) return;
            (*job_)(i, n_);
            done_.fetch_add(1, std::memory_order_release);
        }
    }

    int n_;
    std::vector<std::thread> threads_;
    std::atomic<uint64_t> gen_{0};
    std::atomic<int> done_{0};
    std::atomic<bool> stop_{false};
    const std::function<void(int, int)> * job_ = nullptr;
};

// Every weight format of the list, and f16 as the unquantized partner.
const tezo_type TYPES[] = {
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq) TEZO_TYPE_##T,
#include "quants/formats.inc"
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
    workers pool_threads(nth);
    const int64_t dr = (sh.rows + nth - 1) / nth;

    // Passes over the whole rotation, each product pass followed by a baseline pass in which the
    // same workers read the same bytes with plain wide loads. On a shared machine a neighbour's
    // burst can slow either; the best pass of each is the figure, so both face the same luck.
    std::atomic<uint64_t> sink{0};
    const double rotation = (double) (nmat * mat_bytes);
    double best_rate = 0.0, base_rate = 0.0;
    const auto pass = [&](bool product) {
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t m = 0; m < nmat; m++) {
            const uint8_t * w = pool + m * mat_bytes;
            pool_threads.run([&](int ith, int n) {
                const int64_t r0 = dr * ith, r1 = std::min<int64_t>(sh.rows, r0 + dr);
                if (product) {
                    for (int64_t r = r0; r < r1; r++) {
                        tt.vec_dot((int) sh.cols, &out[r], 0, w + r * row_bytes, 0, xq.data(), 0, 1);
                    }
                } else if (r0 < r1) {
                    sink += read_sum(w + r0 * row_bytes, (size_t) (r1 - r0) * row_bytes);
                }
                (void) n;
            });
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        const double secs = pass(true);
        state.SetIterationTime(secs);
        benchmark::DoNotOptimize(out.data());
        best_rate = std::max(best_rate, rotation / secs);
        base_rate = std::max(base_rate, rotation / pass(false));
    }
    benchmark::DoNotOptimize(sink.load());
    state.SetBytesProcessed((int64_t) rotation * (int64_t) state.iterations());
    state.counters["GB/s"] = best_rate / 1e9;
    state.counters["read_GB/s"] = base_rate / 1e9;
    state.counters["of_read"] = best_rate / base_rate;
    state.SetLabel(std::string(tt.type_name) + " " + std::to_string(sh.rows) + "x" + std::to_string(sh.cols));
}

void args(benchmark::internal::Benchmark * b) {
    for (int t = 0; t < (int) (sizeof(TYPES) / sizeof(TYPES[0])); t++) {
        for (int s = 0; s < 2; s++) {
            for (int nth : { 1, 8 }) b->Args({ t, s, nth });
        }
    }
}

} // namespace

BENCHMARK(BM_matvec)->Apply(args)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
