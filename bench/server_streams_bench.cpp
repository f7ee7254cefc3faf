// The server engine under parallel streams, on the shipped default model, measured in one run:
//
// - BM_parallel_streams: aggregate tokens/s of 1, 2, 4 and 8 streams of 64 tokens each on an
//   8-slot engine (best of 7 rounds), each against one stream ("x_N_vs_1"; to reach: growth at
//   every step and 3x at 8 streams);
// - BM_engine_overhead: one stream of 128 tokens through the engine (task, slot, batch, results)
//   against a direct decode-and-sample loop on a context of the same settings, best of 10 each
//   ("overhead_pct", to reach: under 10);
// - BM_time_to_first_token: a 256-token prompt at 1 and 8 streams, p50 and p95; and with
//   "cache_prompt" the p50 of a repeated prompt against that of new prompts
//   ("x_cached_vs_uncached", to reach: 0.25 at most).
#include "engine/server_context.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// The programs' default thread count: what a server started without -t uses.
const int32_t k_threads = gpt_params{}.n_threads;

gpt_params bench_params(int32_t n_parallel, int32_t n_ctx) {
    gpt_params p;
    p.model      = VK_DEFAULT_MODEL_PATH;
    p.n_ctx      = n_ctx;
    p.n_batch    = 512;
    p.n_ubatch   = 512;
    p.n_parallel = n_parallel;
    p.n_threads  = k_threads;
    p.n_threads_batch = k_threads;
    p.warmup     = false;
    return p;
}

// The engine with its loop on a thread of its own; its log lines go to /dev/null.
struct running_engine {
    std::unique_ptr<server_context> engine = std::make_unique<server_context>();
    std::thread                     loop;
    int                             saved_stdout = -1;
    bool                            ok = false;

    explicit running_engine(const gpt_params & p) {
        fflush(stdout);
        saved_stdout = dup(STDOUT_FILENO);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
        vemba_log_set([](tezo_log_level, const char *, void *) {}, nullptr);
        ok = engine->load_model(p) && engine->init();
        if (ok) {
            engine->bind_callbacks();
            loop = std::thread([this] { engine->task_queue.start_loop(); });
        }
    }
    ~running_engine() {
        if (ok) {
            engine->task_queue.terminate();
            loop.join();
        }
        fflush(stdout);
        dup2(saved_stdout, STDOUT_FILENO);
        close(saved_stdout);
    }

    // One streamed request: the time to its first token (ms) and the tokens it generated.
    std::pair<double, int> run(const json & body) {
        const auto t0 = clock_type::now();
        const int32_t id = engine->task_queue.get_new_id();
        engine->result_channel.add_waiting_task_id(id);
        engine->request_completion(id, -1, body, false, false);
        double ttft = -1;
        int n = 0;
        while (true) {
            const server_task_result r = engine->result_channel.recv(id);
            if (r.error) break;
            if (ttft < 0) ttft = ms_since(t0);
            if (r.stop) {
                n = r.data.value("tokens_predicted", 0);
                break;
            }
        }
        engine->result_channel.remove_waiting_task_id(id);
        return { ttft, n };
    }
};

json stream_body(const json & prompt, int n_predict) {
    return { { "prompt", prompt }, { "n_predict", n_predict }, { "temperature", 0 }, { "ignore_eos", true }, { "stream", true } };
}

// A prompt of n token ids, different for each seed.
json prompt_of(int n, int seed) {
    std::vector<int> ids;
    for (int i = 0; i < n; i++) ids.push_back(100 + (seed * 131 + i * 7) % 3900);
    return ids;
}

double pct(std::vector<double> xs, double p) {
    std::sort(xs.begin(), xs.end());
    return xs[std::min(xs.size() - 1, (size_t) (p / 100.0 * (double) xs.size()))];
}

// Runs n_clients threads, each its bodies in order; returns the wall time in seconds.
double run_clients(running_engine & r, int n_clients, const std::function<json(int, int)> & body_of, int per_client,
                   std::vector<double> * ttfts, int * tokens) {
    std::vector<std::thread> clients;
    std::vector<std::vector<double>> t(n_clients);
    std::vector<int> n(n_clients, 0);
    const auto t0 = clock_type::now();
    for (int c = 0; c < n_clients; c++) {
        clients.emplace_back([&, c] {
            for (int k = 0; k < per_client; k++) {
                const auto [ttft, got] = r.run(body_of(c, k));
                t[c].push_back(ttft);
                n[c] += got;
            }
        });
    }
    for (std::thread & th : clients) th.join();
    const double wall = ms_since(t0) / 1e3;
    for (int c = 0; c < n_clients; c++) {
        if (ttfts) ttfts->insert(ttfts->end(), t[c].begin(), t[c].end());
        if (tokens) *tokens += n[c];
    }
    return wall;
}

