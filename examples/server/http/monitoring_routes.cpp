/*
 * Answers the monitoring requests with snapshots of the engine. Health, slots and metrics go
 * through request_engine_metrics, which queues a task and blocks the HTTP thread until its result
 * arrives; each handler then picks the fields it needs. Disabled endpoints and an engine that is
 * not ready are answered before any task is queued. The properties handler queues nothing and
 * reads the engine object directly.
 */
#include "http/monitoring_routes.h"

#include "http/http_hooks.h"
#include "http/metrics_text.h"
#include "http/server_state.h"

// Blocks without a time limit and does not notice a client that hangs up, so it suits only tasks
// that the engine answers quickly.
server_task_result request_engine_metrics(server_context & engine, bool with_slots) {
    server_task task;
    task.id        = engine.task_queue.get_new_id();
    task.id_multi  = -1;
    task.id_target = -1;
    task.kind      = TASK_METRICS;
    // The slot entries repeat every slot's last request (its prompt, stop words, biases): built
    // only for a client that reads them.
    task.data      = { { "slots", with_slots } };
    // Awaited before it is posted: the answer can come at once.
    engine.result_channel.add_waiting_task_id(task.id);
    // The result is awaited under the id that post returns, while task.id was the one registered,
    // so this relies on the two being equal.
    const int32_t id = engine.task_queue.post(task);
    server_task_result result = engine.result_channel.recv(id);
    // A metrics task has a single result; once it is received the id must leave the waiting set,
    // or one entry would stay behind for every poll.
    engine.result_channel.remove_waiting_task_id(id);
    return result;
}

namespace {

// Strict mode throws on text that is not UTF-8 instead of replacing it; handle_exception turns
// that error into a server error.
std::string dump_compact(const json & data) {
    return data.dump(-1, ' ', false, json::error_handler_t::strict);
}

void handle_health(server_context & engine, const server_params & sparams, const std::atomic<int32_t> & state,
                   const httplib::Request & req, httplib::Response & res) {
    // The state is checked before the engine is used: during loading or after a failed load the
    // answer comes at once rather than waiting on the task queue.
    switch (state.load()) {
        case SERVER_STATE_LOADING_MODEL:
            res_error(res, format_error_response("Loading model", ERROR_UNAVAILABLE));
            return;
        case SERVER_STATE_ERROR:
            res_error(res, format_error_response("Model failed to load", ERROR_SERVER));
            return;
        default:
            break;
    }
    // With the slots endpoint switched off, "include_slots" is ignored and the plain health answer
    // is given, not an error.
    const bool with_slots = sparams.slots_endpoint && req.has_param("include_slots");
    const server_task_result result = request_engine_metrics(engine, with_slots);
    const int n_idle       = result.data.at("idle").get<int>();
    const int n_processing = result.data.at("processing").get<int>();

    json health = {
        { "status",           "ok" },
        { "slots_idle",       n_idle },
        { "slots_processing", n_processing },
    };
    res.status = 200;
    if (with_slots) {
        health["slots"] = result.data.at("slots");
    }
    // Having no idle slot changes only the status text by default and keeps the 200. A caller that
    // wants to see it in the HTTP status passes "fail_on_no_slot" and gets 503, still with the
    // full health object as the body.
    if (n_idle == 0) {
        health["status"] = "no slot available";
        if (req.has_param("fail_on_no_slot")) {
            res.status = 503;
        }
    }
    res.set_content(dump_compact(health), "application/json");
}

void handle_slots(server_context & engine, const server_params & sparams, httplib::Response & res) {
    if (!sparams.slots_endpoint) {
        res_error(res, format_error_response("This server does not support slots endpoint.", ERROR_NOT_SUPPORTED));
        return;
    }
    // The slot entries are left out unless asked for, so true is needed here for "slots" to hold
    // anything.
    const server_task_result result = request_engine_metrics(engine, true);
    res.set_content(dump_compact(result.data.at("slots")), "application/json");
    res.status = 200;
}

void handle_metrics(server_context & engine, const server_params & sparams, httplib::Response & res) {
    if (!sparams.metrics_endpoint) {
        res_error(res, format_error_response("This server does not support metrics endpoint.", ERROR_NOT_SUPPORTED));
        return;
    }
    const server_task_result result = request_engine_metrics(engine, false);
    // Formatted before the header and body are set, so a missing counter throws while the response
    // is still untouched.
    const std::string text = format_metrics_text(result.data, engine.n_ctx);
    res.set_header("Process-Start-Time-Unix", std::to_string(result.data.at("t_start_unix").get<int64_t>()));
    res.set_content(text, "text/plain; version=0.0.4");
    res.status = 200;
}

// Waits for no engine turn, so a long generation does not delay it. The system prompt is taken
// through system_prompt_published rather than from a task result. It is the one handler here that
// echoes the Origin, which lets a script on a web page read the answer.
void handle_props(server_context & engine, const httplib::Request & req, httplib::Response & res) {
    res.set_header("Access-Control-Allow-Origin", request_origin(req));
    const json props = {
        { "system_prompt",               engine.system_prompt_published() },
        { "default_generation_settings", engine.default_generation_settings },
        { "total_slots",                 engine.params.n_parallel },
    };
    res.set_content(dump_compact(props), "application/json; charset=utf-8");
    res.status = 200;
}

} // namespace

// The handlers capture references, not copies, so each request sees the current state and options.
void register_monitoring_routes(httplib::Server & svr, server_context & engine, const server_params & sparams,
                                const std::atomic<int32_t> & state) {
    svr.Get("/health", [&engine, &sparams, &state](const httplib::Request & req, httplib::Response & res) {
        handle_health(engine, sparams, state, req, res);
    });
    svr.Get("/slots", [&engine, &sparams](const httplib::Request &, httplib::Response & res) {
        handle_slots(engine, sparams, res);
    });
    svr.Get("/metrics", [&engine, &sparams](const httplib::Request &, httplib::Response & res) {
        handle_metrics(engine, sparams, res);
    });
    svr.Get("/props", [&engine](const httplib::Request & req, httplib::Response & res) {
        handle_props(engine, req, res);
    });
}
