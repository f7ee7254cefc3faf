// The two hand-over points between the HTTP worker threads and the engine thread, and the records
// that cross them: the task queue (server_queue), through which tasks reach the engine, and the
// result channel (server_response), through which results go back to the thread that awaits
// them. A request with several prompts is one multitask whose sub-results are gathered into one.
//
// Locks: the queue's task lock guards everything in server_queue, the channel's result lock
// everything in server_response. The only nesting is result lock, then task lock (send updates a
// multitask); the engine's callbacks always run with no lock held.
#pragma once

#include "base/server_log.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

enum server_task_kind : int32_t {
    TASK_COMPLETION    = 0,  // a completion, infill or embedding; data is the request body
    TASK_CANCEL        = 1,  // stop the task id_target
    TASK_NEXT_RESPONSE = 2,  // nothing: keeps the engine loop turning while slots work
    TASK_METRICS       = 3,  // slot states and usage counters
    TASK_SLOT_SAVE     = 4,
    TASK_SLOT_RESTORE  = 5,
    TASK_SLOT_ERASE    = 6,
};

// One unit of engine work, passed by value.
struct server_task {
    int32_t          id        = -1;  // -1 until post gives one
    int32_t          id_multi  = -1;  // the multitask it belongs to; -1 none
    int32_t          id_target = -1;  // TASK_CANCEL: the task to stop
    server_task_kind kind      = TASK_COMPLETION;
    json             data;
    bool             infill    = false;
    bool             embedding = false;
    // A sub-task of a request with several prompts: that request without its prompts, one copy
    // for all its sub-tasks; data then holds only the sub-task's "prompt". Null otherwise.
    std::shared_ptr<const json> shared;

    // The body a completion reads its settings from: the shared one of a sub-task, else data. Its
    // prompt is always data's.
    const json & body() const { return shared ? *shared : data; }
};

// One result, passed by value.
struct server_task_result {
    int32_t id       = -1;
    int32_t id_multi = -1;
    json    data;            // the result object, or an error object
    bool    stop  = false;   // the last result of the task
    bool    error = false;   // data is an error object
};

// A request with several prompts: the id its client awaits, the sub-tasks still owing a result
// and the sub-results in arrival order.
struct server_task_multi {
    int32_t                         id = -1;
    std::set<int32_t>               remaining_subtasks;
    std::vector<server_task_result> results;
};

struct server_queue {
    // All guarded by mutex_tasks.
    int32_t                        next_id = 0;
    bool                           running = false;
    std::deque<server_task>        tasks;           // first in, first out
    std::vector<server_task>       deferred_tasks;  // found no free slot, in deferral order
    std::vector<server_task_multi> multitasks;      // in registration order
    std::mutex                     mutex_tasks;
    std::condition_variable        condition_tasks;

    // Bound once before start_loop; run by the engine thread with no lock held.
    std::function<void(server_task &)>             callback_new_task;  // may move from the task
    std::function<void(server_task_multi &)>       callback_finish_multitask;  // may move from it
    std::function<void()>                          callback_update_slots;

    // Gives a task of id -1 the next id; appends it and wakes the engine. Returns its id.
    int32_t post(server_task task);
    // Takes one id from the counter (ids are never reused).
    int32_t get_new_id();
    // Engine only: keeps a task that found no free slot.
    void defer(server_task task);
    // Engine only: moves every deferred task to the end of the queue; wakes nobody.
    void notify_slot_changed();
    // Engine only: drops the waiting (queued or deferred) tasks of id or of the multitask id, and
    // the multitask id itself, so that nothing of a cancelled request runs or stays behind.
    void drop_waiting(int32_t id);
    // Registers a multitask before its sub-tasks are posted.
    void add_multitask(int32_t id_multi, const std::vector<int32_t> & sub_ids);
    // Records one sub-result, taking it (called by the result channel, under its lock).
    void update_multitask(int32_t id_multi, int32_t id_task, server_task_result & result);
    // The engine loop on the calling thread; returns after terminate, at a turn with no task.
    void start_loop();
    // Ends the loop at its next empty turn.
    void terminate();

    // Tasks waiting in the queue and in the deferred list, and multitasks still open.
    size_t n_queued();
    size_t n_deferred();
    size_t n_multitasks();
};

struct server_response {
    // Run for results of sub-tasks, under the result lock.
    std::function<void(int32_t, int32_t, server_task_result &)> callback_update_multitask;

    // A thread blocked in recv, woken through a condition of its own. Shared, so that a wake
    // owed to it can be given once the lock is let go, even when the thread has found its result
    // meanwhile and left.
    struct receiver {
        std::condition_variable wake;
    };

    // All guarded by mutex_results.
    std::set<int32_t>               waiting_task_ids;
    std::vector<server_task_result> queue_results;  // delivered, not yet received
    std::mutex                      mutex_results;
    // The threads blocked in recv by the id they wait for: a delivery wakes only the threads of
    // its id, not every waiting request.
    std::multimap<int32_t, std::shared_ptr<receiver>> receivers;

    void add_waiting_task_id(int32_t id);
    // Stops awaiting id: later results for it are dropped, and results of it already delivered
    // and not received are dropped too, so nothing of a withdrawn task stays behind.
    void remove_waiting_task_id(int32_t id);
    // Blocks until a result for id has been delivered; returns the earliest one.
    server_task_result recv(int32_t id);
    // recv for at most timeout; false (and result untouched) when none came in that time.
    bool recv_for(int32_t id, std::chrono::milliseconds timeout, server_task_result & result);
    // Delivers a result to its awaiting thread, or to its multitask; drops it when nobody waits.
    // The thread is woken once the lock is let go, so that it does not run into it still held.
    void send(server_task_result result);

    size_t n_queued_results();
};
