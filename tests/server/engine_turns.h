// Drives the engine one turn at a time on the test's own thread, as its loop would: the queued
// tasks first, then one slot update. After a turn the engine's batch still holds what that turn
// decoded, which is what the batching tests look at.
#pragma once

#include "engine_fixture.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace server_test {

// Runs every queued task (a deferred task comes back through the queue after a release).
inline void run_queued(server_context & e) {
    while (true) {
        server_task task;
        {
            std::unique_lock<std::mutex> lock(e.task_queue.mutex_tasks);
            if (e.task_queue.tasks.empty()) return;
            task = std::move(e.task_queue.tasks.front());
            e.task_queue.tasks.erase(e.task_queue.tasks.begin());
        }
        e.process_single_task(task);
    }
}

inline void turn(server_context & e) {
    run_queued(e);
    e.update_slots();
}

// An engine after its first, idle turn, as the running loop has it before any request arrives
// (that turn clears the cache once).
inline std::unique_ptr<server_context> make_turn_engine(const gpt_params & params) {
    auto engine = make_engine(params);
    engine->update_slots();
    return engine;
}

// Posts a completion (or embedding) request whose results the test will drain.
inline int32_t post(server_context & e, const json & body, bool embedding = false) {
    const int32_t id = e.task_queue.get_new_id();
    e.result_channel.add_waiting_task_id(id);
    e.request_completion(id, -1, body, false, embedding);
    return id;
}

// Posts a task of another kind and returns its id (awaited).
inline int32_t post_task(server_context & e, server_task_kind kind, const json & data) {
    server_task task;
    task.id   = e.task_queue.get_new_id();
    task.kind = kind;
    task.data = data;
    e.result_channel.add_waiting_task_id(task.id);
    e.task_queue.post(task);
    return task.id;
}

// Turns until id has its last result (bounded), and returns all its results.
inline std::vector<server_task_result> run_until_done(server_context & e, int32_t id, int max_turns = 2000) {
    std::vector<server_task_result> all;
    for (int t = 0; t < max_turns; t++) {
        turn(e);
        std::vector<server_task_result> got = drain(e, id);
        all.insert(all.end(), got.begin(), got.end());
        if (!all.empty() && (all.back().stop || all.back().error)) return all;
    }
    ADD_FAILURE() << "task " << id << " did not finish in " << max_turns << " turns";
    return all;
}

// The tokens of the engine's batch per sequence id.
inline std::map<int32_t, int32_t> batch_tokens_per_seq(const server_context & e) {
    std::map<int32_t, int32_t> counts;
    for (int32_t i = 0; i < e.batch.n_tokens; i++) counts[e.batch.seq_id[i][0]]++;
    return counts;
}

// The cells of one sequence in the cache and its highest position (-1 when it has none).
struct seq_extent {
    int32_t cells   = 0;
    int32_t pos_max = -1;
};
inline seq_extent extent_of(const vemba_context * ctx, int32_t seq) {
    vemba_kv_cache_view v = vemba_kv_cache_view_init(ctx, 8);
    vemba_kv_cache_view_update(ctx, &v);
    seq_extent out;
    for (int32_t i = 0; i < v.n_cells; i++) {
        for (int32_t j = 0; j < v.n_seq_max; j++) {
            if (v.cells_sequences[i * v.n_seq_max + j] == seq) {
                out.cells++;
                out.pos_max = std::max(out.pos_max, v.cells[i].pos);
            }
        }
    }
    vemba_kv_cache_view_free(&v);
    return out;
}

// Token ids first, first + 1, ... (wrapping within 200 ids, clear of the control and extra pieces).
inline std::vector<int> token_run(int first, int n) {
    std::vector<int> v;
    for (int i = 0; i < n; i++) v.push_back(first + (i % 200));
    return v;
}

// The server's log lines (JSON) written while f runs.
inline std::vector<json> logged_lines(const std::function<void()> & f) {
    testing::internal::CaptureStdout();
    f();
    const std::string out = testing::internal::GetCapturedStdout();
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("msg")) lines.push_back(j);
    }
    return lines;
}

} // namespace server_test
