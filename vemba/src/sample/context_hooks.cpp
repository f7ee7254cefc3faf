// What sampling uses of an inference context: its timing counters, its generator and its
// model's vocabulary size.
#include "sample.h"

#include "context/context.h"
#include "model/model.h"

void vemba_context_add_sample_time(vemba_context * ctx, int64_t t_us) {
    ctx->t_sample_us += t_us;
}

void vemba_context_add_sample(vemba_context * ctx) {
    ctx->n_sample++;
}

std::mt19937 & vemba_context_rng(vemba_context * ctx) {
    return ctx->rng;
}

int32_t vemba_context_n_vocab(const vemba_context * ctx) {
    return vemba_n_vocab(&ctx->model);
}
