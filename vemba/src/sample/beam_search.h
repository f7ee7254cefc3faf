// Internal parts of beam search open to tests: the view of one logits row with its softmax
// normaliser and its k best tokens.
#pragma once

#include "vemba.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct vemba_logit_info {
    const float * logits;
    int32_t       n_vocab;
    float         max_l;
    float         normalizer;  // 1 / sum of exp(logit - max_l) over the row, summed in order

    vemba_logit_info(const float * row, int32_t n_vocab);

    // normalizer * exp(logit - max_l).
    float probability_from_logit(float logit) const;

    // The min(k, n_vocab) tokens with the largest logits, in the order of a min-heap by logit (the
    // smallest first), not sorted; p is not a number. Of tokens tied at the boundary the lower ids
    // stay.
    std::vector<vemba_token_data> top_k(size_t k) const;
};
