// Beam search over sequence 0 of a context. The cache is the scratch space: every step commits
// the tokens all beams share, then decodes each beam's own tokens after them, reads its next-token
// logits and removes those tokens again, so the cache never holds more than one beam beyond the
// committed position. The next beams are the n best children over all beams, kept in a min-heap
// by probability so that a better child replaces the worst one.
#include "sample/beam_search.h"

#include "context/context.h"
#include "log.h"
#include "sample/sample.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace {

// Min-heap order by logit: the smallest at the front.
bool logit_heap_order(const vemba_token_data & a, const vemba_token_data & b) {
    return a.logit > b.logit;
}

struct vemba_beam {
    std::vector<vemba_token> tokens;  // not yet committed to the cache
    float p;
    bool  eob;

    void shift_tokens(size_t n) {
        if (n > 0) {
            tokens.erase(tokens.begin(), tokens.begin() + (ptrdiff_t) n);
        }
    }
};

// Min-heap order by probability.
bool beam_heap_order(const vemba_beam & a, const vemba_beam & b) {
    return a.p > b.p;
}

struct vemba_beam_search_data {
    vemba_context * ctx;
    size_t          n_beams;
    int32_t         n_past;
    int32_t         n_predict;

    std::vector<vemba_beam>      beams;
    std::vector<vemba_beam>      next_beams;
    size_t                       common_prefix_length = 0;
    std::vector<vemba_beam_view> beam_views;

    vemba_beam_search_data(vemba_context * ctx, size_t n_beams, int32_t n_past, int32_t n_predict)
        : ctx(ctx), n_beams(n_beams), n_past(n_past), n_predict(n_predict), beam_views(n_beams) {
        beams.reserve(n_beams);
        next_beams.reserve(n_beams);
    }

    // Decodes tokens at n_past onward; a failure removes whatever this search left past n_past.
    int32_t decode(vemba_token * tokens, size_t n, const char * what) {
        const int32_t status = vemba_decode(ctx, vemba_batch_get_one(tokens, (int32_t) n, n_past, 0));
        if (status != 0) {
            VEMBA_LOG_ERROR("%s: decoding the %s failed (%d); the search stops\n", "vemba_beam_search", what, status);
            vemba_kv_cache_seq_rm(ctx->kv_self, 0, n_past, -1);
        }
        return status;
    }

    // The next-token logits after the last decoded token.
    const float * last_logits() {
        const float * row = vemba_get_logits_ith(ctx, -1);
        if (row == nullptr) {
            VEMBA_LOG_ERROR("%s: the context holds no logits to continue from\n", "vemba_beam_search");
        }
        return row;
    }

    // Adds the children of beam to next_beams, keeping the n_beams most probable of all.
    int32_t fill_next_beams_by_top_probabilities(vemba_beam & beam) {
        if (beam.eob) {
            // An ended beam competes as it is.
            if (next_beams.size() < n_beams) {
                next_beams.push_back(std::move(beam));
                if (next_beams.size() == n_beams) {
                    std::make_heap(next_beams.begin(), next_beams.end(), beam_heap_order);
                }
            } else if (next_beams.front().p < beam.p) {
                std::pop_heap(next_beams.begin(), next_beams.end(), beam_heap_order);
                next_beams.back() = std::move(beam);
                std::push_heap(next_beams.begin(), next_beams.end(), beam_heap_order);
            }
            return 0;
        }

        if (!beam.tokens.empty()) {
            const int32_t status = decode(beam.tokens.data(), beam.tokens.size(), "tokens of a beam");
            if (status != 0) {
                return status;
            }
        }
        const float * row = last_logits();
        if (row == nullptr) {
            vemba_kv_cache_seq_rm(ctx->kv_self, 0, n_past, -1);
            return -1;
        }
        const vemba_logit_info logit_info(row, vemba_n_vocab(&ctx->model));
        const std::vector<vemba_token_data> next_tokens = logit_info.top_k(n_beams);
        // The next beam decodes its own tokens at the same positions.
        if (!vemba_kv_cache_seq_rm(ctx->kv_self, 0, n_past, -1)) {
            VEMBA_LOG_ERROR("%s: the cache cannot drop positions of sequence 0\n", "vemba_beam_search");
            return -1;
        }

        const auto child = [&](size_t j, float p) {
            vemba_beam next = beam;
            next.tokens.push_back(next_tokens[j].id);
            next.p = p;
            return next;
        };
        const auto child_p = [&](size_t j) { return beam.p * logit_info.probability_from_logit(next_tokens[j].logit); };

        size_t j = 0;
        if (next_beams.size() < n_beams) {
            for (; next_beams.size() < n_beams && j < next_tokens.size(); ++j) {
                next_beams.push_back(child(j, child_p(j)));
            }
            std::make_heap(next_beams.begin(), next_beams.end(), beam_heap_order);
        } else {
            for (; next_beams.front().p == 0.0f && j < next_tokens.size(); ++j) {
                std::pop_heap(next_beams.begin(), next_beams.end(), beam_heap_order);
                next_beams.back() = child(j, child_p(j));
                std::push_heap(next_beams.begin(), next_beams.end(), beam_heap_order);
            }
        }
        for (; j < next_tokens.size(); ++j) {
            const float p = child_p(j);
            if (next_beams.front().p < p) {
                std::pop_heap(next_beams.begin(), next_beams.end(), beam_heap_order);
                next_beams.back() = child(j, p);
                std::push_heap(next_beams.begin(), next_beams.end(), beam_heap_order);
            }
        }
        return 0;
    }

