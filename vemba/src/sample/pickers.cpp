// The pickers: greedy, the discrete draw, mirostat versions 1 and 2, and the context's generator.
#include "sample.h"

#include <cmath>
#include <cstdint>
#include <ctime>

size_t sample_discrete_index(const vemba_token_data_array * candidates, std::mt19937 & rng) {
    // u in [0, 1] from two 32-bit outputs, the first as the low half.
    const double a = (double) rng();
    const double b = (double) rng();
    const double u = (a + b * 4294967296.0) * 0x1p-64;

    const size_t n = candidates->size;
    if (n <= 1) {
        return 0;
    }
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sum += (double) candidates->data[i].p;
    }
    // The index is the number of cumulative weights, all but the last, that are <= u.
    double cum = 0.0;
    for (size_t i = 0; i + 1 < n; ++i) {
        cum += (double) candidates->data[i].p / sum;
        if (cum > u) {
            return i;
        }
    }
    return n - 1;
}

vemba_token sample_token_draw(vemba_context * ctx, vemba_token_data_array * candidates, std::mt19937 & rng) {
    const int64_t t_start = sample_clock(ctx);
    vemba_sample_softmax(nullptr, candidates);
    const size_t idx = sample_discrete_index(candidates, rng);
    const vemba_token result = candidates->data[idx].id;
    sample_add_time_since(ctx, t_start);
    sample_count(ctx);
    return result;
}

vemba_token vemba_sample_token_with_rng(vemba_context * ctx, vemba_token_data_array * candidates,
                                        std::mt19937 & rng) {
    TEZO_ASSERT(ctx);
    return sample_token_draw(ctx, candidates, rng);
}

vemba_token vemba_sample_token(vemba_context * ctx, vemba_token_data_array * candidates) {
    TEZO_ASSERT(ctx);
    return sample_token_draw(ctx, candidates, vemba_context_rng(ctx));
}

namespace {

// The first candidate whose logit is greater than every one before it. Four running bests over
// interleaved candidates, each the first of its largest, break the chain of compare-and-keep
// steps a single scan waits on; the largest of the four wins, the earliest on a tie. NaNs are
// never taken by either form, except a NaN in front, which nothing beats.
size_t first_largest(const vemba_token_data * data, size_t n) {
    if (n < 8 || std::isnan(data[0].logit)) {
        size_t best = 0;
        for (size_t i = 1; i < n; ++i) {
            if (data[i].logit > data[best].logit) {
                best = i;
            }
        }
        return best;
    }
    float v[4] = { data[0].logit, -INFINITY, -INFINITY, -INFINITY };
    size_t at[4] = { 0, SIZE_MAX, SIZE_MAX, SIZE_MAX };
    for (size_t l = 1; l < 4; ++l) {
        if (data[l].logit > v[l]) {
            v[l] = data[l].logit;
            at[l] = l;
        }
    }
    size_t i = 4;
    for (; i + 4 <= n; i += 4) {
        const float a = data[i].logit, b = data[i + 1].logit, c = data[i + 2].logit, d = data[i + 3].logit;
        if (a > v[0]) { v[0] = a; at[0] = i; }
        if (b > v[1]) { v[1] = b; at[1] = i + 1; }
        if (c > v[2]) { v[2] = c; at[2] = i + 2; }
        if (d > v[3]) { v[3] = d; at[3] = i + 3; }
    }
    for (; i < n; ++i) {
        if (data[i].logit > v[0]) {
            v[0] = data[i].logit;
            at[0] = i;
        }
    }
    size_t best = 0;
    for (size_t l = 1; l < 4; ++l) {
        if (v[l] > v[best] || (v[l] == v[best] && at[l] < at[best])) {
            best = l;
        }
    }
    return at[best];
}

} // namespace

vemba_token vemba_sample_token_greedy(vemba_context * ctx, vemba_token_data_array * candidates) {
    TEZO_ASSERT(candidates->size > 0);
    const int64_t t_start = sample_clock(ctx);
    const vemba_token result = candidates->data[first_largest(candidates->data, candidates->size)].id;
    sample_add_time_since(ctx, t_start);
    sample_count(ctx);
    return result;
}

