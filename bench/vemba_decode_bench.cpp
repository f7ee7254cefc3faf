// Decoding speed, each figure a ratio measured in this run:
// - single-token decodes of a tiny 2-layer model, where the arithmetic is negligible and the
//   figure is what decoding itself costs: decodes per second against 2,000, and the share of a
//   decode spent computing its graph;
// - single-token decodes of a random model of about 1.1e9 weights (f32, f16, q8_0, q4_0) against
//   the bound (weight bytes per token) / (8-thread read bandwidth measured just before), and its
//   512-token prompt processing;
// - the same f32 model and tokens through a PyTorch forward pass on PyTorch's own threads.
// Each large model is written into a temporary folder for its benchmark and removed after it.
#include "big_model.h"
#include "context/context.h"
#include "graph/build_graph.h"
#include "model/model.h"
#include "one_token_graph.h"
#include "model_figures.h"
#include "vemba_bench_models.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

#include "tezo-backend.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vk_bench::clock_type;
using vk_bench::seconds;

// One token through the context: decode, wait, read its logits.
bool decode_one(vemba_context * ctx, vemba_token token, int32_t pos) {
    if (vemba_decode(ctx, vemba_batch_get_one(&token, 1, pos, 0)) != 0) return false;
    return vemba_get_logits_ith(ctx, -1) != nullptr;
}

// ---------------------------------------------------------------------------------------------
// The tiny model

constexpr double TINY_TARGET = 2000.0;  // decodes per second

// The compute of a one-token graph built, allocated and filled beforehand: the part of a decode
// that is arithmetic, not bookkeeping.
double compute_only(vemba_context & lctx, uint32_t n_threads) {
    const int reps = 50;
    double total = 0;
    for (int i = 0; i < reps; i++) {
        const one_token_graph g(lctx);
        tezo_backend_cpu_set_n_threads(lctx.backend_cpu, (int) n_threads);
        const auto t0 = clock_type::now();
        tezo_backend_sched_graph_compute(lctx.sched, g.gf);
        total += seconds(t0, clock_type::now());
    }
    tezo_backend_sched_reset(lctx.sched);
    vemba_kv_cache_clear_cells(lctx.kv_self);
    return total / reps;
}

void BM_tiny_decode(benchmark::State & state) {
    const uint32_t n_threads = (uint32_t) state.range(0);
    vk_test::tiny_model_spec spec;  // 2 layers, 64-wide embeddings, 256 tokens
    vk_test::temp_dir dir;
    const std::string path = vk_test::write_tiny_model(dir, spec);
    vemba_context_params cp = vemba_context_default_params();
    cp.n_ctx = 512;
    cp.n_threads = cp.n_threads_batch = n_threads;
    auto l = vk_bench::load_quietly(path, cp);
    if (l->ctx == nullptr) {
        state.SkipWithError("the tiny model did not load");
        return;
    }
    int32_t pos = 0;
    double total = 0;
    for (auto _ : state) {
        if (pos == 500) {
            vemba_kv_cache_clear(l->ctx);
            pos = 0;
        }
        const auto t0 = clock_type::now();
        if (!decode_one(l->ctx, (vemba_token) (pos * 7 % 256), pos)) {
            state.SkipWithError("decode failed");
            return;
        }
        total += seconds(t0, clock_type::now());
        pos++;
    }
    const double per_decode = total / (double) state.iterations();
    const double compute = compute_only(*l->ctx, n_threads);
    state.counters["decodes_per_s"] = 1.0 / per_decode;
    state.counters["per_s/2000"] = 1.0 / per_decode / TINY_TARGET;
    state.counters["compute_us"] = 1e6 * compute;
    state.counters["compute/decode"] = compute / per_decode;
}

// ---------------------------------------------------------------------------------------------
// The large models. The machine is shared: each figure is the best of a few rounds, and every
// benchmark reports the load average it started under.

using vk_bench::load_average;
using vk_bench::median;
using vk_bench::read_bandwidth;
using vk_bench::weight_bytes_per_token;

const int BIG_THREADS = 8;

vemba_context_params big_params() {
    vemba_context_params cp = vemba_context_default_params();
    cp.n_ctx = 1024;
    cp.n_batch = cp.n_ubatch = 512;
    cp.n_threads = cp.n_threads_batch = BIG_THREADS;
    return cp;
}

std::vector<vemba_token> bench_tokens(size_t n) {
    std::vector<vemba_token> t(n);
    for (size_t i = 0; i < n; i++) t[i] = (vemba_token) ((i * 7919 + 13) % 32000);
    return t;
}

// Figures of this run, for the comparison with PyTorch.
std::map<std::string, double> & figures() {
    static std::map<std::string, double> f;
    return f;
}

struct torch_figures {
    double threads = 0, prompt_tok_s = 0, decode_tok_s = 0, logits_rel_diff = -1;
};

