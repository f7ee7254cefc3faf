/*
 * Makes test data by advancing one 64-bit state per draw, so the order of calls decides which
 * values a caller gets.
 */
#include "support/rng.h"

namespace vk_test {

// splitmix64: small, fast and well distributed.
uint64_t rng::next_u64() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

float rng::uniform(float lo, float hi) {
    // The top 24 bits fit a float exactly, so u runs from 0 to 1 - 2^-24.
    const float u = (float) (next_u64() >> 40) * 0x1p-24f;
    return lo + (hi - lo) * u;
}

std::vector<float> rng::uniform_vector(size_t n, float lo, float hi) {
    std::vector<float> v(n);
    for (auto & x : v) {
        x = uniform(lo, hi);
    }
    return v;
}

std::vector<uint8_t> rng::bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto & b : v) {
        b = (uint8_t) next_u64();
    }
    return v;
}

} // namespace vk_test
