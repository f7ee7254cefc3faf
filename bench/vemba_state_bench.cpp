// Session files against plain files: saving and loading the state of a context holding 4,096
// tokens of a factory model, against writing and reading the same bytes with one stdio call each,
// timed in the same iterations. The figures are speeds relative to the plain file, 1 = as fast.
#include "vemba_bench_models.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using vk_bench::clock_type;
using vk_bench::seconds;

// Serves as the context size, the training length and the session's token count at once. It is a
// multiple of 512, so the decode loop below runs exactly 8 full batches.
constexpr uint32_t N_TOKENS = 4096;

// A context whose cache holds N_TOKENS tokens of one sequence, decoded in batches of 512.
std::unique_ptr<vk_bench::model_and_context> filled_context() {
    // The vocabulary size set here has to match the 1024 written out in the benchmark's own token
    // formula; with both equal, the token list saved in the session is the one that was decoded.
    vk_test::tiny_model_spec spec;
    spec.n_layer = 4;
    spec.n_embd = 256;
    spec.n_head = 8;
    spec.n_head_kv = 8;
    spec.n_ff = 512;
    spec.n_vocab = 1024;
    spec.n_ctx_train = N_TOKENS;
    spec.type = TEZO_TYPE_F16;
    auto mc = vk_bench::load_with_context(spec, N_TOKENS, 512);
    if (mc->ctx == nullptr) {
        return mc;
    }
    std::vector<vemba_token> tokens(512);
    for (uint32_t p = 0; p < N_TOKENS; p += 512) {
        for (uint32_t i = 0; i < 512; i++) {
            tokens[i] = (vemba_token) ((p + i) * 7919 % spec.n_vocab);
        }
        // p is the position of the batch's first token, so the batches follow on from each other
        // at 0, 512, 1024 and so on up to 3584.
        vemba_batch batch = vemba_batch_get_one(tokens.data(), 512, (int32_t) p, 0);
        if (vemba_decode(mc->ctx, batch) != 0) {
            // The caller tests nothing but ctx, so the null pointer is how a failed decode reaches
            // it; without it the caller would go on with a freed context.
            vemba_free(mc->ctx);
            mc->ctx = nullptr;
            return mc;
        }
    }
    // Ends the decode work before the context is handed over, so that none of it is counted in the
    // first timed save.
    vemba_synchronize(mc->ctx);
    return mc;
}

// The clock covers open, one write and close, the same span a session save has to cover, including
// what stdio flushes at the close.
double plain_write(const std::string & path, const std::vector<uint8_t> & bytes) {
    const auto t0 = clock_type::now();
    FILE * f = fopen(path.c_str(), "wb");
    const size_t n = fwrite(bytes.data(), bytes.size(), 1, f);
    fclose(f);
    benchmark::DoNotOptimize(n);
    return seconds(t0, clock_type::now());
}

// The buffer's size sets how much is read. Its memory has been written before, so the timing
// carries no first-touch page faults.
double plain_read(const std::string & path, std::vector<uint8_t> & bytes) {
    const auto t0 = clock_type::now();
    FILE * f = fopen(path.c_str(), "rb");
    const size_t n = fread(bytes.data(), bytes.size(), 1, f);
    fclose(f);
    benchmark::DoNotOptimize(n);
    return seconds(t0, clock_type::now());
}

void BM_session_file_against_plain_file(benchmark::State & state) {
    auto mc = filled_context();
    if (mc->ctx == nullptr) {
        state.SkipWithError("the model did not load or decode");
        return;
    }
    vemba_context * ctx = mc->ctx;
    vk_test::temp_dir dir;
    const std::string session = dir.path() + "/session.bin";
    const std::string plain = dir.path() + "/plain.bin";
    std::vector<vemba_token> tokens(N_TOKENS);
    for (uint32_t i = 0; i < N_TOKENS; i++) {
        tokens[i] = (vemba_token) (i * 7919 % 1024);
    }
    vemba_log_set(vk_bench::quiet, nullptr);
    // This untimed save produces the file whose size and content the plain side then copies.
    if (!vemba_state_save_file(ctx, session.c_str(), tokens.data(), tokens.size())) {
        state.SkipWithError("the session could not be saved");
        return;
    }
    std::vector<uint8_t> bytes;
    {
        FILE * f = fopen(session.c_str(), "rb");
        fseek(f, 0, SEEK_END);
        bytes.resize((size_t) ftell(f));
        fseek(f, 0, SEEK_SET);
        const size_t n = fread(bytes.data(), bytes.size(), 1, f);
        fclose(f);
        benchmark::DoNotOptimize(n);
    }

    double save_s = 0, load_s = 0, write_s = 0, read_s = 0;
    size_t n_loaded = 0;
    bool ok = true;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        // The call stands before "&& ok" so that it still runs after an earlier failure; the other
        // way round, the save would be skipped and the timing would count nothing.
        ok = vemba_state_save_file(ctx, session.c_str(), tokens.data(), tokens.size()) && ok;
        save_s += seconds(t0, clock_type::now());
        write_s += plain_write(plain, bytes);

        t0 = clock_type::now();
        // Loads the state just saved back into the same context, so the next iteration saves the
        // same content again.
        ok = vemba_state_load_file(ctx, session.c_str(), tokens.data(), tokens.size(), &n_loaded) && ok;
        load_s += seconds(t0, clock_type::now());
        read_s += plain_read(plain, bytes);
    }
    vemba_log_set(nullptr, nullptr);
    // Failures are gathered during the loop and tested once here; n_loaded holds the count of the
    // last load.
    if (!ok || n_loaded != N_TOKENS) {
        state.SkipWithError("a save or load failed");
        return;
    }
    const double n = (double) state.iterations();
    state.counters["MiB"] = (double) bytes.size() / (1024.0 * 1024.0);
    state.counters["save_ms"] = 1e3 * save_s / n;
    state.counters["write_ms"] = 1e3 * write_s / n;
    state.counters["load_ms"] = 1e3 * load_s / n;
    state.counters["read_ms"] = 1e3 * read_s / n;
    // Speeds relative to the plain file: the target is 0.8 or more.
    state.counters["save_speed/write"] = write_s / save_s;
    // Speed is the inverse of time, so the plain time is on top: 8 ms for the read against 10 ms
    // for the load gives 0.8.
    state.counters["load_speed/read"] = read_s / load_s;
}

} // namespace

// The library's own time per iteration covers all four operations together; the separate figures
// come from the counters.
BENCHMARK(BM_session_file_against_plain_file)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
