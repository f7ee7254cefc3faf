// The server engine's per-token and per-request costs, measured as ratios in one run:
//
// - process_token with 4 stop words on a slot that has generated 20,000 tokens against one that
//   has generated 100 ("x_20000_vs_100"; the figure to reach is 1.2 at most: the cost must not
//   grow with the text), and with 200,000 stop words against 4 ("x_200000_vs_4_words"; to reach:
//   2 at most, the cost must not grow with the list);
// - post-to-receive round trips between 8 HTTP-like threads and the engine thread
//   ("round_trips_per_s", to reach 100,000), against a bare mutex and condition-variable ping-pong
//   between two threads ("x_bare_handover").
//
// Runs on the shipped default model.
#include "engine/server_context.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A slot that has generated n tokens of plain words, streaming to nobody (results are dropped
// as they would be for a client that left).
struct primed_slot {
    server_slot * slot;
    size_t        text_len  = 0;
    size_t        probs_len = 0;
    int32_t       n_decoded = 0;
    stop_scan     stop_state;  // where the stop-word search stood

    void restore() {
        slot->generated_text.resize(text_len);
        slot->n_sent_text = text_len;
        slot->generated_token_probs.resize(probs_len);
        slot->n_decoded = n_decoded;
        slot->stop_state = stop_state;
    }
};

const std::vector<std::string> FOUR_STOP_WORDS = { "User:", "###", "Assistant:", "<|end|>" };

void prime(server_context & engine, server_slot & slot, const std::vector<vemba_token> & words, int n, primed_slot & out,
           const std::vector<std::string> & stop = FOUR_STOP_WORDS) {
    slot.reset();
    slot.params.stream = true;
    // A request budget far away: no limit fires, and the training-context guard (which ends a
    // request without one) stays out of the measurement.
    slot.params.n_predict = 1 << 30;
    slot.n_predict = -1;
    slot.n_prompt_tokens = 0;
    slot.params.antiprompt.assign(stop);
    slot.state = SLOT_PROCESSING;
    slot.command = SLOT_ORDER_NONE;
    slot.id_task = 1000 + slot.id;
    slot.n_decoded = 0;
    for (int i = 0; i < n; i++) {
        completion_token_output out_tok;
        out_tok.tok = words[(size_t) i % words.size()];
        slot.n_decoded++;
        engine.process_token(out_tok, slot);
    }
    out.slot = &slot;
    out.text_len = slot.generated_text.size();
    out.probs_len = slot.generated_token_probs.size();
    out.n_decoded = slot.n_decoded;
    out.stop_state = slot.stop_state;
}

std::unique_ptr<server_context> load_default_engine_loud() {
    gpt_params params;
    params.model = VK_DEFAULT_MODEL_PATH;
    params.n_ctx = 256;
    params.n_batch = 64;
    params.n_ubatch = 64;
    params.n_parallel = 2;
    params.n_threads = 1;
    params.warmup = false;
    auto engine = std::make_unique<server_context>();
    vemba_log_set([](tezo_log_level, const char *, void *) {}, nullptr);
    if (!engine->load_model(params) || !engine->init()) {
        return nullptr;
    }
    return engine;
}

// The engine's start-up lines go to /dev/null, not among the figures.
std::unique_ptr<server_context> load_default_engine() {
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    auto engine = load_default_engine_loud();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null_fd);
    return engine;
}

