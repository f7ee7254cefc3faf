// The speed `main` reports in its own timings against a direct decode loop over the same model,
// prompt and tokens, measured in this run: prompt tokens per second (one batch) and generated
// tokens per second (one token per decode). A ratio near 1 means the program adds nothing to the
// model's work. The program runs on the shipped default model with its run log, which gives both
// its figures and the tokens it generated; the direct loop then decodes exactly those tokens.
#include "common.h"

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

namespace {

// One thread: the machines these run on are shared, and spinning worker threads of a busy machine
// would measure the machine, not the program.
const int kThreads = 1;
const int kGenerate = 64;
const int kRepeats = 5;

std::string bench_prompt() {
    std::string p;
    for (int i = 0; i < 8; i++) {
        p += "In the beginning God created the heaven and the earth. ";
    }
    return p;
}

struct main_figures {
    double prompt_tps = 0;
    double gen_tps = 0;
    std::vector<int> output_tokens;
};

// One run of the program; its figures from the run log it writes.
bool run_program(main_figures & f) {
    char dir_template[] = "/tmp/vk_main_bench_XXXXXX";
    const char * dir = mkdtemp(dir_template);
    if (dir == nullptr) {
        return false;
    }
    const std::string logdir = std::string(dir) + "/logs";
    const std::string cmd = std::string("cd ") + dir + " && " VK_MAIN_PROGRAM " -m " VK_DEFAULT_MODEL_PATH " -t " +
                            std::to_string(kThreads) + " -s 7 --ignore-eos -n " + std::to_string(kGenerate) +
                            " -p '" + bench_prompt() + "' -ld " + logdir + " > /dev/null 2>&1";
    const int rc = system(cmd.c_str());
    bool ok = false;
    if (rc == 0) {
        if (DIR * d = opendir(logdir.c_str())) {
            while (dirent * e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                const YAML::Node n = YAML::LoadFile(logdir + "/" + e->d_name);
                f.prompt_tps = n["ts_p_eval"].as<double>();
                f.gen_tps = n["ts_eval"].as<double>();
                f.output_tokens = n["output_tokens"].as<std::vector<int>>();
                ok = true;
            }
            closedir(d);
        }
    }
    system((std::string("rm -rf ") + dir).c_str());
    return ok;
}

struct direct_figures {
    double prompt_tps = 0;
    double gen_tps = 0;
};

// The same work without the program: the prompt in one decode, then the generated tokens one by
// one (all but the last, which the program samples but never evaluates).
direct_figures run_direct(vemba_model * model, const std::vector<int> & output_tokens) {
    vemba_context_params cp = vemba_context_default_params();
    cp.n_ctx = 512;
    cp.n_batch = 2048;
    cp.n_threads = kThreads;
    cp.n_threads_batch = kThreads;
    vemba_context * ctx = vemba_new_context_with_model(model, cp);
    std::vector<vemba_token> prompt = vemba_tokenize(model, bench_prompt(), true, true);

    // The program warms up once at start; so does this loop.
    vemba_token warm[2] = {prompt[0], prompt[1]};
    vemba_decode(ctx, vemba_batch_get_one(warm, 2, 0, 0));
    vemba_kv_cache_clear(ctx);

    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    vemba_decode(ctx, vemba_batch_get_one(prompt.data(), (int32_t) prompt.size(), 0, 0));
    vemba_synchronize(ctx);
    const double prompt_s = std::chrono::duration<double>(clock::now() - t0).count();

    int32_t pos = (int32_t) prompt.size();
    const size_t n_gen = output_tokens.size() - 1;
    t0 = clock::now();
    for (size_t i = 0; i < n_gen; i++) {
        vemba_token t = output_tokens[i];
        vemba_decode(ctx, vemba_batch_get_one(&t, 1, pos++, 0));
        vemba_synchronize(ctx);
    }
    const double gen_s = std::chrono::duration<double>(clock::now() - t0).count();
    vemba_free(ctx);
    return {prompt.size() / prompt_s, n_gen / gen_s};
}

void BM_main_against_direct_decode(benchmark::State & state) {
    vemba_backend_init();
    vemba_model * model = vemba_load_model_from_file(VK_DEFAULT_MODEL_PATH, vemba_model_default_params());
    if (model == nullptr) {
        state.SkipWithError("cannot load the default model");
        return;
    }
    for (auto _ : state) {
        main_figures best_main;
        direct_figures best_direct;
        // Best of a few runs each, interleaved, so that a busy moment of the machine hits both.
        for (int r = 0; r < kRepeats; r++) {
            main_figures m;
            if (!run_program(m) || m.output_tokens.size() < 2) {
                state.SkipWithError("the program did not run");
                vemba_free_model(model);
                return;
            }
            const direct_figures d = run_direct(model, m.output_tokens);
            best_main.prompt_tps = std::max(best_main.prompt_tps, m.prompt_tps);
            best_main.gen_tps = std::max(best_main.gen_tps, m.gen_tps);
            best_direct.prompt_tps = std::max(best_direct.prompt_tps, d.prompt_tps);
            best_direct.gen_tps = std::max(best_direct.gen_tps, d.gen_tps);
        }
        state.counters["main_prompt_tps"] = best_main.prompt_tps;
        state.counters["direct_prompt_tps"] = best_direct.prompt_tps;
        state.counters["prompt_ratio"] = best_main.prompt_tps / best_direct.prompt_tps;
        state.counters["main_gen_tps"] = best_main.gen_tps;
        state.counters["direct_gen_tps"] = best_direct.gen_tps;
        state.counters["gen_ratio"] = best_main.gen_tps / best_direct.gen_tps;
    }
    vemba_free_model(model);
}
BENCHMARK(BM_main_against_direct_decode)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
