// Decoding one caller batch: checked, split into micro-batches of at most n_ubatch tokens, each
// placed in the cache, built into the architecture's graph, filled, started on the scheduler and
// its outputs queued for copying into the context's output buffer. A batch that cannot be placed
// whole, or whose computation cannot run, leaves the cache as it found it.
#include "decode/decode.h"
#include "gpu_seam.h"
#include "graph/build_graph.h"
#include "log.h"
#include "model/model.h"

#include "tezo-backend.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace {

const char * const FN = "vemba_decode_internal";

// Positions and sequences of every token, from the batch's arrays or from its all_* fields.
struct batch_layout {
    std::vector<int32_t>   pos;
    std::vector<int32_t>   n_seq_id;
    std::vector<int32_t *> seq_id;
    int32_t                all_seq_id = 0;

    explicit batch_layout(const vemba_batch & batch) {
        const int32_t n = batch.n_tokens;
        if (batch.pos == nullptr) {
            pos.resize(n);
            for (int32_t i = 0; i < n; i++) {
                // A position beyond the 32-bit range becomes -1, which the batch check refuses.
                const int64_t p = (int64_t) batch.all_pos_0 + (int64_t) i * batch.all_pos_1;
                pos[i] = p >= INT32_MIN && p <= INT32_MAX ? (int32_t) p : -1;
            }
        }
        if (batch.seq_id == nullptr) {
            all_seq_id = batch.all_seq_id;
            seq_id.assign(n, &all_seq_id);
        }
        // Without counts every token belongs to its first listed sequence.
        if (batch.seq_id == nullptr || batch.n_seq_id == nullptr) {
            n_seq_id.assign(n, 1);
        }
    }
    batch_layout(const batch_layout &) = delete;
    batch_layout & operator=(const batch_layout &) = delete;

    const int32_t * pos_of(const vemba_batch & b) const { return b.pos ? b.pos : pos.data(); }
    const int32_t * n_seq_of(const vemba_batch & b) const {
        return b.seq_id && b.n_seq_id ? b.n_seq_id : n_seq_id.data();
    }
    int32_t * const * seq_of(const vemba_batch & b) const { return b.seq_id ? b.seq_id : seq_id.data(); }
};