void BM_process_token(benchmark::State & state) {
    auto engine = load_default_engine();
    if (!engine) {
        state.SkipWithError("the default model did not load");
        return;
    }
    const std::vector<vemba_token> words = vemba_tokenize(engine->model, " and the lord said unto moses in the land of", false);
    primed_slot short_slot, long_slot;
    const bool long_list = state.range(0) != 0;
    if (long_list) {
        // Words that begin like the text and never end in it.
        std::vector<std::string> stop;
        for (int i = 0; i < 200000; i++) {
            stop.push_back(std::string(i % 2 ? " the" : " and") + " #" + std::to_string(i));
        }
        prime(*engine, engine->slots[0], words, 100, short_slot);
        prime(*engine, engine->slots[1], words, 100, long_slot, stop);
    } else {
        prime(*engine, engine->slots[0], words, 100, short_slot);
        prime(*engine, engine->slots[1], words, 20000, long_slot);
    }

    const int k = 64;  // tokens per measurement, then both slots go back to their primed length
    double t_short = 0, t_long = 0;
    size_t w = 0;
    for (auto _ : state) {
        double t_iter = 0;
        for (primed_slot * p : { &short_slot, &long_slot }) {
            p->restore();
            const auto t0 = clock_type::now();
            for (int i = 0; i < k; i++) {
                completion_token_output out;
                out.tok = words[(w + (size_t) i) % words.size()];
                p->slot->n_decoded++;
                benchmark::DoNotOptimize(engine->process_token(out, *p->slot));
            }
            const double t = seconds(t0, clock_type::now());
            (p == &short_slot ? t_short : t_long) += t;
            t_iter += t;
        }
        w++;
        state.SetIterationTime(t_iter);
    }
    const double n = (double) state.iterations() * k;
    if (long_list) {
        state.counters["us_per_token_4_words"] = t_short / n * 1e6;
        state.counters["us_per_token_200000_words"] = t_long / n * 1e6;
        state.counters["x_200000_vs_4_words"] = t_long / t_short;
    } else {
        state.counters["us_per_token_100"] = t_short / n * 1e6;
        state.counters["us_per_token_20000"] = t_long / n * 1e6;
        state.counters["x_20000_vs_100"] = t_long / t_short;
    }
}
BENCHMARK(BM_process_token)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A bare hand-over: one thread posts a number under a mutex and waits for the answer.
double bare_ping_pong(int n) {
    std::mutex m;
    std::condition_variable cv;
    int ask = 0, answer = 0;
    bool done = false;
    std::thread other([&] {
        std::unique_lock<std::mutex> lock(m);
        while (true) {
            cv.wait(lock, [&] { return ask != answer || done; });
            if (done) return;
            answer = ask;
            cv.notify_all();
        }
    });
    const auto t0 = clock_type::now();
    for (int i = 1; i <= n; i++) {
        std::unique_lock<std::mutex> lock(m);
        ask = i;
        cv.notify_all();
        cv.wait(lock, [&] { return answer == i; });
    }
    const double t = seconds(t0, clock_type::now());
    {
        std::unique_lock<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    }
    other.join();
    return t / n;
}

void BM_round_trips(benchmark::State & state) {
    const int n_threads = 8, per_thread = 2000;
    double t_total = 0, t_bare = 0;
    for (auto _ : state) {
        server_context engine;
        engine.task_queue.callback_new_task = [&engine](const server_task & task) {
            if (task.kind != TASK_COMPLETION) return;
            server_task_result r;
            r.id = task.id;
            r.stop = true;
            r.data = task.data;
            engine.result_channel.send(std::move(r));
        };
        engine.task_queue.callback_finish_multitask = [](const server_task_multi &) {};
        engine.task_queue.callback_update_slots = [] {};
        std::thread loop([&engine] { engine.task_queue.start_loop(); });

        const auto t0 = clock_type::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < n_threads; t++) {
            workers.emplace_back([&engine] {
                for (int i = 0; i < per_thread; i++) {
                    const int32_t id = engine.task_queue.get_new_id();
                    engine.result_channel.add_waiting_task_id(id);
                    server_task task;
                    task.id = id;
                    task.data = i;
                    engine.task_queue.post(std::move(task));
                    benchmark::DoNotOptimize(engine.result_channel.recv(id));
                    engine.result_channel.remove_waiting_task_id(id);
                }
            });
        }
        for (std::thread & w : workers) w.join();
        const double t = seconds(t0, clock_type::now());
        engine.task_queue.terminate();
        loop.join();
        t_total += t;
        t_bare += bare_ping_pong(2000);
        state.SetIterationTime(t);
    }
    const double n = (double) state.iterations() * n_threads * per_thread;
    state.counters["round_trips_per_s"] = n / t_total;
    state.counters["x_bare_handover"] = (t_total / n) / (t_bare / (double) state.iterations());
}
BENCHMARK(BM_round_trips)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
