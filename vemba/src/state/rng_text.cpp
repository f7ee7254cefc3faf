#include "state/rng_text.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <sstream>

namespace {

constexpr size_t   N     = 624;
constexpr size_t   M     = 397;
constexpr uint32_t A     = 0x9908B0DFu;
constexpr uint32_t UPPER = 0x80000000u;
constexpr uint32_t LOWER = 0x7FFFFFFFu;

using window = std::array<uint32_t, N>;

#if defined(__GLIBCXX__)
// This standard library prints its state table as generated in blocks, followed by the index of
// the next word to temper, instead of the window. The window holds the last N words produced;
// those of the current block that are not used yet replaced older ones, which the recurrence
// x[k + N] = x[k + M] ^ twist(upper(x[k]), lower(x[k + 1])) gives back: x[k + N] ^ x[k + M]
// tells the low bit of the twisted word by its top bit, and with it the word itself.
window window_of(const std::mt19937 & rng) {
    std::ostringstream os;
    os << rng;
    std::istringstream is(os.str());
    std::array<uint32_t, 2 * N> y{};  // y[N + t]: block word t; y[t]: the block before
    for (size_t t = 0; t < N; t++) {
        is >> y[N + t];
    }
    size_t p = N;
    is >> p;
    window w{};
    if (p >= N || p == 0) {
        for (size_t t = 0; t < N; t++) {
            w[t] = y[N + t];
        }
        return w;
    }
    // Step k recovers the top bit of y[k] and the low bits of y[k + 1]; going down from N - 1,
    // every word a step reads is whole by then.
    for (size_t k = N; k-- > p - 1;) {
        const uint32_t t = y[k + N] ^ y[k + M];
        const uint32_t odd = t >> 31;
        const uint32_t twisted = ((t ^ (odd ? A : 0u)) << 1) | odd;
        y[k] = (y[k] & LOWER) | (twisted & UPPER);
        if (k + 1 < N) {
            y[k + 1] = (y[k + 1] & UPPER) | (twisted & LOWER);
        }
    }
    for (size_t t = 0; t < N; t++) {
        w[t] = y[p + t];
    }
    return w;
}

std::mt19937 generator_of(const window & w) {
    // The window as a spent block: the next draw generates the block that follows it.
    std::ostringstream os;
    for (size_t t = 0; t < N; t++) {
        os << w[t] << ' ';
    }
    os << N;
    std::istringstream is(os.str());
    std::mt19937 rng;
    is >> rng;
    return rng;
}
#else
// Libraries that follow the standard print and read the window itself.
window window_of(const std::mt19937 & rng) {
    std::ostringstream os;
    os << rng;
    std::istringstream is(os.str());
    window w{};
    for (size_t t = 0; t < N; t++) {
        is >> w[t];
    }
    return w;
}

std::mt19937 generator_of(const window & w) {
    std::ostringstream os;
    for (size_t t = 0; t < N; t++) {
        os << (t ? " " : "") << w[t];
    }
    std::istringstream is(os.str());
    std::mt19937 rng;
    is >> rng;
    return rng;
}
#endif

} // namespace

std::string vemba_rng_to_text(const std::mt19937 & rng) {
    const window w = window_of(rng);
    std::string text;
    text.reserve(N * 11);
    char buf[16];
    for (size_t t = 0; t < N; t++) {
        const int n = snprintf(buf, sizeof(buf), t ? " %u" : "%u", (unsigned) w[t]);
        text.append(buf, (size_t) n);
    }
    return text;
}

bool vemba_rng_from_text(const char * text, size_t len, std::mt19937 & rng) {
    window w{};
    size_t i = 0;
    for (size_t t = 0; t < N; t++) {
        while (i < len && isspace((unsigned char) text[i])) {
            i++;
        }
        if (i == len || !isdigit((unsigned char) text[i])) {
            return false;
        }
        uint64_t v = 0;
        while (i < len && isdigit((unsigned char) text[i])) {
            v = v * 10 + (uint64_t) (text[i] - '0');
            if (v > UINT32_MAX) {
                return false;
            }
            i++;
        }
        if (i < len && !isspace((unsigned char) text[i])) {
            return false;
        }
        w[t] = (uint32_t) v;
    }
    while (i < len && isspace((unsigned char) text[i])) {
        i++;
    }
    if (i != len) {
        return false;
    }
    rng = generator_of(w);
    return true;
}
