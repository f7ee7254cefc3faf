/*
 * Turns requests into tasks on task_queue and prompts into token ids. request_completion validates
 * the prompt, then either posts one task or has split_multiprompt_task register a multitask and
 * call it again for each prompt. A sub-task carries the id of its multitask, which stops a second
 * split. tokenize reads the same forms of a single prompt but checks ids only against 32 bits, so
 * the vocabulary bound rests on the earlier validation.
 */
#include "engine/server_context.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace {

// Tests the type alone: -5 and 3.7 pass, and token_id_of judges the range.
bool is_token_id(const json & v) {
    return v.is_number() || v.is_boolean();
}

// A token id as the request format reads it: integers as they are, floating values truncated,
// booleans 0 or 1. False when the value cannot name a token of n_vocab.
bool token_id_of(const json & v, int32_t n_vocab, vemba_token & out) {
    // Used for booleans and floating values only; integers return from their own branches,
    // compared at 64 bits before they are narrowed, so 4294967297 is refused and does not wrap to
    // 1.
    double value;
    if (v.is_boolean()) {
        value = v.get<bool>() ? 1.0 : 0.0;
    } else if (v.is_number_unsigned()) {
        // Tested ahead of is_number_integer, which is also true for unsigned values; read as
        // signed, one above INT64_MAX would turn negative.
        const uint64_t u = v.get<uint64_t>();
        if (u >= (uint64_t) n_vocab) return false;
        out = (vemba_token) u;
        return true;
    } else if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        if (i < 0 || i >= n_vocab) return false;
        out = (vemba_token) i;
        return true;
    } else if (v.is_number_float()) {
        // Truncation goes toward zero: 2.9 names token 2, and -0.5 becomes -0.0, which passes the
        // test below as token 0.
        value = std::trunc(v.get<double>());
    } else {
        return false;
    }
    // Written as a negated range so that NaN fails too, and placed before the cast, which is
    // undefined for a value out of range.
    if (!(value >= 0.0 && value < (double) n_vocab)) {
        return false;
    }
    out = (vemba_token) value;
    return true;
}

const char * const BAD_PROMPT =
    "\"prompt\" must be a string, an array of strings and token ids, or an array of such prompts";

// One prompt: a string, or an array of strings and token ids. Empty when it is one.
std::string check_one_prompt(const json & prompt, int32_t n_vocab) {
    if (prompt.is_string()) {
        return "";
    }
    if (!prompt.is_array()) {
        return BAD_PROMPT;
    }
    // An empty array passes here and is refused when the slot is launched.
    for (const json & el : prompt) {
        if (el.is_string()) {
            continue;
        }
        if (!is_token_id(el)) {
            // Also the answer for an array inside a prompt, so prompts nest one level at most.
            return BAD_PROMPT;
        }
        vemba_token tok;
        if (!token_id_of(el, n_vocab, tok)) {
            return "\"prompt\" holds the token id " + el.dump() + ", outside the vocabulary [0, " +
                   std::to_string(n_vocab) + ")";
        }
    }
    return "";
}

} // namespace

// One array among the elements makes the whole value a list of prompts: ["a", 5] is one prompt,
// ["a", ["b", 5]] is two, and [5, ["a"]] fails because 5 alone is no prompt. A list of strings
// only is checked as one prompt although request_completion splits it; the verdict is the same
// either way.
std::string server_context::validate_prompt(const json & prompt) const {
    const int32_t n_vocab = vemba_n_vocab(model);
    if (!prompt.is_array()) {
        return check_one_prompt(prompt, n_vocab);
    }
    bool several = false;
    for (const json & el : prompt) {
        several = several || el.is_array();
    }
    if (!several) {
        return check_one_prompt(prompt, n_vocab);
    }
    // Several prompts: each element is one prompt of its own.
    for (const json & el : prompt) {
        const std::string error = check_one_prompt(el, n_vocab);
        if (!error.empty()) {
            return error;
        }
    }
    return "";
}

