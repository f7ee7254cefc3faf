// The ordered set of sequence ids of one cache cell. Nearly every id a context meets is small
// (below the number of parallel sequences), so ids 0..63 live in one bit mask and only other ids
// go to a heap set: the cache operations then scan a whole long cache without touching the heap.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <set>

class vemba_seq_set {
public:
    vemba_seq_set() = default;
    vemba_seq_set(const vemba_seq_set & other) : mask_(other.mask_) {
        if (other.rest_) {
            rest_ = std::make_unique<std::set<int32_t>>(*other.rest_);
        }
    }
    vemba_seq_set & operator=(const vemba_seq_set & other) {
        if (this != &other) {
            mask_ = other.mask_;
            rest_ = other.rest_ ? std::make_unique<std::set<int32_t>>(*other.rest_) : nullptr;
        }
        return *this;
    }
    vemba_seq_set(vemba_seq_set &&) noexcept = default;
    vemba_seq_set & operator=(vemba_seq_set &&) noexcept = default;

    bool empty() const { return mask_ == 0 && (!rest_ || rest_->empty()); }
    uint32_t size() const { return (uint32_t) std::popcount(mask_) + (rest_ ? (uint32_t) rest_->size() : 0u); }

    bool contains(int32_t id) const {
        if (small(id)) {
            return (mask_ >> id) & 1u;
        }
        return rest_ && rest_->count(id) != 0;
    }
    void insert(int32_t id) {
        if (small(id)) {
            mask_ |= uint64_t(1) << id;
        } else {
            if (!rest_) {
                rest_ = std::make_unique<std::set<int32_t>>();
            }
            rest_->insert(id);
        }
    }
    void erase(int32_t id) {
        if (small(id)) {
            mask_ &= ~(uint64_t(1) << id);
        } else if (rest_) {
            rest_->erase(id);
        }
    }
    void clear() {
        mask_ = 0;
        rest_.reset();
    }

    // Calls f(id) for every id in ascending order.
    template <typename F> void for_each(F && f) const {
        if (rest_) {
            for (auto it = rest_->begin(); it != rest_->end() && *it < 0; ++it) {
                f(*it);
            }
        }
        for (uint64_t m = mask_; m != 0; m &= m - 1) {
            f((int32_t) std::countr_zero(m));
        }
        if (rest_) {
            for (auto it = rest_->lower_bound(SMALL); it != rest_->end(); ++it) {
                f(*it);
            }
        }
    }

    // The ids 0..63 as bits, and whether any other id is present: the fast path of readers that
    // handle the common case themselves.
    uint64_t small_ids() const { return mask_; }
    bool has_other_ids() const { return rest_ && !rest_->empty(); }

    bool operator==(const vemba_seq_set & other) const {
        const bool a = rest_ && !rest_->empty();
        const bool b = other.rest_ && !other.rest_->empty();
        return mask_ == other.mask_ && a == b && (!a || *rest_ == *other.rest_);
    }

private:
    static constexpr int32_t SMALL = 64;
    static bool small(int32_t id) { return id >= 0 && id < SMALL; }

    uint64_t mask_ = 0;
    std::unique_ptr<std::set<int32_t>> rest_;
};
