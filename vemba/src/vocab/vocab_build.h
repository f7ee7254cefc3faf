// The derived parts of a vocabulary, built by the vocabulary step once the token table is in.
#pragma once

#include "vocab/vocab.h"

// Fills special_tokens_cache (every text of two characters or more that no cut splits into two
// tokens) and its partition order, and logs whether the cache agrees with the token kinds.
void vemba_vocab_build_special_cache(vemba_vocab & vocab);

// Fills vocab.bpe from bpe_ranks and the token table.
void vemba_vocab_build_bpe_table(vemba_vocab & vocab);

// Fills vocab.spm_pairs from the token table.
void vemba_vocab_build_spm_pairs(vemba_vocab & vocab);
