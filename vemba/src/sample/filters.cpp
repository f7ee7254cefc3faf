// The filters that cut the candidate list by probability (top-p, min-p, tail-free, typical) and
// the two temperature steps. Each keeps at least one candidate: min_keep 0 counts as 1 wherever
// a walk could otherwise end with an empty list.
#include "sample.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <vector>

// The softmax sorts the list and fills p, so the kept candidates are a prefix and shrinking size
// is the whole cut. With p of 0.5, 0.3, 0.15, 0.05 and a limit of 0.7, the sums run 0.5, 0.8 and
// two stay; min_keep 3 makes it three. The p values left are not rescaled to sum to 1.
void vemba_sample_top_p(vemba_context * ctx, vemba_token_data_array * candidates, float p, size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    vemba_sample_softmax(ctx, candidates);
    const int64_t t_start = sample_clock(ctx);

    float cum_sum = 0.0f;
    // Stays at the full size if rounding keeps the sum from reaching p, or if min_keep exceeds the
    // list.
    size_t last_idx = candidates->size;
    for (size_t i = 0; i < candidates->size; ++i) {
        cum_sum += candidates->data[i].p;
        if (cum_sum >= p && i + 1 >= min_keep) {
            last_idx = i + 1;
            break;
        }
    }
    candidates->size = last_idx;

    sample_add_time_since(ctx, t_start);
}

void vemba_sample_min_p(vemba_context * ctx, vemba_token_data_array * candidates, float p, size_t min_keep) {
    if (p <= 0.0f || candidates->size == 0) {
        return;
    }
    const int64_t t_start = sample_clock(ctx);
    // p_i / p_max >= p is the same test as logit_i >= max + log(p), so no softmax is needed. For p
    // = 0.05 the log is about -3, so a largest logit of 10 keeps those from about 7 up.
    const float log_p = logf(p);

    if (!candidates->sorted) {
        // Without sorting: keep, in list order, every candidate within log_p of the largest.
        float max_logit = -FLT_MAX;
        for (size_t i = 0; i < candidates->size; ++i) {
            max_logit = std::max(max_logit, candidates->data[i].logit);
        }
        const float min_logit = max_logit + log_p;

        // Gathered aside, because the sorting path below still needs the full list when too few
        // pass.
        std::vector<vemba_token_data> kept;
        for (size_t i = 0; i < candidates->size; ++i) {
            if (candidates->data[i].logit >= min_logit) {
                kept.push_back(candidates->data[i]);
            }
        }
        // The floor of 1 matters when every logit is NaN: none passes the comparison and kept is
        // empty.
        if (kept.size() >= std::max<size_t>(min_keep, 1)) {
            std::copy(kept.begin(), kept.end(), candidates->data);
            candidates->size = kept.size();
            sample_add_time_since(ctx, t_start);
            return;
        }
        sample_sort_by_logit(candidates->data, candidates->data + candidates->size);
        candidates->sorted = true;
    }

    // In a sorted list the first logit is the largest; the walk starts at 1, so that candidate
    // stays whatever p is.
    const float min_logit = candidates->data[0].logit + log_p;
    size_t i = 1;
    for (; i < candidates->size; ++i) {
        if (candidates->data[i].logit < min_logit && i >= min_keep) {
            break;
        }
    }
    candidates->size = i;

    sample_add_time_since(ctx, t_start);
}

void vemba_sample_tail_free(vemba_context * ctx, vemba_token_data_array * candidates, float z, size_t min_keep) {
    // Second differences need at least three candidates, and the size - 2 below relies on this.
    if (z >= 1.0f || candidates->size <= 2) {
        return;
    }
    vemba_sample_softmax(nullptr, candidates);
    const int64_t t_start = sample_clock(ctx);

    const size_t size = candidates->size;
    const vemba_token_data * data = candidates->data;

    // Slopes of the descending p curve, then the size of their changes. For p of 0.6, 0.25, 0.1,
    // 0.05 the slopes are 0.35, 0.15, 0.05 and the changes 0.2, 0.1, which normalise to about 0.67
    // and 0.33.
    std::vector<float> first(size - 1);
    for (size_t i = 0; i < size - 1; ++i) {
        first[i] = data[i].p - data[i + 1].p;
    }
    std::vector<float> second(size - 2);
    float sum = 0.0f;
    for (size_t i = 0; i < size - 2; ++i) {
        second[i] = fabsf(first[i] - first[i + 1]);
        sum += second[i];
    }
    // A nearly flat or straight curve has almost no change to divide by, so each position gets
    // equal weight instead.
    if (sum > 1e-6f) {
        for (float & s : second) {
            s /= sum;
        }
    } else {
        for (float & s : second) {
            s = 1.0f / (float) (size - 2);
        }
    }

    // The cut falls before candidate i, unlike top-p, which keeps the one that crosses. Without
    // the floor of 1, a first weight above z would cut at 0 and empty the list.
    const size_t keep = std::max<size_t>(min_keep, 1);
    float cum_sum = 0.0f;
    size_t last_idx = size;
    for (size_t i = 0; i < second.size(); ++i) {
        cum_sum += second[i];
        if (cum_sum > z && i >= keep) {
            last_idx = i;
            break;
        }
    }
    candidates->size = last_idx;

    sample_add_time_since(ctx, t_start);
}

