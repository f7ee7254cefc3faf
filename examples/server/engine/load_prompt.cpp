/*
 * Turns a slot's request into prompt tokens and feeds them into the shared batch, over several
 * calls when the batch fills up first. The first call tokenizes, checks the ids, shortens a prompt
 * that is too long and finds how much of the cached prefix can be reused; later calls go straight
 * to the cache and batch steps. The slot's n_past carries the progress from call to call. Sequence
 * 0 belongs to the system prompt, so slot N works in sequence N + 1, at positions that start after
 * the system tokens.
 */
#include "engine/server_context.h"

#include <stdexcept>

namespace {

// The infill prompt: begin-of-text (when the vocabulary has it), prefix marker, prefix, suffix
// marker, suffix, middle marker. The launch has made sure the markers exist.
std::vector<vemba_token> infill_prompt(const server_context & engine, const server_slot & slot) {
    const auto tokens_of = [&](const json & part) {
        return part.is_null() ? std::vector<vemba_token>() : engine.tokenize(part, false);
    };
    std::vector<vemba_token> prefix = tokens_of(slot.params.input_prefix);
    std::vector<vemba_token> suffix = tokens_of(slot.params.input_suffix);

    // The tokenizer puts a lone space before the suffix text, which would sit between the marker
    // and the text: dropped, whatever its id in this vocabulary.
    if (!suffix.empty() && vemba_token_to_piece(engine.ctx, suffix[0], false) == " ") {
        suffix.erase(suffix.begin());
    }

    const vemba_model * model = engine.model;
    std::vector<vemba_token> out;
    // A negative id means the vocabulary has no such token; pushing it would make
    // check_in_vocabulary reject the prompt.
    if (vemba_token_bos(model) >= 0) {
        out.push_back(vemba_token_bos(model));
    }
    // With both parts empty the three markers still go in, so an infill prompt is never empty.
    out.push_back(vemba_token_prefix(model));
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.push_back(vemba_token_suffix(model));
    out.insert(out.end(), suffix.begin(), suffix.end());
    out.push_back(vemba_token_middle(model));
    return out;
}

// A token the model does not have would make the decode refuse the whole batch, every other
// slot's tokens with it. The entry point checks a prompt's ids; the infill parts can still hold
// one.
void check_in_vocabulary(const std::vector<vemba_token> & tokens, const vemba_model * model, bool infill) {
    const int32_t n_vocab = vemba_n_vocab(model);
    for (const vemba_token t : tokens) {
        // Ids run from 0 to n_vocab - 1: with 32000 entries, 31999 passes and 32000 throws.
        // load_prompt catches the exception and answers the request with its text.
        if (t < 0 || t >= n_vocab) {
            throw std::invalid_argument(std::string(infill ? "\"input_prefix\" or \"input_suffix\"" : "the prompt") +
                                        " holds the token id " + std::to_string(t) + ", outside the vocabulary [0, " +
                                        std::to_string(n_vocab) + ")");
        }
    }
}

} // namespace