    // The length of the token prefix all beams share.
    size_t find_common_prefix_length() const {
        size_t common = beams.empty() ? 0 : beams[0].tokens.size();
        for (size_t i = 1; i < beams.size(); ++i) {
            common = std::min(common, beams[i].tokens.size());
            for (size_t k = 0; k < common; ++k) {
                if (beams[0].tokens[k] != beams[i].tokens[k]) {
                    common = k;
                    break;
                }
            }
        }
        return common;
    }

    vemba_beams_state get_beams_state(bool last_call) {
        for (size_t i = 0; i < beams.size(); ++i) {
            beam_views[i] = { beams[i].tokens.data(), beams[i].tokens.size(), beams[i].p, beams[i].eob };
        }
        return { beam_views.data(), beams.size(), common_prefix_length, last_call };
    }

    void update_beams_from_beam_views() {
        for (size_t i = 0; i < beams.size(); ++i) {
            beams[i].p = beam_views[i].p;
            beams[i].eob = beam_views[i].eob;
        }
    }

    // The largest p; among equal p an ended beam; among full ties the first.
    size_t top_beam_index() const {
        const auto less = [](const vemba_beam & a, const vemba_beam & b) {
            return a.p < b.p || (a.p == b.p && !a.eob && b.eob);
        };
        return (size_t) (std::max_element(beams.begin(), beams.end(), less) - beams.begin());
    }

    void renormalize_beam_probabilities() {
        float sum = 0.0f;
        for (const vemba_beam & b : beams) {
            sum += b.p;
        }
        const float inv = 1.0f / sum;
        for (vemba_beam & b : beams) {
            b.p *= inv;
        }
    }

    void collapse_beams(size_t top) {
        if (top != 0) {
            std::swap(beams[0], beams[top]);
        }
        beams.resize(1);
    }

    int32_t loop(vemba_beam_search_callback_fn_t callback, void * callback_data) {
        beams.push_back({ {}, 1.0f, false });
        const auto not_eob = [](const vemba_beam & b) { return !b.eob; };
        for (int32_t i = 0; i < n_predict && std::any_of(beams.begin(), beams.end(), not_eob) &&
                            !beams[top_beam_index()].eob;
             ++i) {
            common_prefix_length = find_common_prefix_length();
            callback(callback_data, get_beams_state(false));
            update_beams_from_beam_views();
            if (common_prefix_length > 0) {
                const int32_t status = decode(beams[0].tokens.data(), common_prefix_length, "common prefix");
                if (status != 0) {
                    return status;
                }
                n_past += (int32_t) common_prefix_length;
            }
            // Last step's beams are scratch now; emptying them keeps none of their tokens, which
            // were relative to an earlier position, from surviving into the next beams.
            next_beams.clear();
            for (vemba_beam & beam : beams) {
                beam.shift_tokens(common_prefix_length);
                const int32_t status = fill_next_beams_by_top_probabilities(beam);
                if (status != 0) {
                    return status;
                }
            }
            beams.swap(next_beams);
            renormalize_beam_probabilities();
        }
        collapse_beams(top_beam_index());
        common_prefix_length = beams[0].tokens.size();
        callback(callback_data, get_beams_state(true));
        return 0;
    }
};

} // namespace

vemba_logit_info::vemba_logit_info(const float * row, int32_t n_vocab)
    : logits(row), n_vocab(n_vocab), max_l(*std::max_element(row, row + n_vocab)), normalizer(0.0f) {
    float sum = 0.0f;
    for (int32_t i = 0; i < n_vocab; ++i) {
        sum += expf(logits[i] - max_l);
    }
    normalizer = 1.0f / sum;
}

float vemba_logit_info::probability_from_logit(float logit) const {
    return normalizer * expf(logit - max_l);
}

std::vector<vemba_token_data> vemba_logit_info::top_k(size_t k) const {
    const int32_t kk = (int32_t) std::min(k, (size_t) n_vocab);
    std::vector<vemba_token_data> min_heap;
    min_heap.reserve((size_t) kk);
    for (vemba_token token = 0; token < kk; ++token) {
        min_heap.push_back({ token, logits[token], NAN });
    }
    std::make_heap(min_heap.begin(), min_heap.end(), logit_heap_order);
    for (vemba_token token = kk; token < n_vocab; ++token) {
        if (min_heap.front().logit < logits[token]) {
            std::pop_heap(min_heap.begin(), min_heap.end(), logit_heap_order);
            min_heap.back().id = token;
            min_heap.back().logit = logits[token];
            std::push_heap(min_heap.begin(), min_heap.end(), logit_heap_order);
        }
    }
    return min_heap;
}

int32_t vemba_beam_search(vemba_context * ctx, vemba_beam_search_callback_fn_t callback, void * callback_data,
                          size_t n_beams, int32_t n_past, int32_t n_predict) {
    const char * fn = "vemba_beam_search";
    if (ctx == nullptr || callback == nullptr) {
        VEMBA_LOG_ERROR("%s: a context and a callback are required\n", fn);
        return -1;
    }
    if (n_beams == 0 || n_past < 0) {
        VEMBA_LOG_ERROR("%s: n_beams must be at least 1 and n_past at least 0 (got %zu and %d)\n", fn, n_beams, n_past);
        return -1;
    }
    const int32_t n_vocab = vemba_n_vocab(&ctx->model);
    if (n_vocab <= 0) {
        VEMBA_LOG_ERROR("%s: the model has no tokens to search over\n", fn);
        return -1;
    }
    // More beams than tokens could only hold duplicates of the same children.
    n_beams = std::min(n_beams, (size_t) n_vocab);

    const int64_t t_start_sample_us = tezo_time_us();
    vemba_beam_search_data search(ctx, n_beams, n_past, n_predict);
    const int32_t status = search.loop(callback, callback_data);
    vemba_context_add_sample_time(ctx, tezo_time_us() - t_start_sample_us);
    vemba_context_add_sample(ctx);
    return status;
}
