/*
 * Keeps the state of one generation lane: its readiness for work, its search for stop words and
 * its timing figures. reset clears the previous task's text and flags, scan_stopping_strings then
 * follows generated_text as it grows, and release asks for the end of generation, which a later
 * slot update carries out. The search positions refer to generated_text, so text and search state
 * must change together. The counters at the end add a slot's figures to the server's running
 * usage.
 */
#include "engine/server_slot.h"

#include <cstdio>

void server_slot::reset() {
    n_prompt_tokens = 0;
    generated_text.clear();
    truncated     = false;
    stopped_eos   = false;
    stopped_word  = false;
    stopped_limit = false;
    stopping_word.clear();
    n_past             = 0;
    n_sent_text        = 0;
    n_sent_token_probs = 0;
    infill             = false;
    ga_i               = 0;
    n_past_se          = 0;
    has_next_token     = true;
    generated_token_probs.clear();
    // Must go with generated_text.clear(): n_fed is a position in that text, and a stale one would
    // make the search pass over the start of the next task's output.
    stop_state.reset();
}

bool server_slot::available() const {
    return state == SLOT_IDLE && command == SLOT_ORDER_NONE;
}

bool server_slot::is_processing() const {
    // A launched slot is still idle until the next update loads its prompt. Counting it as
    // processing keeps that interval from looking like free capacity.
    return state == SLOT_PROCESSING || (state == SLOT_IDLE && command == SLOT_ORDER_LOAD_PROMPT);
}

void server_slot::release() {
    if (state == SLOT_PROCESSING) {
        // Microseconds to milliseconds: 2500000 becomes 2500. The state stays SLOT_PROCESSING
        // here, so a second call before the update just measures the time again.
        t_token_generation = (double) (tezo_time_us() - t_start_generation) / 1e3;
        command = SLOT_ORDER_RELEASE;
    }
}

size_t server_slot::find_stopping_strings(const std::string & text, size_t last_token_size, stop_type type) {
    stop_scan scan;
    // A match has to end beyond min_end, so older text is not reported again: 12 bytes with a last
    // token of 3 give 9. A token longer than the text gives 0, as the unsigned subtraction would
    // wrap.
    const size_t min_end = text.size() > last_token_size ? text.size() - last_token_size : 0;
    const stop_match full = params.antiprompt.feed(scan, text, 0, min_end);
    // The partial search needs the feed above, which leaves in scan the word beginnings still open
    // at the end of the text. It changes nothing in the slot, even when a full match was found.
    if (type == STOP_MATCH_PARTIAL) {
        return params.antiprompt.open_prefix(scan, 0);
    }
    if (full.found()) {
        stopped_word   = true;
        stopping_word  = params.antiprompt[full.word];
        has_next_token = false;
    }
    return full.pos;
}

size_t server_slot::scan_stopping_strings(size_t from) {
    const stop_match full = params.antiprompt.feed(stop_state, generated_text, from, stop_state.n_fed);
    if (!full.found()) {
        return std::string::npos;
    }
    stopped_word   = true;
    stopping_word  = params.antiprompt[full.word];
    has_next_token = false;
    // The scanner counts from the start of generated_text, the caller from the unsent part: a
    // match at 25 with from at 20 returns 5.
    return full.pos - from;
}

size_t server_slot::held_stopping_prefix(size_t from) const {
    const size_t pos = params.antiprompt.open_prefix(stop_state, from);
    // npos passes through unshifted, since npos minus from would look like a real position.
    // Nothing is fed here, so scan_stopping_strings must have taken in the newest text first.
    return pos == std::string::npos ? pos : pos - from;
}

json server_slot::next_token_state() const {
    return json{
        { "has_next_token", has_next_token },
        { "n_remain",       n_remain },
        { "n_decoded",      n_decoded },
        { "stopped_eos",    stopped_eos },
        { "stopped_word",   stopped_word },
        { "stopped_limit",  stopped_limit },
        { "stopping_word",  stopping_word },
    };
}

json server_slot::get_formated_timings() const {
    // The times are doubles, so the divisions keep their fractions: 100 tokens in 500 ms give 5 ms
    // per token and 200 tokens per second.
    return json{
        { "prompt_n",               n_prompt_tokens_processed },
        { "prompt_ms",              t_prompt_processing },
        { "prompt_per_token_ms",    t_prompt_processing / n_prompt_tokens_processed },
        { "prompt_per_second",      1e3 / t_prompt_processing * n_prompt_tokens_processed },
        { "predicted_n",            n_decoded },
        { "predicted_ms",           t_token_generation },
        { "predicted_per_token_ms", t_token_generation / n_decoded },
        { "predicted_per_second",   1e3 / t_token_generation * n_decoded },
    };
}