void BM_parallel_streams(benchmark::State & state) {
    running_engine r(bench_params(8, 8 * 256));
    if (!r.ok) {
        state.SkipWithError("the default model did not load");
        return;
    }
    const auto body = [](int c, int) { return stream_body(prompt_of(8, c), 64); };
    run_clients(r, 1, body, 1, nullptr, nullptr);  // warm-up
    // Each count's best of several rounds, the counts interleaved: one round of one stream is a
    // few tens of milliseconds, which a shared machine's other work can stretch at any time.
    constexpr int rounds = 7;
    std::vector<double> rate(4, 0.0);
    for (auto _ : state) {
        for (int round = 0; round < rounds; round++) {
            int i = 0;
            for (int n : { 1, 2, 4, 8 }) {
                int tokens = 0;
                const double wall = run_clients(r, n, body, 1, nullptr, &tokens);
                rate[i] = std::max(rate[i], tokens / wall);
                i++;
            }
        }
    }
    state.counters["tok_s_1"]  = rate[0];
    state.counters["x_2_vs_1"] = rate[1] / rate[0];
    state.counters["x_4_vs_1"] = rate[2] / rate[0];
    state.counters["x_8_vs_1"] = rate[3] / rate[0];
    state.counters["threads"]  = k_threads;
}
BENCHMARK(BM_parallel_streams)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_engine_overhead(benchmark::State & state) {
    const gpt_params p = bench_params(1, 512);
    running_engine r(p);
    if (!r.ok) {
        state.SkipWithError("the default model did not load");
        return;
    }
    // The direct loop: a context like the engine's, one prompt decode, then decode and greedy
    // sampling token by token.
    vemba_context_params cp = vemba_context_default_params();
    cp.n_ctx = 512;
    cp.n_batch = 512;
    cp.n_ubatch = 512;
    cp.n_seq_max = 2;
    cp.n_threads = k_threads;
    cp.n_threads_batch = k_threads;
    vemba_context * ctx = vemba_new_context_with_model(r.engine->model, cp);
    const json prompt = prompt_of(8, 1);
    const std::vector<vemba_token> ptoks = prompt.get<std::vector<vemba_token>>();
    const int n_gen = 128;
    vemba_sampling_params sp;
    sp.temp = 0.0f;

    const auto direct = [&] {
        vemba_kv_cache_clear(ctx);
        vemba_sampling_context * s = vemba_sampling_init(sp, r.engine->model);
        vemba_batch b = vemba_batch_init(512, 0, 1);
        const auto t0 = clock_type::now();
        for (size_t i = 0; i < ptoks.size(); i++) vemba_batch_add(b, ptoks[i], (int) i, { 1 }, i + 1 == ptoks.size());
        vemba_decode(ctx, b);
        int pos = (int) ptoks.size();
        for (int k = 0; k < n_gen; k++) {
            const vemba_token t = vemba_sampling_sample(s, ctx, nullptr, b.n_tokens - 1);
            vemba_sampling_accept(s, ctx, t, true);
            vemba_batch_clear(b);
            vemba_batch_add(b, t, pos++, { 1 }, true);
            vemba_decode(ctx, b);
        }
        const double ms = ms_since(t0);
        vemba_batch_free(b);
        vemba_sampling_free(s);
        return ms;
    };
    const auto engine_run = [&] {
        const auto t0 = clock_type::now();
        r.run(stream_body(prompt, n_gen));
        return ms_since(t0);
    };
    direct();
    engine_run();
    // The best of several interleaved runs of each, so that a noisy neighbour hits both alike
    // and a run it stretched does not count.
    double t_direct = 1e30, t_engine = 1e30;
    for (auto _ : state) {
        for (int k = 0; k < 5; k++) {
            t_direct = std::min(t_direct, direct());
            t_engine = std::min(t_engine, engine_run());
        }
    }
    vemba_free(ctx);
    state.counters["direct_ms"]    = t_direct;
    state.counters["engine_ms"]    = t_engine;
    state.counters["overhead_pct"] = (t_engine / t_direct - 1.0) * 100.0;
}
BENCHMARK(BM_engine_overhead)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_time_to_first_token(benchmark::State & state) {
    running_engine r(bench_params(8, 8 * 512));
    if (!r.ok) {
        state.SkipWithError("the default model did not load");
        return;
    }
    int seed = 0;
    const auto fresh = [&seed](int, int) { return stream_body(prompt_of(256, ++seed), 1); };
    std::vector<double> one, eight, cached;
    for (auto _ : state) {
        run_clients(r, 1, fresh, 2, nullptr, nullptr);  // warm-up
        run_clients(r, 1, fresh, 16, &one, nullptr);
        // Eight clients at once, each with new prompts (the counter is shared: no two alike).
        std::mutex m;
        const auto fresh_locked = [&](int c, int k) { std::lock_guard<std::mutex> lock(m); return fresh(c, k); };
        run_clients(r, 8, fresh_locked, 3, &eight, nullptr);
        // One prompt again and again with cache_prompt: its first run fills the slot's cache.
        json repeat = stream_body(prompt_of(256, 999999), 1);
        repeat["cache_prompt"] = true;
        repeat["id_slot"] = 0;
        r.run(repeat);
        run_clients(r, 1, [&](int, int) { return repeat; }, 16, &cached, nullptr);
    }
    state.counters["p50_1_ms"]  = pct(one, 50);
    state.counters["p95_1_ms"]  = pct(one, 95);
    state.counters["p50_8_ms"]  = pct(eight, 50);
    state.counters["p95_8_ms"]  = pct(eight, 95);
    state.counters["p50_cached_ms"] = pct(cached, 50);
    state.counters["x_cached_vs_uncached"] = pct(cached, 50) / pct(one, 50);
}
BENCHMARK(BM_time_to_first_token)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
