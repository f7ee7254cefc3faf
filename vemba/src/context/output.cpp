// The host output buffer: logits rows, then embedding rows, grown on demand and never shrunk.
#include "context/context.h"
#include "log.h"
#include "model/model.h"

#include "tezo-backend.h"

#include <algorithm>
#include <cstring>

// Prepares the output buffer for a decode and returns the rows reserved, or 0 when allocation
// fails. Each successful call discards the previous outputs: it repoints logits and embd, empties
// the row map and zeroes n_outputs, so pointers fetched earlier must not be reused.
size_t vemba_output_reserve(vemba_context & lctx, size_t n_outputs) {
    const vemba_cparams & cparams = lctx.cparams;
    const vemba_hparams & hparams = lctx.model.hparams;

    // At least one row per sequence: 1 output with n_seq_max 4 still reserves 4.
    const size_t n_outputs_max = std::max(n_outputs, (size_t) cparams.n_seq_max);
    const size_t n_vocab = hparams.n_vocab;
    const size_t n_embd = hparams.n_embd;

    const bool has_logits = cparams.causal_attn;
    const bool has_embd = cparams.embeddings && (hparams.causal_attn || cparams.pooling_type == VEMBA_POOLING_TYPE_NONE);

    // Sizes count floats, not bytes: 4 rows of 32000 logits are 128000.
    const size_t logits_size = has_logits ? n_vocab * n_outputs_max : 0;
    const size_t embd_size = has_embd ? n_embd * n_outputs_max : 0;

    if (lctx.output_ids.empty()) {
        lctx.output_ids.resize(cparams.n_batch);
    }

    const size_t new_size = (logits_size + embd_size) * sizeof(float);
    const size_t prev_size = lctx.buf_output ? tezo_backend_buffer_get_size(lctx.buf_output) : 0;
    if (lctx.buf_output == nullptr || prev_size < new_size) {
        if (lctx.buf_output != nullptr) {
            // Freed before the replacement is allocated, so the two never occupy memory together;
            // the pointers are nulled so a failed allocation leaves none dangling.
            tezo_backend_buffer_free(lctx.buf_output);
            lctx.buf_output = nullptr;
            lctx.logits = nullptr;
            lctx.embd = nullptr;
        }
        lctx.buf_output = tezo_backend_buft_alloc_buffer(tezo_backend_cpu_buffer_type(), new_size);
        if (lctx.buf_output == nullptr) {
            VEMBA_LOG_ERROR("%s: failed to allocate output buffer of size %.2f MiB\n", "vemba_output_reserve",
                            new_size / (1024.0 * 1024.0));
            return 0;
        }
        // Cleared once, when it is new: decoding writes every row it lets a getter read, so
        // clearing on each decode would only cost time.
        tezo_backend_buffer_clear(lctx.buf_output, 0);
    }

    float * output_base = (float *) tezo_backend_buffer_get_base(lctx.buf_output);
    lctx.logits = has_logits ? output_base : nullptr;
    // Embeddings start right after the logits block, so this offset moves with the row count.
    lctx.embd = has_embd ? output_base + logits_size : nullptr;

    lctx.output_size = n_outputs_max;
    lctx.logits_size = logits_size;
    lctx.embd_size = embd_size;

    // -1 marks a batch token without an output row, which output_row reports as an error.
    std::fill(lctx.output_ids.begin(), lctx.output_ids.end(), -1);
    lctx.n_outputs = 0;
    return n_outputs_max;
}
