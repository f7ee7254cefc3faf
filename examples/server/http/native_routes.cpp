/*
 * Serves generation, tokenizing and embedding requests. Generation and embeddings take a new task
 * id, register it as awaited, hand the request to the engine and collect results through
 * wait_result, which also watches for a client that has left; the id must be unregistered on every
 * way out. Tokenize and detokenize call the engine directly on the HTTP thread. Bodies that do not
 * parse or convert raise exceptions, which the server's exception handler answers.
 */
#include "http/native_routes.h"

#include "http/http_hooks.h"
#include "http/request_json.h"
#include "http/connection_stream.h"
#include "base/json_value.h"

#include <chrono>
#include <cmath>
#include <memory>

// Frames one result as a server-sent event. The JSON dump escapes line breaks inside strings, so
// the text stays on a single "data:" line, and the blank line after it ends the event. An error is
// wrapped as {"error": ...} so that the client can tell it from a normal result.
std::string stream_event(const server_task_result & result) {
    // The last event carries the settings with the request's lists: serialised where it lies.
    const std::string text = result.error ? dump_replacing(json{ { "error", result.data } }) : dump_replacing(result.data);
    return "data: " + text + "\n\n";
}

// Waits in steps of one second so that a departed client is noticed between steps. In that case
// the task is cancelled, its id unregistered and nothing returned, so the caller just leaves. When
// a result does arrive the id stays registered, because a stream expects more under it; the caller
// removes it after the last one.
std::optional<server_task_result> wait_result(server_context & engine, int32_t id_task) {
    server_task_result result;
    while (!engine.result_channel.recv_for(id_task, std::chrono::seconds(1), result)) {
        if (http_client_gone()) {
            engine.request_cancel(id_task);
            engine.result_channel.remove_waiting_task_id(id_task);
            return std::nullopt;
        }
    }
    return result;
}

