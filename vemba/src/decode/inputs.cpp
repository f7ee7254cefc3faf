// Filling a micro-batch's graph inputs after the scheduler placed them: what the tokens are,
// where they stand, which rows are wanted, what each token may attend, how sequences pool and
// which recurrent states continue.
#include "decode/decode.h"
#include "log.h"
#include "model/model.h"

#include "tezo-backend.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

float * host_f32(tezo_tensor * t) {
    return (float *) t->data;
}

int32_t * host_i32(tezo_tensor * t) {
    return (int32_t *) t->data;
}

void set_tokens_and_positions(vemba_context & lctx, const vemba_batch & ubatch) {
    const int64_t n_tokens = ubatch.n_tokens;
    if (ubatch.token != nullptr) {
        tezo_backend_tensor_set(lctx.inp_tokens, ubatch.token, 0, n_tokens * tezo_element_size(lctx.inp_tokens));
    }
    if (ubatch.embd != nullptr) {
        const int64_t n_embd = lctx.model.hparams.n_embd;
        tezo_backend_tensor_set(lctx.inp_embd, ubatch.embd, 0, n_tokens * n_embd * tezo_element_size(lctx.inp_embd));
    }
    if (ubatch.pos != nullptr && lctx.inp_pos != nullptr) {
        tezo_backend_tensor_set(lctx.inp_pos, ubatch.pos, 0, n_tokens * tezo_element_size(lctx.inp_pos));
    }
}

// The batch rows whose outputs the graph keeps, in batch order.
void set_output_rows(vemba_context & lctx, const vemba_batch & ubatch) {
    TEZO_ASSERT(lctx.inp_out_ids && "every model that can must skip unused outputs");
    TEZO_ASSERT(tezo_backend_buffer_is_host(lctx.inp_out_ids->buffer));
    const int32_t n_tokens = ubatch.n_tokens;
    const int32_t n_outputs = lctx.n_outputs;
    int32_t * data = host_i32(lctx.inp_out_ids);
    if (n_outputs == n_tokens) {
        for (int32_t i = 0; i < n_tokens; i++) {
            data[i] = i;
        }
    } else if (ubatch.logits != nullptr) {
        int32_t n = 0;
        for (int32_t i = 0; i < n_tokens; i++) {
            if (ubatch.logits[i]) {
                data[n++] = i;
            }
        }
        TEZO_ASSERT(lctx.n_outputs == n);
    } else if (n_outputs == 1) {
        data[0] = n_tokens - 1;
    } else {
        TEZO_ASSERT(lctx.n_outputs == 0);
    }
}

// Causal: token j attends cell i when the cell holds j's first sequence at a position not after
// j's. Rows past the tokens (padding to the mask's row count) attend nothing.
void set_causal_mask(vemba_context & lctx, const vemba_batch & ubatch) {
    const vemba_kv_cache & kv = lctx.kv_self;
    const bool alibi = lctx.model.hparams.use_alibi;
    const int64_t n_kv = lctx.inp_KQ_mask->ne[0];
    const int64_t n_rows = lctx.inp_KQ_mask->ne[1];
    // column i is cell lo + i
    const int64_t lo = kv.window_start;
    TEZO_ASSERT(lo + n_kv <= (int64_t) kv.cells.size());
    float * data = host_f32(lctx.inp_KQ_mask);
    for (int32_t j = 0; j < ubatch.n_tokens; j++) {
        const int32_t seq = ubatch.seq_id[j][0];
        const int32_t pos = ubatch.pos[j];
        float * row = data + j * n_kv;
        for (int64_t i = 0; i < n_kv; i++) {
            const vemba_kv_cell & cell = kv.cells[lo + i];
            if (cell.pos > pos || !cell.has_seq_id(seq)) {
                row[i] = -INFINITY;
            } else {
                row[i] = alibi ? -(float) std::abs(cell.pos - pos) : 0.0f;
            }
        }
    }
    for (int64_t k = (int64_t) ubatch.n_tokens * n_kv; k < n_rows * n_kv; k++) {
        data[k] = -INFINITY;
    }
}

// Without causality: token j attends every token of the batch that carries its first sequence.
void set_bidirectional_mask(vemba_context & lctx, const vemba_batch & ubatch) {
    const bool alibi = lctx.model.hparams.use_alibi;
    const int32_t n_tokens = ubatch.n_tokens;
    const int64_t stride = lctx.inp_KQ_mask->ne[0];
    const int64_t n_rows = lctx.inp_KQ_mask->ne[1];
    TEZO_ASSERT(stride >= n_tokens);
    float * data = host_f32(lctx.inp_KQ_mask);
    for (int64_t k = 0; k < stride * n_rows; k++) {
        data[k] = -INFINITY;
    }
    for (int32_t j = 0; j < n_tokens; j++) {
        const int32_t seq = ubatch.seq_id[j][0];
        float * row = data + j * stride;
        for (int32_t i = 0; i < n_tokens; i++) {
            for (int32_t s = 0; s < ubatch.n_seq_id[i]; s++) {
                if (ubatch.seq_id[i][s] == seq) {
                    row[i] = alibi ? -(float) std::abs(ubatch.pos[i] - ubatch.pos[j]) : 0.0f;
                    break;
                }
            }
        }
    }
}

