// A fast 64-bit hash of short texts for the tokenizers' lookup tables: eight bytes at a time,
// each step a multiply and a shift-xor, so it costs a few cycles for a word.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

inline uint64_t vemba_hash_text(std::string_view s) {
    const char * p = s.data();
    size_t n = s.size();
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xFF51AFD7ED558CCDull);
    while (n >= 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
        p += 8;
        n -= 8;
    }
    uint64_t v = 0;
    memcpy(&v, p, n);
    h = (h ^ v) * 0x94D049BB133111EBull;
    h ^= h >> 29;
    return h;
}
