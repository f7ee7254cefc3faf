// Prompts and decoding against ONNX Runtime, on the same random weights of the reference decoder
// architecture at about 125M and 1.1e9 weights. vembakit runs the model in f32, f16, q8_0, q4_0
// and q4_K; ONNX Runtime (onnxruntime-node, bench/onnx/) runs the f32 model exported to ONNX with
// past keys and values (bench/onnx_export.py), so that its decoding uses a cache too. Each figure
// is a ratio to ONNX Runtime's f32 figure measured in the same run:
// - BM_vs_onnx/<size>/<threads>: prompts of 128 and 512 tokens and 64 greedy tokens after the
//   first (the median step of each round), in rounds that alternate the engines (medians of the
//   rounds, the spread of the per-round ratios beside them); decode also as a share of its
//   bound, the bytes a token reads (weights and cache) over the read rate of the same number of
//   threads measured in the same run; and the check that both engines compute the same model:
//   the logits of the first decoded token, and those of the step after it, within 1e-3 of ONNX
//   Runtime's (f32);
// - BM_depth/<size>/<threads>: decoding after 16, 1,024 and 3,900 cached tokens, with and
//   without the fused attention, against ONNX Runtime's f32 at the same depths and against the
//   bound.
// The models and the ONNX file are written at the first run into the build folder
// (VK_BENCH_MODELS_DIR) and kept there for the next. VK_BENCH_ROUNDS sets the rounds (default 5).
#include "big_model.h"
#include "big_model_file.h"
#include "context/context.h"
#include "model_figures.h"
#include "vemba_bench_models.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using vk_bench::clock_type;
using vk_bench::median;
using vk_bench::seconds;

// ---------------------------------------------------------------------------------------------
// The models

using vk_bench::model_size;
const tezo_type TYPES[] = { TEZO_TYPE_F32, TEZO_TYPE_F16, TEZO_TYPE_Q8_0, TEZO_TYPE_Q4_0, TEZO_TYPE_Q4_K };

std::string models_dir() {
    const std::string d = VK_BENCH_MODELS_DIR;
    mkdir(d.c_str(), 0755);
    return d;
}

// The model file of a size and type, written once into the build folder.
std::string model_path(const model_size & size, tezo_type type) {
    const vk_bench::model_file file(models_dir(), size, type);
    return file.ok() ? file.path() : "";
}

// The ONNX file of a size, exported from its f32 model once, into a folder of its own (the
// weights lie beside it as external data).
std::string onnx_path(const model_size & size) {
    const std::string dir = models_dir() + "/" + size.name + "-onnx";
    const std::string path = dir + "/model.onnx";
    if (!vk_bench::file_exists(path + ".done")) {
        const std::string zekt = model_path(size, TEZO_TYPE_F32);
        mkdir(dir.c_str(), 0755);
        fprintf(stderr, "exporting %s\n", path.c_str());
        const std::string cmd = std::string("/usr/bin/python3 '") + VK_BENCH_DIR + "/onnx_export.py' '" + zekt + "' '" +
                                path + "' >&2";
        if (zekt.empty() || system(cmd.c_str()) != 0) return "";
        std::ofstream(path + ".done") << "1\n";
    }
    return path;
}

std::vector<vemba_token> bench_tokens(size_t n, uint32_t n_vocab) {
    std::vector<vemba_token> t(n);
    for (size_t i = 0; i < n; i++) t[i] = (vemba_token) ((i * 7919 + 13) % n_vocab);
    return t;
}

// ---------------------------------------------------------------------------------------------
// One engine's run: a prompt, then greedy steps

struct run_result {
    double prompt_s = 0;
    std::vector<double> steps_s;
    std::vector<int> tokens;
    std::vector<float> logits;  // the prompt's last logits, then the first step's (when asked)

    // Tokens per second of the median step: the machine is shared, and a step that loses its
    // cores for a while says nothing about either engine.
    double decode_tok_s() const { return 1.0 / median(steps_s); }
};

int argmax(const float * v, int n) {
    return (int) (std::max_element(v, v + n) - v);
}