namespace {

void set_cors(const httplib::Request & req, httplib::Response & res) {
    res.set_header("Access-Control-Allow-Origin", request_origin(req));
}

// With replace_invalid, broken UTF-8 becomes replacement characters, which suits generated text
// that may end inside a character. Without it the dump throws and the request ends as a server
// error.
void answer_json(httplib::Response & res, const json & data, bool replace_invalid) {
    const std::string body = replace_invalid ? dump_replacing(data) : data.dump(-1, ' ', false, json::error_handler_t::strict);
    res.set_content(body, "application/json; charset=utf-8");
}

// Completion and infill: one result as the body, or the results as an event stream.
void handle_generation(server_context & engine, const httplib::Request & req, httplib::Response & res, bool infill) {
    set_cors(req, res);
    json data = parse_request_json(req.body);
    // Read now because data is moved into the engine's request below and must not be used
    // afterwards.
    const bool stream = json_value(data, "stream", false);

    const int32_t id_task = engine.task_queue.get_new_id();
    // Registered before the request is posted: the engine may answer at once, and a result must
    // find its id already awaited.
    engine.result_channel.add_waiting_task_id(id_task);
    engine.request_completion(id_task, -1, std::move(data), infill, false);

    if (!stream) {
        const std::optional<server_task_result> result = wait_result(engine, id_task);
        if (!result) {
            return;  // nobody to answer
        }
        engine.result_channel.remove_waiting_task_id(id_task);
        // The plain answer needs a final result. Anything else goes out as an error, with the
        // status from its "code" or 500.
        if (!result->error && result->stop) {
            answer_json(res, result->data, true);
        } else {
            res_error(res, result->data);
        }
        return;
    }

    // The library calls this after the handler has returned, so it captures the id by value and
    // the long-lived engine by reference, and must not touch req or res. One call runs the whole
    // stream; returning false tells the library to abandon the connection.
    const auto provider = [&engine, id_task](size_t, httplib::DataSink & sink) {
        while (true) {
            const std::optional<server_task_result> next = wait_result(engine, id_task);
            if (!next) {
                return false;
            }
            const server_task_result & result = *next;
            const std::string event = stream_event(result);
            LOG_VERBOSE("data stream", { { "to_send", log_quote(event) } });
            // A failed write means that the client is gone. The id is unregistered here, and
            // on_complete cancels the task.
            if (!sink.write(event.data(), event.size())) {
                engine.result_channel.remove_waiting_task_id(id_task);
                return false;
            }
            // The status line has been sent by now, so an engine error can only reach the client
            // as the last event of the stream.
            if (result.stop || result.error) {
                break;
            }
        }
        engine.result_channel.remove_waiting_task_id(id_task);
        // Sends the closing chunk, which tells the client that the stream is complete and not cut
        // off.
        sink.done();
        return true;
    };
    // Runs when the response is released, whether the stream ended well, broke off or never
    // started, so no task keeps generating for nobody. After a normal end it repeats the removal
    // and cancels a finished task, so both calls must accept an id that is already done.
    const auto on_complete = [&engine, id_task](bool) {
        engine.request_cancel(id_task);
        engine.result_channel.remove_waiting_task_id(id_task);
    };
    res.set_chunked_content_provider("text/event-stream", provider, on_complete);
}

// A result without an embedding yields an empty array, so the answer keeps one entry per result.
json json_value_or_empty(const json & response) {
    return response.is_object() && response.contains("embedding") ? response.at("embedding") : json::array();
}

// A body without "content" is no error and gives an empty token list. Only the tokenizer's
// invalid_argument is caught here and blamed on the request; other exceptions pass to the
// exception handler.
void handle_tokenize(server_context & engine, const httplib::Request & req, httplib::Response & res) {
    set_cors(req, res);
    const json body = parse_request_json(req.body);
    std::vector<vemba_token> tokens;
    if (body.is_object() && body.contains("content")) {
        const bool add_special = json_value(body, "add_special", false);
        try {
            tokens = engine.tokenize(body.at("content"), add_special);
        } catch (const std::invalid_argument & e) {
            res_error(res, format_error_response(e.what(), ERROR_INVALID_REQUEST));
            return;
        }
    }
    answer_json(res, json{ { "tokens", tokens } }, false);
}

void handle_detokenize(server_context & engine, const httplib::Request & req, httplib::Response & res) {
    set_cors(req, res);
    const json body = parse_request_json(req.body);
    std::string content;
    if (body.is_object() && body.contains("tokens")) {
        const json & list = body.at("tokens");
        if (!list.is_array()) {
            res_error(res, format_error_response("\"tokens\" must be an array of token ids", ERROR_INVALID_REQUEST));
            return;
        }
        const int32_t n_vocab = vemba_n_vocab(engine.model);
        std::vector<vemba_token> tokens;
        tokens.reserve(list.size());
        for (const json & el : list) {
            // Booleans and numeric strings are refused too. One bad element refuses the whole
            // request, so no partial text is returned.
            if (!el.is_number()) {
                res_error(res, format_error_response("\"tokens\" must be an array of token ids", ERROR_INVALID_REQUEST));
                return;
            }
            // Checked as the number it is: an id past 32 bits must not wrap into the vocabulary.
            const double id = el.is_number_float() ? std::trunc(el.get<double>())
                            : el.is_number_unsigned() ? (double) el.get<uint64_t>() : (double) el.get<int64_t>();
            // Fractions were cut toward zero first: 5.7 is taken as 5 and -0.5 as 0, while -1 and
            // n_vocab itself are refused. Written as a negation, the test would refuse NaN as
            // well.
            if (!(id >= 0 && id < (double) n_vocab)) {
                res_error(res, format_error_response("\"tokens\" holds an id outside the vocabulary: " + el.dump(),
                                                     ERROR_INVALID_REQUEST));
                return;
            }
            tokens.push_back((vemba_token) id);
        }
        content = tokens_to_str(engine.ctx, tokens.data(), tokens.data() + tokens.size());
    }
    // The dump is strict, so ids that spell only part of a UTF-8 character make it throw instead
    // of giving altered text.
    answer_json(res, json{ { "content", content } }, false);
}

void handle_embeddings(server_context & engine, const httplib::Request & req, httplib::Response & res) {
    set_cors(req, res);
    if (!engine.params.embedding) {
        res.status = 501;
        res.set_content("This server does not support embeddings. Start it with `--embeddings`", "text/plain; charset=utf-8");
        return;
    }
    const json body = parse_request_json(req.body);
    bool is_openai = false;
    json prompt;
    // "input" wins when both fields are sent and selects the list-shaped answer. "content" must be
    // a single string; another type throws and is answered as an invalid request.
    if (body.is_object() && body.contains("input")) {
        prompt = body.at("input");
        is_openai = true;
    } else if (body.is_object() && body.contains("content")) {
        prompt = json::array({ body.at("content").get<std::string>() });
    } else {
        res_error(res, format_error_response("\"input\" or \"content\" must be provided", ERROR_INVALID_REQUEST));
        return;
    }

    const int32_t id_task = engine.task_queue.get_new_id();
    engine.result_channel.add_waiting_task_id(id_task);
    engine.request_completion(id_task, -1, json{ { "prompt", prompt } }, false, true);
    const std::optional<server_task_result> waited = wait_result(engine, id_task);
    if (!waited) {
        return;
    }
    const server_task_result & result = *waited;
    // One result answers the whole request, even for several prompts, so the id can be dropped
    // after the first.
    engine.result_channel.remove_waiting_task_id(id_task);

    if (result.error) {
        res_error(res, result.data);
        return;
    }
    std::vector<json> responses;
    // Several prompts come back nested under "results"; otherwise the data is itself the one
    // response. Both are brought to a list here.
    if (result.data.is_object() && result.data.contains("results")) {
        for (const json & r : result.data.at("results")) responses.push_back(r);
    } else {
        responses.push_back(result.data);
    }

    // The "content" form sent exactly one prompt, so its answer is the bare first response.
    if (!is_openai) {
        answer_json(res, responses[0], false);
        return;
    }

    // The tokens evaluated: the prompts as the engine tokenized them (it has checked their shapes).
    size_t n_prompt_tokens = 0;
    // Tells a list of prompts from one prompt written as a list. ["a", "b"] is two prompts and
    // [[1, 2]] is one token list inside a list, so both are walked. [1, 2, 3] is a single prompt
    // of token ids, and "a" or ["a"] is also passed to tokenize whole.
    const bool several = prompt.is_array() && !prompt.empty() && !prompt[0].is_number() &&
                         (prompt.size() > 1 || prompt[0].is_array());
    for (const json & p : several ? prompt : json::array({ prompt })) {
        try {
            // The count only feeds the usage figures, so a prompt that fails to tokenize here adds
            // nothing and the finished embeddings are still sent.
            n_prompt_tokens += engine.tokenize(p, true).size();
        } catch (const std::exception &) {
        }
    }
    json data = json::array();
    for (size_t i = 0; i < responses.size(); i++) {
        data.push_back(json{
            { "embedding", json_value_or_empty(responses[i]) },
            { "index",     i },
            { "object",    "embedding" },
        });
    }
    // The model name is echoed from the request, or the server's alias is used when none is given.
    // Nothing is generated, so both token counts are equal.
    answer_json(res, json{
        { "model",  json_value(body, "model", engine.params.model_alias) },
        { "object", "list" },
        { "usage",  { { "prompt_tokens", n_prompt_tokens }, { "total_tokens", n_prompt_tokens } } },
        { "data",   data },
    }, false);
}

} // namespace

// Aliases share one handler, so their answers have the same shape. Each path here is also listed
// in api_key_protected_path, which compares exact strings: a new route that needs a key must be
// added there too.
void register_native_routes(httplib::Server & svr, server_context & engine) {
    const auto completions = [&engine](const httplib::Request & req, httplib::Response & res) {
        handle_generation(engine, req, res, false);
    };
    svr.Post("/completion", completions);
    svr.Post("/completions", completions);
    svr.Post("/v1/completions", completions);
    svr.Post("/infill", [&engine](const httplib::Request & req, httplib::Response & res) {
        handle_generation(engine, req, res, true);
    });
    const auto embeddings = [&engine](const httplib::Request & req, httplib::Response & res) {
        handle_embeddings(engine, req, res);
    };
    svr.Post("/embedding", embeddings);
    svr.Post("/embeddings", embeddings);
    svr.Post("/v1/embeddings", embeddings);
    svr.Post("/tokenize", [&engine](const httplib::Request & req, httplib::Response & res) {
        handle_tokenize(engine, req, res);
    });
    svr.Post("/detokenize", [&engine](const httplib::Request & req, httplib::Response & res) {
        handle_detokenize(engine, req, res);
    });
}
