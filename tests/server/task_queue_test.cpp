// The task queue and the result channel under load and at their edges: ids from many threads,
// results received in sending order per id, a multitask combined once, withdrawn ids leaving no
// result behind, and the loop ending after terminate only once the queue is empty.
#include "engine/server_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace {

// An engine loop on its own thread with callbacks the test gives; joined by stop().
struct loop_thread {
    server_context & engine;
    std::thread      thread;

    explicit loop_thread(server_context & e) : engine(e) {}
    void start() {
        thread = std::thread([this] { engine.task_queue.start_loop(); });
    }
    void stop() {
        engine.task_queue.terminate();
        if (thread.joinable()) thread.join();
    }
    ~loop_thread() { stop(); }
};

void bind_results(server_context & engine) {
    engine.result_channel.callback_update_multitask = [&engine](int32_t id_multi, int32_t id_task,
                                                                server_task_result & result) {
        engine.task_queue.update_multitask(id_multi, id_task, result);
    };
    engine.task_queue.callback_finish_multitask = [&engine](server_task_multi & multi) {
        engine.on_finish_multitask(multi);
    };
}

server_task_result result_of(int32_t id, int32_t id_multi, json data, bool stop = true, bool error = false) {
    server_task_result r;
    r.id = id;
    r.id_multi = id_multi;
    r.data = std::move(data);
    r.stop = stop;
    r.error = error;
    return r;
}

// 8 threads each post 200 tasks through the engine; the engine answers every task with three
// results numbered 0, 1, 2. Ids are unique across threads, and each thread receives its
// results in sending order.
TEST(TaskQueue, EightThreadsPostAndReceive) {
    server_context engine;
    bind_results(engine);
    std::atomic<int> n_tasks{ 0 };
    engine.task_queue.callback_new_task = [&](const server_task & task) {
        if (task.kind != TASK_COMPLETION) return;
        n_tasks++;
        for (int k = 0; k < 3; k++) {
            engine.result_channel.send(result_of(task.id, -1, { { "k", k }, { "echo", task.data } }, k == 2));
        }
    };
    engine.task_queue.callback_update_slots = [] {};
    loop_thread loop(engine);
    loop.start();

    const int n_threads = 8, n_per_thread = 200;
    std::vector<std::vector<int32_t>> ids(n_threads);
    std::atomic<int> order_faults{ 0 };
    std::vector<std::thread> workers;
    for (int t = 0; t < n_threads; t++) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < n_per_thread; i++) {
                const int32_t id = engine.task_queue.get_new_id();
                ids[t].push_back(id);
                engine.result_channel.add_waiting_task_id(id);
                server_task task;
                task.id = id;
                task.data = { { "t", t }, { "i", i } };
                EXPECT_EQ(engine.task_queue.post(task), id);
                for (int k = 0; k < 3; k++) {
                    const server_task_result r = engine.result_channel.recv(id);
                    if (r.id != id || r.data["k"] != k || r.data["echo"]["i"] != i || r.stop != (k == 2)) {
                        order_faults++;
                    }
                }
                engine.result_channel.remove_waiting_task_id(id);
            }
        });
    }
    for (std::thread & w : workers) w.join();
    loop.stop();

    std::set<int32_t> all;
    for (const auto & v : ids) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), (size_t) (n_threads * n_per_thread));
    EXPECT_EQ(order_faults.load(), 0);
    EXPECT_EQ(n_tasks.load(), n_threads * n_per_thread);
    EXPECT_EQ(engine.result_channel.n_queued_results(), 0u);
}

TEST(TaskQueue, PresetIdsKeptAndFreshIdsAssigned) {
    server_queue q;
    server_task preset;
    preset.id = 77;
    EXPECT_EQ(q.post(preset), 77);
    EXPECT_EQ(q.post(server_task{}), 0);
    EXPECT_EQ(q.get_new_id(), 1);
    EXPECT_EQ(q.post(server_task{}), 2);
    EXPECT_EQ(q.n_queued(), 3u);
}

// Results of another task queued first neither delay the receiver nor are disturbed.
TEST(ResultChannel, OtherTasksResultsStayInPlace) {
    server_response ch;
    ch.add_waiting_task_id(1);
    ch.add_waiting_task_id(2);
    ch.send(result_of(1, -1, "a1"));
    ch.send(result_of(2, -1, "b1"));
    ch.send(result_of(1, -1, "a2"));
    EXPECT_EQ(ch.recv(2).data, "b1");
    EXPECT_EQ(ch.recv(1).data, "a1");
    EXPECT_EQ(ch.recv(1).data, "a2");
}

