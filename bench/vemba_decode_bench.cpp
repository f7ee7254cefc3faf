// Decoding speed, each figure a ratio measured in this run:
// - single-token decodes of a tiny 2-layer model, where the arithmetic is negligible and the
//   figure is what decoding itself costs: decodes per second against 2,000, and the share of a
//   decode spent computing its graph;
// - single-token decodes of random models of the reference architecture at about 125M and 1.1e9
//   weights (f32, f16, q8_0, q4_0, q4_K) at 8 and 14 threads against the bound (weight bytes per
//   token) / (read bandwidth of as many threads, measured in the same round), and the 1.1e9
//   model's 512-token prompt processing;
// - the same f32 model and tokens through a PyTorch forward pass on PyTorch's own threads;
// - the 125M model after prompts of 16, 1,024 and 3,900 tokens, plain and fused attention: decode
//   against the bound counting the cache cells read, and the prompts' tokens per second.
// Each model is written into a temporary folder for its benchmark and removed after it (kept in
// $VK_BENCH_MODEL_DIR instead when that is set).
#include "big_model.h"
#include "big_model_file.h"
#include "context/context.h"
#include "graph/build_graph.h"
#include "model/model.h"
#include "one_token_graph.h"
#include "cpu/cpu_impl.h"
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
using vk_bench::load_average;
using vk_bench::median;
using vk_bench::read_bandwidth;
using vk_bench::seconds;
using vk_bench::weight_bytes_per_token;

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

const int BIG_THREADS = 8;

vemba_context_params big_params() {
    vemba_context_params cp = vemba_context_default_params();
    cp.n_ctx = 1024;
    cp.n_batch = cp.n_ubatch = 512;
    cp.n_threads = cp.n_threads_batch = BIG_THREADS;
    return cp;
}