namespace {

std::string format_512(const char * format, double a, int32_t n, double b, double c) {
    char buf[512];
    // The format must take a double, an int and two doubles in this order. snprintf cuts longer
    // output at 511 characters and still terminates it.
    snprintf(buf, sizeof(buf), format, a, n, b, c);
    return buf;
}

} // namespace

std::string format_prompt_timing(double t_ms, int32_t n_tokens) {
    return format_512("prompt eval time     = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)",
                      t_ms, n_tokens, t_ms / n_tokens, 1e3 / t_ms * n_tokens);
}

std::string format_generation_timing(double t_ms, int32_t n_tokens) {
    return format_512("generation eval time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)",
                      t_ms, n_tokens, t_ms / n_tokens, 1e3 / t_ms * n_tokens);
}

std::string format_total_timing(double t_ms) {
    char buf[512];
    snprintf(buf, sizeof(buf), "          total time = %10.2f ms", t_ms);
    return buf;
}

void server_slot::print_timings() const {
    const double t_prompt = t_prompt_processing / n_prompt_tokens_processed;
    const double n_prompt_second = 1e3 / t_prompt_processing * n_prompt_tokens_processed;
    LOG_INFO(format_prompt_timing(t_prompt_processing, n_prompt_tokens_processed).c_str(), {
        { "id_slot",                   id },
        { "id_task",                   id_task },
        { "t_prompt_processing",       t_prompt_processing },
        { "n_prompt_tokens_processed", n_prompt_tokens_processed },
        { "t_token",                   t_prompt },
        { "n_tokens_second",           n_prompt_second },
    });

    const double t_gen = t_token_generation / n_decoded;
    const double n_gen_second = 1e3 / t_token_generation * n_decoded;
    LOG_INFO(format_generation_timing(t_token_generation, n_decoded).c_str(), {
        { "id_slot",            id },
        { "id_task",            id_task },
        { "t_token_generation", t_token_generation },
        { "n_decoded",          n_decoded },
        { "t_token",            t_gen },
        { "n_tokens_second",    n_gen_second },
    });

    LOG_INFO(format_total_timing(t_prompt_processing + t_token_generation).c_str(), {
        { "id_slot",             id },
        { "id_task",             id_task },
        { "t_prompt_processing", t_prompt_processing },
        { "t_token_generation",  t_token_generation },
        { "t_total",             t_prompt_processing + t_token_generation },
    });
}

namespace {

// Whole milliseconds added to a counter, the fraction dropped at every addition.
void add_ms(uint64_t & counter, double ms) {
    // From 0, two additions of 10.6 give 10 and then 20, not 21; an addition below one millisecond
    // leaves the counter unchanged.
    counter = (uint64_t) ((double) counter + ms);
}

} // namespace

// Adds the slot's whole prompt figures to the lifetime totals, the resettable bucket and the
// window, so a second call for the same prompt would count it twice. The window receives the time
// with its fraction.
void server_counters::on_prompt_eval(const server_slot & slot) {
    n_prompt_tokens_processed_total += (uint64_t) slot.n_prompt_tokens_processed;
    n_prompt_tokens_processed       += (uint64_t) slot.n_prompt_tokens_processed;
    add_ms(t_prompt_processing_total, slot.t_prompt_processing);
    add_ms(t_prompt_processing, slot.t_prompt_processing);
    prompt_window.add(tezo_time_us(), (uint64_t) slot.n_prompt_tokens_processed, slot.t_prompt_processing);
}

// Takes n_decoded and t_token_generation as they stand, so it belongs after both are final for the
// task.
void server_counters::on_prediction(const server_slot & slot) {
    n_tokens_predicted_total += (uint64_t) slot.n_decoded;
    n_tokens_predicted       += (uint64_t) slot.n_decoded;
    add_ms(t_tokens_generation_total, slot.t_token_generation);
    add_ms(t_tokens_generation, slot.t_token_generation);
    generation_window.add(tezo_time_us(), (uint64_t) slot.n_decoded, slot.t_token_generation);
}
