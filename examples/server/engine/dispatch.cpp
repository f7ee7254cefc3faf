/*
 * Carries out the tasks that task_queue delivers, against the slots of one server_context, and
 * answers through result_channel. bind_callbacks connects the queue and the channel to these
 * methods, so it has to run before either has something to deliver. A completion is only prepared
 * here: it takes a slot, and a successful launch leaves that slot with the order to load its
 * prompt. A task that has to wait for a slot is moved back into the queue and handled from the
 * start when it returns. Metrics and slot file tasks are answered before their handler returns,
 * unless deferred.
 */
#include "engine/server_context.h"
#include "base/json_value.h"

// The requested id is a preference, not a demand: when that slot is taken or unknown, the
// available slot with the smallest t_last_used is returned. With slot 2 requested but busy, and
// slots 0 and 1 available with times 500 and 300, slot 1 is chosen. Equal times keep the earlier
// slot, and nullptr means that no slot is available.
server_slot * server_context::get_available_slot(int32_t id_slot) {
    for (server_slot & slot : slots) {
        if (slot.id == id_slot && slot.available()) {
            return &slot;
        }
    }
    server_slot * best = nullptr;
    for (server_slot & slot : slots) {
        if (slot.available() && (best == nullptr || slot.t_last_used < best->t_last_used)) {
            best = &slot;
        }
    }
    return best;
}

// Takes the task by mutable reference because deferring moves it out; after a defer neither the
// task nor its body may be read again.
void server_context::process_single_task(server_task & task) {
    switch (task.kind) {
        case TASK_COMPLETION: {
            const json & body = task.body();
            server_slot * slot = get_available_slot(json_value(body, "id_slot", -1));
            if (slot == nullptr) {
                LOG_VERBOSE("no slot is available", { { "id_task", task.id } });
                // Moved, not copied: a task may wait through many releases.
                task_queue.defer(std::move(task));
                break;
            }
            // Reached only once a slot is secured, so a completion that is deferred leaves the
            // system prompt unchanged until its turn comes.
            if (body.is_object() && body.contains("system_prompt")) {
                system_prompt_set(json_value(body, "system_prompt", std::string()));
                for (server_slot & s : slots) {
                    // The system prompt belongs to the whole context, so the counts of all slots
                    // go back to zero, not just those of the slot chosen above.
                    s.n_past = 0;
                    s.n_past_se = 0;
                }
            }
            // The ids are set after the reset and before the launch, which logs slot.id_task.
            // TASK_CANCEL later finds the slot by these same two ids.
            slot->reset();
            slot->id_task   = task.id;
            slot->id_multi  = task.id_multi;
            slot->infill    = task.infill;
            slot->embedding = task.embedding;
            // A failed launch has already sent its error to the client, so this branch only logs,
            // with the body cut to a bounded size.
            if (!launch_slot_with_task(*slot, task)) {
                LOG_ERROR("error while launching slot", log_request_fields(body));
            }
            break;
        }
        case TASK_CANCEL:
            // The target is a task or a multitask: every slot that serves it stops, and what of
            // it still waits for a slot is dropped.
            for (server_slot & slot : slots) {
                // An id_multi of -1 marks a slot outside any multitask and must not match. If
                // multitask 7 runs as tasks 8 and 9, cancelling 7 stops both slots, while
                // cancelling 8 stops one. The ids alone do not show that a slot is still at work,
                // hence the tests of state and command below.
                if (slot.id_task == task.id_target || (slot.id_multi != -1 && slot.id_multi == task.id_target)) {
                    if (slot.state == SLOT_PROCESSING) {
                        slot.release();
                    } else if (slot.command == SLOT_ORDER_LOAD_PROMPT) {
                        slot.command = SLOT_ORDER_RELEASE;  // launched, its prompt not yet loaded
                    }
                }
            }
            task_queue.drop_waiting(task.id_target);
            break;
        case TASK_NEXT_RESPONSE:
            break;
        case TASK_METRICS:
            send_metrics(task);
            break;
        case TASK_SLOT_SAVE:
        case TASK_SLOT_RESTORE:
        case TASK_SLOT_ERASE:
            process_slot_file_task(task);
            break;
    }
}

