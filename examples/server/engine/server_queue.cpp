/*
 * Moves tasks from the posting threads to one engine loop and brings their results back by id.
 * post appends a task; start_loop drains the queue through callback_new_task, closes multitasks
 * that owe nothing more, gives the slots a turn and sleeps when no task is left. On the way back,
 * send keeps a result for an awaited id until recv or recv_for takes it, or hands a sub-result to
 * its multitask. An id must therefore be registered with add_waiting_task_id before its task can
 * produce a result.
 */
#include "engine/server_queue.h"

#include <algorithm>
#include <utility>

int32_t server_queue::post(server_task task) {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    // A caller that took its id from get_new_id keeps it here, so it can start awaiting that id
    // before the task is queued. Both paths draw on next_id under the same lock, so their ids
    // cannot collide.
    if (task.id == -1) {
        task.id = next_id++;
        LOG_VERBOSE("new task id", { { "new_id", task.id } });
    }
    const int32_t id = task.id;
    tasks.push_back(std::move(task));
    condition_tasks.notify_one();
    return id;
}

int32_t server_queue::get_new_id() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    const int32_t new_id = next_id++;
    LOG_VERBOSE("new task id", { { "new_id", new_id } });
    return new_id;
}

void server_queue::defer(server_task task) {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    deferred_tasks.push_back(std::move(task));
}

void server_queue::notify_slot_changed() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    // Deferred tasks go behind whatever is already queued and keep their own order: queue A, B
    // with deferred C, D becomes A, B, C, D. No wake is needed because the engine thread, which
    // calls this, is the one that waits, and it looks at tasks again before sleeping.
    for (server_task & task : deferred_tasks) {
        tasks.push_back(std::move(task));
    }
    deferred_tasks.clear();
}

void server_queue::drop_waiting(int32_t id) {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    // Matches completions alone, so a queued cancel, metrics or slot file task is left in place.
    // With sub-tasks 8 and 9 of multitask 7, dropping 7 removes both through id_multi, while
    // dropping 8 removes just that one.
    const auto of_id = [id](const server_task & t) {
        return t.kind == TASK_COMPLETION && (t.id == id || t.id_multi == id);
    };
    tasks.erase(std::remove_if(tasks.begin(), tasks.end(), of_id), tasks.end());
    deferred_tasks.erase(std::remove_if(deferred_tasks.begin(), deferred_tasks.end(), of_id), deferred_tasks.end());
    multitasks.erase(std::remove_if(multitasks.begin(), multitasks.end(),
                                    [id](const server_task_multi & m) { return m.id == id; }),
                     multitasks.end());
}

void server_queue::add_multitask(int32_t id_multi, const std::vector<int32_t> & sub_ids) {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    server_task_multi multi;
    multi.id = id_multi;
    // The set drops duplicate ids. With no sub-ids at all the multitask counts as finished at the
    // loop's next pass.
    multi.remaining_subtasks.insert(sub_ids.begin(), sub_ids.end());
    multitasks.push_back(std::move(multi));
}

void server_queue::update_multitask(int32_t id_multi, int32_t id_task, server_task_result & result) {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    // When drop_waiting has already removed the multitask nothing matches here, and the late
    // sub-result is not recorded.
    for (server_task_multi & multi : multitasks) {
        if (multi.id == id_multi) {
            multi.remaining_subtasks.erase(id_task);
            multi.results.push_back(result);
        }
    }
}

void server_queue::start_loop() {
    {
        std::unique_lock<std::mutex> lock(mutex_tasks);
        running = true;
    }
    while (true) {
        LOG_VERBOSE("new task may arrive", {});

        while (true) {
            std::unique_lock<std::mutex> lock(mutex_tasks);
            if (tasks.empty()) {
                break;
            }
            server_task task = std::move(tasks.front());
            tasks.erase(tasks.begin());
            // The callback must run unlocked: it may post or defer a task itself, and mutex_tasks
            // is not recursive. What it posts is picked up by this same inner loop.
            lock.unlock();
            LOG_VERBOSE("callback_new_task", { { "id_task", task.id } });
            callback_new_task(task);
        }

        LOG_VERBOSE("update_multitasks", {});
        // Finished multitasks are moved out under the lock and reported after it is released.
        // Reporting one sends a result, which takes the result lock; doing that with the task lock
        // held would reverse the order send uses and could deadlock.
        std::vector<server_task_multi> finished;
        {
            std::unique_lock<std::mutex> lock(mutex_tasks);
            std::vector<server_task_multi> open;
            for (server_task_multi & multi : multitasks) {
                if (multi.remaining_subtasks.empty()) {
                    finished.push_back(std::move(multi));
                } else {
                    open.push_back(std::move(multi));
                }
            }
            multitasks = std::move(open);
        }
        for (const server_task_multi & multi : finished) {
            callback_finish_multitask(multi);
        }

        LOG_VERBOSE("callback_update_slots", {});
        callback_update_slots();

        LOG_VERBOSE("wait for new task", {});
        std::unique_lock<std::mutex> lock(mutex_tasks);
        if (!running) {
            // Busy slots post a turn task at every turn; after terminate those no longer hold
            // the loop, only real work does.
            tasks.erase(std::remove_if(tasks.begin(), tasks.end(),
                                       [](const server_task & t) { return t.kind == TASK_NEXT_RESPONSE; }),
                        tasks.end());
        }
        if (tasks.empty()) {
            if (!running) {
                LOG_VERBOSE("ending start_loop", {});
                return;
            }
            // The predicate is tested under the lock before sleeping, so a post or terminate that
            // came just earlier is not missed. After terminate the loop makes one more full pass
            // before it returns.
            condition_tasks.wait(lock, [&] { return !tasks.empty() || !running; });
        }
    }
}

