// Internal interface of the sampling functions: what they need of an inference context, the
// shared candidate order, and the cores of the pickers, which take the generator and the
// vocabulary size as arguments so that they also run without a context.
#pragma once

#include "vemba.h"

#include <cstdint>
#include <random>

// ---------------------------------------------------------------------------------------------
// What sampling uses of an inference context (context_hooks.cpp). ctx is never null here.

void           vemba_context_add_sample_time(vemba_context * ctx, int64_t t_us);  // t_sample_us += t_us
void           vemba_context_add_sample(vemba_context * ctx);                     // n_sample += 1
std::mt19937 & vemba_context_rng(vemba_context * ctx);
int32_t        vemba_context_n_vocab(const vemba_context * ctx);  // of the context's model

// The clock is read only when there is a context to record into.
inline int64_t sample_clock(const vemba_context * ctx) {
    return ctx ? tezo_time_us() : 0;
}

inline void sample_add_time_since(vemba_context * ctx, int64_t t_start_us) {
    if (ctx) {
        vemba_context_add_sample_time(ctx, tezo_time_us() - t_start_us);
    }
}

inline void sample_count(vemba_context * ctx) {
    if (ctx) {
        vemba_context_add_sample(ctx);
    }
}

// ---------------------------------------------------------------------------------------------
// Candidate order

// Descending by logit. A logit that is not a number counts as lower than every number, so the
// order stays strict and weak and the sorts never run off the list.
inline bool sample_logit_greater(const vemba_token_data & a, const vemba_token_data & b) {
    return a.logit > b.logit || (b.logit != b.logit && a.logit == a.logit);
}

void sample_sort_by_logit(vemba_token_data * first, vemba_token_data * last);

// The histogram bucket of top-k's wide path: 128 buckets of width 20/128 over [-10, 10], the
// logits outside in the end buckets.
int sample_top_k_bucket(float logit);

// ---------------------------------------------------------------------------------------------
// Cores of the pickers. ctx may be null; then nothing is recorded.

// Softmax, then the discrete draw over p; counts one sample.
vemba_token sample_token_draw(vemba_context * ctx, vemba_token_data_array * candidates, std::mt19937 & rng);

// The index the discrete draw picks from the live candidates' p (two generator outputs).
size_t sample_discrete_index(const vemba_token_data_array * candidates, std::mt19937 & rng);

vemba_token sample_mirostat(vemba_context * ctx, vemba_token_data_array * candidates, float tau, float eta,
                            int32_t m, float * mu, float n_vocab, std::mt19937 & rng);
vemba_token sample_mirostat_v2(vemba_context * ctx, vemba_token_data_array * candidates, float tau, float eta,
                               float * mu, std::mt19937 & rng);

// Guidance over two rows of n values.
void sample_apply_guidance(vemba_context * ctx, float * logits, float * logits_guidance, size_t n, float scale);