namespace {

// Draws a token, then mu -= eta * (its surprise - tau); the update is timed apart from the draw,
// which records its own time and sample.
vemba_token draw_and_update_mu(vemba_context * ctx, vemba_token_data_array * candidates, float tau, float eta,
                               float * mu, std::mt19937 & rng) {
    const vemba_token x = sample_token_draw(ctx, candidates, rng);
    const int64_t t_start = sample_clock(ctx);
    for (size_t i = 0; i < candidates->size; ++i) {
        if (candidates->data[i].id == x) {
            const float surprise = -log2f(candidates->data[i].p);
            *mu = std::fmaf(-eta, surprise - tau, *mu);
            break;
        }
    }
    sample_add_time_since(ctx, t_start);
    return x;
}

} // namespace

vemba_token sample_mirostat(vemba_context * ctx, vemba_token_data_array * candidates, float tau, float eta,
                            int32_t m, float * mu, float n_vocab, std::mt19937 & rng) {
    const int64_t t_start = sample_clock(ctx);

    vemba_sample_softmax(nullptr, candidates);

    // Zipf exponent s from the head of the list, by least squares through the origin.
    float sum_ti_bi = 0.0f;
    float sum_ti_sq = 0.0f;
    for (size_t i = 0; (m <= 0 || (int64_t) i + 1 < (int64_t) m) && i + 1 < candidates->size; ++i) {
        const float t_i = logf((float) (i + 2) / (float) (i + 1));
        const float b_i = logf(candidates->data[i].p / candidates->data[i + 1].p);
        sum_ti_bi = std::fmaf(t_i, b_i, sum_ti_bi);
        sum_ti_sq = std::fmaf(t_i, t_i, sum_ti_sq);
    }
    const float s_hat = sum_ti_bi / sum_ti_sq;

    const float epsilon_hat = s_hat - 1;
    const float k = powf((epsilon_hat * exp2f(*mu)) / (1 - powf(n_vocab, -epsilon_hat)), 1 / s_hat);

    // k truncated toward zero; one that is not a number, not positive or past the list keeps all.
    const int32_t k_int = (k >= 1.0f && k < 2147483648.0f) ? (int32_t) k : 0;
    vemba_sample_top_k(nullptr, candidates, k_int, 1);
    sample_add_time_since(ctx, t_start);

    return draw_and_update_mu(ctx, candidates, tau, eta, mu, rng);
}

vemba_token vemba_sample_token_mirostat(vemba_context * ctx, vemba_token_data_array * candidates, float tau,
                                        float eta, int32_t m, float * mu) {
    TEZO_ASSERT(ctx);
    return sample_mirostat(ctx, candidates, tau, eta, m, mu, (float) vemba_context_n_vocab(ctx),
                           vemba_context_rng(ctx));
}

vemba_token sample_mirostat_v2(vemba_context * ctx, vemba_token_data_array * candidates, float tau, float eta,
                               float * mu, std::mt19937 & rng) {
    const int64_t t_start = sample_clock(ctx);

    vemba_sample_softmax(ctx, candidates);

    // Cut before the first candidate more surprising than mu; the best one always stays.
    for (size_t i = 0; i < candidates->size; ++i) {
        if (-log2f(candidates->data[i].p) > *mu) {
            candidates->size = i == 0 ? 1 : i;
            break;
        }
    }
    sample_add_time_since(ctx, t_start);

    vemba_sample_softmax(ctx, candidates);
    return draw_and_update_mu(ctx, candidates, tau, eta, mu, rng);
}

vemba_token vemba_sample_token_mirostat_v2(vemba_context * ctx, vemba_token_data_array * candidates,
                                           float tau, float eta, float * mu) {
    TEZO_ASSERT(ctx);
    return sample_mirostat_v2(ctx, candidates, tau, eta, mu, vemba_context_rng(ctx));
}

void vemba_set_rng_seed(vemba_context * ctx, uint32_t seed) {
    if (ctx == nullptr) {
        return;
    }
    if (seed == 0xFFFFFFFFu) {
        seed = (uint32_t) time(nullptr);
    }
    vemba_context_rng(ctx).seed(seed);
}
