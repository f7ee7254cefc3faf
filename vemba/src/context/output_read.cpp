// Reading the outputs of the last decode: whole blocks of logits and embeddings, the row of one
// batch token, and the pooled row of one sequence. Every reader waits for the computation first.
#include "context/context.h"
#include "log.h"
#include "model/model.h"

#include <string>

namespace {

// The output row of batch token i (negative: counted back from the last output), or -1 with the
// reason in why.
int32_t output_row(const vemba_context & lctx, int32_t i, std::string & why) {
    char buf[96];
    int32_t j;
    if (i < 0) {
        j = lctx.n_outputs + i;
        if (j < 0) {
            snprintf(buf, sizeof(buf), "negative index out of range [0, %d)", lctx.n_outputs);
            why = buf;
            return -1;
        }
    } else if ((size_t) i >= lctx.output_ids.size()) {
        snprintf(buf, sizeof(buf), "out of range [0, %lu)", (unsigned long) lctx.output_ids.size());
        why = buf;
        return -1;
    } else {
        j = lctx.output_ids[i];
        if (j < 0) {
            snprintf(buf, sizeof(buf), "batch.logits[%d] != true", i);
            why = buf;
            return -1;
        }
    }
    if (j >= lctx.n_outputs) {
        snprintf(buf, sizeof(buf), "corrupt output buffer (j=%d, n_outputs=%d)", j, lctx.n_outputs);
        why = buf;
        return -1;
    }
    return j;
}

} // namespace

float * vemba_get_logits(vemba_context * ctx) {
    vemba_synchronize(ctx);
    return ctx->logits;
}

float * vemba_get_logits_ith(vemba_context * ctx, int32_t i) {
    vemba_synchronize(ctx);
    std::string why = "no logits";
    const int32_t j = ctx->logits != nullptr ? output_row(*ctx, i, why) : -1;
    if (j < 0) {
        VEMBA_LOG_ERROR("%s: invalid logits id %d, reason: %s\n", "vemba_get_logits_ith", i, why.c_str());
        return nullptr;
    }
    return ctx->logits + (size_t) j * ctx->model.hparams.n_vocab;
}

float * vemba_get_embeddings(vemba_context * ctx) {
    vemba_synchronize(ctx);
    return ctx->embd;
}

float * vemba_get_embeddings_ith(vemba_context * ctx, int32_t i) {
    vemba_synchronize(ctx);
    std::string why = "no embeddings";
    const int32_t j = ctx->embd != nullptr ? output_row(*ctx, i, why) : -1;
    if (j < 0) {
        VEMBA_LOG_ERROR("%s: invalid embeddings id %d, reason: %s\n", "vemba_get_embeddings_ith", i, why.c_str());
        return nullptr;
    }
    return ctx->embd + (size_t) j * ctx->model.hparams.n_embd;
}

float * vemba_get_embeddings_seq(vemba_context * ctx, int32_t seq_id) {
    vemba_synchronize(ctx);
    auto it = ctx->embd_seq.find(seq_id);
    return it != ctx->embd_seq.end() ? it->second.data() : nullptr;
}
