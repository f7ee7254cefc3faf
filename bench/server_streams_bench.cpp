// The server engine under parallel streams, measured in one run:
//
// - BM_parallel_streams: aggregate tokens/s of 1, 2, 4 and 8 streams of 64 tokens each on an
//   8-slot engine over the shipped default model (best of 7 rounds), each against one stream
//   ("x_N_vs_1"; to reach: growth at every step and 3x at 8 streams), and the share of a
//   generating step the engine thread spends outside the graph ("engine_pct_N", median);
// - BM_engine_overhead: one stream of 128 tokens through the engine (task, slot, batch, results)
//   against a direct decode-and-sample loop on a context of the same settings, best of 10 each
//   ("overhead_pct", to reach: under 10);
// - BM_time_to_first_token: a 256-token prompt at 1 and 8 streams, p50 and p95; and with
//   "cache_prompt" the p50 of a repeated prompt against that of new prompts
//   ("x_cached_vs_uncached", to reach: 0.25 at most);
// - BM_big_model_streams: a random model of about 1.1e9 weights in q4_0 with a 32,000-entry
//   vocabulary, 1, 2, 4, 8 and 16 streams on engines of as many slots (128-token prompts, 128
//   tokens each at temperature 0.8 with the default samplers): aggregate tokens/s against one
//   stream, median of the rounds ("x_N_vs_1"; to reach: 4 at 8 streams, 6 at 16); the same over
//   the generating turns alone ("x_N_generating_vs_1": tokens per second of the turns whose batch
//   held generated tokens only, against one stream's), and those turns' share of the wall time
//   ("generating_pct_N"; the rest is mostly the prompts, n times 128 tokens); the share of a
//   generating step the engine thread spends outside the graph ("engine_pct_N"; to reach: 5 at
//   most at 8 streams); and the first token of a new 256-token request while 8 streams generate,
//   p50 and p95, against the same request on the idle engine ("x_p95_busy_vs_idle"; to reach: 3
//   at most).
#include "big_model.h"
#include "engine/server_context.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

gpt_params bench_params(int32_t n_parallel, int32_t n_ctx, const std::string & model = VK_DEFAULT_MODEL_PATH) {
    gpt_params p;
    p.model      = model;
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
            engine->task_queue.callback_update_slots = [this] { timed_update_slots(); };
            loop = std::thread([this] { engine->task_queue.start_loop(); });
        }
    }

    // The engine's generating turns: from the start of a slot update whose batch held generated
    // tokens only to the start of the next one, and the computation of the batch within it (the
    // decode up to the logits, as the context's timings count it).
    struct turn_times {
        double turn_ms   = 0;
        double decode_ms = 0;
        int    tokens    = 0;  // generated in those turns, one per slot and turn
    };
    turn_times take_turn_times() {
        std::lock_guard<std::mutex> lock(turns_mutex);
        const turn_times t = turns;
        turns = {};
        return t;
    }

private:
    std::mutex turns_mutex;
    turn_times turns;  // guarded by turns_mutex
    // Engine thread only.
    int64_t last_start_us = 0;
    double  last_decode_ms = -1;  // the decode of the last update, when it was a generating one
    int     last_tokens = 0;      // the tokens of its batch

    static double decode_ms_of(vemba_context * ctx) {
        const vemba_timings t = vemba_get_timings(ctx);
        return t.t_eval_ms + t.t_p_eval_ms;
    }

    void timed_update_slots() {
        const int64_t start = tezo_time_us();
        if (last_decode_ms >= 0) {
            std::lock_guard<std::mutex> lock(turns_mutex);
            turns.turn_ms += (double) (start - last_start_us) / 1e3;
            turns.decode_ms += last_decode_ms;
            turns.tokens += last_tokens;
        }
        const double before = decode_ms_of(engine->ctx);
        engine->update_slots();
        const double decoded = decode_ms_of(engine->ctx) - before;
        // Only generated tokens ask for logits, every one of them.
        const vemba_batch & b = engine->batch;
        const bool generating = decoded > 0 && std::all_of(b.logits, b.logits + b.n_tokens, [](int8_t l) { return l != 0; });
        last_start_us = start;
        last_decode_ms = generating ? decoded : -1;
        last_tokens = b.n_tokens;
    }

