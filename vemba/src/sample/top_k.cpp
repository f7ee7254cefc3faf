// Top-k: the k largest logits, in descending order. Up to 128 a partial sort; above it a
// 128-bucket histogram over [-10, 10] picks the buckets that hold the k largest, and only those
// are gathered and sorted, so a full vocabulary is never sorted whole.
#include "sample.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace {

constexpr int n_buckets = 128;

void top_k_buckets(vemba_token_data_array * candidates, int k) {
    const size_t size = candidates->size;
    vemba_token_data * data = candidates->data;

    std::vector<int> bucket_idx(size);
    int histo[n_buckets] = {};
    for (size_t i = 0; i < size; ++i) {
        const int b = sample_top_k_bucket(data[i].logit);
        bucket_idx[i] = b;
        histo[b]++;
    }

    // Walk down from the top bucket until the running total reaches k.
    int n = 0;
    int ib = n_buckets - 1;
    for (; ib >= 0; --ib) {
        n += histo[ib];
        if (n >= k) {
            break;
        }
    }

    // Buckets 127, 126, ..., ib laid out one after another; starts[b] is bucket b's next slot.
    std::vector<vemba_token_data> tmp(n);
    int starts[n_buckets];
    int offset = 0;
    for (int b = n_buckets - 1; b >= ib; --b) {
        starts[b] = offset;
        offset += histo[b];
    }
    for (size_t i = 0; i < size; ++i) {
        const int b = bucket_idx[i];
        if (b >= ib) {
            tmp[starts[b]++] = data[i];
        }
    }

    // Every bucket above ib is taken whole; of bucket ib only its k - d largest.
    int d = 0;
    vemba_token_data * ptr = tmp.data();
    for (int b = n_buckets - 1; b > ib; --b) {
        sample_sort_by_logit(ptr, ptr + histo[b]);
        ptr += histo[b];
        d += histo[b];
    }
    std::partial_sort(ptr, ptr + (k - d), ptr + histo[ib], sample_logit_greater);

    std::copy(tmp.begin(), tmp.begin() + k, data);
}

} // namespace

// trunc(fma(logit, 6.4, 64)) clamped to 0..127; the clamp comes first so that no out-of-range
// float (or a NaN, which lands in bucket 0) is converted to an integer.
int sample_top_k_bucket(float logit) {
    const float x = std::fmaf(logit, 6.4f, 64.0f);
    if (x >= (float) (n_buckets - 1)) {
        return n_buckets - 1;
    }
    return x > 0.0f ? (int) x : 0;
}

void vemba_sample_top_k(vemba_context * ctx, vemba_token_data_array * candidates, int32_t k, size_t min_keep) {
    const int64_t t_start = sample_clock(ctx);

    const int32_t size = candidates->size > (size_t) INT32_MAX ? INT32_MAX : (int32_t) candidates->size;
    const int32_t keep = min_keep > (size_t) INT32_MAX ? INT32_MAX : (int32_t) min_keep;
    if (k <= 0) {
        k = size;
    }
    k = std::max(k, keep);
    k = std::min(k, size);

    if (!candidates->sorted) {
        if (k <= n_buckets) {
            std::partial_sort(candidates->data, candidates->data + k, candidates->data + candidates->size,
                              sample_logit_greater);
        } else {
            top_k_buckets(candidates, k);
        }
        candidates->sorted = true;
    }
    candidates->size = (size_t) k;

    sample_add_time_since(ctx, t_start);
}
