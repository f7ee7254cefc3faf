// Filling a caller's batch token by token.
#include "common.h"

// The token count doubles as the next write index, so clearing resets it alone and later adds
// overwrite old slots.
void vemba_batch_clear(vemba_batch & batch) {
    batch.n_tokens = 0;
}

void vemba_batch_add(vemba_batch & batch, vemba_token id, int32_t pos, const std::vector<int32_t> & seq_ids,
                     bool logits) {
    const int32_t n = batch.n_tokens;
    batch.token[n]    = id;
    batch.pos[n]      = pos;
    batch.n_seq_id[n] = (int32_t) seq_ids.size();
    for (size_t i = 0; i < seq_ids.size(); i++) {
        // Ids are copied into the slot's existing row, so seq_ids may be a temporary.
        batch.seq_id[n][i] = seq_ids[i];
    }
    batch.logits[n] = logits;
    batch.n_tokens++;
}
