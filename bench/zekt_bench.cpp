// Reading a model file's metadata (a 32k-token vocabulary and 300 tensor descriptions): the
// checked reader against one plain read of the same bytes, as the ratio "vs_fread".
#include "zekt.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Writes descriptions without tensor data, which keeps the file small: the data of one 4096 x 4096
// f16 tensor alone would take 32 MiB. The caller removes the file.
std::string write_model_meta() {
    const std::string path = "/tmp/vk-bench-" + std::to_string(getpid()) + ".zekt";
    // Room for 300 tensor headers and 4096 bytes to spare; no memory for tensor data is set aside.
    tezo_context * tctx = tezo_init({ 300 * tezo_tensor_overhead() + 4096, nullptr, true });
    zekt_context * ctx = zekt_init_empty();
    zekt_set_val_str(ctx, "general.architecture", "bench");
    std::vector<std::string> tokens(32000);
    std::vector<const char *> ptrs(tokens.size());
    std::vector<float> scores(tokens.size());
    for (size_t i = 0; i < tokens.size(); i++) {
        // The multiplier makes names of varied length, from "tok0" to "tok253400081", and no two
        // are equal.
        tokens[i] = "tok" + std::to_string(i * 7919);
        // The vector has its full size from the start, so the strings stay in place and these
        // pointers remain good until the write.
        ptrs[i] = tokens[i].c_str();
        scores[i] = -(float) i;
    }
    zekt_set_arr_str(ctx, "tokenizer.tokens", ptrs.data(), (int) ptrs.size());
    zekt_set_arr_data(ctx, "tokenizer.scores", ZEKT_TYPE_FLOAT32, scores.data(), (int) scores.size());
    for (int i = 0; i < 300; i++) {
        tezo_tensor * t = tezo_new_tensor_2d(tctx, TEZO_TYPE_F16, 4096, 4096);
        tezo_format_name(t, "blk.%d.weight", i);
        zekt_add_tensor(ctx, t);
    }
    zekt_write_to_file(ctx, path.c_str(), true);
    zekt_free(ctx);
    tezo_free(tctx);
    return path;
}

double seconds_of_fread(const std::string & path, int reps) {
    // Far larger than the metadata, so one fread takes in the whole file. The vector fills its
    // memory before the clock starts, which keeps page faults out of the baseline.
    std::vector<char> buf(64 << 20);
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; r++) {
        // The file is opened anew each time because the reader under test opens it by path as
        // well.
        FILE * f = fopen(path.c_str(), "rb");
        const size_t n = fread(buf.data(), 1, buf.size(), f);
        benchmark::DoNotOptimize(n);
        fclose(f);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

void BM_zekt_read_meta(benchmark::State & state) {
    const std::string path = write_model_meta();
    // Runs first on the same file, so its reads also warm the file cache for the measured loop.
    const double baseline = seconds_of_fread(path, 20);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        zekt_context * ctx = zekt_init_from_file(path.c_str(), { true, nullptr });
        benchmark::DoNotOptimize(ctx);
        zekt_free(ctx);
    }
    const double per_read = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                            (double) state.iterations();
    // Both sides are seconds for one read of the file, so 3 would mean the checked reader takes
    // three times as long as the plain read.
    state.counters["vs_fread"] = per_read / baseline;
    remove(path.c_str());
}
BENCHMARK(BM_zekt_read_meta)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