// A withdrawn id: results queued before the withdrawal are dropped with it, results sent later
// never enter, and nothing is left for anyone.
TEST(ResultChannel, WithdrawnIdsLeaveNothingBehind) {
    server_response ch;
    ch.add_waiting_task_id(5);
    ch.add_waiting_task_id(6);
    ch.send(result_of(5, -1, "early", false));
    ch.send(result_of(6, -1, "other"));
    ch.remove_waiting_task_id(5);
    ch.send(result_of(5, -1, "late"));
    ch.send(result_of(9, -1, "never awaited"));
    EXPECT_EQ(ch.n_queued_results(), 1u);
    EXPECT_EQ(ch.recv(6).data, "other");
    EXPECT_EQ(ch.n_queued_results(), 0u);
}

// A three-prompt multitask: three sub-results in arrival order, one combined result, and the
// multitask gone afterwards. A sub-result that is an error makes the combined result that error.
TEST(Multitask, ThreeSubResultsCombinedOnce) {
    for (const bool with_error : { false, true }) {
        server_context engine;
        bind_results(engine);
        std::vector<int32_t> order = { 12, 10, 11 };  // the order in which the sub-tasks finish
        engine.task_queue.callback_new_task = [&](const server_task & task) {
            if (task.kind != TASK_COMPLETION) return;
            for (const int32_t id : order) {
                if (with_error && id == 10) {
                    engine.send_error(id, task.id, "sub-task failed", ERROR_INVALID_REQUEST);
                } else {
                    engine.result_channel.send(result_of(id, task.id, { { "sub", id } }));
                }
            }
        };
        engine.task_queue.callback_update_slots = [] {};

        const int32_t id_multi = 3;
        engine.result_channel.add_waiting_task_id(id_multi);
        engine.task_queue.add_multitask(id_multi, { 10, 11, 12 });
        server_task trigger;
        trigger.id = id_multi;
        engine.task_queue.post(trigger);

        loop_thread loop(engine);
        loop.start();
        const server_task_result r = engine.result_channel.recv(id_multi);
        loop.stop();

        EXPECT_EQ(r.id, id_multi);
        if (with_error) {
            EXPECT_TRUE(r.error);
            EXPECT_EQ(r.data, json({ { "code", 400 }, { "message", "sub-task failed" }, { "type", "invalid_request_error" } }));
        } else {
            EXPECT_FALSE(r.error);
            EXPECT_TRUE(r.stop);
            EXPECT_EQ(r.data.dump(), R"({"results":[{"sub":12},{"sub":10},{"sub":11}]})");
        }
        EXPECT_EQ(engine.task_queue.n_multitasks(), 0u);
        EXPECT_EQ(engine.result_channel.n_queued_results(), 0u);
    }
}

// terminate with tasks still queued: the loop runs them all (and what they post while the pass
// runs) and ends at the first turn that finds the queue empty.
TEST(TaskQueue, TerminateWhileTasksQueued) {
    server_context engine;
    std::vector<int32_t> seen;
    std::atomic<bool> release{ false };
    engine.task_queue.callback_new_task = [&](const server_task & task) {
        if (task.id == 0) {
            while (!release.load()) std::this_thread::yield();  // hold the engine in its first task
        }
        seen.push_back(task.id);
        if (task.id == 2) {
            server_task follow;
            follow.id = 100;
            engine.task_queue.post(follow);
        }
    };
    engine.task_queue.callback_update_slots = [] {};
    engine.task_queue.callback_finish_multitask = [](const server_task_multi &) {};
    engine.task_queue.post(server_task{});

    std::thread loop([&] { engine.task_queue.start_loop(); });
    while (engine.task_queue.n_queued() != 0) std::this_thread::yield();  // task 0 taken
    for (int i = 0; i < 4; i++) engine.task_queue.post(server_task{});
    engine.task_queue.terminate();
    release = true;
    loop.join();

    EXPECT_EQ(seen, (std::vector<int32_t>{ 0, 1, 2, 3, 4, 100 }));
    EXPECT_EQ(engine.task_queue.n_queued(), 0u);
}

TEST(TaskQueue, DeferredTasksReturnInOrder) {
    server_queue q;
    server_task a, b;
    a.id = 1;
    b.id = 2;
    q.defer(a);
    q.defer(b);
    EXPECT_EQ(q.n_deferred(), 2u);
    q.notify_slot_changed();
    EXPECT_EQ(q.n_deferred(), 0u);
    ASSERT_EQ(q.tasks.size(), 2u);
    EXPECT_EQ(q.tasks[0].id, 1);
    EXPECT_EQ(q.tasks[1].id, 2);
}

TEST(SendError, ErrorResultEnvelope) {
    server_context engine;
    engine.result_channel.add_waiting_task_id(7);
    engine.send_error(7, -1, "bad", ERROR_INVALID_REQUEST);
    const server_task_result r = engine.result_channel.recv(7);
    EXPECT_EQ(r.id, 7);
    EXPECT_TRUE(r.error);
    EXPECT_FALSE(r.stop);
    EXPECT_EQ(r.data.dump(), R"({"code":400,"message":"bad","type":"invalid_request_error"})");
}

} // namespace