// Whether the batch can be evaluated as it stands; logs the first fault. Every value a graph or
// the cache would index with is checked here, so no bad batch reaches a kernel.
bool check_batch(const vemba_context & lctx, const vemba_batch & batch, const batch_layout & layout) {
    const vemba_model & model = lctx.model;
    const vemba_hparams & hparams = model.hparams;
    const vemba_cparams & cparams = lctx.cparams;
    const int32_t n = batch.n_tokens;

    if ((batch.token == nullptr) == (batch.embd == nullptr)) {
        VEMBA_LOG_ERROR("%s: a batch carries either token ids or embeddings\n", FN);
        return false;
    }
    if ((uint32_t) n > cparams.n_batch) {
        VEMBA_LOG_ERROR("%s: the batch has %d tokens, more than n_batch = %u\n", FN, n, cparams.n_batch);
        return false;
    }
    if (!cparams.causal_attn && (uint32_t) n > cparams.n_ubatch) {
        VEMBA_LOG_ERROR("%s: non-causal attention requires n_ubatch >= n_tokens (%u < %d)\n", FN, cparams.n_ubatch, n);
        return false;
    }
    if (!hparams.causal_attn && cparams.causal_attn) {
        VEMBA_LOG_ERROR("%s: causal attention with embedding models is not supported\n", FN);
        return false;
    }
    // Without causality a graph ends in embeddings only; a context that keeps none would have
    // nowhere to put them (and would pool with weights it never wrote).
    if (!cparams.causal_attn && !cparams.embeddings) {
        VEMBA_LOG_ERROR("%s: attention without causality gives embeddings only, and the context has them off\n", FN);
        return false;
    }
    const bool pooled = cparams.embeddings && (cparams.pooling_type == VEMBA_POOLING_TYPE_MEAN ||
                                               cparams.pooling_type == VEMBA_POOLING_TYPE_CLS);
    // Only encoder graphs end in pooled rows; a decoder's last hidden states are per token.
    if (pooled && hparams.causal_attn) {
        VEMBA_LOG_ERROR("%s: pooled embeddings need an encoder model; this one attends causally\n", FN);
        return false;
    }
    if (cparams.n_threads == 0 || cparams.n_threads_batch == 0) {
        VEMBA_LOG_ERROR("%s: the thread counts must be positive (%u, %u)\n", FN, cparams.n_threads,
                        cparams.n_threads_batch);
        return false;
    }

    const int32_t * pos = layout.pos_of(batch);
    const int32_t * n_seq_id = layout.n_seq_of(batch);
    int32_t * const * seq_id = layout.seq_of(batch);
    const int64_t n_pos_embd = model.position_embd_weight ? model.position_embd_weight->ne[1] : -1;
    const vemba_kv_cache & kv = lctx.kv_self;
    for (int32_t i = 0; i < n; i++) {
        if (batch.token != nullptr && (batch.token[i] < 0 || (uint32_t) batch.token[i] >= hparams.n_vocab)) {
            VEMBA_LOG_ERROR("%s: token %d has id %d, outside the vocabulary [0, %u)\n", FN, i, batch.token[i],
                            hparams.n_vocab);
            return false;
        }
        // A negative position reads as an empty cache cell; learned positions end at their table.
        if (pos[i] < 0 || (n_pos_embd >= 0 && pos[i] >= n_pos_embd)) {
            VEMBA_LOG_ERROR("%s: token %d has position %d, outside [0, %lld)\n", FN, i, pos[i],
                            (long long) (n_pos_embd >= 0 ? n_pos_embd : (int64_t) INT32_MAX));
            return false;
        }
        if (n_seq_id[i] < 1 || seq_id[i] == nullptr) {
            VEMBA_LOG_ERROR("%s: token %d belongs to no sequence\n", FN, i);
            return false;
        }
        for (int32_t s = 0; s < n_seq_id[i]; s++) {
            const int32_t id = seq_id[i][s];
            // Negative ids mean "every sequence" to the cache operations; recurrent states and
            // pooled rows exist only for the context's sequences.
            const bool bounded = kv.recurrent || (pooled && s == 0);
            const uint32_t limit = kv.recurrent ? kv.size : cparams.n_seq_max;
            if (id < 0 || (bounded && (uint32_t) id >= limit)) {
                VEMBA_LOG_ERROR("%s: token %d has sequence id %d, outside [0, %u)\n", FN, i, id,
                                bounded ? limit : (uint32_t) INT32_MAX);
                return false;
            }
        }
    }
    return true;
}

// The cells a call stored, and what the cache looked like before, so that a call that fails
// part-way takes back everything it placed.
struct placement_log {
    uint32_t head_before = 0;
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // first cell, count

    void undo(vemba_kv_cache & kv) const {
        for (const auto & [first, count] : runs) {
            for (uint32_t c = first; c < first + count; c++) {
                vemba_kv_cell & cell = kv.cells[c];
                if (cell.pos >= 0) {
                    kv.used--;
                }
                cell.pos = -1;
                cell.seq_id.clear();
            }
        }
        kv.head = head_before;
    }
};

// The micro-batch [cur, cur + n_tokens) of the batch, with every per-token array set.
vemba_batch slice_of(const vemba_batch & batch, const batch_layout & layout, int32_t cur, int32_t n_tokens,
                     int64_t n_embd) {
    vemba_batch u = {};
    u.n_tokens = n_tokens;
    u.token = batch.token ? batch.token + cur : nullptr;
    u.embd = batch.embd ? batch.embd + (int64_t) cur * n_embd : nullptr;
    u.pos = const_cast<int32_t *>(layout.pos_of(batch)) + cur;
    u.n_seq_id = const_cast<int32_t *>(layout.n_seq_of(batch)) + cur;
    u.seq_id = const_cast<int32_t **>(layout.seq_of(batch)) + cur;
    u.logits = batch.logits ? batch.logits + cur : nullptr;
    u.all_pos_0 = layout.pos_of(batch)[cur];
    u.all_pos_1 = batch.all_pos_1;
    u.all_seq_id = batch.all_seq_id;
    return u;
}

