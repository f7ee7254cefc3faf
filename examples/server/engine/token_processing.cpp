/*
 * Turns a sampled token into output text and decides whether its slot goes on generating.
 * process_token() appends the token's text, looks for stop words once the text ends on a whole
 * character, then applies the token limit, the end-of-generation token and the training context
 * size. n_sent_text marks how much of generated_text has been handed out; what lies beyond it is
 * held back until it can no longer become a stop word or generation ends.
 * end_at_complete_grammar() finishes a slot without a new token when its grammar is complete.
 */
#include "engine/server_context.h"

bool ends_with_incomplete_utf8(const std::string & text) {
    // At most the last 4 bytes: skip continuation bytes back to the lead byte of the character.
    for (size_t i = 1; i <= 4 && i <= text.size(); ++i) {
        const unsigned char c = (unsigned char) text[text.size() - i];
        if ((c & 0xC0) == 0x80) {
            continue;
        }
        // i counts the bytes from the lead byte to the end, so a lead of a 3-byte character needs
        // i = 3: after E2 82 it is 2 and the character is unfinished, after E2 82 AC it is whole.
        if ((c & 0xE0) == 0xC0) return i < 2;
        if ((c & 0xF0) == 0xE0) return i < 3;
        if ((c & 0xF8) == 0xF0) return i < 4;
        return false;
    }
    // Empty text, or four continuation bytes in a row, counts as complete, so malformed output is
    // not held back waiting for a lead byte.
    return false;
}

bool server_context::process_token(completion_token_output & result, server_slot & slot) {
    const std::string token_str = vemba_token_to_piece(ctx, result.tok, false);
    // update_slots() puts this token into the batch of the next turn.
    slot.sampled = result.tok;

    slot.generated_text += token_str;
    slot.has_next_token = true;

    if (slot.ctx_sampling != nullptr && slot.ctx_sampling->params.use_penalty_prompt_tokens && result.tok != -1) {
        slot.ctx_sampling->params.penalty_prompt_tokens.push_back(result.tok);
    }

    bool send_partial = false;
    if (!ends_with_incomplete_utf8(slot.generated_text)) {
        const size_t pos = std::min(slot.n_sent_text, slot.generated_text.size());
        // The search goes on from where the last token left it: a token costs what its bytes can
        // still begin or complete, however long the text and the list of stop words.
        const size_t stop_pos = slot.scan_stopping_strings(pos);
        if (stop_pos != std::string::npos) {
            // stop_pos counts from pos, not from the start of the text: with 10 bytes sent and a
            // match at 4, the text is cut to 14 bytes.
            slot.generated_text.erase(pos + stop_pos);
        } else if (slot.held_stopping_prefix(pos) == std::string::npos) {
            // Nothing at the end can still become a stop word, so everything unsent goes out,
            // including text held back by earlier tokens.
            result.text_to_send = slot.generated_text.substr(pos);
            slot.n_sent_text += result.text_to_send.size();
        }

        if (slot.command != SLOT_ORDER_RELEASE) {
            // The stored copy is taken before the held-back tail is added to result further down.
            slot.generated_token_probs.push_back(result);
        }
        send_partial = slot.params.stream;
    }

    if (slot.n_decoded > 0 && slot.has_next_token) {
        const bool has_limit = slot.params.n_predict != -1 || slot.n_predict != -1;
        if (has_limit) {
            // The request's own limit wins over the slot's, and -1 means unset. sample_slot() has
            // already counted this token in n_decoded, so a limit of 16 stops with the 16th token.
            const int32_t limit = slot.params.n_predict != -1 ? slot.params.n_predict : slot.n_predict;
            slot.n_remain = limit - slot.n_decoded;
            if (slot.n_remain <= 0) {
                slot.stopped_limit  = true;
                slot.has_next_token = false;
                LOG_VERBOSE("stopped by limit", {
                    { "id_slot",   slot.id },
                    { "id_task",   slot.id_task },
                    { "n_decoded", slot.n_decoded },
                    { "n_predict", slot.params.n_predict },
                });
            }
        }
    }

    if (vemba_token_is_eog(model, result.tok)) {
        slot.stopped_eos    = true;
        slot.has_next_token = false;
        LOG_VERBOSE("eos token found", {});
    }

    const int32_t n_ctx_train = vemba_n_ctx_train(model);
    // Applies only when neither limit is positive and the slot does not self-extend. With a
    // training context of 4096 and a prompt of 4000 tokens, generation ends at the 96th token.
    if (slot.params.n_predict < 1 && slot.n_predict < 1 && slot.ga_n == 1 &&
        slot.n_prompt_tokens + slot.n_decoded >= n_ctx_train) {
        LOG_WARNING("n_predict is not set and self-context extend is disabled. Limiting generated tokens to "
                    "n_ctx_train to avoid EOS-less generation infinite loop", {
            { "id_slot",              slot.id },
            { "params.n_predict",     slot.params.n_predict },
            { "slot.n_prompt_tokens", slot.n_prompt_tokens },
            { "slot.n_decoded",       slot.n_decoded },
            { "slot.n_predict",       slot.n_predict },
            { "n_slots",              params.n_parallel },
            { "slot.n_ctx",           slot.n_ctx },
            { "n_ctx",                n_ctx },
            { "n_ctx_train",          n_ctx_train },
            { "ga_n",                 slot.ga_n },
        });
        slot.truncated      = true;
        slot.stopped_limit  = true;
        slot.has_next_token = false;
    }

    // At the end of generation a streaming client also gets the text still held back (a partial
    // stop-word match, the text before a full match, an unfinished character), so that the
    // stream adds up to the same text a non-streamed answer holds.
    if (!slot.has_next_token && slot.params.stream && slot.n_sent_text < slot.generated_text.size()) {
        result.text_to_send += slot.generated_text.substr(slot.n_sent_text);
        slot.n_sent_text = slot.generated_text.size();
        // A token that ends inside a character skipped the block that sets send_partial, so
        // without this line the tail would not be sent.
        send_partial = true;
    }
    if (send_partial) {
        send_partial_response(slot, result);
    }

    if (server_verbose) {
        json fields = {
            { "id_slot",    slot.id },
            { "id_task",    slot.id_task },
            { "token",      result.tok },
            { "token_text", tokens_to_output_formatted_string(ctx, result.tok) },
        };
        fields.update(slot.next_token_state());
        LOG_VERBOSE("next token", fields);
    }

    // On false, sample_slot() releases the slot and sends the final response.
    return slot.has_next_token;
}

