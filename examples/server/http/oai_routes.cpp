/*
 * Answers the model list and chat completions. A chat request is parsed, mapped to a native
 * request and queued under a new task id; its results then come back through wait_result, either
 * as one final answer or in a loop that streams them as events. An id registered with the result
 * channel has to be withdrawn on each way out, which is shared between the handler, the stream
 * callbacks and wait_result.
 */
#include "http/oai_routes.h"

#include "http/http_hooks.h"
#include "http/request_json.h"
#include "base/json_value.h"
#include "http/native_routes.h"
#include "http/oai_protocol.h"

#include <ctime>

namespace {

void handle_models(server_context & engine, const json & meta, const httplib::Request & req, httplib::Response & res) {
    res.set_header("Access-Control-Allow-Origin", request_origin(req));
    const json models = {
        { "object", "list" },
        { "data", json::array({ json{
            { "id",       engine.params.model_alias },
            { "object",   "model" },
            { "created",  (int64_t) std::time(nullptr) },
            { "owned_by", "vembakit" },
            { "meta",     meta },
        } }) },
    };
    // Strict dumping throws on a string that is not valid UTF-8, unlike the chat answers, which
    // replace the bad bytes.
    res.set_content(models.dump(-1, ' ', false, json::error_handler_t::strict), "application/json; charset=utf-8");
}

// Parsing and mapping come before any id is registered, so a refused request leaves nothing behind
// in the engine. Only oaicompat_refusal is answered here; a body that is not JSON and an
// unrecognised template throw other types, which leave the handler.
void handle_chat_completions(server_context & engine, const std::string & chat_template, const httplib::Request & req,
                             httplib::Response & res) {
    res.set_header("Access-Control-Allow-Origin", request_origin(req));
    const json body = parse_request_json(req.body);
    json data;
    try {
        data = oaicompat_completion_params_parse(engine.model, body, chat_template);
    } catch (const oaicompat_refusal & e) {
        // A refusal of what the request asks: a retry would get the same answer.
        res_error(res, format_error_response(e.what(), ERROR_INVALID_REQUEST));
        return;
    }
    const bool stream = json_value(data, "stream", false);

    const int32_t id_task = engine.task_queue.get_new_id();
    // The id must be awaited before the request is queued; otherwise a quick result could arrive
    // while nobody is registered for it.
    engine.result_channel.add_waiting_task_id(id_task);
    engine.request_completion(id_task, -1, data, false, false);
    const std::string completion_id = make_chat_completion_id();

    if (!stream) {
        const std::optional<server_task_result> result = wait_result(engine, id_task);
        // By now wait_result has cancelled the task and withdrawn the id, so there is nothing left
        // to clean up.
        if (!result) {
            return;  // nobody to answer
        }
        engine.result_channel.remove_waiting_task_id(id_task);
        if (!result->error && result->stop) {
            res.set_content(dump_replacing(format_final_response_oaicompat(data, result->data, completion_id)),
                            "application/json; charset=utf-8");
        } else {
            res_error(res, result->data);
        }
        return;
    }

    // The library calls this after the handler has returned, so the ids are captured by value; the
    // engine may be a reference because it outlives the server.
    const auto provider = [&engine, id_task, completion_id](size_t, httplib::DataSink & sink) {
        const auto write = [&](const std::string & event) {
            LOG_VERBOSE("data stream", { { "to_send", log_quote(event) } });
            if (sink.write(event.data(), event.size())) {
                return true;
            }
            // Only the id is withdrawn here. Returning false ends the stream, and on_complete then
            // cancels the task.
            engine.result_channel.remove_waiting_task_id(id_task);
            return false;
        };
        while (true) {
            const std::optional<server_task_result> next = wait_result(engine, id_task);
            if (!next) {
                return false;
            }
            const server_task_result & result = *next;
            if (result.error) {
                // One data event with {"error": ...}: clients of this protocol raise it.
                if (!write(stream_event(result))) {
                    return false;
                }
                break;
            }
            for (const json & chunk : format_partial_response_oaicompat(result.data, completion_id)) {
                // Skips the empty object that stands for a result with nothing to send.
                if (chunk.is_null() || ((chunk.is_object() || chunk.is_array()) && chunk.empty())) {
                    continue;
                }
                if (!write("data: " + dump_replacing(chunk) + "\n\n")) {
                    return false;
                }
            }
            if (result.stop) {
                break;
            }
        }
        // Ends the chunked body. Returning true without it would make the library call the
        // provider again.
        sink.done();
        engine.result_channel.remove_waiting_task_id(id_task);
        return true;
    };
    // Runs after a finished stream as well as a broken one, so a client that leaves midway also
    // stops the generation. After a normal end it repeats the removal and cancels a task that has
    // already delivered its last result.
    const auto on_complete = [&engine, id_task](bool) {
        engine.request_cancel(id_task);
        engine.result_channel.remove_waiting_task_id(id_task);
    };
    res.set_chunked_content_provider("text/event-stream", provider, on_complete);
}

} // namespace

// The model's metadata is read once, at registration, and copied into the handler. The template is
// copied too, since the handlers are called long after this function's arguments may be gone.
void register_oai_routes(httplib::Server & svr, server_context & engine, const std::string & chat_template) {
    const json meta = engine.model_meta();
    svr.Get("/v1/models", [&engine, meta](const httplib::Request & req, httplib::Response & res) {
        handle_models(engine, meta, req, res);
    });
    const auto chat = [&engine, chat_template](const httplib::Request & req, httplib::Response & res) {
        handle_chat_completions(engine, chat_template, req, res);
    };
    svr.Post("/chat/completions", chat);
    svr.Post("/v1/chat/completions", chat);
}
