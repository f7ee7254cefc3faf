// Logit adjustments: repetition penalties over the recent tokens, and classifier-free guidance,
// logits = scale * (log_softmax(logits) - log_softmax(guidance)) + log_softmax(guidance).
#include "sample.h"

#include <cmath>
#include <unordered_map>

void vemba_sample_repetition_penalties(vemba_context * ctx, vemba_token_data_array * candidates,
                                       const vemba_token * last_tokens, size_t penalty_last_n,
                                       float penalty_repeat, float penalty_freq, float penalty_present) {
    if (penalty_last_n == 0 || (penalty_repeat == 1.0f && penalty_freq == 0.0f && penalty_present == 0.0f)) {
        return;
    }
    const int64_t t_start = sample_clock(ctx);

    // Counted once up front, so each candidate costs one lookup however long the history is.
    std::unordered_map<vemba_token, int> token_count;
    token_count.reserve(penalty_last_n);
    for (size_t i = 0; i < penalty_last_n; ++i) {
        token_count[last_tokens[i]]++;
    }

    for (size_t i = 0; i < candidates->size; ++i) {
        vemba_token_data & cand = candidates->data[i];
        const auto found = token_count.find(cand.id);
        // Tokens absent from the history keep their logit; the presence penalty applies only to
        // those seen.
        if (found == token_count.end()) {
            continue;
        }
        // Dividing a negative logit would raise it: those are multiplied instead.
        if (cand.logit <= 0) {
            cand.logit *= penalty_repeat;
        } else {
            cand.logit /= penalty_repeat;
        }
        // The frequency part grows with the count and the presence part is charged once. A logit
        // of 2.0 seen 3 times, with repeat 1.25, frequency 0.1 and presence 0.5, becomes 1.6 -
        // (0.3 + 0.5) = 0.8.
        cand.logit -= std::fmaf((float) found->second, penalty_freq, penalty_present);
    }
    // Penalised candidates may now rank below others, so later steps have to sort again.
    candidates->sorted = false;

    sample_add_time_since(ctx, t_start);
}

namespace {

// max, exp(v - max) summed in float in order, then log(v / sum).
void log_softmax(float * row, size_t n) {
    // Reads row[0] unconditionally, so n must be at least 1; the caller checks this.
    float max_value = row[0];
    for (size_t i = 1; i < n; ++i) {
        if (row[i] > max_value) {
            max_value = row[i];
        }
    }
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        // With the maximum subtracted, the largest term is exp(0) = 1 and finite logits cannot
        // overflow.
        row[i] = expf(row[i] - max_value);
        sum += row[i];
    }
    for (size_t i = 0; i < n; ++i) {
        row[i] = logf(row[i] / sum);
    }
}

} // namespace

// Both rows are overwritten: logits receives the result and logits_guidance its own log-softmax.
void sample_apply_guidance(vemba_context * ctx, float * logits, float * logits_guidance, size_t n, float scale) {
    const int64_t t_start = sample_clock(ctx);
    if (n > 0) {
        log_softmax(logits, n);
        log_softmax(logits_guidance, n);
        for (size_t i = 0; i < n; ++i) {
            const float guidance = logits_guidance[i];
            // A scale of 1 gives back the plain log-softmax, up to rounding; 1.5 with values -1
            // and guidance -2 gives -0.5.
            logits[i] = std::fmaf(scale, logits[i] - guidance, guidance);
        }
    }
    sample_add_time_since(ctx, t_start);
}

void vemba_sample_apply_guidance(vemba_context * ctx, float * logits, float * logits_guidance, float scale) {
    TEZO_ASSERT(ctx);
    const int32_t n_vocab = vemba_context_n_vocab(ctx);
    // A vocabulary size of zero or less becomes 0, as a negative one would convert to a huge
    // size_t.
    sample_apply_guidance(ctx, logits, logits_guidance, n_vocab > 0 ? (size_t) n_vocab : 0, scale);
}