void server_queue::terminate() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    running = false;
    condition_tasks.notify_all();
}

size_t server_queue::n_queued() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    return tasks.size();
}

size_t server_queue::n_deferred() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    return deferred_tasks.size();
}

size_t server_queue::n_multitasks() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    return multitasks.size();
}

void server_response::add_waiting_task_id(int32_t id) {
    LOG_VERBOSE("waiting for task id", { { "id_task", id } });
    std::unique_lock<std::mutex> lock(mutex_results);
    waiting_task_ids.insert(id);
}

void server_response::remove_waiting_task_id(int32_t id) {
    LOG_VERBOSE("remove waiting for task id", { { "id_task", id } });
    std::unique_lock<std::mutex> lock(mutex_results);
    // Unregistering and purging share one lock hold; otherwise a send in between could leave
    // behind a result that nobody will fetch.
    waiting_task_ids.erase(id);
    std::vector<server_task_result> kept;
    kept.reserve(queue_results.size());
    for (server_task_result & r : queue_results) {
        if (r.id != id) {
            kept.push_back(std::move(r));
        }
    }
    queue_results = std::move(kept);
}

server_task_result server_response::recv(int32_t id) {
    server_task_result result;
    // Without a deadline recv_for returns only once it has taken a result, so its return value
    // needs no check.
    recv_for(id, std::chrono::milliseconds::max(), result);
    return result;
}

bool server_response::recv_for(int32_t id, std::chrono::milliseconds timeout, server_task_result & result) {
    const bool forever = timeout == std::chrono::milliseconds::max();
    // The largest millisecond value stands for no time limit and is kept out of the addition,
    // which would overflow the clock's range.
    const auto deadline = forever ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + timeout;
    std::condition_variable wake;
    std::unique_lock<std::mutex> lock(mutex_results);
    const auto take = [&] {
        for (size_t i = 0; i < queue_results.size(); i++) {
            if (queue_results[i].id == id) {
                result = std::move(queue_results[i]);
                queue_results.erase(queue_results.begin() + (ptrdiff_t) i);
                return true;
            }
        }
        return false;
    };
    const auto me = receivers.emplace(id, &wake);
    while (true) {
        // Looked up before any wait, since the result may have been delivered before this thread
        // arrived. A spurious wake-up merely repeats the lookup, and the deadline is absolute, so
        // it does not lengthen the time-out.
        if (take()) {
            receivers.erase(me);
            return true;
        }
        if (forever) {
            wake.wait(lock);
        } else if (wake.wait_until(lock, deadline) == std::cv_status::timeout) {
            const bool got = take();  // one may have come with the time-out
            receivers.erase(me);
            return got;
        }
    }
}

void server_response::send(server_task_result result) {
    LOG_VERBOSE("send new result", { { "id_task", result.id } });
    std::unique_lock<std::mutex> lock(mutex_results);
    for (const int32_t w : waiting_task_ids) {
        if (result.id_multi == w) {
            LOG_VERBOSE("callback_update_multitask", { { "id_task", w } });
            // Runs with mutex_results held, so the callback must not call back into this channel.
            // The loop then goes on, because the sub-task's own id may be awaited as well.
            callback_update_multitask(w, result.id, result);
            continue;
        }
        if (result.id == w) {
            LOG_VERBOSE("queue_results.push_back", { { "id_task", w } });
            queue_results.push_back(std::move(result));
            const auto range = receivers.equal_range(w);
            for (auto it = range.first; it != range.second; ++it) {
                it->second->notify_one();
            }
            return;
        }
    }
}

size_t server_response::n_queued_results() {
    std::unique_lock<std::mutex> lock(mutex_results);
    return queue_results.size();
}
