// A read-only open-addressing index from texts to small integers, for the lookups tokenizers
// make by the million (a flat array of hashes and indices, the texts kept by the owner). Built
// once, then read by any number of threads.
#pragma once

#include "vocab/text_hash.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class vemba_text_index {
public:
    bool empty() const { return slots_.empty(); }

    // Indexes texts 0 .. n-1, text_of(i) giving text i. A text given twice keeps its first index.
    template <typename TextOf> void build(size_t n, TextOf text_of) {
        size_t capacity = 16;
        while (capacity < 2 * n) {
            capacity *= 2;
        }
        slots_.assign(capacity, slot{0, -1});
        mask_ = capacity - 1;
        for (size_t i = 0; i < n; ++i) {
            const std::string_view text = text_of(i);
            const uint64_t hash = vemba_hash_text(text);
            size_t k = hash & mask_;
            bool present = false;
            for (; slots_[k].index >= 0; k = (k + 1) & mask_) {
                if (slots_[k].hash == hash && text_of((size_t) slots_[k].index) == text) {
                    present = true;
                    break;
                }
            }
            if (!present) {
                slots_[k] = {hash, (int32_t) i};
            }
        }
    }

    // The index of text, or -1.
    template <typename TextOf> int32_t find(std::string_view text, TextOf text_of) const {
        if (slots_.empty()) {
            return -1;
        }
        const uint64_t hash = vemba_hash_text(text);
        for (size_t k = hash & mask_;; k = (k + 1) & mask_) {
            const slot & s = slots_[k];
            if (s.index < 0) {
                return -1;
            }
            if (s.hash == hash && text_of((size_t) s.index) == text) {
                return s.index;
            }
        }
    }

private:
    struct slot {
        uint64_t hash;
        int32_t  index;  // -1: free
    };
    std::vector<slot> slots_;
    size_t            mask_ = 0;
};
