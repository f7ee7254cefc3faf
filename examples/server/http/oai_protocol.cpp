/*
 * Translates between the chat protocol and the engine's native completion format, in both
 * directions. oaicompat_completion_params_parse builds the native request and has format_chat
 * render the conversation into its prompt; the two format functions later turn the engine's
 * results into chat objects. Nothing is remembered between calls: what one stream's chunks must
 * share, such as the completion id, is made by the caller and passed in each time.
 */
#include "http/oai_protocol.h"

#include "base/json_value.h"

#include <ctime>
#include <random>

namespace {

// Returns the value whatever its JSON type. A key that is present but null counts as absent, so
// {"stop": null} yields the default.
json json_any(const json & body, const char * key, const json & default_value) {
    if (body.is_object() && body.contains(key) && !body.at(key).is_null()) {
        return body.at(key);
    }
    return default_value;
}

int64_t now_seconds() {
    return (int64_t) std::time(nullptr);
}

// A count missing from the result is taken as 0. With 12 evaluated and 30 predicted tokens the
// total is 42.
json usage_of(const json & result) {
    const int32_t n_predicted = json_value(result, "tokens_predicted", 0);
    const int32_t n_evaluated = json_value(result, "tokens_evaluated", 0);
    return json{
        { "completion_tokens", n_predicted },
        { "prompt_tokens",     n_evaluated },
        { "total_tokens",      n_predicted + n_evaluated },
    };
}

} // namespace

// Renders first into a buffer of twice the content bytes, a guess that spares most longer chats a
// second call, and renders again when the returned length is larger. Contents of 2 and 3 bytes
// give a 10-byte buffer; if the template needs 60 bytes, the buffer grows to 60 and the call is
// repeated.
std::string format_chat(const vemba_model * model, const std::string & tmpl, const std::vector<json> & messages) {
    // The message texts must outlive the call: the chat records point into them.
    std::vector<std::string> roles, contents;
    roles.reserve(messages.size());
    contents.reserve(messages.size());
    size_t alloc_size = 0;
    for (const json & m : messages) {
        roles.push_back(json_value(m, "role", std::string()));
        // Content given as an array of parts is no string: it counts as empty.
        contents.push_back(m.is_object() && m.contains("content") && m.at("content").is_string()
                               ? m.at("content").get<std::string>() : std::string());
        alloc_size += contents.back().size();
    }
    // The pointers are taken only now that both vectors are complete. Taken while they still grew,
    // they could dangle after a reallocation, since short strings keep their characters inside the
    // moved object.
    std::vector<vemba_chat_message> chat(messages.size());
    for (size_t i = 0; i < messages.size(); i++) {
        chat[i] = { roles[i].c_str(), contents[i].c_str() };
    }

    // An empty name is handed over as null, which selects the model's own template.
    const char * ptr_tmpl = tmpl.empty() ? nullptr : tmpl.c_str();
    std::vector<char> buf(alloc_size * 2);
    int32_t res = vemba_chat_apply_template(model, ptr_tmpl, chat.data(), chat.size(), true, buf.data(), (int32_t) buf.size());
    // This test has to come before the casts to size_t below, where a negative result would turn
    // into a huge length.
    if (res < 0) {
        throw std::runtime_error("this custom template is not supported");
    }
    if ((size_t) res > buf.size()) {
        buf.resize((size_t) res);
        res = vemba_chat_apply_template(model, ptr_tmpl, chat.data(), chat.size(), true, buf.data(), (int32_t) buf.size());
    }
    // The length is given explicitly, so the rendered text needs no terminating zero, and one that
    // fills the buffer exactly is still complete.
    std::string formatted(buf.data(), (size_t) res);
    LOG_VERBOSE("formatted_chat", { { "text", log_quote(formatted) } });
    return formatted;
}