// The graph's logits and embeddings among its last nodes; may cut the graph after the last
// hidden state when only embeddings are wanted.
void choose_results(const vemba_context & lctx, tezo_cgraph * gf, int32_t n_outputs_new, tezo_tensor ** res,
                    tezo_tensor ** embd) {
    *res = nullptr;
    *embd = nullptr;
    if (n_outputs_new == 0) {
        return;
    }
    if (!lctx.model.hparams.causal_attn) {
        *embd = gf->nodes[gf->n_nodes - 1];
        TEZO_ASSERT(strcmp((*embd)->name, "result_embd") == 0 || strcmp((*embd)->name, "result_embd_pooled") == 0);
        return;
    }
    if (lctx.cparams.embeddings) {
        int i_embd = gf->n_nodes - 2;
        while (i_embd >= 0 && strcmp(gf->nodes[i_embd]->name, "result_norm") != 0) {
            i_embd--;
        }
        TEZO_ASSERT(i_embd >= 0 && "missing result_norm tensor");
        *embd = gf->nodes[i_embd];
        if (lctx.cparams.causal_attn) {
            *res = gf->nodes[gf->n_nodes - 1];
        } else {
            // Only the hidden states are wanted: the output projection is never computed.
            gf->n_nodes = i_embd + 1;
        }
        return;
    }
    *res = gf->nodes[gf->n_nodes - 1];
    TEZO_ASSERT(strcmp((*res)->name, "result_output") == 0 && "missing result_output tensor");
}

// Queues the copies of one micro-batch's outputs into the output buffer at row n_outputs_prev.
void queue_outputs(vemba_context & lctx, const vemba_batch & ubatch, tezo_tensor * res, tezo_tensor * embd,
                   int32_t n_outputs_prev, int32_t n_outputs_new, int32_t n_outputs_all) {
    const int64_t n_vocab = lctx.model.hparams.n_vocab;
    const int64_t n_embd = lctx.model.hparams.n_embd;
    if (res != nullptr) {
        tezo_backend * backend_res = tezo_backend_sched_get_tensor_backend(lctx.sched, res);
        TEZO_ASSERT(backend_res != nullptr);
        TEZO_ASSERT(lctx.logits != nullptr);
        if (n_outputs_new > 0) {
            TEZO_ASSERT(n_outputs_prev + n_outputs_new <= n_outputs_all);
            TEZO_ASSERT((n_outputs_prev + n_outputs_new) * n_vocab <= (int64_t) lctx.logits_size);
            tezo_backend_tensor_get_async(backend_res, res, lctx.logits + (int64_t) n_outputs_prev * n_vocab, 0,
                                          (size_t) n_outputs_new * n_vocab * sizeof(float));
        }
    }
    if (embd == nullptr) {
        return;
    }
    tezo_backend * backend_embd = tezo_backend_sched_get_tensor_backend(lctx.sched, embd);
    TEZO_ASSERT(backend_embd != nullptr);
    switch (lctx.cparams.pooling_type) {
        case VEMBA_POOLING_TYPE_NONE:
            TEZO_ASSERT(lctx.embd != nullptr);
            if (n_outputs_new > 0) {
                TEZO_ASSERT(n_outputs_prev + n_outputs_new <= n_outputs_all);
                TEZO_ASSERT((n_outputs_prev + n_outputs_new) * n_embd <= (int64_t) lctx.embd_size);
                tezo_backend_tensor_get_async(backend_embd, embd, lctx.embd + (int64_t) n_outputs_prev * n_embd, 0,
                                              (size_t) n_outputs_new * n_embd * sizeof(float));
            }
            break;
        case VEMBA_POOLING_TYPE_MEAN:
        case VEMBA_POOLING_TYPE_CLS: {
            TEZO_ASSERT(strcmp(embd->name, "result_embd_pooled") == 0);
            lctx.embd_seq.clear();
            for (int32_t i = 0; i < ubatch.n_tokens; i++) {
                const int32_t s = ubatch.seq_id[i][0];
                if (lctx.embd_seq.count(s) != 0) {
                    continue;
                }
                // The sequence's row of the pooled result; its ids were checked against the rows.
                TEZO_ASSERT(s < embd->ne[1]);
                std::vector<float> & row = lctx.embd_seq[s];
                row.resize(n_embd);
                tezo_backend_tensor_get_async(backend_embd, embd, row.data(), (size_t) s * n_embd * sizeof(float),
                                              (size_t) n_embd * sizeof(float));
            }
            break;
        }
        default:
            TEZO_ASSERT(false && "unknown pooling type");
    }
}