void server_context::request_completion(int32_t id_task, int32_t id_multi, json data, bool infill, bool embedding) {
    server_task task;
    task.id        = id_task;
    task.id_multi  = id_multi;
    task.id_target = -1;
    task.kind      = TASK_COMPLETION;
    task.infill    = infill;
    task.embedding = embedding;

    // A body without a prompt is still posted; the launch refuses it with its own message.
    const bool has_prompt = data.is_object() && data.contains("prompt");
    if (has_prompt) {
        // Checked here, once, so that a bad prompt is one error for the client and never a
        // multitask left waiting.
        const std::string error = validate_prompt(data.at("prompt"));
        if (!error.empty()) {
            send_error(id_task, id_multi, error, ERROR_INVALID_REQUEST);
            return;
        }
    }
    task.data = std::move(data);

    // A sub-task is always one prompt: an array element of a multi-prompt request is never split
    // again.
    if (has_prompt && id_multi == -1 && task.data.at("prompt").size() > 1) {
        // A JSON string has size 1, so a plain text never gets here. ["a", "b"] is split in two,
        // while ["a", 5] stays whole, since a token id can only be a piece of one prompt.
        bool one_prompt = false;
        for (const json & el : task.data.at("prompt")) {
            if (is_token_id(el)) {
                one_prompt = true;
                break;
            }
        }
        if (!one_prompt) {
            split_multiprompt_task(id_task, task);
            return;
        }
    }
    task_queue.post(std::move(task));
}

void server_context::split_multiprompt_task(int32_t id_multi, const server_task & task) {
    const json & prompts = task.data.at("prompt");
    const size_t n = prompts.is_array() ? prompts.size() : 0;
    if (n < 2) {
        send_error(task, "error while handling multiple prompts", ERROR_SERVER);
        return;
    }

    std::vector<int32_t> sub_ids(n);
    for (size_t i = 0; i < n; i++) {
        sub_ids[i] = task_queue.get_new_id();
    }
    // Registered before the first sub-task is posted, so that an early result finds its multitask.
    // Three prompts under id 7 could get the ids 8, 9 and 10, each sent with id_multi 7.
    task_queue.add_multitask(id_multi, sub_ids);

    for (size_t i = 0; i < n; i++) {
        // Copied for each prompt because every sub-task keeps all the other settings of the
        // request.
        json sub = task.data;
        sub["prompt"] = prompts[i];
        // Each sub-task delivers exactly one result, which the multitask gathers.
        sub["stream"] = false;
        request_completion(sub_ids[i], id_multi, std::move(sub), task.infill, task.embedding);
    }
}

// Only queues the order; slots stop when process_single_task reaches it. The id may be that of a
// task or of a multitask.
void server_context::request_cancel(int32_t id_task) {
    server_task task;
    task.kind      = TASK_CANCEL;
    task.id_target = id_task;
    task_queue.post(std::move(task));
}

// Throws std::invalid_argument for a form it cannot read, so callers must be ready to catch it.
std::vector<vemba_token> server_context::tokenize(const json & json_prompt, bool add_special) const {
    std::vector<vemba_token> tokens;
    if (json_prompt.is_array()) {
        bool first = true;
        for (const json & el : json_prompt) {
            if (el.is_string()) {
                const std::vector<vemba_token> part =
                    vemba_tokenize(ctx, el.get<std::string>(), first && add_special, true);
                tokens.insert(tokens.end(), part.begin(), part.end());
            } else if (el.is_boolean()) {
                tokens.push_back(el.get<bool>() ? 1 : 0);
            } else if (el.is_number_float()) {
                const double t = std::trunc(el.get<double>());
                if (!(t >= (double) INT32_MIN && t <= (double) INT32_MAX)) {
                    throw std::invalid_argument(BAD_PROMPT);
                }
                tokens.push_back((vemba_token) t);
            } else if (el.is_number_unsigned() || el.is_number_integer()) {
                // An id past 32 bits is refused, not wrapped into some other token.
                const int64_t id = el.is_number_unsigned() ? (int64_t) std::min<uint64_t>(el.get<uint64_t>(), INT64_MAX)
                                                           : el.get<int64_t>();
                // The clamp to INT64_MAX keeps a huge unsigned id positive and therefore refused;
                // 18446744073709551615 converted directly would become -1 and pass.
                if (id < INT32_MIN || id > INT32_MAX) {
                    throw std::invalid_argument(BAD_PROMPT);
                }
                tokens.push_back((vemba_token) id);
            } else {
                throw std::invalid_argument(BAD_PROMPT);
            }
            // Cleared by an element of any kind, so special tokens are requested only for a string
            // in first place: in [5, "a"] the text gets none.
            first = false;
        }
    } else if (json_prompt.is_string()) {
        tokens = vemba_tokenize(ctx, json_prompt.get<std::string>(), add_special, true);
    } else {
        throw std::invalid_argument(BAD_PROMPT);
    }
    return tokens;
}
