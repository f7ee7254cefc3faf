/*
 * Computes one micro-batch through a context's graph and returns the rows of its last node.
 * run_graph wraps the batch, finds cache cells for it when attention is causal, resets the
 * scheduler, then builds and allocates the graph. The inputs can be written only after that,
 * because the allocation gives them their memory. The fill helpers take the tensors from the slots
 * the build left in the context, and the mask and state helpers also read the cells set by the
 * slot search. Successive calls on one context continue its cache.
 */
#include "vemba/graph/graph_runner.h"

#include "context/context.h"
#include "graph/build_graph.h"
#include "model/model.h"

#include "tezo-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

namespace vk_test {
namespace {

// The scheduler asks first whether a node is wanted and calls again once it is computed. The name
// is recorded on the question alone; true requests the node the first time and lets the
// computation continue the second time.
bool collect_names(tezo_tensor * t, bool ask, void * user_data) {
    if (ask) {
        static_cast<std::set<std::string> *>(user_data)->insert(t->name);
    }
    return true;
}

// Writes values into an input the scheduler allocated; inputs the graph does not read have no
// memory and are skipped.
template <typename T> void set_input(tezo_tensor * t, const std::vector<T> & values) {
    if (t == nullptr || t->buffer == nullptr) {
        return;
    }
    // An ASSERT needs a void function and leaves this one alone: on a size mismatch the input
    // stays unwritten, the failure is recorded and run_graph goes on.
    ASSERT_EQ(values.size() * sizeof(T), tezo_nbytes(t)) << t->name;
    tezo_backend_tensor_set(t, values.data(), 0, tezo_nbytes(t));
}

// The additive mask: 0 (or minus the distance under ALiBi) where row j's token may attend
// column i, minus infinity elsewhere and in the padding rows.
void fill_mask(vemba_context & lctx, const graph_batch & b) {
    tezo_tensor * mask = lctx.inp_KQ_mask;
    if (mask == nullptr) {
        return;
    }
    const bool alibi = lctx.model.hparams.f_max_alibi_bias > 0.0f;
    const bool causal = lctx.model.hparams.causal_attn;
    const int64_t n_cols = mask->ne[0];
    // Starting from minus infinity means that just the permitted pairs need writing. With 3 tokens
    // in a mask of 32 rows, rows 3 to 31 keep this value.
    std::vector<float> m(n_cols * mask->ne[1], -INFINITY);
    for (size_t j = 0; j < b.tokens.size(); j++) {
        for (int64_t i = 0; i < n_cols; i++) {
            int32_t pos_i;
            bool allowed;
            if (causal) {
                // With causal attention column i is cache cell i. The slot search has already
                // entered the whole batch in the cells, so the position test is what hides later
                // tokens: a token at position 5 sees positions 0 to 5 of its own sequence.
                const vemba_kv_cell & c = lctx.kv_self.cells[i];
                pos_i = c.pos;
                allowed = c.has_seq_id(b.seq[j]) && c.pos <= b.pos[j];
            } else {
                // Without the cache the columns are the batch's own tokens. There can be more
                // columns than tokens, so the bound is tested before pos and seq are read.
                pos_i = i < (int64_t) b.tokens.size() ? b.pos[i] : 0;
                allowed = i < (int64_t) b.tokens.size() && b.seq[i] == b.seq[j];
            }
            if (allowed) {
                // Under ALiBi a token at position 5 looking at position 2 gets -3. The absolute
                // value keeps the distance right for encoders, which also look ahead.
                m[j * n_cols + i] = alibi ? -(float) std::abs(pos_i - b.pos[j]) : 0.0f;
            }
        }
    }
    set_input(mask, m);
}

// Mean pooling: row s weighs each token of sequence s by 1 / its token count. CLS pooling:
// entry s is the row of sequence s's token at position 0.
void fill_pooling(vemba_context & lctx, const graph_batch & b) {
    const int64_t n = (int64_t) b.tokens.size();
    if (lctx.inp_mean != nullptr) {
        std::map<int32_t, int> count;
        for (int32_t s : b.seq) count[s]++;
        std::vector<float> w(tezo_nelements(lctx.inp_mean), 0.0f);
        // Each row is n wide, so sequences {0, 0, 1} give 0.5, 0.5, 0 in row 0 and 0, 0, 1 in row
        // 1; the last weight lands at index 1 * 3 + 2 = 5. Sequence ids must stay below the
        // tensor's row count.
        for (int64_t i = 0; i < n; i++) w[b.seq[i] * n + i] = 1.0f / (float) count[b.seq[i]];
        set_input(lctx.inp_mean, w);
    }
    if (lctx.inp_cls != nullptr) {
        std::vector<int32_t> rows(tezo_nelements(lctx.inp_cls), 0);
        for (int64_t i = 0; i < n; i++) {
            if (b.pos[i] == 0) rows[b.seq[i]] = (int32_t) i;
        }
        set_input(lctx.inp_cls, rows);
    }
}

// Recurrent states: a cell of the window keeps its state when it already holds its own
// sequence (the cell then joins it); each token names its sequence's cell, window-relative.
void fill_states(vemba_context & lctx, const graph_batch & b) {
    if (lctx.inp_s_mask == nullptr) {
        return;
    }
    vemba_kv_cache & kv = lctx.kv_self;
    const int64_t n_kv = lctx.inp_s_mask->ne[1];
    std::vector<float> keep(n_kv);
    for (int64_t i = 0; i < n_kv; i++) {
        const int32_t cell_id = (int32_t) (kv.head + i);
        vemba_kv_cell & cell = kv.cells[cell_id];
        // Read before the insertion below. In the other order a cell in use would already count as
        // holding its sequence, and a new sequence would start from the state left in that cell.
        keep[i] = cell.has_seq_id(cell_id) ? 1.0f : 0.0f;
        if (cell.pos >= 0 && !cell.has_seq_id(cell_id)) cell.seq_id.insert(cell_id);
    }
    set_input(lctx.inp_s_mask, keep);

    std::vector<int32_t> seqs(n_kv * b.tokens.size(), -1);
    // Each token owns n_kv entries, of which the first is set and the rest stay -1. With the head
    // at 2, a token of sequence 3 names cell 1 of the window.
    for (size_t j = 0; j < b.tokens.size(); j++) seqs[j * n_kv] = b.seq[j] - (int32_t) kv.head;
    set_input(lctx.inp_s_seq, seqs);
}

} // namespace

std::vector<std::string> names_of(const tezo_cgraph * gf) {
    std::vector<std::string> names;
    for (int i = 0; i < gf->n_nodes; i++) names.push_back(gf->nodes[i]->name);
    for (int i = 0; i < gf->n_leafs; i++) names.push_back(gf->leafs[i]->name);
    return names;
}

graph_batch graph_batch::one_sequence(const std::vector<vemba_token> & tokens, int32_t pos0, int32_t n_out,
                                      int32_t seq) {
    graph_batch b;
    b.tokens = tokens;
    const int32_t n = (int32_t) tokens.size();
    for (int32_t i = 0; i < n; i++) {
        b.pos.push_back(pos0 + i);
        b.seq.push_back(seq);
    }
    // Five tokens with n_out = 2 give the rows 3 and 4. n_out has to lie between 0 and the token
    // count, or the first index would be negative.
    for (int32_t i = n - n_out; i < n; i++) b.outputs.push_back(i);
    return b;
}

graph_rows run_graph(vemba_context & lctx, const graph_batch & b, std::set<std::string> * names) {
    const int32_t n = (int32_t) b.tokens.size();
    std::vector<int32_t> n_seq(n, 1);
    // The batch wants one pointer to a list of ids per token. Each points at a single element of
    // this copy, so both vectors must live until the computation is over.
    std::vector<int32_t> seq = b.seq;
    std::vector<int32_t *> seq_ptrs(n);
    for (int32_t i = 0; i < n; i++) seq_ptrs[i] = &seq[i];
    vemba_batch batch = {};
    batch.n_tokens = n;
    batch.token = const_cast<vemba_token *>(b.tokens.data());
    batch.pos = const_cast<int32_t *>(b.pos.data());
    batch.n_seq_id = n_seq.data();
    batch.seq_id = seq_ptrs.data();

    graph_rows out;
    vemba_kv_cache & kv = lctx.kv_self;
    const bool uses_cache = lctx.model.hparams.causal_attn;
    if (uses_cache) {
        EXPECT_TRUE(vemba_kv_cache_find_slot(kv, batch));
        if (!kv.recurrent) {
            const uint32_t pad = lctx.cparams.flash_attn ? 256 : 32;
            // Rounds the used cells up to the padding, at least one full step and at most the
            // cache: 40 used cells give a window of 64, or 48 in a cache of that size. Recurrent
            // caches keep the window of the slot search.
            kv.n = std::min(kv.size, std::max(pad, (uint32_t) TEZO_PAD(vemba_kv_cache_cell_max(kv), pad)));
        }
    }
    lctx.n_outputs = (int32_t) b.outputs.size();

    // The reset has to come before the build, because building assigns some nodes to a backend and
    // a later reset would drop those assignments.
    tezo_backend_sched_reset(lctx.sched);
    tezo_backend_sched_set_eval_callback(lctx.sched, names ? collect_names : nullptr, names);
    tezo_cgraph * gf = vemba_build_graph(lctx, batch, false);
    if (!tezo_backend_sched_alloc_graph(lctx.sched, gf)) {
        ADD_FAILURE() << "the graph cannot be allocated";
        return out;
    }

    set_input(lctx.inp_tokens, b.tokens);
    set_input(lctx.inp_pos, b.pos);
    fill_mask(lctx, b);
    set_input(lctx.inp_out_ids, b.outputs);
    fill_pooling(lctx, b);
    fill_states(lctx, b);

    tezo_backend_cpu_set_n_threads(lctx.backend_cpu, 2);
    EXPECT_EQ(tezo_backend_sched_graph_compute(lctx.sched, gf), TEZO_STATUS_SUCCESS);
    if (uses_cache && !kv.recurrent) {
        // Moved after the computation, since the graph stores at the head it was built with. It
        // wraps at the end: head 60 plus 4 tokens in 64 cells gives 0. A recurrent cache keeps the
        // head the slot search chose.
        kv.head = (kv.head + n) % kv.size;
    }

    const tezo_tensor * res = gf->nodes[gf->n_nodes - 1];
    out.name = res->name;
    out.n_cols = res->ne[0];
    out.n_rows = res->ne[1];
    out.data.resize(tezo_nelements(res));
    // Copies the result out because the tensor's memory belongs to the scheduler and can be reused
    // by the next graph. The byte count takes the last node to be 32-bit floats.
    tezo_backend_tensor_get(res, out.data.data(), 0, out.data.size() * sizeof(float));
    // names belongs to the caller and may be gone by the next computation on this scheduler, so
    // the callback must not stay behind.
    tezo_backend_sched_set_eval_callback(lctx.sched, nullptr, nullptr);
    return out;
}

} // namespace vk_test
