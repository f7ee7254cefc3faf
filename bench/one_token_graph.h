// A one-token graph of a context (token 1 at position 0 of sequence 0) placed in the cache,
// built, allocated and filled exactly as decoding fills it, ready to compute: the arithmetic of a
// decode without its bookkeeping, for benchmarks that compare the two.
#pragma once

#include "context/context.h"
#include "decode/decode.h"
#include "graph/build_graph.h"

#include "tezo-backend.h"

struct one_token_graph {
    int32_t      pos = 0, n_seq = 1, seq = 0;
    int32_t *    seq_ptr = &seq;
    vemba_token  token = 1;
    vemba_batch  batch = {};
    tezo_cgraph * gf = nullptr;

    // Empties the cache first; the graph is valid until the context builds another one.
    explicit one_token_graph(vemba_context & lctx) {
        batch.n_tokens = 1;
        batch.token = &token;
        batch.pos = &pos;
        batch.n_seq_id = &n_seq;
        batch.seq_id = &seq_ptr;
        vemba_kv_cache & kv = lctx.kv_self;
        vemba_kv_cache_clear_cells(kv);
        vemba_kv_cache_find_slot(kv, batch);
        kv.n = 32;
        lctx.n_outputs = 1;
        tezo_backend_sched_reset(lctx.sched);
        gf = vemba_build_graph(lctx, batch, false);
        tezo_backend_sched_alloc_graph(lctx.sched, gf);
        vemba_set_inputs(lctx, batch);
    }
    one_token_graph(const one_token_graph &) = delete;
    one_token_graph & operator=(const one_token_graph &) = delete;
};
