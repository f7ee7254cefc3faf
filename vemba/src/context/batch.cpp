// The caller's batch record: a view over one sequence's tokens, and batches whose arrays the
// library allocates and frees.
#include "vemba.h"

#include <cstdlib>

vemba_batch vemba_batch_get_one(vemba_token * tokens, int32_t n_tokens, int32_t pos_0, int32_t seq_id) {
    vemba_batch batch = {};
    batch.n_tokens = n_tokens;
    batch.token = tokens;
    batch.all_pos_0 = pos_0;
    batch.all_pos_1 = 1;
    batch.all_seq_id = seq_id;
    return batch;
}

vemba_batch vemba_batch_init(int32_t n_tokens_alloc, int32_t embd, int32_t n_seq_max) {
    vemba_batch batch = {};
    if (n_tokens_alloc < 0 || embd < 0 || n_seq_max < 0) {
        return batch;
    }
    const size_t n = (size_t) n_tokens_alloc;
    bool ok = true;
    if (embd != 0) {
        batch.embd = (float *) malloc(sizeof(float) * n * (size_t) embd);
        ok = batch.embd != nullptr;
    } else {
        batch.token = (vemba_token *) malloc(sizeof(vemba_token) * n);
        ok = batch.token != nullptr;
    }
    batch.pos = (int32_t *) malloc(sizeof(int32_t) * n);
    batch.n_seq_id = (int32_t *) malloc(sizeof(int32_t) * n);
    // One pointer more than tokens: the null that tells vemba_batch_free where the list ends.
    batch.seq_id = (int32_t **) calloc(n + 1, sizeof(int32_t *));
    batch.logits = (int8_t *) malloc(sizeof(int8_t) * n);
    ok = ok && batch.pos != nullptr && batch.n_seq_id != nullptr && batch.seq_id != nullptr && batch.logits != nullptr;
    for (size_t i = 0; ok && i < n; i++) {
        batch.seq_id[i] = (int32_t *) malloc(sizeof(int32_t) * (size_t) n_seq_max);
        ok = batch.seq_id[i] != nullptr;
    }
    if (!ok) {
        // All or nothing: a caller that tests one array may rely on every other.
        vemba_batch_free(batch);
        return {};
    }
    return batch;
}

void vemba_batch_free(vemba_batch batch) {
    free(batch.token);
    free(batch.embd);
    free(batch.pos);
    free(batch.n_seq_id);
    if (batch.seq_id != nullptr) {
        for (int32_t ** p = batch.seq_id; *p != nullptr; p++) {
            free(*p);
        }
        free(batch.seq_id);
    }
    free(batch.logits);
}
