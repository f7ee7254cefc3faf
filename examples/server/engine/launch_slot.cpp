#include "engine/server_context.h"
#include "base/json_value.h"
#include "json_schema_to_grammar.h"

#include <limits>

namespace {

// The longest sampler chain a request may name.
constexpr size_t MAX_SAMPLERS = 64;
// The most candidate probabilities one request may report over all its tokens: about 1.5 GB
// while the final result is built, and room for 20 per token over a context of 128 Ki tokens.
constexpr size_t MAX_REPORTED_PROBS = 1u << 22;

// A JSON integer that names a token of the vocabulary: signed or unsigned, compared as the
// number it is, never narrowed first.
bool token_in_vocab(const json & v, int32_t n_vocab, vemba_token & out) {
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u >= (uint64_t) n_vocab) return false;
        out = (vemba_token) u;
        return true;
    }
    if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        if (i < 0 || i >= n_vocab) return false;
        out = (vemba_token) i;
        return true;
    }
    return false;
}

// The empty stop elements the request format lets through and skips: null, [], {} and "".
bool is_empty_element(const json & v) {
    return v.empty() || (v.is_string() && v.get_ref<const std::string &>().empty());
}

} // namespace

bool server_context::launch_slot_with_task(server_slot & slot, const server_task & task) {
    // Tokenizing a penalty prompt or a bias word can refuse text the vocabulary cannot express;
    // that fails this request only.
    try {
        return launch_slot_checked(slot, task);
    } catch (const std::exception & e) {
        send_error(task, e.what(), ERROR_INVALID_REQUEST);
        return false;
    }
}