// Outputs of the whole batch: the flagged tokens; without flags every token (logits_all, or
// pooled embeddings) or the last one.
int32_t count_outputs(const vemba_context & lctx, const vemba_batch & batch) {
    if (batch.logits != nullptr) {
        int32_t n = 0;
        for (int32_t i = 0; i < batch.n_tokens; i++) {
            n += batch.logits[i] != 0;
        }
        return n;
    }
    if (lctx.logits_all || (lctx.cparams.embeddings && lctx.cparams.pooling_type != VEMBA_POOLING_TYPE_NONE)) {
        return batch.n_tokens;
    }
    return 1;
}

void map_outputs(vemba_context & lctx, const vemba_batch & batch, int32_t n_outputs) {
    const int32_t n = batch.n_tokens;
    if (batch.logits != nullptr) {
        int32_t row = 0;
        for (int32_t i = 0; i < n; i++) {
            if (batch.logits[i]) {
                lctx.output_ids[i] = row++;
            }
        }
    } else if (n_outputs == n) {
        for (int32_t i = 0; i < n; i++) {
            lctx.output_ids[i] = i;
        }
    } else {
        lctx.output_ids[n - 1] = 0;
    }
}

int32_t slice_outputs(const vemba_batch & ubatch, int32_t n_outputs, int32_t n_tokens_all, bool reaches_end) {
    if (ubatch.logits != nullptr) {
        int32_t n = 0;
        for (int32_t i = 0; i < ubatch.n_tokens; i++) {
            n += ubatch.logits[i] != 0;
        }
        return n;
    }
    if (n_outputs == n_tokens_all) {
        return ubatch.n_tokens;
    }
    return reaches_end ? 1 : 0;
}

// The first cell, rounded down to a multiple of pad, holding a sequence that a token of ubatch
// attends (its first one, as the mask has it). The batch's own cells from head on hold them, so
// the window is never empty of them.
uint32_t window_start(const vemba_kv_cache & kv, const vemba_batch & ubatch, uint32_t pad) {
    std::vector<int32_t> seqs;
    for (int32_t j = 0; j < ubatch.n_tokens; j++) {
        const int32_t s = ubatch.seq_id[j][0];
        if (std::find(seqs.begin(), seqs.end(), s) == seqs.end()) {
            seqs.push_back(s);
        }
    }
    uint32_t first = kv.head;
    for (uint32_t i = 0; i < kv.head; i++) {
        const vemba_kv_cell & cell = kv.cells[i];
        if (cell.pos >= 0 &&
            std::any_of(seqs.begin(), seqs.end(), [&](int32_t s) { return cell.has_seq_id(s); })) {
            first = i;
            break;
        }
    }
    return std::min(first - first % pad, kv.n - std::min(kv.n, pad));
}

