/*
 * Runs one turn of the engine over its slots: it frees released ones, shifts full contexts,
 * gathers tokens into one batch, decodes that in views of at most n_batch tokens and samples for
 * the slots whose output lies in the view just decoded. A token chosen by sample_slot() is stored
 * in slot.sampled by process_token() and enters the batch of the next turn. i_batch ties a slot to
 * its output position in the batch and returns to -1 once used. Slots whose ga_n is not 1 have
 * their positions compressed by self_extend_fold() instead of being shifted.
 */
#include "engine/server_context.h"
#include "log.h"

#include <algorithm>

namespace {

// What a decode that failed for another reason than a full cache means, by its result.
const char * decode_failure_cause(int ret) {
    // A result of 1 does not arrive here, because update_slots() words the full cache itself.
    switch (ret) {
        case -1: return "the batch is malformed";
        case -2: return "the output buffer could not be allocated";
        case -3: return "the computation could not be allocated or failed";
        default: return "the model library failed";
    }
}

// The error of a slot whose next token cannot be chosen (the sampling context's fault), with
// where in the output it happened; the grammar's faults are the request's.
struct no_token_error {
    std::string message;
    error_type  type;
};
no_token_error no_token_error_of(vemba_sampling_fault fault, int32_t n_decoded) {
    // The text continues a sentence, hence the leading space: " after 1 token", " after 5 tokens".
    const std::string where = n_decoded == 0 ? " as the first token of the output"
                                             : " after " + std::to_string(n_decoded) +
                                                   (n_decoded == 1 ? " token" : " tokens");
    switch (fault) {
        case vemba_sampling_fault::grammar_dead_end:
            return { "the grammar admits none of the model's tokens" + where, ERROR_INVALID_REQUEST };
        case vemba_sampling_fault::grammar_too_ambiguous:
            return { "the grammar is too ambiguous to follow" + where +
                         ": it has more parse positions than the grammar engine follows",
                     ERROR_INVALID_REQUEST };
        default:
            return { "no token could be sampled" + where + ": " + vemba_sampling_fault_text(fault), ERROR_SERVER };
    }
}

// A view of n tokens of the engine batch from token i on.
vemba_batch batch_view(const vemba_batch & batch, int32_t i, int32_t n) {
    // The view points into the batch's arrays and owns nothing, so the batch must stay unchanged
    // while it is in use. Indices in it start at 0: batch token 520 is token 8 of a view that
    // begins at 512.
    vemba_batch view = {};
    view.n_tokens = n;
    view.token    = batch.token + i;
    view.embd     = nullptr;
    view.pos      = batch.pos + i;
    view.n_seq_id = batch.n_seq_id + i;
    view.seq_id   = batch.seq_id + i;
    view.logits   = batch.logits + i;
    return view;
}

} // namespace

