// Seeded random data for kernel tests: the same seed gives the same data on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vk_test {

class rng {
public:
    explicit rng(uint64_t seed) : state_(seed ? seed : 0x9e3779b97f4a7c15ull) {}

    uint64_t next_u64();
    uint32_t next_u32() { return (uint32_t) (next_u64() >> 32); }
    // Uniform in [lo, hi).
    float uniform(float lo, float hi);
    std::vector<float> uniform_vector(size_t n, float lo, float hi);
    std::vector<uint8_t> bytes(size_t n);

private:
    uint64_t state_;
};

} // namespace vk_test