// The keys mapped here are set before the closing loop, which copies only what native still lacks.
// A mapped value therefore wins over a body key of the same name, n_predict excepted. Refusals are
// thrown along the way, before anything has been queued, so the caller has nothing to undo.
json oaicompat_completion_params_parse(const vemba_model * model, const json & body, const std::string & chat_template) {
    json native;
    native["__oaicompat"]       = true;
    native["model"]             = json_value(body, "model", std::string("unknown"));
    native["frequency_penalty"] = json_value(body, "frequency_penalty", 0.0);
    native["logit_bias"]        = json_any(body, "logit_bias", json::object());
    native["n_predict"]         = json_value(body, "max_tokens", -1);
    native["presence_penalty"]  = json_value(body, "presence_penalty", 0.0);
    native["seed"]              = json_value(body, "seed", 4294967295u);
    native["stream"]            = json_value(body, "stream", false);
    native["temperature"]       = json_value(body, "temperature", 1.0);
    native["top_p"]             = json_value(body, "top_p", 1.0);

    // Past this check body is known to be an object, which the at() calls and the loop over its
    // items below rely on.
    if (!body.is_object() || !body.contains("messages") || !body.at("messages").is_array()) {
        throw oaicompat_refusal("\"messages\" must be an array of messages");
    }
    const json & messages = body.at("messages");
    native["prompt"] = format_chat(model, chat_template, std::vector<json>(messages.begin(), messages.end()));

    // A single string is wrapped, so "END" becomes ["END"] and native always holds a list when the
    // request gave a string. A missing or null "stop" becomes an empty list.
    if (body.contains("stop") && body.at("stop").is_string()) {
        native["stop"] = json::array({ body.at("stop").get<std::string>() });
    } else {
        native["stop"] = json_any(body, "stop", json::array());
    }

    // Only "json_object" sets a schema, an empty object if the request brings none. With "text" or
    // no type the key stays unset, so a "json_schema" given directly in the body can still pass
    // through below.
    if (body.contains("response_format")) {
        const json response_format = json_any(body, "response_format", json::object());
        const std::string type = json_value(response_format, "type", std::string());
        if (type == "json_object") {
            native["json_schema"] = json_any(response_format, "schema", json::object());
        } else if (!type.empty() && type != "text") {
            throw oaicompat_refusal("response_format type must be one of \"text\" or \"json_object\", but got: " + type);
        }
    }

    if (json_value(body, "n", 1) != 1) {
        throw oaicompat_refusal("Only one completion choice is allowed");
    }

    if (body.contains("logprobs")) {
        native["n_probs"] = json_value(body, "top_logprobs", 20);
    } else if (body.contains("top_logprobs")) {
        throw oaicompat_refusal("top_logprobs requires logprobs to be set to true");
    }

    for (const char * key : { "tools", "tool_choice" }) {
        if (body.contains(key)) {
            throw oaicompat_refusal(std::string("Unsupported param: ") + key);
        }
    }

    // The engine's own keys pass through; the rendered conversation is never replaced.
    for (const auto & item : body.items()) {
        // A body "prompt" or "temperature" is dropped here because native already has that key,
        // while an unmapped key is copied. n_predict needs its exception because it was filled
        // from max_tokens above and would otherwise never get through: max_tokens 50 with
        // n_predict 80 gives 80.
        if (!native.contains(item.key()) || item.key() == "n_predict") {
            native[item.key()] = item.value();
        }
    }
    return native;
}

// The generator is local, so concurrent requests share only the constant alphabet. The remainder
// by 62 gives 0 to 61, which covers each character and leaves out the array's terminating zero.
std::string make_chat_completion_id() {
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::random_device rd;
    std::mt19937 gen(rd());
    std::string id = "chatcmpl-";
    for (int i = 0; i < 32; i++) {
        id += alphabet[gen() % 62];
    }
    return id;
}

// request is the mapped native request, from which the model name is taken. A stop word or an
// end-of-sequence token gives "stop"; every other ending is reported as "length".
json format_final_response_oaicompat(const json & request, const json & result, const std::string & completion_id) {
    const bool stopped_word = json_value(result, "stopped_word", false);
    const bool stopped_eos  = json_value(result, "stopped_eos", false);
    const std::string content = json_value(result, "content", std::string());
    const std::string finish_reason = stopped_word || stopped_eos ? "stop" : "length";

    json choices = json::array({ json{
        { "finish_reason", finish_reason },
        { "index",         0 },
        { "message",       { { "content", content }, { "role", "assistant" } } },
    } });

    json res = {
        { "choices", choices },
        { "created", now_seconds() },
        { "model",   json_value(request, "model", std::string("unknown")) },
        { "object",  "chat.completion" },
        { "usage",   usage_of(result) },
        { "id",      completion_id },
    };
    if (server_verbose) {
        res["__verbose"] = result;
    }
    if (result.is_object() && result.contains("completion_probabilities")) {
        res["completion_probabilities"] = result.at("completion_probabilities");
    }
    return res;
}

// The cases are tested in order: finished, first, empty, ordinary. A first result with "Hi" gives
// two chunks, the role and then the text; a later one with empty content gives the empty object
// that the stream skips; a finished one gives a single chunk with the finish reason and usage.
std::vector<json> format_partial_response_oaicompat(const json & result, const std::string & completion_id) {
    if (!result.is_object() || !result.contains("model") || !result.contains("oaicompat_token_ctr")) {
        return { result };
    }
    // The counter is 1 for the first result, which is how the role is announced once per stream.
    const bool first = json_value(result, "oaicompat_token_ctr", 0) == 1;
    const std::string model   = json_value(result, "model", std::string());
    const std::string content = json_value(result, "content", std::string());

    std::string finish_reason;
    if (json_value(result, "stopped_word", false) || json_value(result, "stopped_eos", false)) {
        finish_reason = "stop";
    }
    // Tested after the stop flags, so that the limit decides when both are set.
    if (json_value(result, "stopped_limit", false)) {
        finish_reason = "length";
    }

    // Read once, so that the two chunks a first result can give carry the same time.
    const int64_t created = now_seconds();
    const auto chunk = [&](json choice) {
        return json{
            { "choices", json::array({ std::move(choice) }) },
            { "created", created },
            { "id",      completion_id },
            { "model",   model },
            { "object",  "chat.completion.chunk" },
        };
    };
    const auto delta_choice = [](json delta) {
        return json{ { "finish_reason", nullptr }, { "index", 0 }, { "delta", std::move(delta) } };
    };

    // Usage is attached to this closing chunk alone; its delta is an empty object.
    if (!finish_reason.empty()) {
        json last = chunk(json{ { "finish_reason", finish_reason }, { "index", 0 }, { "delta", json::object() } });
        last["usage"] = usage_of(result);
        return { last };
    }
    if (first && content.empty()) {
        return { chunk(delta_choice({ { "role", "assistant" } })) };
    }
    if (first) {
        return { chunk(delta_choice({ { "role", "assistant" } })), chunk(delta_choice({ { "content", content } })) };
    }
    if (content.empty()) {
        return { json::object() };
    }
    return { chunk(delta_choice({ { "content", content } })) };
}