void server_context::update_slots() {
    // Done before any slot is looked at, since the positions computed below build on the number of
    // system tokens.
    if (system_need_update) {
        system_prompt_update();
    }

    for (server_slot & slot : slots) {
        // A release takes effect here, at the start of a turn, so a slot does not turn idle while
        // its tokens are being decoded.
        if (slot.command == SLOT_ORDER_RELEASE) {
            slot.state       = SLOT_IDLE;
            slot.command     = SLOT_ORDER_NONE;
            slot.t_last_used = tezo_time_us();
            LOG_INFO("slot released", {
                { "id_slot",         slot.id },
                { "id_task",         slot.id_task },
                { "n_ctx",           n_ctx },
                { "n_past",          slot.n_past },
                { "n_system_tokens", system_tokens.size() },
                { "n_cache_tokens",  slot.cache_tokens.size() },
                { "truncated",       slot.truncated },
            });
            task_queue.notify_slot_changed();
        }
    }

    {
        bool all_idle = true;
        for (const server_slot & slot : slots) {
            all_idle = all_idle && slot.available();
        }
        if (all_idle) {
            LOG_INFO("all slots are idle", {});
            // The cache is emptied only if the option asks for it and no system prompt is set.
            if (system_prompt.empty() && clean_kv_cache) {
                kv_cache_clear();
            }
            // Returning before the post below means that an idle engine queues no further turn for
            // itself.
            return;
        }
    }

    {
        LOG_VERBOSE("posting NEXT_RESPONSE", {});
        // Posted before the decoding, so the early return for an empty batch and the failure paths
        // below also leave a next turn queued.
        server_task task;
        task.kind = TASK_NEXT_RESPONSE;
        task_queue.post(task);
    }

    const int32_t n_system = (int32_t) system_tokens.size();

    // Context shift of the slots that have run full.
    for (server_slot & slot : slots) {
        // Leaves out self-extending slots, which make room by folding, and slots that still have
        // space. With n_ctx = 2048 and no system prompt, the shift comes at n_past = 2047.
        if (slot.ga_n != 1 || !slot.is_processing() || n_system + slot.n_past < slot.n_ctx - 1) {
            continue;
        }
        // The beginning-of-sequence token is kept on top of what the request asks to keep.
        const int32_t n_keep = slot.params.n_keep + (add_bos_token ? 1 : 0);
        const int32_t n_left = n_system + slot.n_past - n_keep;
        // This also guards the clamp below, whose upper bound must not be less than 1.
        if (n_left < 1) {
            continue;  // nothing may move: a prompt kept whole
        }
        // The request's value, bounded to what may move; 0 means half.
        const int32_t n_discard = slot.params.n_discard != 0
                                      ? std::clamp(slot.params.n_discard, 1, n_left)
                                      : std::max(1, n_left / 2);

        LOG_INFO("slot context shift", {
            { "id_slot",         slot.id },
            { "id_task",         slot.id_task },
            { "n_keep",          n_keep },
            { "n_left",          n_left },
            { "n_discard",       n_discard },
            { "n_ctx",           n_ctx },
            { "n_past",          slot.n_past },
            { "n_system_tokens", n_system },
            { "n_cache_tokens",  slot.cache_tokens.size() },
        });

        // Removing comes first, so that the moved tokens land on free positions. With n_keep = 1,
        // n_discard = 1023 and 2047 positions in use, [1, 1024) is removed and [1024, 2047) moves
        // down to [1, 1024). Slots use sequence id + 1, which leaves sequence 0 out of their
        // reach.
        vemba_kv_cache_seq_rm(ctx, slot.id + 1, n_keep, n_keep + n_discard);
        vemba_kv_cache_seq_add(ctx, slot.id + 1, n_keep + n_discard, n_system + slot.n_past, -n_discard);

        if (slot.params.cache_prompt) {
            // cache_tokens holds the tokens after the system prompt: the same cut, less n_system.
            const size_t from = (size_t) std::max(0, n_keep - n_system);
            const size_t to   = (size_t) std::max(0, n_keep + n_discard - n_system);
            if (from < slot.cache_tokens.size()) {
                // The end is limited to the list's size because the range to discard may reach
                // past the tokens recorded.
                slot.cache_tokens.erase(slot.cache_tokens.begin() + (ptrdiff_t) from,
                                        slot.cache_tokens.begin() + (ptrdiff_t) std::min(to, slot.cache_tokens.size()));
            }
        }

        // The position must drop by as much as the cache moved, or the next token would be placed
        // behind a gap.
        slot.n_past -= n_discard;
        slot.truncated = true;
    }

    vemba_batch_clear(batch);

    // Where each slot's tokens lie in this turn's batch (contiguous), to know whom a failed
    // view ends and whose tokens a view holds.
    std::vector<int32_t> first_token(slots.size(), -1), n_tokens_of(slots.size(), 0);

    for (server_slot & slot : slots) {
        if (slot.state != SLOT_PROCESSING) {
            continue;
        }
        // A generating slot adds exactly one token, the one sampled last, so its index is both the
        // start of its share and the place of its output.
        slot.i_batch = batch.n_tokens;
        first_token[slot.id] = batch.n_tokens;
        n_tokens_of[slot.id] = 1;
        // Under self-extend the folded position n_past_se is the one the cache knows; n_past goes
        // on counting the tokens themselves.
        const int32_t slot_npast = slot.n_past_se > 0 ? slot.n_past_se : slot.n_past;
        // The last argument asks for output at this token, from which sample_slot() chooses the
        // next one.
        vemba_batch_add(batch, slot.sampled, n_system + slot_npast, { slot.id + 1 }, true);
        slot.n_past += 1;
        if (slot.params.cache_prompt) {
            // Keeps the record in step with the cache, which receives this token when the batch is
            // decoded.
            slot.cache_tokens.push_back(slot.sampled);
        }
        LOG_VERBOSE("slot decode token", {
            { "id_slot",         slot.id },
            { "id_task",         slot.id_task },
            { "n_ctx",           n_ctx },
            { "n_past",          slot.n_past },
            { "n_system_tokens", n_system },
            { "n_cache_tokens",  slot.cache_tokens.size() },
            { "truncated",       slot.truncated },
        });
    }

    // Not const, because a full cache halves it for the rest of this turn; the next turn reads the
    // full size again.
    int32_t n_batch = (int32_t) vemba_n_batch(ctx);
    const int32_t n_ubatch = (int32_t) vemba_n_ubatch(ctx);

    // Without continuous batching, prompts wait until no slot has a token to decode, so they do
    // not mix with running generations.
    if (params.cont_batching || batch.n_tokens == 0) {
        for (server_slot & slot : slots) {
            if (slot.state != SLOT_IDLE || slot.command != SLOT_ORDER_LOAD_PROMPT) {
                continue;
            }
            if (load_prompt(slot, n_batch, n_ubatch, first_token[slot.id], n_tokens_of[slot.id])) {
                // Once the batch is full the remaining slots keep their load order and are tried
                // again in a later turn.
                if (batch.n_tokens >= n_batch) {
                    break;
                }
            }
        }
    }

    if (batch.n_tokens == 0) {
        LOG_VERBOSE("no tokens to decode", {});
        return;
    }

    LOG_VERBOSE("decoding batch", { { "n_tokens", batch.n_tokens } });

    for (int32_t i = 0; i < batch.n_tokens; i += n_batch) {
        const int32_t n_tokens = std::min(n_batch, batch.n_tokens - i);

        for (server_slot & slot : slots) {
            if (slot.ga_n == 1) {
                continue;
            }
            // Folding comes before the decode, so that the cells already in the cache are
            // compressed before new ones are added.
            self_extend_fold(slot);
            // Only the slot's own tokens of this view advance its position.
            const int32_t lo = std::max(i, first_token[slot.id]);
            // The overlap of the slot's tokens with the view: for tokens 500 to 599 and views of
            // 512, the first view holds 12 of them and the second 88.
            const int32_t hi = std::min(i + n_tokens, first_token[slot.id] + n_tokens_of[slot.id]);
            if (first_token[slot.id] >= 0 && hi > lo) {
                slot.n_past_se += hi - lo;
            }
        }

        const vemba_batch view = batch_view(batch, i, n_tokens);
        const int ret = vemba_decode(ctx, view);

        if (ret != 0) {
            // A negative result would not improve with a smaller batch, and a single token cannot
            // be split further, so both end the affected requests.
            if (n_batch == 1 || ret < 0) {
                const bool cache_full = ret == 1;
                if (cache_full) {
                    LOG_ERROR("failed to decode the batch: KV cache is full - try increasing it via the context size", {
                        { "i", i }, { "n_batch", n_batch }, { "ret", ret },
                    });
                } else {
                    LOG_ERROR("failed to decode the batch", {
                        { "i", i }, { "n_batch", n_batch }, { "ret", ret }, { "reason", decode_failure_cause(ret) },
                    });
                }
                const std::string error =
                    cache_full ? "Input prompt is too big compared to KV size. Please try increasing KV size."
                               : std::string("Failed to decode the batch: ") + decode_failure_cause(ret) +
                                     " (decode result " + std::to_string(ret) + ")";
                // Only the slots with tokens from the failed view on end; those decoded before
                // it, idle slots and deferred tasks go on.
                for (server_slot & slot : slots) {
                    const int32_t first = first_token[slot.id];
                    // With a failure at i = 512, a slot holding tokens 0 to 511 goes on, while one
                    // holding 500 to 519 ends although part of it was decoded. A slot with no
                    // tokens in the batch has first = -1.
                    if (first < 0 || first + n_tokens_of[slot.id] <= i) {
                        continue;
                    }
                    slot.state   = SLOT_PROCESSING;
                    slot.command = SLOT_ORDER_NONE;
                    slot.release();
                    slot.i_batch = -1;
                    // The cached sequence and its record in cache_tokens are dropped together, as
                    // a partly decoded batch leaves them out of step.
                    vemba_kv_cache_seq_rm(ctx, slot.id + 1, -1, -1);
                    slot.cache_tokens.clear();
                    send_error(slot.id_task, slot.id_multi, error, ERROR_SERVER);
                }
                // Later views are given up too: every slot with tokens in them was ended by the
                // loop above.
                break;
            }
            n_batch /= 2;
            // Cancels the loop's own step, so the same tokens are tried again: a failure at i =
            // 512 with n_batch = 512 sets n_batch to 256 and i to 256, and the increment returns
            // to 512.
            i -= n_batch;
            LOG_WARNING("failed to find free space in the KV cache, retrying with smaller batch size - try increasing it "
                        "via the context size or enable defragmentation", {
                { "i", i }, { "n_batch", n_batch }, { "ret", ret },
            });
            continue;
        }

        for (server_slot & slot : slots) {
            // A prompt may span several views, and only the view that holds the slot's output
            // token has something to sample. An i_batch of -1 fails the test for any view.
            if (slot.state != SLOT_PROCESSING || slot.i_batch < i || slot.i_batch >= i + n_tokens) {
                continue;
            }
            if (slot.embedding) {
                // An embedding request ends here, since its result is read from the view and no
                // token is sampled.
                send_embedding(slot, view);
                slot.release();
                slot.i_batch = -1;
                continue;
            }
            sample_slot(slot, i);
            // Reset so that neither a later view nor the next turn samples this slot from an old
            // position.
            slot.i_batch = -1;
        }
    }

    LOG_VERBOSE("run slots completed", {});
}

