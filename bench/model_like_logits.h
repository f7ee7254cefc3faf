// A logits row shaped like a language model's, for the sampling benchmarks: a long normal tail
// and a few large values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace vk_bench {

inline std::vector<float> model_like_logits(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> tail(-2.0f, 3.0f);
    std::vector<float> logits(n);
    for (float & l : logits) {
        l = tail(rng);
    }
    for (int i = 0; i < 20; ++i) {
        logits[rng() % n] = 12.0f + (float) (rng() % 80) * 0.1f;
    }
    return logits;
}

} // namespace vk_bench