// Places the micro-batch in the cache and sets the attention window. False when it has no room.
bool place(vemba_context & lctx, const vemba_batch & ubatch, placement_log & log) {
    vemba_kv_cache & kv = lctx.kv_self;
    vemba_kv_cache_update(&lctx);

    // A head far beyond the used cells would leave the front of the cache unsearched for long.
    if (kv.head > kv.used + 2 * (uint32_t) ubatch.n_tokens) {
        kv.head = 0;
    }
    if (!vemba_kv_cache_find_slot(kv, ubatch)) {
        return false;
    }
    if (!kv.recurrent) {
        log.runs.emplace_back(kv.head, (uint32_t) ubatch.n_tokens);
        // The window: the used prefix of the cache, rounded up to what the attention kernels pad to.
        const uint32_t pad = lctx.cparams.flash_attn ? 256u : 32u;
        kv.n = std::min(kv.size, std::max(pad, (uint32_t) TEZO_PAD(vemba_kv_cache_cell_max(kv), pad)));
        kv.window_start = window_start(kv, ubatch, pad);
    }
    return true;
}

// Starts the graph. False when it could not run; a computation the abort callback stopped counts
// as run (the caller asked for it).
bool compute(vemba_context & lctx, tezo_cgraph * gf, uint32_t n_threads) {
    vemba_gpu_set_n_threads(lctx.backend_metal, (int) n_threads);
    tezo_backend_cpu_set_n_threads(lctx.backend_cpu, (int) n_threads);
    tezo_backend_cpu_set_abort_callback(lctx.backend_cpu, lctx.abort_callback, lctx.abort_callback_data);
    const tezo_status status = tezo_backend_sched_graph_compute_async(lctx.sched, gf);
    return status == TEZO_STATUS_SUCCESS || status == TEZO_STATUS_ABORTED;
}

// Whether the graph of ubatch can be kept for the next micro-batch: attention caches, the CPU
// alone (a split graph copies its inputs between backends per graph), no per-node callback.
bool keepable(const vemba_context & lctx) {
    return lctx.model.hparams.causal_attn && !lctx.kv_self.recurrent && lctx.backends.size() == 1 &&
           lctx.cparams.cb_eval == nullptr;
}

bool same_shape(const vemba_kept_graph & k, const vemba_context & lctx, const vemba_batch & ubatch,
                int32_t n_outputs_new) {
    return k.n_tokens == ubatch.n_tokens && k.n_outputs == n_outputs_new && k.embd_input == (ubatch.embd != nullptr) &&
           k.causal_attn == lctx.cparams.causal_attn && k.kv_n == lctx.kv_self.n &&
           k.kv_window_start == lctx.kv_self.window_start;
}

// The kept graph, when it fits ubatch, with its store views moved to the cells at the cache's
// head; null otherwise.
tezo_cgraph * reuse(vemba_context & lctx, const vemba_batch & ubatch, int32_t n_outputs_new) {
    vemba_kept_graph & k = lctx.kept;
    if (k.graph == nullptr || k.build != lctx.n_graph_builds || !keepable(lctx) ||
        !same_shape(k, lctx, ubatch, n_outputs_new)) {
        return nullptr;
    }
    for (const auto & [t, stride] : k.stores) {
        t->view_offs = stride * lctx.kv_self.head;
        t->data = (char *) t->view_src->data + t->view_offs;
    }
    return k.graph;
}

