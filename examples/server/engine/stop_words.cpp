/*
 * Sorts a list of words into an index and uses it to find the earliest of them in a text that
 * arrives piece by piece. Words added by append() become searchable after finish(), which orders
 * their ids and tabulates the index range of each first byte. feed() opens a candidate through
 * that table, then shrinks its range with narrow() on each further byte, keeping the open
 * candidates in the caller's stop_scan. open_prefix() reads the same state to tell which end of
 * the text may still grow into a word.
 */
#include "engine/stop_words.h"

#include "base/server_log.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

void stop_words::assign(const std::vector<std::string> & words) {
    clear();
    for (const std::string & w : words) {
        append(w);
    }
    finish();
}

void stop_words::clear() {
    bytes_.clear();
    ends_.clear();
    sorted_.clear();
    first_.clear();
    n_empty_ = 0;
    first_empty_ = 0;
}

void stop_words::append(std::string_view word) {
    // Offsets are 32-bit, so the total must fit uint32_t; subtracting from max instead of adding
    // the sizes keeps the test itself from overflowing.
    constexpr size_t max = std::numeric_limits<uint32_t>::max();
    if (word.size() > max - bytes_.size() || ends_.size() >= max) {
        throw std::length_error("the stop words exceed 4 GiB");
    }
    bytes_.append(word);
    ends_.push_back((uint32_t) bytes_.size());
    sorted_.clear();  // the index no longer covers every word
}

size_t stop_words::length(uint32_t id) const {
    return ends_[id] - (id == 0 ? 0 : ends_[id - 1]);
}

const char * stop_words::data(uint32_t id) const {
    return bytes_.data() + (id == 0 ? 0 : ends_[id - 1]);
}

std::string_view stop_words::operator[](size_t i) const {
    return { data((uint32_t) i), length((uint32_t) i) };
}

void stop_words::finish() {
    // Sorted by the first 8 bytes as one number first: most comparisons then touch no word.
    struct key {
        uint64_t head;  // the first 8 bytes, big-endian, zeros past the end
        uint32_t id;
        uint32_t length;
    };
    std::vector<key> keys(ends_.size());
    for (uint32_t id = 0; id < keys.size(); id++) {
        const std::string_view w = (*this)[id];
        uint64_t head = 0;
        // Packing big-endian makes number order equal byte order: "ab" gives 0x6162000000000000
        // and sorts before "b", 0x6200000000000000.
        for (size_t i = 0; i < 8; i++) {
            head = (head << 8) | (i < w.size() ? (unsigned char) w[i] : 0u);
        }
        keys[id] = { head, id, (uint32_t) w.size() };
    }
    std::sort(keys.begin(), keys.end(), [this](const key & a, const key & b) {
        if (a.head != b.head) return a.head < b.head;
        // Zero padding hides the length: "a" and "a" plus a zero byte have the same head. Only
        // when both words pass 8 bytes can they still differ in a later byte.
        if (a.length > 8 && b.length > 8) {
            const int c = (*this)[a.id].substr(8).compare((*this)[b.id].substr(8));
            if (c != 0) return c < 0;
        }
        // Equal heads: the shorter word is a beginning of the longer one.
        if (a.length != b.length) return a.length < b.length;
        // Duplicates stay in list order, so the front of a range is the one listed first.
        return a.id < b.id;
    });
    sorted_.resize(keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
        sorted_[i] = keys[i].id;
    }

    n_empty_ = 0;
    while (n_empty_ < sorted_.size() && length(sorted_[n_empty_]) == 0) {
        n_empty_++;
    }
    first_empty_ = n_empty_ > 0 ? sorted_[0] : 0;

    // The range of each first byte, after the empty words.
    first_.assign(257, 0);
    for (size_t i = n_empty_; i < sorted_.size(); i++) {
        // Counting one place up lets the running sum yield starts: for "", "a", "ab", "b" the
        // range of 'a' becomes [1, 3) and that of 'b' [3, 4).
        first_[(unsigned char) data(sorted_[i])[0] + 1]++;
    }
    first_[0] = n_empty_;
    for (size_t c = 0; c < 256; c++) {
        first_[c + 1] += first_[c];
    }
}

nlohmann::ordered_json stop_words::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    out.get_ref<nlohmann::ordered_json::array_t &>().reserve(size());
    for (size_t i = 0; i < size(); i++) {
        out.push_back(std::string((*this)[i]));
    }
    return out;
}

bool stop_words::narrow(uint32_t & lo, uint32_t & hi, size_t depth, unsigned char c) const {
    // For "a", "ab", "ac" with depth 1 and c = 'c', the first search skips "a", the second skips
    // "ab", and [0, 3) becomes [2, 3).
    const auto begin = sorted_.begin() + lo, end = sorted_.begin() + hi;
    // A word of depth bytes is the shared beginning itself; such words sort first.
    auto first = std::partition_point(begin, end, [&](uint32_t id) { return length(id) <= depth; });
    first = std::partition_point(first, end, [&](uint32_t id) { return (unsigned char) data(id)[depth] < c; });
    const auto last = std::partition_point(first, end, [&](uint32_t id) { return (unsigned char) data(id)[depth] == c; });
    lo = (uint32_t) (first - sorted_.begin());
    hi = (uint32_t) (last - sorted_.begin());
    return lo < hi;
}

stop_match stop_words::feed(stop_scan & scan, std::string_view text, size_t from, size_t min_end) const {
    SERVER_ASSERT(sorted_.size() == ends_.size());
    stop_match best;
    const auto consider = [&](size_t pos, uint32_t id) {
        if (!best.found() || pos < best.pos || (pos == best.pos && id < best.word)) {
            best = { pos, id };
        }
    };
    if (n_empty_ > 0 && min_end >= from && min_end <= text.size()) {
        consider(min_end, first_empty_);
    }

    std::vector<stop_scan::open_word> & open = scan.open;
    // The loop runs on after a match, so that scan covers the whole text when the next call
    // resumes at n_fed.
    for (size_t i = scan.n_fed; i < text.size(); i++) {
        const unsigned char c = (unsigned char) text[i];
        size_t kept = 0;
        for (size_t k = 0; k < open.size(); k++) {
            stop_scan::open_word o = open[k];
            // A place before from is dropped for good, so a later call with a smaller from would
            // not find it again.
            if (o.start < from || !narrow(o.lo, o.hi, i - o.start, c)) {
                continue;
            }
            open[kept++] = o;
            // A word equal to the text since start is the shortest in its range and thus sits at
            // lo, so testing the front is enough.
            if (length(sorted_[o.lo]) == i + 1 - o.start && i + 1 >= min_end) {
                consider(o.start, sorted_[o.lo]);
            }
        }
        open.resize(kept);

        const uint32_t lo = first_.empty() ? 0 : first_[c], hi = first_.empty() ? 0 : first_[c + 1];
        if (lo < hi && i >= from) {
            open.push_back({ i, lo, hi });
            if (length(sorted_[lo]) == 1 && i + 1 >= min_end) {
                consider(i, sorted_[lo]);
            }
        }
    }
    scan.n_fed = std::max(scan.n_fed, text.size());
    return best;
}

size_t stop_words::open_prefix(const stop_scan & scan, size_t from) const {
    // Starts ascend, so the first one that qualifies gives the longest open end.
    for (const stop_scan::open_word & o : scan.open) {
        if (o.start >= from) {
            return o.start;
        }
    }
    return std::string::npos;
}