// Returns false when the slot adds nothing in this call, either because its request has been
// answered or because it waits for another batch. True does not mean the prompt is complete: only
// the move to SLOT_PROCESSING at the end tells that.
bool server_context::load_prompt(server_slot & slot, int32_t n_batch, int32_t n_ubatch, int32_t & first_token,
                                 int32_t & n_tokens_added) {
    const int32_t n_system = (int32_t) system_tokens.size();

    // An empty token list marks a prompt not yet prepared, so this block runs once per request and
    // a prompt split over batches is not tokenized again.
    if (slot.prompt_tokens.empty()) {
        LOG_VERBOSE("tokenizing prompt", { { "id_slot", slot.id }, { "id_task", slot.id_task } });
        slot.t_start_process_prompt = tezo_time_us();
        slot.t_start_generation = 0;

        try {
            // The flag is true only without a system prompt; otherwise the sequence already opens
            // with the system tokens, which system_prompt_update tokenizes with true.
            slot.prompt_tokens = slot.infill ? infill_prompt(*this, slot)
                                             : tokenize(slot.prompt, system_prompt.empty());
            check_in_vocabulary(slot.prompt_tokens, model, slot.infill);
        } catch (const std::exception & e) {
            // The entry point checks prompt shapes; text the vocabulary cannot express fails here.
            slot.state = SLOT_PROCESSING;
            slot.command = SLOT_ORDER_NONE;
            slot.release();
            send_error(slot.id_task, slot.id_multi, e.what(), ERROR_INVALID_REQUEST);
            return false;
        }

        slot.n_past = 0;
        slot.n_prompt_tokens = (int32_t) slot.prompt_tokens.size();
        LOG_VERBOSE("prompt tokenized", {
            { "id_slot",         slot.id },
            { "id_task",         slot.id_task },
            { "n_ctx",           slot.n_ctx },
            { "n_keep",          slot.params.n_keep },
            { "n_prompt_tokens", slot.n_prompt_tokens },
            { "prompt_tokens",   tokens_to_str(ctx, slot.prompt_tokens.data(), slot.prompt_tokens.data() + slot.prompt_tokens.size()) },
        });

        // Has to end the request here: with its token list still empty, the slot would look
        // unprepared and be tokenized again on the next call.
        if (slot.prompt_tokens.empty()) {
            LOG_INFO("empty prompt - releasing slot", { { "id_slot", slot.id }, { "id_task", slot.id_task } });
            slot.state = SLOT_PROCESSING;
            slot.command = SLOT_ORDER_NONE;
            slot.release();
            slot.print_timings();
            send_final_response(slot);
            return false;
        }

        if (slot.embedding) {
            if (slot.n_prompt_tokens > n_ubatch) {
                slot.state = SLOT_PROCESSING;
                slot.command = SLOT_ORDER_NONE;
                slot.release();
                // A larger input can never fit: the request is at fault, not the server.
                send_error(slot.id_task, slot.id_multi,
                           "input is too large to process. increase the physical batch size", ERROR_INVALID_REQUEST);
                return false;
            }
        } else {
            // A negative n_keep asks to keep the whole prompt.
            if (slot.params.n_keep < 0) {
                slot.params.n_keep = slot.n_prompt_tokens;
            }
            // Leaves at least 4 positions outside the kept part, so n_block_size below is at least
            // 2 and the division by it is valid.
            slot.params.n_keep = std::min(slot.n_ctx - 4, slot.params.n_keep);

            if (slot.ga_n == 1 && slot.n_prompt_tokens >= slot.n_ctx) {
                const int32_t n_left = slot.n_ctx - slot.params.n_keep;
                // Drops whole blocks just after the kept tokens and keeps the end of the prompt.
                // With n_ctx 512, n_keep 112 and 1000 tokens, n_left is 400, a block is 200 and
                // (1000 - 112 - 200) / 200 gives 3 blocks: 600 tokens go and 400 stay. What
                // follows the kept part is always shorter than two blocks, so the result fits
                // below n_ctx.
                const int32_t n_block_size = n_left / 2;
                const int32_t erased_blocks = (slot.n_prompt_tokens - slot.params.n_keep - n_block_size) / n_block_size;

                std::vector<vemba_token> new_tokens(slot.prompt_tokens.begin(), slot.prompt_tokens.begin() + slot.params.n_keep);
                new_tokens.insert(new_tokens.end(),
                                  slot.prompt_tokens.begin() + slot.params.n_keep + erased_blocks * n_block_size,
                                  slot.prompt_tokens.end());
                slot.prompt_tokens = std::move(new_tokens);
                slot.truncated = true;
                slot.n_prompt_tokens = (int32_t) slot.prompt_tokens.size();

                LOG_VERBOSE("input truncated", {
                    { "id_slot",         slot.id },
                    { "id_task",         slot.id_task },
                    { "n_ctx",           slot.n_ctx },
                    { "n_keep",          slot.params.n_keep },
                    { "n_left",          n_left },
                    { "n_prompt_tokens", slot.n_prompt_tokens },
                });
                SERVER_ASSERT(slot.n_prompt_tokens < slot.n_ctx);
            }

            // Clears the previous request's history before the reused prefix is replayed into the
            // sampling context below.
            vemba_sampling_reset(slot.ctx_sampling);

            if (!slot.params.cache_prompt) {
                slot.n_past_se = 0;
                slot.ga_i = 0;
            } else {
                // Reuse counts tokens and takes that count as a cache position, which does not
                // hold once group attention has compressed positions.
                SERVER_ASSERT(slot.ga_n == 1);
                // Finds the longest common prefix: a record of 5, 8, 9, 2 against a prompt of 5,
                // 8, 7 gives 2, and decoding resumes at the third token.
                size_t common = 0;
                while (common < slot.cache_tokens.size() && common < slot.prompt_tokens.size() &&
                       slot.cache_tokens[common] == slot.prompt_tokens[common]) {
                    common++;
                }
                slot.n_past = (int32_t) common;
                for (int32_t k = 0; k < slot.n_past; k++) {
                    vemba_sampling_accept(slot.ctx_sampling, ctx, slot.cache_tokens[k], false);
                }
            }
        }

        if (slot.n_past > 0 && slot.n_past == slot.n_prompt_tokens) {
            LOG_INFO("we have to evaluate at least 1 token to generate logits", {
                { "id_slot", slot.id }, { "id_task", slot.id_task },
            });
            // The whole prompt is cached, so its last token is decoded again: with 40 of 40
            // reused, n_past becomes 39 and the loop below has one token to add.
            slot.n_past--;
        }

        slot.n_prompt_tokens_processed = 0;
    }

    // The prepared tokens stay in the slot, so the next call skips the block above and tries again
    // here.
    if (slot.embedding && batch.n_tokens + slot.n_prompt_tokens > n_batch) {
        return false;  // waits for a batch of its own: an embedding is never split
    }

    int32_t p0 = n_system + slot.n_past;
    // Removes what lies beyond the reused prefix. When the cache refuses a partial removal, the
    // slot's whole sequence goes, the system prompt is copied back from sequence 0 and the prompt
    // restarts from its first token.
    if (!vemba_kv_cache_seq_rm(ctx, slot.id + 1, p0, -1)) {
        vemba_kv_cache_seq_rm(ctx, slot.id + 1, -1, -1);
        p0 = n_system;
        if (n_system > 0) {
            vemba_kv_cache_seq_cp(ctx, 0, slot.id + 1, -1, -1);
        }
        slot.n_past = 0;
        slot.n_past_se = 0;
        slot.ga_i = 0;
        vemba_sampling_reset(slot.ctx_sampling);
    }

    // Must follow the removal, since the fallback can set n_past to 0 and the record may not keep
    // tokens the cache has lost.
    slot.cache_tokens.resize((size_t) slot.n_past, 0);
    LOG_INFO("kv cache rm [p0, end)", { { "id_slot", slot.id }, { "id_task", slot.id_task }, { "p0", p0 } });

    int32_t slot_npast = slot.n_past_se > 0 ? slot.n_past_se : slot.n_past;
    int32_t ga_i = slot.ga_i;
    const int32_t ga_n = slot.ga_n;
    const int32_t ga_w = slot.ga_w;

    // Shared by the slots that fill this batch: a negative value means none has set it yet, and
    // the first one here records where prompt tokens begin.
    if (first_token < 0) {
        first_token = batch.n_tokens;
    }
    while (slot.n_past < slot.n_prompt_tokens && batch.n_tokens < n_batch) {
        if (ga_n != 1) {
            // Group attention squeezes positions. With ga_n 4 and ga_w 512, reaching position 512
            // takes off 384, giving 128, and moves ga_i to 128, so the next squeeze comes at 640.
            // These are local copies; the slot's own counters are not changed here.
            while (slot_npast >= ga_i + ga_w) {
                const int32_t bd = (ga_w / ga_n) * (ga_n - 1);
                slot_npast -= bd;
                ga_i += ga_w / ga_n;
            }
        }
        vemba_batch_add(batch, slot.prompt_tokens[slot.n_past], n_system + slot_npast, { slot.id + 1 }, false);
        if (slot.params.cache_prompt) {
            slot.cache_tokens.push_back(slot.prompt_tokens[slot.n_past]);
        }
        slot.n_prompt_tokens_processed++;
        slot_npast++;
        slot.n_past++;
        n_tokens_added++;
    }

    LOG_VERBOSE("prompt processing progress", {
        { "id_slot",  slot.id },
        { "n_past",   slot.n_past },
        { "n_ctx",    n_ctx },
        { "n_tokens", batch.n_tokens },
        { "progress", (float) slot.n_prompt_tokens_processed / slot.n_prompt_tokens },
    });

    // Otherwise the batch is full: the state stays as it was and n_past marks where the next call
    // goes on.
    if (slot.n_past == slot.n_prompt_tokens) {
        slot.state = SLOT_PROCESSING;
        slot.command = SLOT_ORDER_NONE;
        SERVER_ASSERT(batch.n_tokens > 0);
        // The batch's last entry is this slot's final prompt token, as the loop has just added it.
        // Only its logits are needed for the first generated token, and i_batch remembers where to
        // find them.
        batch.logits[batch.n_tokens - 1] = true;
        slot.n_decoded = 0;
        slot.i_batch = batch.n_tokens - 1;
        LOG_VERBOSE("prompt done", {
            { "id_slot", slot.id }, { "n_past", slot.n_past }, { "n_ctx", n_ctx }, { "n_tokens", batch.n_tokens },
        });
    }
    return true;
}