void server_context::start_generation(server_slot & slot) {
    slot.t_start_generation  = tezo_time_us();
    // The clock counts microseconds; the division gives milliseconds.
    slot.t_prompt_processing = (double) (slot.t_start_generation - slot.t_start_process_prompt) / 1e3;
    counters.on_prompt_eval(slot);
}

bool server_context::end_at_complete_grammar(server_slot & slot) {
    // A dead end is a proper finish if the grammar may end at this point; otherwise the slot is
    // left untouched and the caller gets false.
    if (slot.ctx_sampling == nullptr || slot.ctx_sampling->fault != vemba_sampling_fault::grammar_dead_end ||
        !vemba_grammar_may_end(slot.ctx_sampling->grammar)) {
        return false;
    }
    // No first token has marked the end of the prompt phase here, so its time and counter are set
    // now, before the timings are printed.
    if (slot.n_decoded == 0) {
        start_generation(slot);  // a grammar that admits only the empty text
    }
    slot.stopped_eos    = true;
    slot.has_next_token = false;
    LOG_VERBOSE("grammar complete, nothing may follow", { { "id_slot", slot.id }, { "id_task", slot.id_task } });

    if (slot.params.stream && slot.n_sent_text < slot.generated_text.size()) {
        // Only the held-back text is filled in, since no new token belongs to it. It must go out
        // before the final response.
        completion_token_output rest;
        rest.text_to_send = slot.generated_text.substr(slot.n_sent_text);
        slot.n_sent_text = slot.generated_text.size();
        send_partial_response(slot, rest);
    }
    slot.release();
    slot.print_timings();
    send_final_response(slot);
    counters.on_prediction(slot);
    return true;
}
