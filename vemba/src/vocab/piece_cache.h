// The tokens of the pieces of text one tokenization call has already worked out (words,
// stretches), so a piece that comes again costs one lookup. Keys are views into the caller's
// text, which must outlive the cache's current contents; open addressing on the pieces' hashes.
#pragma once

#include "vemba.h"
#include "vocab/text_hash.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

class vemba_piece_cache {
public:
    void clear() {
        slots_.clear();
        used_ = 0;
        tokens_.clear();
    }

    // Appends the cached tokens of piece to output and returns true, or returns false and
    // remembers where the piece would go: the next add() stores it there.
    bool lookup(std::string_view piece, std::vector<vemba_token> & output) {
        if (slots_.size() < 2 * (used_ + 1)) {
            grow();
        }
        hash_ = vemba_hash_text(piece);
        const size_t mask = slots_.size() - 1;
        for (slot_ = hash_ & mask; slots_[slot_].text != nullptr; slot_ = (slot_ + 1) & mask) {
            const slot & s = slots_[slot_];
            if (s.hash == hash_ && s.len == piece.size() && memcmp(s.text, piece.data(), piece.size()) == 0) {
                output.insert(output.end(), tokens_.begin() + s.offset, tokens_.begin() + s.offset + s.count);
                return true;
            }
        }
        return false;
    }

    // Stores the tokens output[first ..] as those of piece, the piece the last lookup missed.
    void add(std::string_view piece, const std::vector<vemba_token> & output, size_t first) {
        slots_[slot_] = {hash_, piece.data(), (uint32_t) piece.size(), (uint32_t) tokens_.size(),
                         (uint32_t) (output.size() - first)};
        ++used_;
        tokens_.insert(tokens_.end(), output.begin() + static_cast<std::ptrdiff_t>(first), output.end());
    }

private:
    struct slot {
        uint64_t     hash   = 0;
        const char * text   = nullptr;  // null: a free slot
        uint32_t     len    = 0;
        uint32_t     offset = 0;  // of the piece's tokens in tokens_
        uint32_t     count  = 0;
    };

    void grow() {
        std::vector<slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 1024 : old.size() * 2, slot{});
        const size_t mask = slots_.size() - 1;
        for (const slot & s : old) {
            if (s.text != nullptr) {
                size_t i = s.hash & mask;
                while (slots_[i].text != nullptr) {
                    i = (i + 1) & mask;
                }
                slots_[i] = s;
            }
        }
    }

    std::vector<slot>        slots_;
    size_t                   used_ = 0;
    std::vector<vemba_token> tokens_;
    uint64_t                 hash_ = 0;  // of the last piece looked up
    size_t                   slot_ = 0;  // where it would go
};