// Answers with one final result and changes no slot. Any state other than SLOT_IDLE counts as
// processing: four slots with one of them busy give idle 3 and processing 1.
void server_context::send_metrics(const server_task & task) {
    json slots_data = json::array();
    int n_idle = 0, n_processing = 0;
    // Each entry copies its slot's last request: a task that does not want them costs nothing of it.
    const bool with_slots = json_value(task.data, "slots", true);
    for (const server_slot & slot : slots) {
        (slot.state == SLOT_IDLE ? n_idle : n_processing)++;
        // Skipped after the counting, so the totals stay right; the "slots" key is still sent, as
        // an empty array.
        if (!with_slots) {
            continue;
        }
        json entry = get_formated_generation(slot);
        // The 5 is the number of keys added below; keep it in step with them, or adding a key may
        // reallocate the entry.
        entry.get_ref<json::object_t &>().reserve(entry.size() + 5);
        entry["id"]      = slot.id;
        entry["id_task"] = slot.id_task;
        entry["state"]   = (uint32_t) slot.state;
        entry["prompt"]  = slot.prompt;
        entry["next_token"] = slot.next_token_state();
        slots_data.push_back(std::move(entry));
    }
    LOG_INFO("slot data", { { "id_task", task.id }, { "n_idle_slots", n_idle }, { "n_processing_slots", n_processing } });
    // Has to come before slots_data is moved into the result, since it quotes the entries.
    LOG_VERBOSE("slot data", {
        { "id_task", task.id }, { "n_idle_slots", n_idle }, { "n_processing_slots", n_processing }, { "slots", log_quote(slots_data) },
    });

    // Read once, so that the four window figures below describe the same instant.
    const int64_t now = tezo_time_us();
    server_task_result res;
    res.id       = task.id;
    res.id_multi = task.id_multi;
    res.stop     = true;
    res.error    = false;
    res.data     = {
        { "idle",                            n_idle },
        { "processing",                      n_processing },
        { "deferred",                        task_queue.n_deferred() },
        { "t_start",                         counters.t_start },
        { "t_start_unix",                    counters.t_start_unix },
        { "n_prompt_tokens_processed_total", counters.n_prompt_tokens_processed_total },
        { "t_tokens_generation_total",       counters.t_tokens_generation_total },
        { "n_tokens_predicted_total",        counters.n_tokens_predicted_total },
        { "t_prompt_processing_total",       counters.t_prompt_processing_total },
        // The last minute's updates: every reader sees the same figures, and none resets them.
        { "n_prompt_tokens_processed",       counters.prompt_window.n_tokens(now) },
        { "t_prompt_processing",             counters.prompt_window.ms(now) },
        { "n_tokens_predicted",              counters.generation_window.n_tokens(now) },
        { "t_tokens_generation",             counters.generation_window.ms(now) },
        { "kv_cache_tokens_count",           vemba_get_kv_cache_token_count(ctx) },
        { "kv_cache_used_cells",             vemba_get_kv_cache_used_cells(ctx) },
    };
    // Room for the last key first: a growing ordered object would copy the entries.
    res.data.get_ref<json::object_t &>().reserve(res.data.size() + 1);
    res.data["slots"] = std::move(slots_data);

    result_channel.send(std::move(res));
}