// The prompt in pieces of at most n_batch tokens, then `decode` greedy steps.
bool run_ours(vemba_context * ctx, const std::vector<vemba_token> & prompt, int decode, bool keep_logits,
              run_result & r) {
    const int n_vocab = vemba_n_vocab(vemba_get_model(ctx));
    vemba_kv_cache_clear(ctx);
    std::vector<vemba_token> p = prompt;
    const int32_t n_batch = (int32_t) vemba_n_batch(ctx);
    const auto t0 = clock_type::now();
    for (int32_t at = 0; at < (int32_t) p.size(); at += n_batch) {
        const int32_t n = std::min(n_batch, (int32_t) p.size() - at);
        if (vemba_decode(ctx, vemba_batch_get_one(p.data() + at, n, at, 0)) != 0) return false;
    }
    const float * logits = vemba_get_logits_ith(ctx, -1);
    r.prompt_s = seconds(t0, clock_type::now());
    if (logits == nullptr) return false;
    if (keep_logits) r.logits.assign(logits, logits + n_vocab);
    int32_t pos = (int32_t) p.size();
    for (int s = 0; s < decode; s++) {
        vemba_token token = argmax(logits, n_vocab);
        r.tokens.push_back(token);
        const auto ts = clock_type::now();
        if (vemba_decode(ctx, vemba_batch_get_one(&token, 1, pos++, 0)) != 0) return false;
        logits = vemba_get_logits_ith(ctx, -1);
        r.steps_s.push_back(seconds(ts, clock_type::now()));
        if (logits == nullptr) return false;
        if (keep_logits && s == 0) r.logits.insert(r.logits.end(), logits, logits + n_vocab);
    }
    return true;
}