// Keeps gf for the next micro-batch if its store views are all found: every copy into a cache
// tensor, at the cell of the cache's head.
void keep(vemba_context & lctx, const vemba_batch & ubatch, int32_t n_outputs_new, tezo_cgraph * gf, tezo_tensor * res,
          tezo_tensor * embd) {
    vemba_kept_graph & k = lctx.kept;
    k.graph = nullptr;
    if (!keepable(lctx)) {
        return;
    }
    const vemba_kv_cache & kv = lctx.kv_self;
    // The bytes between two cells of a cache tensor: a row, or one value of the transposed values.
    const auto stride_of = [&](const tezo_tensor * t) -> size_t {
        for (size_t il = 0; il < kv.k_l.size(); il++) {
            if (t == kv.k_l[il]) {
                return tezo_nbytes(t) / kv.size;
            }
            if (t == kv.v_l[il]) {
                return kv.v_trans ? tezo_element_size(t) : tezo_nbytes(t) / kv.size;
            }
        }
        return 0;
    };
    k.stores.clear();
    for (int i = 0; i < gf->n_nodes; i++) {
        tezo_tensor * node = gf->nodes[i];
        if (node->op != TEZO_OP_CPY || node->view_src == nullptr) {
            continue;
        }
        const size_t stride = stride_of(node->view_src);
        if (stride == 0) {
            continue;
        }
        tezo_tensor * dst = node->src[1];
        if (node->view_offs != stride * kv.head || dst->view_src != node->view_src || dst->view_offs != node->view_offs) {
            return;  // a copy into the cache that is not a store at the head: not kept
        }
        k.stores.emplace_back(node, stride);
        k.stores.emplace_back(dst, stride);
    }
    k.graph = gf;
    k.build = lctx.n_graph_builds;
    k.n_tokens = ubatch.n_tokens;
    k.n_outputs = n_outputs_new;
    k.embd_input = ubatch.embd != nullptr;
    k.causal_attn = lctx.cparams.causal_attn;
    k.kv_n = kv.n;
    k.kv_window_start = kv.window_start;
    k.res = res;
    k.embd = embd;
}

int32_t decode(vemba_context & lctx, const vemba_batch & batch) {
    const int32_t n_tokens_all = batch.n_tokens;
    if (n_tokens_all <= 0) {
        VEMBA_LOG_ERROR("%s: n_tokens == 0", FN);
        return -1;
    }
    if (lctx.sched == nullptr) {
        VEMBA_LOG_ERROR("%s: the context has no weights to evaluate (a vocabulary-only model)\n", FN);
        return -1;
    }
    const batch_layout layout(batch);
    if (!check_batch(lctx, batch, layout)) {
        return -1;
    }

    const vemba_hparams & hparams = lctx.model.hparams;
    const vemba_cparams & cparams = lctx.cparams;
    vemba_kv_cache & kv = lctx.kv_self;

    if (lctx.t_compute_start_us == 0) {
        lctx.t_compute_start_us = tezo_time_us();
    }
    lctx.n_queued_tokens += n_tokens_all;

    const int32_t n_outputs = count_outputs(lctx, batch);
    if (vemba_output_reserve(lctx, n_outputs) < (size_t) n_outputs) {
        VEMBA_LOG_ERROR("%s: could not reserve space for batch with %u outputs\n", FN, (unsigned) n_outputs);
        return -2;
    }
    map_outputs(lctx, batch, n_outputs);

    placement_log placed;
    placed.head_before = kv.head;
    // Takes back this call's cells; the rows already copied stay readable.
    const auto fail = [&](int32_t ret, int32_t n_outputs_done) {
        placed.undo(kv);
        lctx.n_outputs = n_outputs_done;
        lctx.kept.graph = nullptr;
        tezo_backend_sched_reset(lctx.sched);
        return ret;
    };

    int32_t n_outputs_prev = 0;
    for (int32_t cur = 0; cur < n_tokens_all; cur += (int32_t) cparams.n_ubatch) {
        const int32_t n_tokens = std::min((int32_t) cparams.n_ubatch, n_tokens_all - cur);
        const vemba_batch ubatch = slice_of(batch, layout, cur, n_tokens, hparams.n_embd);

        const int32_t n_outputs_new = slice_outputs(ubatch, n_outputs, n_tokens_all, cur + n_tokens == n_tokens_all);
        lctx.n_outputs = n_outputs_new;  // the builders read it

        const uint32_t n_threads = vemba_decode_n_threads(lctx, (uint32_t) n_tokens);

        if (hparams.causal_attn && !place(lctx, ubatch, placed)) {
            return fail(1, n_outputs_prev);
        }

        tezo_tensor * res = nullptr;
        tezo_tensor * embd = nullptr;
        tezo_cgraph * gf = reuse(lctx, ubatch, n_outputs_new);
        if (gf != nullptr) {
            res = lctx.kept.res;
            embd = lctx.kept.embd;
        } else {
            tezo_backend_sched_reset(lctx.sched);
            tezo_backend_sched_set_eval_callback(lctx.sched, cparams.cb_eval, cparams.cb_eval_user_data);
            gf = vemba_build_graph(lctx, ubatch, false);
            choose_results(lctx, gf, n_outputs_new, &res, &embd);
            if (!tezo_backend_sched_alloc_graph(lctx.sched, gf)) {
                VEMBA_LOG_ERROR("%s: failed to allocate the graph of a micro-batch of %d tokens\n", FN, n_tokens);
                return fail(-3, n_outputs_prev);
            }
            keep(lctx, ubatch, n_outputs_new, gf, res, embd);
        }
        vemba_set_inputs(lctx, ubatch);
        if (!compute(lctx, gf, n_threads)) {
            VEMBA_LOG_ERROR("%s: the computation of a micro-batch of %d tokens failed\n", FN, n_tokens);
            return fail(-3, n_outputs_prev);
        }

        if (hparams.causal_attn) {
            kv.head += (uint32_t) n_tokens;
            if (kv.head >= kv.size) {
                kv.head = 0;
            }
        }

        queue_outputs(lctx, ubatch, res, embd, n_outputs_prev, n_outputs_new, n_outputs);
        n_outputs_prev += lctx.n_outputs;
    }
    lctx.n_outputs = n_outputs;

    // Queue a defragmentation for the next maintenance pass when the window holds too many holes.
    if (cparams.causal_attn && cparams.defrag_thold >= 0.0f) {
        const float fragmentation = kv.n >= 128 ? 1.0f - float(kv.used) / float(kv.n) : 0.0f;
        if (fragmentation > cparams.defrag_thold) {
            kv.do_defrag = true;
        }
    }

    // A kept graph keeps its allocation for the next call.
    if (lctx.kept.graph == nullptr) {
        tezo_backend_sched_reset(lctx.sched);
    }
    return 0;
}

} // namespace