// The f32 model and the benchmark's prompt through bench/torch_decode.py; its last prompt logits
// compared with vembakit's, to show both run the same model.
torch_figures run_torch(const std::string & path, vemba_context * ctx) {
    const std::vector<vemba_token> prompt = bench_tokens(512);
    std::string list;
    for (size_t i = 0; i < prompt.size(); i++) list += (i ? "," : "") + std::to_string(prompt[i]);
    const std::string logits_path = path + ".torch-logits";
    const std::string cmd = std::string("/usr/bin/python3 '") + VK_BENCH_DIR + "/torch_decode.py' '" + path +
                            "' --decode 16 --prompt " + list + " --logits '" + logits_path + "'";
    torch_figures r;
    FILE * p = popen(cmd.c_str(), "r");
    char line[256];
    while (p && fgets(line, sizeof line, p)) {
        sscanf(line, "prompt_tok_s %lf", &r.prompt_tok_s);
        sscanf(line, "decode_tok_s %lf", &r.decode_tok_s);
        sscanf(line, "threads %lf", &r.threads);
    }
    if (p == nullptr || pclose(p) != 0) {
        r.decode_tok_s = 0;
        return r;
    }
    std::vector<vemba_token> toks = prompt;
    vemba_kv_cache_clear(ctx);
    if (vemba_decode(ctx, vemba_batch_get_one(toks.data(), 512, 0, 0)) == 0) {
        const float * mine = vemba_get_logits_ith(ctx, -1);
        std::ifstream f(logits_path, std::ios::binary);
        std::vector<float> theirs(32000);
        f.read(reinterpret_cast<char *>(theirs.data()), theirs.size() * sizeof(float));
        double err = 0, scale = 0;
        for (size_t i = 0; i < theirs.size(); i++) {
            err = std::max(err, (double) std::fabs(mine[i] - theirs[i]));
            scale = std::max(scale, (double) std::fabs(theirs[i]));
        }
        r.logits_rel_diff = err / scale;
    }
    std::remove(logits_path.c_str());
    return r;
}

// One element type: decode against the read bound, prompt processing for q4_0 and f32, and for
// f32 the comparison with PyTorch (after the q4_0 run, whose figure it uses).
void BM_big_model(benchmark::State & state) {
    const tezo_type type = (tezo_type) state.range(0);
    const std::string name = tezo_type_name(type);
    state.counters["load1"] = load_average();
    vk_test::temp_dir dir;
    const std::string path = dir.path() + "/big-" + name + ".zekt";
    if (!write_big_model(path, big_model_spec{}, type)) {
        state.SkipWithError("the large model could not be written");
        return;
    }
    auto l = vk_bench::load_quietly(path, big_params());
    if (l->ctx == nullptr) {
        state.SkipWithError("the large model did not load");
        return;
    }
    vemba_context * ctx = l->ctx;
    const double bytes = weight_bytes_per_token(*l->model);
    const std::vector<vemba_token> tokens = bench_tokens(512);
    for (auto _ : state) {
        for (int32_t p = 0; p < 4; p++) decode_one(ctx, tokens[p], p);  // maps the weights in

        // Rounds of (bandwidth, eight tokens): the bound from the best bandwidth of any round,
        // over the median token of the best round.
        double best_bw = 0, best_per_token = 1e30;
        int32_t pos = 4;
        for (int round = 0; round < 3; round++) {
            best_bw = std::max(best_bw, read_bandwidth(BIG_THREADS));
            std::vector<double> times;
            for (int i = 0; i < 8; i++, pos++) {
                const auto t0 = clock_type::now();
                if (!decode_one(ctx, tokens[pos], pos)) {
                    state.SkipWithError("decode failed");
                    return;
                }
                times.push_back(seconds(t0, clock_type::now()));
            }
            best_per_token = std::min(best_per_token, median(times));
        }
        const double best_tok_s = 1.0 / best_per_token;
        const double best_ratio = bytes / best_bw / best_per_token;
        state.counters["GB_per_token"] = bytes / 1e9;
        state.counters["read_GB_per_s"] = best_bw / 1e9;
        state.counters["tok_per_s"] = best_tok_s;
        state.counters["bound/time"] = best_ratio;
        figures()["decode_" + name] = best_tok_s;

        if (type == TEZO_TYPE_Q4_0 || type == TEZO_TYPE_F32) {
            std::vector<vemba_token> prompt = tokens;
            double best_prompt = 0;
            for (int round = 0; round < 2; round++) {
                vemba_kv_cache_clear(ctx);
                const auto t0 = clock_type::now();
                if (vemba_decode(ctx, vemba_batch_get_one(prompt.data(), 512, 0, 0)) != 0 ||
                    vemba_get_logits_ith(ctx, -1) == nullptr) {
                    state.SkipWithError("prompt failed");
                    return;
                }
                best_prompt = std::max(best_prompt, 512.0 / seconds(t0, clock_type::now()));
            }
            state.counters["prompt_tok_per_s"] = best_prompt;
            figures()["prompt_" + name] = best_prompt;
        }
        if (type == TEZO_TYPE_F32) {
            const torch_figures t = run_torch(path, ctx);
            if (t.decode_tok_s <= 0) {
                state.SkipWithError("the PyTorch pass failed");
                return;
            }
            std::map<std::string, double> & fig = figures();
            state.counters["torch_threads"] = t.threads;
            state.counters["torch_decode_tok_s"] = t.decode_tok_s;
            state.counters["torch_prompt_tok_s"] = t.prompt_tok_s;
            state.counters["torch_logits_rel_diff"] = t.logits_rel_diff;
            state.counters["f32_decode/torch"] = fig["decode_f32"] / t.decode_tok_s;
            state.counters["f32_prompt/torch"] = fig["prompt_f32"] / t.prompt_tok_s;
            if (fig.count("decode_q4_0")) state.counters["q4_0_decode/torch"] = fig["decode_q4_0"] / t.decode_tok_s;
            if (fig.count("prompt_q4_0")) state.counters["q4_0_prompt/torch"] = fig["prompt_q4_0"] / t.prompt_tok_s;
        }
    }
}

} // namespace

BENCHMARK(BM_tiny_decode)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_big_model)
    ->Arg(TEZO_TYPE_Q4_0)
    ->Arg(TEZO_TYPE_Q8_0)
    ->Arg(TEZO_TYPE_F16)
    ->Arg(TEZO_TYPE_F32)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
