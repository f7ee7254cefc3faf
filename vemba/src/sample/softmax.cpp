// Softmax over the candidate list: p = exp(logit - max) / sum, summed in float in list order.
#include "sample.h"

#include <algorithm>
#include <cmath>

void sample_sort_by_logit(vemba_token_data * first, vemba_token_data * last) {
    std::sort(first, last, sample_logit_greater);
}

// Sets the order that top-p, tail-free and mirostat cut by. Only the live candidates count, so
// calling it after a cut makes p sum to about 1 again; logits are unchanged.
void vemba_sample_softmax(vemba_context * ctx, vemba_token_data_array * candidates) {
    TEZO_ASSERT(candidates->size > 0);
    const int64_t t_start = sample_clock(ctx);

    if (!candidates->sorted) {
        sample_sort_by_logit(candidates->data, candidates->data + candidates->size);
        candidates->sorted = true;
    }

    // The list is sorted here, so the first logit is the largest and no exponent is above 0.
    const float max_logit = candidates->data[0].logit;
    float sum = 0.0f;
    for (size_t i = 0; i < candidates->size; ++i) {
        const float p = expf(candidates->data[i].logit - max_logit);
        candidates->data[i].p = p;
        sum += p;
    }
    for (size_t i = 0; i < candidates->size; ++i) {
        candidates->data[i].p /= sum;
    }

    sample_add_time_since(ctx, t_start);
}
