// Loading a 1 GiB model from a warm file cache: through reads against a plain sequential read of
// the same bytes into the same memory, and through the mapping against the read path. Each
// iteration times all three, so the ratios come from one run on one machine state.
#include "load/model_loader.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

constexpr int     N_TENSORS = 64;
constexpr int64_t NE0 = 4096, NE1 = 2048;                          // f16: 16 MiB per tensor
constexpr size_t  TENSOR_BYTES = (size_t) NE0 * NE1 * 2;
constexpr size_t  DATA_BYTES = TENSOR_BYTES * N_TENSORS;           // 1 GiB

void quiet(tezo_log_level, const char *, void *) {}

struct model_file {
    std::string path;
    size_t      data_offset = 0;

    model_file() {
        const char * tmp = getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vk-bench-model-" + std::to_string(getpid()) + ".zekt";

        std::unique_ptr<uint8_t[]> tensor(new uint8_t[TENSOR_BYTES]);
        for (size_t i = 0; i < TENSOR_BYTES; i++) tensor[i] = (uint8_t) ((i * 131) >> 3 & 0x3F);

        zekt_context * zekt = zekt_init_empty();
        zekt_set_val_str(zekt, "general.architecture", "vemba");
        tezo_context * ctx = tezo_init({ (N_TENSORS + 1) * tezo_tensor_overhead(), nullptr, true });
        for (int i = 0; i < N_TENSORS; i++) {
            tezo_tensor * t = tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, NE0, NE1);
            char name[64];
            snprintf(name, sizeof(name), "blk.%d.weight", i);
            tezo_set_name(t, name);
            t->data = tensor.get();
            zekt_add_tensor(zekt, t);
        }
        // Metadata through the library's writer, then the data streamed after it: the tensors
        // are multiples of the alignment, so they need no padding between them.
        if (!zekt_write_to_file(zekt, path.c_str(), true)) abort();
        data_offset = zekt_get_meta_size(zekt);
        FILE * f = fopen(path.c_str(), "ab");
        for (int i = 0; i < N_TENSORS; i++) {
            if (fwrite(tensor.get(), 1, TENSOR_BYTES, f) != TENSOR_BYTES) abort();
        }
        fclose(f);
        zekt_free(zekt);
        tezo_free(ctx);
    }
    ~model_file() { remove(path.c_str()); }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The baseline: the data section read in the loader's unit (one tensor per call) into memory
// that is already mapped, so neither side pays for first-touch page faults.
void plain_read(const model_file & m, uint8_t * dst) {
    FILE * f = fopen(m.path.c_str(), "rb");
    fseeko(f, (off_t) m.data_offset, SEEK_SET);
    for (int i = 0; i < N_TENSORS; i++) {
        if (fread(dst + (size_t) i * TENSOR_BYTES, 1, TENSOR_BYTES, f) != TENSOR_BYTES) abort();
    }
    fclose(f);
}

// Opens the model, creates its tensors in ctx memory (pool) or as headers only, and loads them.
void load(const model_file & m, bool use_mmap, uint8_t * pool, size_t pool_size) {
    vemba_model_loader ml(m.path, use_mmap, false, nullptr);
    tezo_context * ctx = tezo_init({ pool_size, use_mmap ? nullptr : pool, use_mmap });
    for (const auto & w : ml.weight_index) {
        ml.create_tensor(ctx, tezo_get_name(w.tensor), { w.tensor->ne[0], w.tensor->ne[1] });
    }
    ml.done_getting_tensors();
    ml.init_mappings(true, nullptr);
    vemba_model_loader::buffer_map bufs;
    if (use_mmap) bufs[0] = nullptr;  // used in place
    if (!ml.load_all_data(ctx, bufs, nullptr, nullptr, nullptr)) abort();
    benchmark::DoNotOptimize(tezo_get_first_tensor(ctx)->data);
    tezo_free(ctx);
}

void BM_model_load(benchmark::State & state) {
    vemba_log_set(quiet, nullptr);
    static const model_file m;
    const size_t pool_size = (N_TENSORS + 1) * tezo_tensor_overhead() + DATA_BYTES + N_TENSORS * 64;
    std::unique_ptr<uint8_t[]> pool(new uint8_t[pool_size + 64]);
    uint8_t * pool_aligned = (uint8_t *) (((uintptr_t) pool.get() + 63) & ~(uintptr_t) 63);
    memset(pool_aligned, 0, pool_size);
    plain_read(m, pool_aligned);  // warms the file cache

    double t_plain = 0, t_read = 0, t_mmap = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        plain_read(m, pool_aligned);
        t_plain += seconds_since(t0);

        t0 = std::chrono::steady_clock::now();
        load(m, false, pool_aligned, pool_size);
        const double read = seconds_since(t0);
        t_read += read;

        t0 = std::chrono::steady_clock::now();
        load(m, true, nullptr, (N_TENSORS + 1) * tezo_tensor_overhead());
        t_mmap += seconds_since(t0);
        state.SetIterationTime(read);
    }
    const double n = (double) state.iterations();
    state.counters["plain_GB/s"] = DATA_BYTES * n / t_plain / 1e9;
    state.counters["read_GB/s"]  = DATA_BYTES * n / t_read / 1e9;
    state.counters["read_of_plain"] = t_plain / t_read;   // the read path's speed as a share of a plain read
    state.counters["mmap_ms"] = t_mmap / n * 1e3;
    state.counters["mmap_of_read"]  = t_mmap / t_read;    // the mapped path's time as a share of the read path's
    vemba_log_set(nullptr, nullptr);
}
BENCHMARK(BM_model_load)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
