// What sampling uses of an inference context: its timing counters (or the calling thread's
// tally), its generator and its model's vocabulary size.
#include "sample.h"

#include "context/context.h"
#include "model/model.h"

namespace {

// The calling thread's tally, when its sampling is counted apart from the context.
thread_local vemba_sample_tally * t_tally = nullptr;

} // namespace

void vemba_context_add_sample_time(vemba_context * ctx, int64_t t_us) {
    if (t_tally != nullptr) {
        t_tally->t_sample_us += t_us;
    } else {
        ctx->t_sample_us += t_us;
    }
}

void vemba_context_add_sample(vemba_context * ctx) {
    if (t_tally != nullptr) {
        t_tally->n_sample++;
    } else {
        ctx->n_sample++;
    }
}

vemba_sample_tally * vemba_sample_tally_set(vemba_sample_tally * tally) {
    vemba_sample_tally * before = t_tally;
    t_tally = tally;
    return before;
}

void vemba_sample_tally_add(vemba_context * ctx, const vemba_sample_tally & tally) {
    ctx->t_sample_us += tally.t_sample_us;
    ctx->n_sample += tally.n_sample;
}

std::mt19937 & vemba_context_rng(vemba_context * ctx) {
    return ctx->rng;
}

int32_t vemba_context_n_vocab(const vemba_context * ctx) {
    return vemba_n_vocab(&ctx->model);
}