void server_context::self_extend_fold(server_slot & slot) {
    // Each round narrows the gap between n_past_se and ga_i by ga_w when ga_n divides ga_w, so a
    // long prompt may take several rounds. The caller skips slots with ga_n = 1, for which bd
    // would be 0.
    while (slot.n_past_se >= slot.ga_i + slot.ga_w) {
        // For ga_n = 2 and ga_w = 512, the first fold has ga_i = 0, so ib = 0, bd = 256 and dd =
        // -256. The second has ga_i = 256, so ib = 1 and dd = 256 - 256 - 512 = -512.
        const int ib = (slot.ga_n * slot.ga_i) / slot.ga_w;
        const int bd = (slot.ga_w / slot.ga_n) * (slot.ga_n - 1);
        const int dd = (slot.ga_w / slot.ga_n) - ib * bd - slot.ga_w;

        LOG_TEE("\n");
        LOG_TEE("shift: [%6d, %6d] + %6d -> [%6d, %6d]\n", slot.ga_i, slot.n_past_se, ib * bd, slot.ga_i + ib * bd,
                slot.n_past_se + ib * bd);
        LOG_TEE("div:   [%6d, %6d] / %6d -> [%6d, %6d]\n", slot.ga_i + ib * bd, slot.ga_i + ib * bd + slot.ga_w, slot.ga_n,
                (slot.ga_i + ib * bd) / slot.ga_n, (slot.ga_i + ib * bd + slot.ga_w) / slot.ga_n);
        LOG_TEE("shift: [%6d, %6d] + %6d -> [%6d, %6d]\n", slot.ga_i + ib * bd + slot.ga_w, slot.n_past_se + ib * bd, dd,
                slot.ga_i + ib * bd + slot.ga_w + dd, slot.n_past_se + ib * bd + dd);

        // The block is first moved up so that the division lands it right at ga_i. In the second
        // fold [256, 768) moves to [512, 1024), is halved to 256 to 511, and the tail from 1024 on
        // comes down by 512 to follow it without a gap. The three calls depend on this order, as
        // each addresses the positions left by the one before.
        vemba_kv_cache_seq_add(ctx, slot.id + 1, slot.ga_i, slot.n_past_se, ib * bd);
        vemba_kv_cache_seq_div(ctx, slot.id + 1, slot.ga_i + ib * bd, slot.ga_i + ib * bd + slot.ga_w, slot.ga_n);
        vemba_kv_cache_seq_add(ctx, slot.id + 1, slot.ga_i + ib * bd + slot.ga_w, slot.n_past_se + ib * bd, dd);

        // The next token's position drops by what the fold saved, and the next window starts after
        // the compressed block.
        slot.n_past_se -= bd;
        slot.ga_i += slot.ga_w / slot.ga_n;

        LOG_TEE("\nn_past_old = %d, n_past = %d, ga_i = %d\n\n", slot.n_past_se + bd, slot.n_past_se, slot.ga_i);
    }
}