namespace {

// Whether any weight matrix of the model (the token embeddings aside, which are looked up, not
// multiplied) goes to the BLAS in a product of n_tokens rows.
bool products_use_blas(const vemba_model & model, uint32_t n_tokens) {
    for (const auto & [name, t] : model.tensors_by_name) {
        if (t != model.token_embd_weight && t->ne[1] > 1 && tezo_cpu_mul_mat_uses_blas(t, n_tokens)) {
            return true;
        }
    }
    return false;
}

} // namespace

uint32_t vemba_decode_n_threads(const vemba_context & lctx, uint32_t n_tokens) {
    uint32_t n_threads = n_tokens == 1 ? lctx.cparams.n_threads : lctx.cparams.n_threads_batch;
    // OpenBLAS's threads keep spinning after each product, on the cores the computation's own
    // threads need for the nodes in between: only a graph whose products go to it is kept to 4.
    if (n_tokens >= 32 && lctx.model.hparams.n_expert == 0 && !tezo_cpu_has_gpublas() &&
        products_use_blas(lctx.model, n_tokens)) {
        n_threads = std::min(4u, n_threads);
    }
    return n_threads;
}

int32_t vemba_decode(vemba_context * ctx, vemba_batch batch) {
    const int32_t ret = decode(*ctx, batch);
    if (ret < 0) {
        VEMBA_LOG_ERROR("%s: failed to decode, ret = %d\n", "vemba_decode", ret);
    }
    return ret;
}

void vemba_set_n_threads(vemba_context * ctx, uint32_t n_threads, uint32_t n_threads_batch) {
    ctx->cparams.n_threads = n_threads;
    ctx->cparams.n_threads_batch = n_threads_batch;
}

void vemba_set_abort_callback(vemba_context * ctx, tezo_abort_callback abort_callback, void * abort_callback_data) {
    ctx->abort_callback = abort_callback;
    ctx->abort_callback_data = abort_callback_data;
}

void vemba_set_causal_attn(vemba_context * ctx, bool causal_attn) {
    ctx->cparams.causal_attn = causal_attn;
}
