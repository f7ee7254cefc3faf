// One parallel generation lane of the engine (server_slot) with its request options
// (slot_params), one sampled token on its way to the client (completion_token_output) and the
// engine's usage counters (server_counters).
//
// A slot serves one task at a time on its own sequence of the shared cache (slot i in sequence
// i + 1). It is touched only by the engine thread.
#pragma once

#include "common.h"
#include "engine/stop_words.h"
#include "engine/throughput_window.h"
#include "base/server_log.h"
#include "sampling.h"

#include <cstdint>
#include <string>
#include <vector>

enum slot_phase : int32_t {
    SLOT_IDLE       = 0,
    SLOT_PROCESSING = 1,
};

// The command pending for the next slot update.
enum slot_order : int32_t {
    SLOT_ORDER_NONE        = 0,
    SLOT_ORDER_LOAD_PROMPT = 1,
    SLOT_ORDER_RELEASE     = 2,
};

enum stop_type : int32_t {
    STOP_MATCH_FULL    = 0,  // a whole stop word inside the text
    STOP_MATCH_PARTIAL = 1,  // the text ends with a prefix of a stop word
};

struct slot_params {
    bool    stream       = true;
    bool    cache_prompt = false;  // reuse the common prefix of the slot's cached tokens
    int32_t n_keep       = 0;      // -1 = the whole prompt
    int32_t n_discard    = 0;      // 0 = half of what may move
    int32_t n_predict    = -1;     // -1 = no request limit

    stop_words antiprompt;  // the stop words

    json input_prefix;
    json input_suffix;
};

struct completion_token_output {
    struct token_prob {
        vemba_token tok;
        float       prob;
    };

    vemba_token             tok = -1;
    std::string             text_to_send;
    std::vector<token_prob> probs;  // best first; empty when none were asked for
};

struct server_slot {
    int32_t id       = -1;
    int32_t id_task  = -1;
    int32_t id_multi = -1;

    slot_params params;

    slot_phase state   = SLOT_IDLE;
    slot_order command = SLOT_ORDER_NONE;

    int64_t t_last_used = -1;  // microseconds of the last release

    int32_t n_ctx     = 0;   // this slot's share of the context
    int32_t n_past    = 0;   // tokens of its sequence after the system prompt
    int32_t n_decoded = 0;
    int32_t n_remain  = -1;
    int32_t i_batch   = -1;
    int32_t n_predict = -1;  // the server-wide limit

    int32_t n_prompt_tokens           = 0;
    int32_t n_prompt_tokens_processed = 0;

    json prompt;
    std::vector<vemba_token> prompt_tokens;

    std::string generated_text;
    std::vector<vemba_token> cache_tokens;
    std::vector<completion_token_output> generated_token_probs;

    bool infill         = false;
    bool embedding      = false;
    bool has_next_token = true;
    bool truncated      = false;
    bool stopped_eos    = false;
    bool stopped_word   = false;
    bool stopped_limit  = false;

    bool        oaicompat = false;
    std::string oaicompat_model;

    std::string stopping_word;
    stop_scan   stop_state;  // the stop-word search over generated_text

    vemba_token sampled = -1;

    vemba_sampling_params    sparams;
    vemba_sampling_context * ctx_sampling = nullptr;  // owned; freed by the next launch and the engine

    json json_schema;

    // Self-extend.
    int32_t ga_i      = 0;
    int32_t ga_n      = 1;  // 1 = off
    int32_t ga_w      = 512;
    int32_t n_past_se = 0;

    size_t n_sent_text        = 0;
    size_t n_sent_token_probs = 0;

    int64_t t_start_process_prompt = 0;
    int64_t t_start_generation     = 0;

    double t_prompt_processing = 0.0;  // milliseconds
    double t_token_generation  = 0.0;  // milliseconds

    // Prepares the slot for a new task (cached tokens, options and settings stay).
    void reset();
    // Idle with nothing pending.
    bool available() const;
    // Generating, or waiting to load its prompt.
    bool is_processing() const;
    // Ends generation at the next slot update; only a generating slot changes.
    void release();

    // The lowest position in text where one of the stop words matches in the given manner, or
    // npos: a full match that reaches into the last last_token_size bytes, or the beginning of a
    // word at the end of the text. A full match also ends generation and records the word.
    size_t find_stopping_strings(const std::string & text, size_t last_token_size, stop_type type);
    // The same search as generation goes on, over generated_text from byte `from` (the unsent
    // text): only the bytes added since the last call are searched, so a token costs what its
    // own bytes cost. The first returns the position of a full match in the unsent text (and
    // ends generation), the second, after it, where a held-back beginning of a word starts.
    size_t scan_stopping_strings(size_t from);
    size_t held_stopping_prefix(size_t from) const;

    // Where generation stands after the last token: whether it goes on, and why it stopped.
    json next_token_state() const;

    // The timings object of the task and the three timing lines of the log.
    json get_formated_timings() const;
    void print_timings() const;
};

struct server_counters {
    int64_t t_start      = 0;  // microseconds
    int64_t t_start_unix = 0;  // the same moment in seconds since the Unix epoch

    uint64_t n_prompt_tokens_processed_total = 0;
    uint64_t t_prompt_processing_total       = 0;
    uint64_t n_tokens_predicted_total        = 0;
    uint64_t t_tokens_generation_total       = 0;

    // Since the last bucket reset.
    uint64_t n_prompt_tokens_processed = 0;
    uint64_t t_prompt_processing       = 0;
    uint64_t n_tokens_predicted        = 0;
    uint64_t t_tokens_generation       = 0;

    // The updates of the last minute, for the throughput that monitoring shows.
    throughput_window prompt_window;
    throughput_window generation_window;

    void on_prompt_eval(const server_slot & slot);
    void on_prediction(const server_slot & slot);
};

// The three timing lines' messages, formatted as the log writes them.
std::string format_prompt_timing(double t_ms, int32_t n_tokens);
std::string format_generation_timing(double t_ms, int32_t n_tokens);
std::string format_total_timing(double t_ms);