void server_context::sample_slot(server_slot & slot, int32_t i) {
    completion_token_output result;
    // The output index is relative to the view: i_batch = 520 in a view from 512 reads output 8.
    const vemba_token id = vemba_sampling_sample(slot.ctx_sampling, ctx, nullptr, slot.i_batch - i);
    // accept() runs only for a real token, and its failure ends the request like a missing one; in
    // both cases the reason is read from the context's fault.
    if (id == VEMBA_SAMPLING_NO_TOKEN || !vemba_sampling_accept(slot.ctx_sampling, ctx, id, true)) {
        // No next token: this request alone ends, before anything of it enters another batch.
        const no_token_error error = no_token_error_of(slot.ctx_sampling->fault, slot.n_decoded);
        slot.release();
        send_error(slot.id_task, slot.id_multi, error.message, error.type);
        return;
    }

    // Counted before process_token(), which compares n_decoded with the limit and expects this
    // token to be included.
    slot.n_decoded += 1;
    // The first token closes the prompt phase, so the prompt time includes its sampling, and the
    // prompt counter is updated once per request.
    if (slot.n_decoded == 1) {
        slot.t_start_generation  = tezo_time_us();
        slot.t_prompt_processing = (double) (slot.t_start_generation - slot.t_start_process_prompt) / 1e3;
        counters.on_prompt_eval(slot);
    }

    vemba_sampling_context * s = slot.ctx_sampling;
    const size_t n_valid = s->n_valid;
    // Capped by the candidates at hand, so the loop below stays within cur.
    const size_t n_probs = std::min(s->cur.size(), (size_t) slot.sparams.n_probs);
    if (n_probs > 0) {
        // At temperature 0 the candidates past n_valid may be in no useful order, so the best
        // n_probs are brought to the front. cur_p points into s->cur, which is therefore reordered
        // in place.
        if (slot.sparams.temp == 0.0f && n_probs > n_valid) {
            vemba_token_data_array cur_p = { s->cur.data(), s->cur.size(), false };
            vemba_sample_top_k(ctx, &cur_p, (int32_t) n_probs, 0);
        }
        for (size_t k = 0; k < n_probs; k++) {
            // Temperature 0 reports the first candidate as certain and the others as 0. Otherwise
            // candidates past n_valid get 0: with n_valid = 3 and n_probs = 5, the last two do.
            const float prob = slot.sparams.temp == 0.0f ? (k == 0 ? 1.0f : 0.0f) : (k >= n_valid ? 0.0f : s->cur[k].p);
            result.probs.push_back({ s->cur[k].id, prob });
        }
    }
    result.tok = id;

    // By now process_token() has sent a streaming client any text still held back, so the final
    // response comes after the last partial one.
    if (!process_token(result, slot)) {
        slot.release();
        slot.print_timings();
        send_final_response(slot);
        counters.on_prediction(slot);
    }
}