// Row s of the weights averages the tokens of sequence s: 1 / (their count) at their columns.
void set_mean_pooling(vemba_context & lctx, const vemba_batch & ubatch) {
    tezo_tensor * t = lctx.inp_mean;
    TEZO_ASSERT(lctx.inp_mean);
    TEZO_ASSERT(tezo_backend_buffer_is_host(lctx.inp_mean->buffer));
    const int32_t n_tokens = ubatch.n_tokens;
    const int64_t n_rows = t->ne[1];
    TEZO_ASSERT(t->ne[0] == n_tokens);
    memset(t->data, 0, tezo_nbytes(t));

    std::vector<int32_t> count(n_rows, 0);
    for (int32_t i = 0; i < n_tokens; i++) {
        const int32_t s = ubatch.seq_id[i][0];
        TEZO_ASSERT(s >= 0 && s < n_rows && "pooled sequence ids are checked against the rows of inp_mean");
        count[s]++;
    }
    float * data = host_f32(t);
    for (int32_t i = 0; i < n_tokens; i++) {
        const int32_t s = ubatch.seq_id[i][0];
        data[s * n_tokens + i] = 1.0f / (float) count[s];
    }
}

// Entry s names the batch row of sequence s's token at position 0.
void set_cls_pooling(vemba_context & lctx, const vemba_batch & ubatch) {
    tezo_tensor * t = lctx.inp_cls;
    TEZO_ASSERT(lctx.inp_cls);
    TEZO_ASSERT(tezo_backend_buffer_is_host(lctx.inp_cls->buffer));
    const int64_t n_rows = t->ne[0];
    memset(t->data, 0, tezo_nbytes(t));
    int32_t * data = host_i32(t);
    for (int32_t i = 0; i < ubatch.n_tokens; i++) {
        const int32_t s = ubatch.seq_id[i][0];
        TEZO_ASSERT(s >= 0 && s < n_rows && "pooled sequence ids are checked against the rows of inp_cls");
        if (ubatch.pos[i] == 0) {
            data[s] = i;
        }
    }
}

// The states [head, head + n) of a recurrent cache: which continue (the others start from zero)
// and which of them each token updates.
void set_recurrent_inputs(vemba_context & lctx, const vemba_batch & ubatch) {
    vemba_kv_cache & kv = lctx.kv_self;
    const int64_t n_kv = kv.n;
    const int32_t head = (int32_t) kv.head;
    if (lctx.inp_s_mask != nullptr) {
        TEZO_ASSERT(tezo_backend_buffer_is_host(lctx.inp_s_mask->buffer));
        float * data = host_f32(lctx.inp_s_mask);
        for (int64_t i = 0; i < n_kv; i++) {
            const int32_t cell_id = head + (int32_t) i;
            vemba_kv_cell & cell = kv.cells[cell_id];
            data[i] = cell.has_seq_id(cell_id) ? 1.0f : 0.0f;
            // A state the batch starts afresh belongs to its own sequence from now on.
            if (cell.pos >= 0 && !cell.has_seq_id(cell_id)) {
                cell.seq_id.insert(cell_id);
            }
        }
    }
    if (lctx.inp_s_seq != nullptr) {
        TEZO_ASSERT(tezo_backend_buffer_is_host(lctx.inp_s_seq->buffer));
        int32_t * data = host_i32(lctx.inp_s_seq);
        for (int32_t j = 0; j < ubatch.n_tokens; j++) {
            const int32_t n_seq = ubatch.n_seq_id[j];
            TEZO_ASSERT(0 < n_seq);
            for (int64_t i = 0; i < n_kv; i++) {
                data[j * n_kv + i] = i < n_seq ? ubatch.seq_id[j][i] - head : -1;
            }
        }
    }
}

} // namespace

void vemba_set_inputs(vemba_context & lctx, const vemba_batch & ubatch) {
    const vemba_hparams & hparams = lctx.model.hparams;
    const vemba_cparams & cparams = lctx.cparams;

    set_tokens_and_positions(lctx, ubatch);

    if (hparams.causal_attn || cparams.pooling_type == VEMBA_POOLING_TYPE_NONE) {
        set_output_rows(lctx, ubatch);
    }

    TEZO_ASSERT((hparams.causal_attn || !cparams.causal_attn) &&
                "causal attention with embedding models is not supported");

    if (lctx.inp_KQ_mask != nullptr) {
        TEZO_ASSERT(tezo_backend_buffer_is_host(lctx.inp_KQ_mask->buffer));
        if (cparams.causal_attn) {
            set_causal_mask(lctx, ubatch);
        } else {
            set_bidirectional_mask(lctx, ubatch);
        }
    }

    if (cparams.embeddings && cparams.pooling_type == VEMBA_POOLING_TYPE_MEAN) {
        set_mean_pooling(lctx, ubatch);
    }
    if (cparams.embeddings && cparams.pooling_type == VEMBA_POOLING_TYPE_CLS) {
        set_cls_pooling(lctx, ubatch);
    }

    if (lctx.kv_self.recurrent) {
        set_recurrent_inputs(lctx, ubatch);
    }
}
