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

// Row i of a block of output rows of width floats, or null with the reason logged under fn.
float * row_ith(vemba_context * ctx, float * rows, size_t width, int32_t i, const char * fn, const char * what) {
    vemba_synchronize(ctx);
    std::string why = std::string("no ") + what;
    const int32_t j = rows != nullptr ? output_row(*ctx, i, why) : -1;
    if (j < 0) {
        VEMBA_LOG_ERROR("%s: invalid %s id %d, reason: %s\n", fn, what, i, why.c_str());
        return nullptr;
    }
    return rows + (size_t) j * width;
}

} // namespace

float * vemba_get_logits(vemba_context * ctx) {
    vemba_synchronize(ctx);
    return ctx->logits;
}

float * vemba_get_logits_ith(vemba_context * ctx, int32_t i) {
    return row_ith(ctx, ctx->logits, ctx->model.hparams.n_vocab, i, "vemba_get_logits_ith", "logits");
}

float * vemba_get_embeddings(vemba_context * ctx) {
    vemba_synchronize(ctx);
    return ctx->embd;
}

float * vemba_get_embeddings_ith(vemba_context * ctx, int32_t i) {
    return row_ith(ctx, ctx->embd, ctx->model.hparams.n_embd, i, "vemba_get_embeddings_ith", "embeddings");
}

float * vemba_get_embeddings_seq(vemba_context * ctx, int32_t seq_id) {
    vemba_synchronize(ctx);
    auto it = ctx->embd_seq.find(seq_id);
    return it != ctx->embd_seq.end() ? it->second.data() : nullptr;
}