void vemba_sample_typical(vemba_context * ctx, vemba_token_data_array * candidates, float p, size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    vemba_sample_softmax(nullptr, candidates);
    const int64_t t_start = sample_clock(ctx);

    const size_t size = candidates->size;
    vemba_token_data * data = candidates->data;

    float entropy = 0.0f;
    for (size_t i = 0; i < size; ++i) {
        // A p that underflowed to 0 is skipped, since 0 * log(0) is NaN and would spoil the sum.
        if (data[i].p > 0.0f) {
            entropy += -data[i].p * logf(data[i].p);
        }
    }

    // Distance of each candidate's surprise from the entropy. For p of 0.6, 0.3, 0.1 the entropy
    // is about 0.90 and the scores are 0.39, 0.31, 1.40, so the 0.3 candidate comes first and a
    // limit of 0.2 keeps it alone. A p of 0 scores infinity.
    std::vector<float> score(size);
    for (size_t i = 0; i < size; ++i) {
        score[i] = fabsf(-logf(data[i].p) - entropy);
    }
    // Indices are sorted rather than candidates, so score and data keep matching.
    std::vector<size_t> order(size);
    std::iota(order.begin(), order.end(), 0);
    // Ascending score; a score that is not a number goes last.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return score[a] < score[b] || (score[b] != score[b] && score[a] == score[a]);
    });

    float cum_sum = 0.0f;
    size_t last_idx = size;
    for (size_t i = 0; i < size; ++i) {
        cum_sum += data[order[i]].p;
        if (cum_sum > p && i + 1 >= min_keep) {
            last_idx = i + 1;
            break;
        }
    }

    // Copied through a second list, since writing in place could overwrite a candidate that order
    // still refers to.
    std::vector<vemba_token_data> kept(last_idx);
    for (size_t i = 0; i < last_idx; ++i) {
        kept[i] = data[order[i]];
    }
    std::copy(kept.begin(), kept.end(), data);
    candidates->size = last_idx;
    // The list is now in score order; clearing the flag makes the next softmax sort it again.
    candidates->sorted = false;

    sample_add_time_since(ctx, t_start);
}

void vemba_sample_entropy(vemba_context * ctx, vemba_token_data_array * candidates, float min_temp,
                          float max_temp, float exponent) {
    // One candidate has a maximum entropy of log(1) = 0, which would be the divisor below.
    if (candidates->size <= 1) {
        return;
    }
    const int64_t t_start = sample_clock(ctx);

    const size_t size = candidates->size;
    vemba_token_data * data = candidates->data;

    const float max_entropy = -logf(1.0f / (float) size);

    // The null context keeps the softmax from recording time that t_start already covers.
    vemba_sample_softmax(nullptr, candidates);
    float entropy = 0.0f;
    for (size_t i = 0; i < size; ++i) {
        if (data[i].p > 0.0f) {
            entropy += -data[i].p * logf(data[i].p);
        }
    }

    // An even spread gives max_temp and a certain choice min_temp. With 0.5 to 1.5, exponent 1 and
    // half the maximum entropy, temp is 1.0.
    const float temp = min_temp + (max_temp - min_temp) * powf(entropy / max_entropy, exponent);
    for (size_t i = 0; i < size; ++i) {
        data[i].logit /= temp;
    }

    // The probabilities again, in double precision.
    const double max_logit = data[0].logit;
    double sum = 0.0;
    for (size_t i = 0; i < size; ++i) {
        const double e = exp((double) data[i].logit - max_logit);
        data[i].p = (float) e;
        sum += e;
    }
    for (size_t i = 0; i < size; ++i) {
        data[i].p = (float) ((double) data[i].p / sum);
    }

    sample_add_time_since(ctx, t_start);
}

// Only logits change: p is stale until the next softmax. The sorted flag is left alone, which
// holds for a positive temp, as that keeps the order.
void vemba_sample_temp(vemba_context * ctx, vemba_token_data_array * candidates, float temp) {
    const int64_t t_start = sample_clock(ctx);
    for (size_t i = 0; i < candidates->size; ++i) {
        candidates->data[i].logit /= temp;
    }
    sample_add_time_since(ctx, t_start);
}