// Unlike a completion, this needs exactly the slot it names: there is no fallback to another.
// Cache cells are addressed as sequence slot->id + 1, so slot 3 works on sequence 4, and save,
// restore and erase must agree on that.
void server_context::process_slot_file_task(server_task & task) {
    const int32_t id_slot = json_value(task.data, "id_slot", -1);
    server_slot * slot = nullptr;
    for (server_slot & s : slots) {
        if (s.id == id_slot) slot = &s;
    }
    if (slot != nullptr && slot->command == SLOT_ORDER_RELEASE) {
        // Its task has answered, but the slot is freed only at the next update: a client that
        // saves or erases right after its reply would otherwise be refused by chance. The task
        // waits for the release, as a completion waits for a free slot.
        task_queue.defer(std::move(task));
        return;
    }
    // An unknown id and a busy slot get the same refusal; only a slot already ordered to release
    // is waited for.
    if (slot == nullptr || !slot->available()) {
        send_error(task, "Invalid slot ID", ERROR_INVALID_REQUEST);
        return;
    }

    const auto send_ok = [&](json data) {
        server_task_result res;
        res.id       = task.id;
        res.id_multi = -1;
        res.stop     = true;
        res.error    = false;
        res.data     = std::move(data);
        result_channel.send(std::move(res));
    };

    // Started after any deferral, so the reported milliseconds cover the file work and not the
    // wait: 2500 microseconds are reported as 2.5.
    const int64_t t_start = tezo_time_us();
    const std::string filename = json_value(task.data, "filename", std::string());
    // The file is opened by filepath; filename is only repeated in the reply.
    const std::string filepath = json_value(task.data, "filepath", std::string());

    if (task.kind == TASK_SLOT_SAVE) {
        const size_t n_saved = slot->cache_tokens.size();
        // The tokens are stored along with the sequence state, because a restore has to bring back
        // both.
        const size_t n_written = vemba_state_seq_save_file(ctx, filepath.c_str(), slot->id + 1,
                                                           slot->cache_tokens.data(), n_saved);
        if (n_written == 0) {
            // A save that wrote nothing must not look like success to the client.
            send_error(task, "Unable to save slot: the slot file could not be written", ERROR_SERVER);
            return;
        }
        const double t_ms = (double) (tezo_time_us() - t_start) / 1e3;
        send_ok({
            { "id_slot",   id_slot },
            { "filename",  filename },
            { "n_saved",   n_saved },
            { "n_written", n_written },
            { "timings",   { { "save_ms", t_ms } } },
        });
    } else if (task.kind == TASK_SLOT_RESTORE) {
        // The loader writes into this buffer, so it is first widened to the slot's whole context
        // and cut to the real count afterwards: with n_ctx 4096 and a file of 120 tokens, it goes
        // to 4096 entries and then to 120.
        slot->cache_tokens.resize((size_t) slot->n_ctx);
        size_t token_count = 0;
        const size_t n_read = vemba_state_seq_load_file(ctx, filepath.c_str(), slot->id + 1, slot->cache_tokens.data(),
                                                        slot->cache_tokens.size(), &token_count);
        if (n_read == 0) {
            // The widened buffer no longer describes the cache after a failed load, so the slot is
            // left with no cached tokens.
            slot->cache_tokens.clear();
            send_error(task, "Unable to restore slot, no available space in KV cache or invalid slot save file",
                       ERROR_INVALID_REQUEST);
            return;
        }
        slot->cache_tokens.resize(token_count);
        const double t_ms = (double) (tezo_time_us() - t_start) / 1e3;
        send_ok({
            { "id_slot",    id_slot },
            { "filename",   filename },
            { "n_restored", token_count },
            { "n_read",     n_read },
            { "timings",    { { "restore_ms", t_ms } } },
        });
    } else {
        // Counted before the clear, which would make it 0. The sequence and its token list are
        // emptied together so that they keep describing the same content.
        const size_t n_erased = slot->cache_tokens.size();
        vemba_kv_cache_seq_rm(ctx, slot->id + 1, -1, -1);
        slot->cache_tokens.clear();
        send_ok({ { "id_slot", id_slot }, { "n_erased", n_erased } });
    }
}

// The lambdas capture this, so the context must stay at its address for as long as the queue or
// the channel can call them. Results of sub-tasks travel from the channel to the queue, and the
// queue hands a multitask to on_finish_multitask.
void server_context::bind_callbacks() {
    task_queue.callback_new_task = [this](server_task & task) { process_single_task(task); };
    task_queue.callback_finish_multitask = [this](server_task_multi & multi) { on_finish_multitask(multi); };
    task_queue.callback_update_slots = [this] { update_slots(); };
    result_channel.callback_update_multitask = [this](int32_t id_multi, int32_t id_task, server_task_result & result) {
        task_queue.update_multitask(id_multi, id_task, result);
    };
}