// ONNX Runtime in a Node process of its own (bench/onnx/ort_run.js), its session loaded once and
// kept for every request of the benchmark.
class ort_process {
public:
    ort_process(const std::string & model, int threads) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const std::string script = std::string(VK_BENCH_DIR) + "/onnx/ort_run.js";
            const std::string t = std::to_string(threads);
            execlp("node", "node", script.c_str(), model.c_str(), t.c_str(), (char *) nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        ready_ = !read_line().empty();
    }
    ~ort_process() {
        if (to_) fclose(to_);
        if (from_) fclose(from_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    ort_process(const ort_process &) = delete;
    ort_process & operator=(const ort_process &) = delete;

    bool ready() const { return ready_; }

    bool run(const std::vector<vemba_token> & prompt, int decode, const std::string & logits_file, run_result & r) {
        json req = { { "prompt", prompt }, { "decode", decode }, { "chunk", 512 } };
        if (!logits_file.empty()) req["logits"] = logits_file;
        const std::string line = req.dump() + "\n";
        if (fputs(line.c_str(), to_) < 0 || fflush(to_) != 0) return false;
        const std::string answer = read_line();
        if (answer.empty()) return false;
        const json a = json::parse(answer);
        r.prompt_s = a.at("prompt_s");
        r.steps_s = a.at("steps_s").get<std::vector<double>>();
        r.tokens = a.at("tokens").get<std::vector<int>>();
        if (!logits_file.empty()) {
            std::ifstream f(logits_file, std::ios::binary | std::ios::ate);
            r.logits.resize((size_t) f.tellg() / sizeof(float));
            f.seekg(0);
            f.read(reinterpret_cast<char *>(r.logits.data()), (std::streamsize) (r.logits.size() * sizeof(float)));
            std::remove(logits_file.c_str());
        }
        return true;
    }

private:
    std::string read_line() {
        std::string s;
        char buf[65536];
        while (from_ && fgets(buf, sizeof buf, from_)) {
            s += buf;
            if (!s.empty() && s.back() == '\n') return s;
        }
        return "";
    }

    pid_t pid_ = -1;
    FILE * to_ = nullptr;
    FILE * from_ = nullptr;
    bool ready_ = false;
};

int rounds() {
    const char * r = getenv("VK_BENCH_ROUNDS");
    return r != nullptr && atoi(r) > 0 ? atoi(r) : 5;
}

vemba_context_params params_for(int threads, uint32_t n_ctx, bool flash_attn) {
    vemba_context_params cp = vemba_context_default_params();
    cp.n_ctx = n_ctx;
    cp.n_batch = cp.n_ubatch = 512;
    cp.n_threads = cp.n_threads_batch = (uint32_t) threads;
    cp.flash_attn = flash_attn;
    return cp;
}

// max |a - b| / max |b| over one row of n.
double relative_diff(const float * a, const float * b, size_t n) {
    double err = 0, scale = 0;
    for (size_t i = 0; i < n; i++) {
        err = std::max(err, (double) std::fabs(a[i] - b[i]));
        scale = std::max(scale, (double) std::fabs(b[i]));
    }
    return scale > 0 ? err / scale : err;
}

// The figures of one engine (or type) over the rounds.
struct series {
    std::vector<double> prompt128, prompt512, decode;  // tokens per second, one per round
};

void print_spread(const char * what, const std::vector<double> & mine, const std::vector<double> & theirs) {
    std::vector<double> ratios;
    for (size_t i = 0; i < mine.size() && i < theirs.size(); i++) ratios.push_back(mine[i] / theirs[i]);
    std::sort(ratios.begin(), ratios.end());
    printf("  %s %5.2f (%4.2f-%4.2f)", what, median(mine) / median(theirs), ratios.front(), ratios.back());
}

// ---------------------------------------------------------------------------------------------

void BM_vs_onnx(benchmark::State & state) {
    const model_size & size = vk_bench::MODEL_SIZES[state.range(0)];
    const int threads = (int) state.range(1);
    const uint32_t n_vocab = size.spec.n_vocab;
    state.counters["load1"] = vk_bench::load_average();
    std::vector<std::string> paths;
    for (tezo_type t : TYPES) {
        paths.push_back(model_path(size, t));
        if (paths.back().empty()) {
            state.SkipWithError("a model could not be written");
            return;
        }
    }
    const std::string onnx = onnx_path(size);
    if (onnx.empty()) {
        state.SkipWithError("the ONNX export failed");
        return;
    }
    ort_process ort(onnx, threads);
    if (!ort.ready()) {
        state.SkipWithError("ONNX Runtime did not start (scripts/setup.sh installs it)");
        return;
    }
    const std::vector<vemba_token> p128 = bench_tokens(128, n_vocab), p512 = bench_tokens(512, n_vocab);
    const std::string logits_file = models_dir() + "/ort-logits.bin";
    const int n_rounds = rounds();

    series ort_s;
    std::map<tezo_type, series> ours;
    std::map<tezo_type, double> bytes_per_token;
    double cell_bytes = 0;  // the cache's bytes per cell (f16 keys and values of every layer)
    double bandwidth = 0;
    run_result ort_check, our_check, our_check_f32_cache;

    auto run_onnx = [&](int round) {
        run_result a, b;
        if (!ort.run(p128, 64, round == 0 ? logits_file : "", a) || !ort.run(p512, 0, "", b)) return false;
        ort_s.prompt128.push_back(128 / a.prompt_s);
        ort_s.prompt512.push_back(512 / b.prompt_s);
        ort_s.decode.push_back(a.decode_tok_s());
        if (round == 0) ort_check = a;
        return true;
    };
    auto run_vembakit = [&](int round) {
        for (size_t i = 0; i < std::size(TYPES); i++) {
            const tezo_type type = TYPES[i];
            auto l = vk_bench::load_quietly(paths[i], params_for(threads, 1024, false));
            if (l->ctx == nullptr) return false;
            bytes_per_token[type] = vk_bench::weight_bytes_per_token(*l->model);
            cell_bytes = vk_bench::cache_bytes_per_cell(*l->ctx);
            run_result warm, a, b;
            // maps the weights in and settles the threads
            if (!run_ours(l->ctx, bench_tokens(32, n_vocab), 2, false, warm)) return false;
            if (!run_ours(l->ctx, p128, 64, round == 0 && type == TEZO_TYPE_F32, a) ||
                !run_ours(l->ctx, p512, 0, false, b)) {
                return false;
            }
            ours[type].prompt128.push_back(128 / a.prompt_s);
            ours[type].prompt512.push_back(512 / b.prompt_s);
            ours[type].decode.push_back(a.decode_tok_s());
            if (round == 0 && type == TEZO_TYPE_F32) {
                our_check = a;
                // the same with an f32 cache, as ONNX Runtime keeps its own
                vemba_context_params cp = params_for(threads, 1024, false);
                cp.type_k = cp.type_v = TEZO_TYPE_F32;
                vemba_log_set(vk_bench::quiet, nullptr);
                vemba_context * c32 = vemba_new_context_with_model(l->model, cp);
                vemba_log_set(nullptr, nullptr);
                const bool ok = c32 != nullptr && run_ours(c32, p128, 1, true, our_check_f32_cache);
                vemba_free(c32);
                if (!ok) return false;
            }
        }
        return true;
    };

    for (auto _ : state) {
        for (int round = 0; round < n_rounds; round++) {
            bandwidth = std::max(bandwidth, vk_bench::read_bandwidth(threads));
            const bool ok = round % 2 == 0 ? run_onnx(round) && run_vembakit(round) : run_vembakit(round) && run_onnx(round);
            if (!ok) {
                state.SkipWithError("a run failed");
                return;
            }
        }
    }

    const double cache_bytes = cell_bytes * (128 + 32);  // the cache at the middle step
    printf("\n%s, %d threads, %d rounds alternated, load %.1f; medians of tokens per second, then each as a ratio to "
           "ONNX Runtime's f32 (the spread of the per-round ratios); read rate %.1f GB/s\n",
           size.name, threads, n_rounds, vk_bench::load_average(), bandwidth / 1e9);
    printf("  %-14s prompt 128 %8.1f  prompt 512 %8.1f  decode %7.2f\n", "ONNX Runtime", median(ort_s.prompt128),
           median(ort_s.prompt512), median(ort_s.decode));
    for (tezo_type type : TYPES) {
        const series & s = ours[type];
        const double bound = bandwidth / (bytes_per_token[type] + cache_bytes);
        printf("  %-14s prompt 128 %8.1f  prompt 512 %8.1f  decode %7.2f  bound %7.2f\n",
               (std::string("vembakit ") + tezo_type_name(type)).c_str(), median(s.prompt128), median(s.prompt512),
               median(s.decode), bound);
        printf("  %-14s", "");
        print_spread("prompt 128", s.prompt128, ort_s.prompt128);
        print_spread("prompt 512", s.prompt512, ort_s.prompt512);
        print_spread("decode", s.decode, ort_s.decode);
        printf("  decode/bound %4.2f\n", median(s.decode) / bound);
        const std::string t = tezo_type_name(type);
        state.counters[t + "_prompt128/onnx"] = median(s.prompt128) / median(ort_s.prompt128);
        state.counters[t + "_prompt512/onnx"] = median(s.prompt512) / median(ort_s.prompt512);
        state.counters[t + "_decode/onnx"] = median(s.decode) / median(ort_s.decode);
        state.counters[t + "_decode/bound"] = median(s.decode) / bound;
    }

    // Both engines compute the same model: the first decoded token's logits (the prompt's last)
    // and the next step's, and the greedy tokens.
    const size_t n = n_vocab;
    bool pass = ort_check.logits.size() == 2 * n && our_check.logits.size() == 2 * n &&
                our_check_f32_cache.logits.size() == 2 * n;
    const double d0 = pass ? relative_diff(our_check.logits.data(), ort_check.logits.data(), n) : 1;
    const double d1 = pass ? relative_diff(our_check.logits.data() + n, ort_check.logits.data() + n, n) : 1;
    const double c0 = pass ? relative_diff(our_check_f32_cache.logits.data(), ort_check.logits.data(), n) : 1;
    const double c1 = pass ? relative_diff(our_check_f32_cache.logits.data() + n, ort_check.logits.data() + n, n) : 1;
    size_t same = 0;
    while (same < our_check.tokens.size() && same < ort_check.tokens.size() &&
           our_check.tokens[same] == ort_check.tokens[same]) {
        same++;
    }
    pass = pass && d0 <= 1e-3 && d1 <= 1e-3 && c0 <= 1e-3 && c1 <= 1e-3;
    printf("  check: f32 logits against ONNX Runtime's, max |difference| / max |ONNX Runtime|: first decoded token "
           "%.1e, next step %.1e (f16 cache), %.1e and %.1e (f32 cache); limit 1e-3: %s; greedy tokens equal %zu "
           "of %zu\n",
           d0, d1, c0, c1, pass ? "pass" : "FAIL", same, ort_check.tokens.size());
    state.counters["logits_diff"] = std::max({ d0, d1, c0, c1 });
    state.counters["logits_pass"] = pass ? 1 : 0;
    if (!pass) state.SkipWithError("the logits of the two engines differ by more than 1e-3");
}

// Decoding after 16, 1,024 and 3,900 cached tokens, one round, 16 steps at each depth.
void BM_depth(benchmark::State & state) {
    const model_size & size = vk_bench::MODEL_SIZES[state.range(0)];
    const int threads = (int) state.range(1);
    const uint32_t n_vocab = size.spec.n_vocab;
    const int depths[] = { 16, 1024, 3900 };
    const int steps = 16;
    state.counters["load1"] = vk_bench::load_average();
    const std::string onnx = onnx_path(size);
    if (onnx.empty()) {
        state.SkipWithError("the ONNX export failed");
        return;
    }
    std::map<int, double> ort_tok_s;
    struct row {
        tezo_type type;
        bool fused;
        std::map<int, double> tok_s;  // depth -> tokens per second
    };
    std::vector<row> ours;
    std::map<tezo_type, double> bytes_per_token;
    double cell_bytes = 0;
    double bandwidth = 0;
    for (auto _ : state) {
        {
            ort_process ort(onnx, threads);
            if (!ort.ready()) {
                state.SkipWithError("ONNX Runtime did not start");
                return;
            }
            for (int d : depths) {
                run_result r;
                if (!ort.run(bench_tokens((size_t) d, n_vocab), steps, "", r)) {
                    state.SkipWithError("an ONNX Runtime run failed");
                    return;
                }
                ort_tok_s[d] = r.decode_tok_s();
            }
        }
        for (tezo_type type : TYPES) {
            for (bool fa : { false, true }) {
                const std::string path = model_path(size, type);
                auto l = vk_bench::load_quietly(path, params_for(threads, 4096, fa));
                if (l->ctx == nullptr) {
                    state.SkipWithError("a model did not load");
                    return;
                }
                bytes_per_token[type] = vk_bench::weight_bytes_per_token(*l->model);
                cell_bytes = vk_bench::cache_bytes_per_cell(*l->ctx);
                bandwidth = std::max(bandwidth, vk_bench::read_bandwidth(threads));
                row rw{ type, fa, {} };
                for (int d : depths) {
                    run_result r;
                    if (!run_ours(l->ctx, bench_tokens((size_t) d, n_vocab), steps, false, r)) {
                        state.SkipWithError("a run failed");
                        return;
                    }
                    rw.tok_s[d] = r.decode_tok_s();
                }
                ours.push_back(rw);
            }
        }
    }
    printf("\n%s, %d threads: decode after 16, 1,024 and 3,900 cached tokens (median of %d steps), tokens per second; "
           "the ratio to ONNX Runtime's f32 and the share of the bound (weights and cache over %.1f GB/s)\n",
           size.name, threads, steps, bandwidth / 1e9);
    printf("  %-34s", "ONNX Runtime f32");
    for (int d : depths) printf("  %5d: %7.2f           ", d, ort_tok_s[d]);
    printf("\n");
    for (const row & rw : ours) {
        const std::string key = std::string(tezo_type_name(rw.type)) + (rw.fused ? ", fused attention" : "");
        printf("  %-34s", ("vembakit " + key).c_str());
        for (int d : depths) {
            const double bound =
                bandwidth / (bytes_per_token[rw.type] + cell_bytes * (d + steps / 2));
            const double v = rw.tok_s.at(d);
            printf("  %5d: %7.2f %5.2f %4.2f", d, v, v / ort_tok_s[d], v / bound);
            state.counters[key + "@" + std::to_string(d) + "/bound"] = v / bound;
        }
        printf("\n");
    }
}

} // namespace

// Both sizes at 8 and 14 threads.
void sizes_and_threads(benchmark::internal::Benchmark * b) {
    b->ArgNames({ "size", "threads" });
    for (int64_t size : { 0, 1 }) {
        for (int64_t threads : { 8, 14 }) {
            b->Args({ size, threads });
        }
    }
    b->Iterations(1)->Unit(benchmark::kSecond);
}

BENCHMARK(BM_vs_onnx)->Apply(sizes_and_threads);
BENCHMARK(BM_depth)->Apply(sizes_and_threads);

BENCHMARK_MAIN();