bool server_context::launch_slot_checked(server_slot & slot, const server_task & task) {
    slot_params default_params;
    vemba_sampling_params default_sparams;
    const json & data = task.body();

    const auto fail = [&](const std::string & message) {
        send_error(task, message, ERROR_INVALID_REQUEST);
        return false;
    };

    if (task.infill && (vemba_token_prefix(model) < 0 || vemba_token_suffix(model) < 0 || vemba_token_middle(model) < 0)) {
        send_error(task, "this model has no fill-in-the-middle tokens (prefix, suffix and middle): it cannot serve infill",
                   ERROR_NOT_SUPPORTED);
        return false;
    }

    if (data.is_object() && data.contains("__oaicompat")) {
        slot.oaicompat = true;
        // Without a model name the client gets the name this server is known by.
        slot.oaicompat_model = json_value(data, "model", params.model_alias);
    } else {
        slot.oaicompat = false;
        slot.oaicompat_model = "";
    }

    slot.params.stream            = json_value(data, "stream", false);
    slot.params.cache_prompt      = json_value(data, "cache_prompt", false);
    slot.params.n_predict         = json_value(data, "n_predict", default_params.n_predict);
    slot.sparams.top_k            = json_value(data, "top_k", default_sparams.top_k);
    slot.sparams.top_p            = json_value(data, "top_p", default_sparams.top_p);
    slot.sparams.min_p            = json_value(data, "min_p", default_sparams.min_p);
    slot.sparams.tfs_z            = json_value(data, "tfs_z", default_sparams.tfs_z);
    slot.sparams.typical_p        = json_value(data, "typical_p", default_sparams.typical_p);
    slot.sparams.temp             = json_value(data, "temperature", default_sparams.temp);
    slot.sparams.dynatemp_range   = json_value(data, "dynatemp_range", default_sparams.dynatemp_range);
    slot.sparams.dynatemp_exponent = json_value(data, "dynatemp_exponent", default_sparams.dynatemp_exponent);
    slot.sparams.repeat_last_n    = json_value(data, "repeat_last_n", default_sparams.repeat_last_n);
    slot.sparams.repeat_penalty   = json_value(data, "repeat_penalty", default_sparams.repeat_penalty);
    slot.sparams.frequency_penalty = json_value(data, "frequency_penalty", default_sparams.frequency_penalty);
    slot.sparams.presence_penalty = json_value(data, "presence_penalty", default_sparams.presence_penalty);
    slot.sparams.mirostat         = json_value(data, "mirostat", default_sparams.mirostat);
    slot.sparams.mirostat_tau     = json_value(data, "mirostat_tau", default_sparams.mirostat_tau);
    slot.sparams.mirostat_eta     = json_value(data, "mirostat_eta", default_sparams.mirostat_eta);
    slot.sparams.penalize_nl      = json_value(data, "penalize_nl", default_sparams.penalize_nl);
    slot.params.n_keep            = json_value(data, "n_keep", slot.params.n_keep);
    slot.params.n_discard         = json_value(data, "n_discard", default_params.n_discard);
    slot.sparams.seed             = json_value(data, "seed", default_sparams.seed);
    slot.sparams.n_probs          = json_value(data, "n_probs", default_sparams.n_probs);
    slot.sparams.min_keep         = json_value(data, "min_keep", default_sparams.min_keep);

    // A context shift drops n_discard tokens of the slot's context: it must leave some behind.
    if (slot.params.n_discard < 0 || slot.params.n_discard >= slot.n_ctx) {
        return fail("\"n_discard\" must be at least 0 and below the slot's context size (" +
                    std::to_string(slot.n_ctx) + ")");
    }

    const bool has_schema  = data.contains("json_schema");
    const bool has_grammar = data.contains("grammar");
    if (has_schema && !data.at("json_schema").is_null() && has_grammar && !data.at("grammar").is_null()) {
        return fail("Either \"json_schema\" or \"grammar\" can be specified, but not both");
    }
    if (has_schema && !has_grammar) {
        try {
            const json schema = data.at("json_schema").is_null() ? json::object() : data.at("json_schema");
            slot.sparams.grammar = json_schema_to_grammar(schema);
        } catch (const std::exception & e) {
            return fail(std::string("\"json_schema\": ") + e.what());
        }
    } else {
        slot.sparams.grammar = json_value(data, "grammar", default_sparams.grammar);
    }

    if (slot.params.cache_prompt && slot.ga_n != 1) {
        LOG_WARNING("cache_prompt is not supported with group-attention", {});
        slot.params.cache_prompt = false;
    }

    if (slot.n_predict > 0 && slot.params.n_predict > slot.n_predict) {
        LOG_WARNING("Max tokens to predict exceeds server configuration", {
            { "params.n_predict", slot.params.n_predict },
            { "slot.n_predict",   slot.n_predict },
        });
        slot.params.n_predict = slot.n_predict;
    }

    // Every token keeps its n_probs best candidates until the final result, which reports them
    // all: their number is bounded as a body's size is.
    if (slot.sparams.n_probs > 0) {
        const int64_t per_token = std::min<int64_t>(slot.sparams.n_probs, vemba_n_vocab(model));
        const int64_t n_tokens  = slot.params.n_predict >= 0 ? slot.params.n_predict
                                : slot.n_predict > 0        ? slot.n_predict
                                                            : vemba_n_ctx_train(model);
        if (per_token * n_tokens > (int64_t) MAX_REPORTED_PROBS) {
            return fail("\"n_probs\" of " + std::to_string(slot.sparams.n_probs) + " for up to " + std::to_string(n_tokens) +
                        " tokens would report more than " + std::to_string(MAX_REPORTED_PROBS) +
                        " probabilities: lower it, or \"n_predict\"");
        }
    }

    slot.params.input_prefix = data.is_object() && data.contains("input_prefix") ? data.at("input_prefix") : json();
    slot.params.input_suffix = data.is_object() && data.contains("input_suffix") ? data.at("input_suffix") : json();

    if (!task.data.is_object() || !task.data.contains("prompt")) {
        return fail("Either \"prompt\" or \"messages\" must be provided");
    }
    slot.prompt = task.data.at("prompt");
    if (slot.prompt.is_array() && slot.prompt.empty()) {
        return fail("\"prompt\" cannot be an empty array");
    }

    const int32_t n_vocab = vemba_n_vocab(model);

    slot.sparams.penalty_prompt_tokens.clear();
    slot.sparams.use_penalty_prompt_tokens = false;
    if (data.contains("penalty_prompt")) {
        const json & penalty_prompt = data.at("penalty_prompt");
        if (penalty_prompt.is_string()) {
            slot.sparams.penalty_prompt_tokens = vemba_tokenize(model, penalty_prompt.get<std::string>(), false);
            slot.sparams.use_penalty_prompt_tokens = true;
        } else if (penalty_prompt.is_array()) {
            for (const json & el : penalty_prompt) {
                vemba_token tok;
                if (token_in_vocab(el, n_vocab, tok)) {
                    slot.sparams.penalty_prompt_tokens.push_back(tok);
                }
            }
            slot.sparams.use_penalty_prompt_tokens = true;
        }
        if (slot.sparams.use_penalty_prompt_tokens) {
            LOG_VERBOSE("penalty_prompt_tokens", {
                { "id_slot", slot.id },
                { "tokens",  log_quote(slot.sparams.penalty_prompt_tokens) },
            });
        }
    }

    slot.sparams.logit_bias.clear();
    // A vocabulary without an end-of-sequence token has none to ban; an entry for id -1 would make
    // the sampling context refuse the settings.
    if (json_value(data, "ignore_eos", false) && vemba_token_eos(model) >= 0) {
        slot.sparams.logit_bias[vemba_token_eos(model)] = -std::numeric_limits<float>::infinity();
    }
    if (data.contains("logit_bias") && data.at("logit_bias").is_array()) {
        for (const json & el : data.at("logit_bias")) {
            if (!el.is_array() || el.size() != 2) {
                continue;
            }
            float bias;
            if (el[1].is_number()) {
                // Held to the float range: a bias past it would be infinite, and two infinite
                // biases leave no probabilities to sample from.
                bias = *json_convert<float>(el[1]);
            } else if (el[1].is_boolean() && !el[1].get<bool>()) {
                bias = -std::numeric_limits<float>::infinity();
            } else {
                continue;
            }
            vemba_token id;
            if (token_in_vocab(el[0], n_vocab, id)) {
                slot.sparams.logit_bias[id] = bias;
            } else if (el[0].is_string()) {
                for (const vemba_token tok : vemba_tokenize(model, el[0].get<std::string>(), false)) {
                    slot.sparams.logit_bias[tok] = bias;
                }
            }
        }
    }

    slot.params.antiprompt.clear();
    if (data.contains("stop") && data.at("stop").is_array()) {
        stop_words stops;
        for (const json & word : data.at("stop")) {
            if (is_empty_element(word)) {
                // An empty stop word would end every generation at its first token.
                continue;
            }
            if (!word.is_string()) {
                return fail("\"stop\" must be an array of strings");
            }
            stops.append(word.get_ref<const std::string &>());
        }
        stops.finish();
        slot.params.antiprompt = std::move(stops);
    }

    if (data.contains("samplers") && data.at("samplers").is_array()) {
        slot.sparams.samplers.clear();
        for (const json & name : data.at("samplers")) {
            if (!name.is_string()) {
                continue;
            }
            const std::vector<vemba_sampler_type> type = sampler_types_from_names({ name.get<std::string>() }, false);
            slot.sparams.samplers.insert(slot.sparams.samplers.end(), type.begin(), type.end());
            // Every sampler of the chain runs over the candidates at each token.
            if (slot.sparams.samplers.size() > MAX_SAMPLERS) {
                return fail("\"samplers\" names more than " + std::to_string(MAX_SAMPLERS) + " samplers");
            }
        }
    } else {
        slot.sparams.samplers = default_sparams.samplers;
    }

    if (slot.ctx_sampling != nullptr) {
        vemba_sampling_free(slot.ctx_sampling);
        slot.ctx_sampling = nullptr;
    }
    try {
        slot.ctx_sampling = vemba_sampling_init(slot.sparams, model);
    } catch (const std::exception &) {
        // The grammar engine refuses the grammar (left recursion); the reason is on standard error.
        slot.ctx_sampling = nullptr;
    }
    if (slot.ctx_sampling == nullptr) {
        // The biases and the window are checked above, so only a grammar can be refused; without
        // one the settings themselves were, and the message must not blame a grammar.
        return fail(slot.sparams.grammar.empty() ? "the sampling settings were refused (see the server log)"
                                                 : "Failed to parse grammar");
    }

    slot.command = SLOT_ORDER_LOAD_PROMPT;
    slot.prompt_tokens.clear();

    LOG_INFO("slot is processing task", { { "id_slot", slot.id }, { "id_task", slot.id_task } });
    return true;
}
