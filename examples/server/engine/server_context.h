// The server's engine: the model, the inference context, the parallel slots over it, the one
// batch every slot update refills, the shared system prompt, the task queue and result channel
// and the usage counters. One object per process.
//
// Threading: after init, only the engine thread changes it, apart from task_queue and
// result_channel, through which the HTTP threads hand over work. The entry points
// (request_completion, request_cancel, tokenize, validate_prompt) run on HTTP threads: they read
// the model only and take the queue's lock.
#pragma once

#include "engine/parallel_sampling.h"
#include "engine/server_queue.h"
#include "engine/server_slot.h"
#include "base/errors.h"

#include <mutex>
#include <string>
#include <vector>

// The answer to a request with several prompts holds one result for each, of about
// RESULT_SIZE_BASE bytes plus the request's settings; together at most MULTI_PROMPT_ANSWER_LIMIT
// bytes (twice the largest request body).
constexpr size_t MULTI_PROMPT_ANSWER_LIMIT = 64u << 20;
constexpr size_t RESULT_SIZE_BASE          = 1024;

struct server_context {
    vemba_model *   model = nullptr;  // owned
    vemba_context * ctx   = nullptr;  // owned

    gpt_params params;

    vemba_batch batch = {};  // owned

    bool clean_kv_cache = true;
    bool add_bos_token  = true;

    int32_t n_ctx = 0;

    bool                     system_need_update = false;
    std::string              system_prompt;
    std::vector<vemba_token> system_tokens;

    // Read by the HTTP threads: a copy of system_prompt, replaced under the lock with it.
    std::string system_prompt_published() const;

    std::vector<server_slot> slots;  // filled once by init

    json default_generation_settings;

    server_queue    task_queue;
    server_response result_channel;

    server_counters counters;

    // Samples the slots of a decoded view on several threads; engine thread only.
    parallel_sampling sampler;

    server_context() = default;
    server_context(const server_context &) = delete;
    server_context & operator=(const server_context &) = delete;
    ~server_context();

private:
    mutable std::mutex system_prompt_mutex;
    std::string        system_prompt_copy;

public:

    // Loads the model and a context of params.n_parallel + 1 sequences. False after an ERR line
    // (the model or context could not be made) or after the condition line for a vocabulary that
    // wants an end-of-text token after every text, which the server cannot serve.
    bool load_model(const gpt_params & params_);
    // Creates the slots, the default settings, the batch and the start time. False after the
    // condition line when the self-extend settings are invalid.
    bool init();

    // Stores the system prompt for the next slot update and stops every generating slot; each
    // task so stopped gets an error result (503), so its client does not wait for ever.
    bool system_prompt_set(const std::string & prompt);
    // Evaluates the system prompt into sequence 0 and shares it with every slot's sequence.
    void system_prompt_update();
    void kv_cache_clear();

    // The generation settings of a slot, and the model's metadata.
    json get_formated_generation(const server_slot & slot) const;
    json model_meta() const;

    // An error result for one task.
    void send_error(int32_t id_task, int32_t id_multi, const std::string & error, error_type type);
    void send_error(const server_task & task, const std::string & error, error_type type = ERROR_SERVER) {
        send_error(task.id, task.id_multi, error, type);
    }
    // The one result of a finished multitask: {"results": [...]}, or its first error. Takes the
    // sub-results' data.
    void on_finish_multitask(server_task_multi & multitask);

    // Copies a completion task into a free, reset slot and builds its sampling context. False
    // when an error result (400) was sent; the slot then stays free.
    bool launch_slot_with_task(server_slot & slot, const server_task & task);
    bool launch_slot_checked(server_slot & slot, const server_task & task);  // may throw

    // Entry points of the HTTP threads. The caller has taken id_task and awaits it.
    void request_completion(int32_t id_task, int32_t id_multi, json data, bool infill, bool embedding);
    // A request with several prompts: one non-streaming sub-task per prompt, sharing the rest.
    // Refused with one 400 result when the answer, which repeats the request's settings for each
    // prompt, would hold more than MULTI_PROMPT_ANSWER_LIMIT bytes of them.
    void split_multiprompt_task(int32_t id_multi, server_task task);
    void request_cancel(int32_t id_task);

    // The tokens of a prompt: a string, or an array of strings and token ids; begin-of-text at
    // most once, only when the prompt starts with a string. Throws std::invalid_argument for any
    // other shape.
    std::vector<vemba_token> tokenize(const json & json_prompt, bool add_special) const;
    // Empty when a request's "prompt" has a shape the server takes (a string; an array of strings
    // and token ids in [0, n_vocab); an array of such prompts), else the reason.
    std::string validate_prompt(const json & prompt) const;

    // Turns one sampled token into text, checks stop words and limits, streams what may be sent.
    // Returns whether the slot goes on generating.
    bool process_token(completion_token_output & result, server_slot & slot);
    // Where no token could be sampled because the grammar is complete and admits nothing more (a
    // model without an end-of-generation token, or with it banned), ends the task as its end token
    // would: the text kept, the held-back rest streamed, the final result sent. False, with
    // nothing done, for any other reason.
    bool end_at_complete_grammar(server_slot & slot);
    // The prompt's time ends and generation's begins: at the first output of a task.
    void start_generation(server_slot & slot);

    // One engine turn over the slots: releases, context shifts, one batch of the generating
    // slots' tokens and the prompts that fit, its decode, sampling and results.
    void update_slots();
    // Runs one task of the queue: a completion into a slot (or deferred, the task moved from), a
    // cancel, metrics, or a slot file task.
    void process_single_task(server_task & task);
    // Binds the queue's and the channel's callbacks to this engine.
    void bind_callbacks();

    // Parts of the two above.
    server_slot * get_available_slot(int32_t id_slot);
    bool load_prompt(server_slot & slot, int32_t n_batch, int32_t n_ubatch, int32_t & first_token, int32_t & n_tokens_added);
    void self_extend_fold(server_slot & slot);
    void sample_slot(server_slot & slot, int32_t i_view);
    void send_metrics(const server_task & task);
    void process_slot_file_task(server_task & task);

    // The result builders.
    void send_partial_response(server_slot & slot, completion_token_output output);
    void send_final_response(const server_slot & slot);
    void send_embedding(const server_slot & slot, const vemba_batch & batch);
};

// The display text of a token: empty for -1, a lone byte of 0x80 or above as "byte: \xhh",
// otherwise its piece with control tokens rendered.
std::string tokens_to_output_formatted_string(const vemba_context * ctx, vemba_token token);
// The probability array of a list of token outputs.
json probs_vector_to_json(const vemba_context * ctx, const std::vector<completion_token_output> & probs);
// The pieces of a token range joined, control tokens rendered.
std::string tokens_to_str(const vemba_context * ctx, const vemba_token * begin, const vemba_token * end);
// Whether text ends inside a UTF-8 character that its last bytes have begun.
bool ends_with_incomplete_utf8(const std::string & text);