// The folder the models stay in between runs ($VK_BENCH_MODEL_DIR), or empty for temporary ones.
std::string kept_models_dir() {
    const char * keep = std::getenv("VK_BENCH_MODEL_DIR");
    return keep != nullptr ? keep : "";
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

// Times n one-token decodes from *pos on (advancing it): the median seconds per token, or a
// negative value when a decode failed.
double median_token(vemba_context * ctx, const std::vector<vemba_token> & tokens, int32_t * pos, int n) {
    std::vector<double> times;
    for (int i = 0; i < n; i++, (*pos)++) {
        const auto t0 = clock_type::now();
        if (!decode_one(ctx, tokens[(size_t) *pos % tokens.size()], *pos)) return -1;
        times.push_back(seconds(t0, clock_type::now()));
    }
    return median(times);
}

// The thread counts of the decoding figures, alternated within each benchmark.
const int DECODE_THREADS[] = { 8, 14 };

// One size and element type: decode against the read bound at each thread count, in alternated
// rounds of (bandwidth, tokens) with the cache emptied between rounds; the median ratio of the
// rounds and its spread. For the 1.1e9 model, prompt processing for q4_0 and f32, and for f32 the
// comparison with PyTorch (after the q4_0 run, whose figure it uses).
void BM_big_model(benchmark::State & state) {
    const bool large = state.range(0) != 0;
    const tezo_type type = (tezo_type) state.range(1);
    const std::string name = tezo_type_name(type);
    state.counters["load1"] = load_average();
    const vk_bench::model_file file(kept_models_dir(), vk_bench::MODEL_SIZES[large ? 1 : 0], type);
    if (!file.ok()) {
        state.SkipWithError("the large model could not be written");
        return;
    }
    const std::string & path = file.path();
    auto l = vk_bench::load_quietly(path, big_params());
    if (l->ctx == nullptr) {
        state.SkipWithError("the large model did not load");
        return;
    }
    vemba_context * ctx = l->ctx;
    const double bytes = weight_bytes_per_token(*l->model);
    const std::vector<vemba_token> tokens = bench_tokens(512);
    // A small model's token takes a millisecond or two: more of them per round.
    const int per_round = large ? 8 : 32;
    for (auto _ : state) {
        int32_t pos = 0;
        for (int t : DECODE_THREADS) {
            vemba_set_n_threads(ctx, (uint32_t) t, (uint32_t) t);
            median_token(ctx, tokens, &pos, 4);  // maps the weights in, starts the workers
        }
        std::map<int, std::vector<double>> ratio, tok_s, bw;
        for (int round = 0; round < 5; round++) {
            for (int t : DECODE_THREADS) {
                vemba_kv_cache_clear(ctx);
                pos = 0;
                const double b = read_bandwidth(t);
                vemba_set_n_threads(ctx, (uint32_t) t, (uint32_t) t);
                const double per_token = median_token(ctx, tokens, &pos, per_round);
                if (per_token <= 0) {
                    state.SkipWithError("decode failed");
                    return;
                }
                ratio[t].push_back(bytes / b / per_token);
                tok_s[t].push_back(1.0 / per_token);
                bw[t].push_back(b / 1e9);
            }
        }
        state.counters["GB_per_token"] = bytes / 1e9;
        for (int t : DECODE_THREADS) {
            const std::string at = "@" + std::to_string(t);
            vk_bench::report_spread(state, "bound/time" + at, ratio[t]);
            state.counters["tok_per_s" + at] = median(tok_s[t]);
            state.counters["read_GB_per_s" + at] = median(bw[t]);
        }
        figures()["decode_" + name] = median(tok_s[BIG_THREADS]);
        vemba_set_n_threads(ctx, BIG_THREADS, BIG_THREADS);
        if (!large) {
            continue;
        }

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

// ---------------------------------------------------------------------------------------------
// Where a decode step of the 125M q4_0 model goes, at 8 and 14 threads, in microseconds: the
// whole step (decode and logits) with the share of steps that built their graph (decoding keeps
// a graph while the shape holds), and the parts of a step done one by one on a one-token graph
// after a 16-token prompt: the graph build (scheduler reset and the builder), its allocation on
// the scheduler, filling its inputs, and its computation. The computation is set against the
// bound (weight bytes over the read bandwidth of as many threads) and against the hand-overs it
// contains: its nodes that the executor shares between threads, times the executor's cost per
// such node measured on a chain of tiny shared nodes at the same thread count.

// dst = a + 0.5, each task its share of the values.
void add_half(tezo_tensor * dst, const tezo_tensor * a, int ith, int nth, void *) {
    const int64_t n = tezo_nelements(dst);
    const int64_t per = (n + nth - 1) / nth;
    const float * x = (const float *) a->data;
    float * y = (float *) dst->data;
    for (int64_t i = per * ith; i < std::min(n, per * (ith + 1)); i++) y[i] = x[i] + 0.5f;
}

// The executor's microseconds per shared node at n_threads: a chain of 1,000 tiny nodes that ask
// for every thread.
double handover_us(int n_threads) {
    constexpr int n_nodes = 1000;
    tezo_context * ctx = tezo_init({ 16u << 20, nullptr, false });
    tezo_tensor * x = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 16);
    tezo_set_f32(x, 0.5f);
    for (int i = 0; i < n_nodes; i++) x = tezo_map_custom1(ctx, x, add_half, TEZO_N_TASKS_MAX, nullptr);
    tezo_cgraph * gf = tezo_new_graph_custom(ctx, 2 * n_nodes, false);
    tezo_build_forward_expand(gf, x);
    tezo_cplan plan = tezo_graph_plan(gf, n_threads);
    std::vector<double> per_node;
    for (int r = 0; r < 21; r++) {
        const auto t0 = clock_type::now();
        tezo_graph_compute(gf, &plan);
        per_node.push_back(seconds(t0, clock_type::now()) * 1e6 / n_nodes);
    }
    tezo_free(ctx);
    return median(per_node);
}

void BM_step_cost(benchmark::State & state) {
    const int n_threads = (int) state.range(0);
    state.counters["load1"] = load_average();
    const vk_bench::model_file file(kept_models_dir(), vk_bench::MODEL_SIZES[0], TEZO_TYPE_Q4_0);
    vemba_context_params cp = big_params();
    cp.n_threads = cp.n_threads_batch = (uint32_t) n_threads;
    auto l = file.ok() ? vk_bench::load_quietly(file.path(), cp) : nullptr;
    if (l == nullptr || l->ctx == nullptr) {
        state.SkipWithError("the model did not load");
        return;
    }
    vemba_context & lctx = *l->ctx;
    const std::vector<vemba_token> tokens = bench_tokens(512);
    const double bytes = weight_bytes_per_token(*l->model);
    for (auto _ : state) {
        std::vector<double> step, build, alloc, inputs, compute, nodes, shared;
        int32_t pos = 0;
        median_token(&lctx, tokens, &pos, 16);
        // the steps themselves, then the same steps in parts
        const uint64_t builds = lctx.n_graph_builds;
        for (int round = 0; round < 64; round++) {
            const double s = median_token(&lctx, tokens, &pos, 1);
            if (s <= 0) {
                state.SkipWithError("decode failed");
                return;
            }
            step.push_back(s * 1e6);
        }
        const double step_builds = (double) (lctx.n_graph_builds - builds);
        for (int round = 0; round < 64; round++) {
            // the same step in parts: a token at the next position over the same cache
            const vemba_token token = tokens[(size_t) pos];
            vemba_batch batch = vemba_batch_get_one(const_cast<vemba_token *>(&token), 1, pos, 0);
            int32_t bpos = pos, n_seq = 1, seq = 0;
            int32_t * seq_ptr = &seq;
            batch.pos = &bpos;
            batch.n_seq_id = &n_seq;
            batch.seq_id = &seq_ptr;
            vemba_kv_cache & kv = lctx.kv_self;
            const uint32_t head = kv.head;
            if (!vemba_kv_cache_find_slot(kv, batch)) {
                state.SkipWithError("no cache slot");
                return;
            }
            lctx.n_outputs = 1;
            auto t0 = clock_type::now();
            tezo_backend_sched_reset(lctx.sched);
            tezo_cgraph * gf = vemba_build_graph(lctx, batch, false);
            auto t1 = clock_type::now();
            tezo_backend_sched_alloc_graph(lctx.sched, gf);
            auto t2 = clock_type::now();
            vemba_set_inputs(lctx, batch);
            auto t3 = clock_type::now();
            tezo_backend_cpu_set_n_threads(lctx.backend_cpu, n_threads);
            tezo_backend_sched_graph_compute(lctx.sched, gf);
            auto t4 = clock_type::now();
            build.push_back(seconds(t0, t1) * 1e6);
            alloc.push_back(seconds(t1, t2) * 1e6);
            inputs.push_back(seconds(t2, t3) * 1e6);
            compute.push_back(seconds(t3, t4) * 1e6);
            int n_shared = 0;
            for (int i = 0; i < gf->n_nodes; i++) n_shared += tezo_compute_n_tasks(gf->nodes[i], n_threads) > 1;
            nodes.push_back(gf->n_nodes);
            shared.push_back(n_shared);
            tezo_backend_sched_reset(lctx.sched);
            // the parts' token leaves the cache as it was
            vemba_kv_cache_seq_rm(&lctx, 0, pos, pos + 1);
            kv.head = head;
        }
        const double bw = read_bandwidth(n_threads);
        const double per_node = handover_us(n_threads);
        state.counters["step_us"] = median(step);
        state.counters["steps_built"] = step_builds / 64;
        state.counters["build_us"] = median(build);
        state.counters["alloc_us"] = median(alloc);
        state.counters["inputs_us"] = median(inputs);
        state.counters["compute_us"] = median(compute);
        state.counters["bound_us"] = bytes / bw * 1e6;
        state.counters["nodes"] = median(nodes);
        state.counters["shared_nodes"] = median(shared);
        state.counters["handover_us_per_node"] = per_node;
        state.counters["handovers_us"] = per_node * median(shared);
        state.counters["bound/step"] = bytes / bw * 1e6 / median(step);
    }
}

// ---------------------------------------------------------------------------------------------
// Long contexts: the 125M model with a cache of 4,096 cells, plain attention and fused attention
// (-fa) on two contexts of one model, alternated. At each depth the cache is emptied, filled by
// one prompt of that many tokens (timed: prompt tokens per second), and 16 tokens are decoded
// after it. A decoded token's bound counts the cache cells it attends besides the weights.

const int DEPTHS[] = { 16, 1024, 3900 };

void BM_decode_depth(benchmark::State & state) {
    const int n_threads = (int) state.range(0);
    const tezo_type type = (tezo_type) state.range(1);
    state.counters["load1"] = load_average();
    const vk_bench::model_file file(kept_models_dir(), vk_bench::MODEL_SIZES[0], type);
    if (!file.ok()) {
        state.SkipWithError("the model could not be written");
        return;
    }
    vemba_context_params cp = vemba_context_default_params();
    cp.n_ctx = 4096;
    cp.n_batch = 4096;
    cp.n_ubatch = 512;
    cp.n_threads = cp.n_threads_batch = (uint32_t) n_threads;
    auto l = vk_bench::load_quietly(file.path(), cp);
    cp.flash_attn = true;
    vemba_context * fa = l->model ? vemba_new_context_with_model(l->model, cp) : nullptr;
    if (l->ctx == nullptr || fa == nullptr) {
        vemba_free(fa);
        state.SkipWithError("the model did not load");
        return;
    }
    vemba_context * const ctxs[2] = { l->ctx, fa };
    const char * const mode[2] = { "plain", "fa" };
    const double weights = weight_bytes_per_token(*l->model);
    const double cell = vk_bench::cache_bytes_per_cell(*l->ctx);
    const std::vector<vemba_token> tokens = bench_tokens(4096);
    // share[mode][depth], prompt tokens per second [mode][depth]
    std::map<std::string, std::vector<double>> share, prompt;
    bool failed = false;
    for (auto _ : state) {
        for (int round = 0; round < 3 && !failed; round++) {
            const double bw = read_bandwidth(n_threads);
            for (int d : DEPTHS) {
                for (int m = 0; m < 2 && !failed; m++) {
                    vemba_context * ctx = ctxs[(m + round) % 2 == 0 ? 0 : 1];
                    const int mi = ctx == fa ? 1 : 0;
                    vemba_kv_cache_clear(ctx);
                    std::vector<vemba_token> p(tokens.begin(), tokens.begin() + d);
                    const auto t0 = clock_type::now();
                    failed = vemba_decode(ctx, vemba_batch_get_one(p.data(), d, 0, 0)) != 0 ||
                             vemba_get_logits_ith(ctx, -1) == nullptr;
                    const double t_prompt = seconds(t0, clock_type::now());
                    int32_t pos = d;
                    const double per_token = failed ? -1 : median_token(ctx, tokens, &pos, 16);
                    failed = failed || per_token <= 0;
                    const std::string key = std::string(mode[mi]) + "@" + std::to_string(d);
                    // The median token of the 16 attends about d + 8 cells.
                    share[key].push_back((weights + (d + 8) * cell) / bw / per_token);
                    prompt[key].push_back(d / t_prompt);
                }
            }
        }
    }
    vemba_free(fa);
    if (failed) {
        state.SkipWithError("decode failed");
        return;
    }
    state.counters["cell_KB"] = cell / 1024;
    for (int d : DEPTHS) {
        const std::string at = "@" + std::to_string(d);
        vk_bench::report_spread(state, "plain" + at, share["plain" + at]);
        vk_bench::report_spread(state, "fa" + at, share["fa" + at]);
        state.counters["fa/plain" + at] = median(share["fa" + at]) / median(share["plain" + at]);
        if (d > 16) {
            state.counters["prompt_tok_s_plain" + at] = median(prompt["plain" + at]);
            state.counters["prompt_tok_s_fa" + at] = median(prompt["fa" + at]);
        }
    }
}

} // namespace

BENCHMARK(BM_tiny_decode)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
// Size 0 is the 125M model, 1 the 1.1e9 one; q4_0 before f32, whose PyTorch comparison uses it.
BENCHMARK(BM_big_model)
    ->ArgsProduct({ { 0, 1 }, { TEZO_TYPE_Q4_0, TEZO_TYPE_Q4_K, TEZO_TYPE_Q8_0, TEZO_TYPE_F16, TEZO_TYPE_F32 } })
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK(BM_step_cost)->Arg(8)->Arg(14)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_depth)
    ->ArgsProduct({ { 8, 14 }, { TEZO_TYPE_Q4_0 } })
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
