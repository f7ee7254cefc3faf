// The pairs of neighbouring characters that occur inside some token text of an SPM vocabulary. Merging joins two neighbours only when their joined text is a token, and such a
// text holds the two characters on either side of the join, so where a pair is absent no merge
// can ever cross: the tokenizer works on the stretches between such places one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

class vemba_pair_set {
public:
    // A character (one symbol: at most four bytes, its length fixed by its lead byte) as a number.
    static uint32_t code(const char * p, size_t n) {
        uint32_t v = 0;
        memcpy(&v, p, n < 4 ? n : 4);
        return v;
    }

    bool empty() const { return slots_.empty(); }

    void insert(uint32_t a, uint32_t b) {
        if (2 * (used_ + 1) > slots_.size()) {
            grow();
        }
        const uint64_t k = key(a, b);
        for (size_t i = slot_of(k);; i = (i + 1) & mask_) {
            if (slots_[i] == k) {
                return;
            }
            if (slots_[i] == EMPTY) {
                slots_[i] = k;
                ++used_;
                return;
            }
        }
    }

    bool contains(uint32_t a, uint32_t b) const {
        if (slots_.empty()) {
            return false;
        }
        const uint64_t k = key(a, b);
        for (size_t i = slot_of(k);; i = (i + 1) & mask_) {
            if (slots_[i] == k) {
                return true;
            }
            if (slots_[i] == EMPTY) {
                return false;
            }
        }
    }

private:
    // No character code is all ones (0xFF never leads a sequence of four), so this key is free.
    static constexpr uint64_t EMPTY = ~uint64_t(0);
    static uint64_t key(uint32_t a, uint32_t b) { return (uint64_t) a << 32 | b; }
    size_t slot_of(uint64_t k) const { return (size_t) ((k * 0x9E3779B97F4A7C15ull) >> shift_); }
    void grow() {
        std::vector<uint64_t> old = std::move(slots_);
        const size_t capacity = old.empty() ? 1024 : old.size() * 2;
        slots_.assign(capacity, EMPTY);
        mask_ = capacity - 1;
        shift_ = 64 - __builtin_ctzll(capacity);
        used_ = 0;
        for (uint64_t k : old) {
            if (k != EMPTY) {
                insert((uint32_t) (k >> 32), (uint32_t) k);
            }
        }
    }

    std::vector<uint64_t> slots_;
    size_t                mask_  = 0;
    int                   shift_ = 64;
    size_t                used_  = 0;
};
