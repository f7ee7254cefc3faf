// Candidate lists for the sampling tests.
#pragma once

#include "vemba.h"

#include <cmath>
#include <vector>

namespace vk_test {

// Owns its candidates; ids count from 0 in the order the logits are given, p starts at -1 so
// that a test can tell whether it was set.
struct candidate_list {
    explicit candidate_list(const std::vector<float> & logits, bool sorted = false) {
        for (size_t i = 0; i < logits.size(); ++i) {
            data.push_back({ (vemba_token) i, logits[i], -1.0f });
        }
        array = { data.data(), data.size(), sorted };
    }

    vemba_token_data_array * list() { return &array; }
    size_t size() const { return array.size; }
    bool sorted() const { return array.sorted; }

    std::vector<vemba_token> ids() const {
        std::vector<vemba_token> out;
        for (size_t i = 0; i < array.size; ++i) {
            out.push_back(data[i].id);
        }
        return out;
    }
    std::vector<float> logits() const {
        std::vector<float> out;
        for (size_t i = 0; i < array.size; ++i) {
            out.push_back(data[i].logit);
        }
        return out;
    }
    std::vector<float> probs() const {
        std::vector<float> out;
        for (size_t i = 0; i < array.size; ++i) {
            out.push_back(data[i].p);
        }
        return out;
    }

    std::vector<vemba_token_data> data;
    vemba_token_data_array array;
};

// The logarithms of probabilities, so that a list's softmax comes out near them.
inline std::vector<float> log_of(const std::vector<float> & probs) {
    std::vector<float> out;
    for (float p : probs) {
        out.push_back(logf(p));
    }
    return out;
}

// The softmax as the primitives compute it (float, list order), for lists already sorted.
inline std::vector<float> softmax_of_sorted(const std::vector<float> & logits) {
    std::vector<float> p(logits.size());
    float sum = 0.0f;
    for (size_t i = 0; i < logits.size(); ++i) {
        p[i] = expf(logits[i] - logits[0]);
        sum += p[i];
    }
    for (float & v : p) {
        v /= sum;
    }
    return p;
}

} // namespace vk_test
