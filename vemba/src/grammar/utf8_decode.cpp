// UTF-8 into code points, resumable: a text may end inside a character and the next one go on
// with it. Only well-formed UTF-8 decodes: no overlong forms, no surrogates, nothing above
// U+10FFFF. A text that holds anything else, begins with a continuation byte or does not
// continue a pending character is invalid as a whole, so a grammar never admits bytes that are
// not text.
#include "grammar.h"

namespace {

// Length of a character by its lead byte; 0 for a byte that cannot begin one (a continuation
// byte, 0xC0 and 0xC1, which only begin overlong forms, and 0xF5 to 0xFF, which begin values
// above U+10FFFF).
inline int lead_length(unsigned char first) {
    if (first < 0x80) {
        return 1;
    }
    if (first < 0xC2) {
        return 0;
    }
    if (first < 0xE0) {
        return 2;
    }
    if (first < 0xF0) {
        return 3;
    }
    return first < 0xF5 ? 4 : 0;
}

// Whether byte may follow the bits decoded so far. The state tells the first continuation of a
// character apart from later ones: after a three-byte lead the value is below 0x10 with two
// bytes to come, while after a four-byte lead and its first continuation it is 0x10 or more;
// a four-byte lead alone is the only state with three to come. Only the first continuation
// can make a form overlong, a surrogate or too large.
inline bool continues(uint32_t value, int32_t n_remain, unsigned char byte) {
    if ((byte >> 6) != 2) {
        return false;
    }
    if (n_remain == 2 && value < 0x10) {
        return !(value == 0x0 && byte < 0xA0) && !(value == 0xD && byte > 0x9F);
    }
    if (n_remain == 3) {
        return !(value == 0x0 && byte < 0x90) && !(value == 0x4 && byte > 0x8F);
    }
    return true;
}

} // namespace

vemba_partial_utf8 decode_utf8_append(std::string_view src, vemba_partial_utf8 partial_start,
                                      std::vector<uint32_t> & out) {
    const size_t mark = out.size();
    const unsigned char * pos = reinterpret_cast<const unsigned char *>(src.data());
    const unsigned char * end = pos + src.size();

    const auto invalid = [&]() -> vemba_partial_utf8 {
        out.resize(mark);
        out.push_back(0);
        return { 0, -1 };
    };

    uint32_t value    = partial_start.value;
    int32_t  n_remain = partial_start.n_remain;

    // Finish a pending character.
    while (pos < end && *pos != 0 && n_remain > 0) {
        if (!continues(value, n_remain, *pos)) {
            return invalid();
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
        n_remain = lead_length(first) - 1;
        if (n_remain < 0) {
            return invalid();
        }
        value = first & ((1u << (7 - n_remain)) - 1);
        ++pos;
        while (pos < end && *pos != 0 && n_remain > 0) {
            if (!continues(value, n_remain, *pos)) {
                return invalid();
            }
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