public:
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
    // first_tokens, when given, counts the request's first token when it arrives.
    std::pair<double, int> run(const json & body, std::atomic<int> * first_tokens = nullptr) {
        const auto t0 = clock_type::now();
        const int32_t id = engine->task_queue.get_new_id();
        engine->result_channel.add_waiting_task_id(id);
        engine->request_completion(id, -1, body, false, false);
        double ttft = -1;
        int n = 0;
        while (true) {
            const server_task_result r = engine->result_channel.recv(id);
            if (r.error) break;
            if (ttft < 0) {
                ttft = ms_since(t0);
                if (first_tokens != nullptr) (*first_tokens)++;
            }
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

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    const size_t n = xs.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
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
    std::vector<std::vector<double>> engine_pct(4);
    for (auto _ : state) {
        for (int round = 0; round < rounds; round++) {
            int i = 0;
            for (int n : { 1, 2, 4, 8 }) {
                int tokens = 0;
                r.take_turn_times();
                const double wall = run_clients(r, n, body, 1, nullptr, &tokens);
                const running_engine::turn_times t = r.take_turn_times();
                rate[i] = std::max(rate[i], tokens / wall);
                engine_pct[i].push_back(t.turn_ms > 0 ? (1.0 - t.decode_ms / t.turn_ms) * 100.0 : 0.0);
                i++;
            }
        }
    }
    state.counters["tok_s_1"]  = rate[0];
    state.counters["tok_s_8"]  = rate[3];
    state.counters["x_2_vs_1"] = rate[1] / rate[0];
    state.counters["x_4_vs_1"] = rate[2] / rate[0];
    state.counters["x_8_vs_1"] = rate[3] / rate[0];
    state.counters["engine_pct_1"] = median(engine_pct[0]);
    state.counters["engine_pct_8"] = median(engine_pct[3]);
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

// ---------------------------------------------------------------------------------------------
// A real-size model

// Prompt ids spread over the large vocabulary, different for each seed.
json big_prompt_of(int n, int seed) {
    std::vector<int> ids;
    for (int i = 0; i < n; i++) ids.push_back(100 + (seed * 7919 + i * 131) % 31800);
    return ids;
}

// The random model has no end-of-generation token: every request generates n_predict tokens.
json sampled_body(const json & prompt, int n_predict, int seed) {
    return { { "prompt", prompt }, { "n_predict", n_predict }, { "temperature", 0.8 }, { "seed", seed },
             { "stream", true } };
}

void BM_big_model_streams(benchmark::State & state) {
    vk_test::temp_dir dir;
    const std::string path = dir.path() + "/big-q4_0.zekt";
    if (!write_big_model(path, big_model_spec{}, TEZO_TYPE_Q4_0)) {
        state.SkipWithError("the large model could not be written");
        return;
    }
    constexpr int n_prompt = 128, n_gen = 128;
    const std::vector<int> counts = { 1, 2, 4, 8, 16 };
    const auto body = [](int c, int) { return sampled_body(big_prompt_of(n_prompt, c), n_gen, c + 1); };

    // Rounds of every count in turn, each on an engine of as many slots; a round's ratios are
    // against its own one stream, so that a slow spell of the machine hits both alike.
    constexpr int rounds = 3;
    std::vector<std::vector<double>> ratio(counts.size()), engine_pct(counts.size()), gen_ratio(counts.size()),
        gen_pct(counts.size());
    std::vector<double> one_rate;
    for (auto _ : state) {
        for (int round = 0; round < rounds; round++) {
            double rate_1 = 0, gen_rate_1 = 0;
            for (size_t i = 0; i < counts.size(); i++) {
                const int n = counts[i];
                running_engine r(bench_params(n, n * 2 * (n_prompt + n_gen), path));
                if (!r.ok) {
                    state.SkipWithError("the large model did not load");
                    return;
                }
                run_clients(r, 1, [](int, int) { return sampled_body(big_prompt_of(16, 0), 8, 1); }, 1, nullptr, nullptr);
                r.take_turn_times();
                int tokens = 0;
                const double wall = run_clients(r, n, body, 1, nullptr, &tokens);
                const running_engine::turn_times t = r.take_turn_times();
                if (tokens != n * n_gen) {
                    state.SkipWithError("a stream did not generate all its tokens");
                    return;
                }
                const double rate = tokens / wall;
                const double gen_rate = t.turn_ms > 0 ? t.tokens / t.turn_ms : 0.0;
                if (n == 1) {
                    rate_1 = rate;
                    gen_rate_1 = gen_rate;
                    one_rate.push_back(rate);
                }
                ratio[i].push_back(rate / rate_1);
                gen_ratio[i].push_back(gen_rate_1 > 0 ? gen_rate / gen_rate_1 : 0.0);
                gen_pct[i].push_back(t.turn_ms / (wall * 1e3) * 100.0);
                engine_pct[i].push_back(t.turn_ms > 0 ? (1.0 - t.decode_ms / t.turn_ms) * 100.0 : 0.0);
            }
        }
    }
    state.counters["tok_s_1"] = median(one_rate);
    for (size_t i = 0; i < counts.size(); i++) {
        const std::string n = std::to_string(counts[i]);
        if (counts[i] > 1) {
            state.counters["x_" + n + "_vs_1"] = median(ratio[i]);
            const auto [lo, hi] = std::minmax_element(ratio[i].begin(), ratio[i].end());
            state.counters["x_" + n + "_min"] = *lo;
            state.counters["x_" + n + "_max"] = *hi;
            state.counters["x_" + n + "_generating_vs_1"] = median(gen_ratio[i]);
        }
        state.counters["engine_pct_" + n] = median(engine_pct[i]);
        state.counters["generating_pct_" + n] = median(gen_pct[i]);
    }

    // The first token of new 256-token requests, one after another: on the idle engine, then
    // while 8 clients keep streams going (each starting its next request when one ends).
    running_engine r(bench_params(9, 9 * 2 * (256 + n_gen), path));
    if (!r.ok) {
        state.SkipWithError("the large model did not load");
        return;
    }
    int seed = 1000;
    const auto probe = [&](int, int) {
        seed++;
        return sampled_body(big_prompt_of(256, seed), 1, seed);
    };
    run_clients(r, 1, probe, 1, nullptr, nullptr);  // warm-up
    std::vector<double> idle, busy;
    run_clients(r, 1, probe, 8, &idle, nullptr);
    std::atomic<bool> stop{ false };
    std::atomic<int> started{ 0 };
    std::atomic<bool> failed{ false };
    std::vector<std::thread> streams;
    for (int c = 0; c < 8; c++) {
        streams.emplace_back([&, c] {
            for (int k = 0; !stop; k++) {
                if (r.run(sampled_body(big_prompt_of(n_prompt, c * 100 + k), n_gen, c + 1), &started).second != n_gen) {
                    failed = true;
                    return;
                }
            }
        });
    }
    // Once every stream generates.
    while (started < 8 && !failed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!failed) {
        run_clients(r, 1, probe, 20, &busy, nullptr);
    }
    stop = true;
    for (std::thread & th : streams) th.join();
    const auto missing = [](const std::vector<double> & t) { return std::find(t.begin(), t.end(), -1.0) != t.end(); };
    if (failed || missing(idle) || missing(busy)) {
        state.SkipWithError("a request failed");
        return;
    }

    state.counters["ttft_idle_p50_ms"] = pct(idle, 50);
    state.counters["ttft_busy_p50_ms"] = pct(busy, 50);
    state.counters["ttft_busy_p95_ms"] = pct(busy, 95);
    state.counters["x_p95_busy_vs_idle"] = pct(busy, 95) / pct(idle, 50);
}
BENCHMARK(BM_big_model_streams)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
