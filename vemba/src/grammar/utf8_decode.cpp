// UTF-8 into code points, resumable: a text may end inside a character and the next one go on
// with it. Continuation bytes after a lead byte are not checked here; a text that begins with a
// continuation byte, or that does not continue a pending character, is invalid as a whole.
#include "grammar.h"

namespace {

// Length of a character by the high four bits of its lead byte; 0 for a continuation byte.
constexpr int lead_length[16] = { 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4 };

} // namespace

vemba_partial_utf8 decode_utf8_append(std::string_view src, vemba_partial_utf8 partial_start,
                                      std::vector<uint32_t> & out) {
    const size_t mark = out.size();
    const unsigned char * pos = reinterpret_cast<const unsigned char *>(src.data());
    const unsigned char * end = pos + src.size();

    uint32_t value    = partial_start.value;
    int32_t  n_remain = partial_start.n_remain;

    // Finish a pending character.
    while (pos < end && *pos != 0 && n_remain > 0) {
        if ((*pos >> 6) != 2) {
            out.resize(mark);
            out.push_back(0);
            return { 0, -1 };
        }
        value = (value << 6) + (*pos & 0x3F);
        ++pos;
        --n_remain;
    }
    if (partial_start.n_remain > 0 && n_remain == 0) {
        out.push_back(value);
    }

    while (pos < end && *pos != 0) {
        const unsigned char first = *pos;
        n_remain = lead_length[first >> 4] - 1;
        if (n_remain < 0) {
            out.resize(mark);
            out.push_back(0);
            return { 0, -1 };
        }
        value = first & ((1u << (7 - n_remain)) - 1);
        ++pos;
        while (pos < end && *pos != 0 && n_remain > 0) {
            value = (value << 6) + (*pos & 0x3F);
            ++pos;
            --n_remain;
        }
        if (n_remain == 0) {
            out.push_back(value);
        }
    }
    out.push_back(0);
    return { value, n_remain };
}

std::pair<std::vector<uint32_t>, vemba_partial_utf8> decode_utf8(std::string_view src,
                                                                 vemba_partial_utf8 partial_start) {
    std::vector<uint32_t> cpts;
    cpts.reserve(src.size() + 1);
    const vemba_partial_utf8 end_state = decode_utf8_append(src, partial_start, cpts);
    return { std::move(cpts), end_state };
}
