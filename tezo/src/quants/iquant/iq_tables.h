// The constant tables of the i-quant formats: the 16 values of the non-linear formats, the sign
// tables, and the six grids decoded at compile time from their code lists (iq_codebooks.inc,
// written by scripts/gen-iq-codebooks.py). A grid entry holds the sign-free values of one group,
// byte j the value of weight j; grid entry k belongs to the k-th smallest code of its list.
#pragma once

#include "tezo-quants.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "quants/iquant/iq_codebooks.inc"

// The values a 4-bit code of iq4_nl and iq4_xs stands for.
inline constexpr int8_t kvalues_iq4nl[16] = { -127, -104, -83, -65, -49, -35, -22, -10,
                                              1,    13,   25,  38,  53,  69,  89,  113 };

namespace iq_tables_detail {

constexpr int parity(unsigned v) {
    int p = 0;
    for (; v; v &= v - 1) p ^= 1;
    return p;
}

// Entry i: the 7 sign bits of i and an eighth that makes the count of negative weights even.
constexpr std::array<uint8_t, 128> make_ksigns() {
    std::array<uint8_t, 128> t{};
    for (unsigned i = 0; i < 128; i++) t[i] = (uint8_t) (i | (parity(i) << 7));
    return t;
}

// The grid of an 8-weight list: byte j of entry k is the value of the level of weight j.
template <size_t N>
constexpr std::array<uint64_t, N> decode8(const uint16_t (&codes)[N], const uint8_t (&value)[3]) {
    std::array<uint64_t, N> g{};
    for (size_t k = 0; k < N; k++) {
        uint64_t e = 0;
        for (int j = 0; j < 8; j++) {
            const int l = (codes[k] >> (2 * j)) & 3;
            e |= (uint64_t) (l < 3 ? value[l] : 0) << (8 * j);
        }
        g[k] = e;
    }
    return g;
}

// The grid of a 4-weight list.
template <size_t N>
constexpr std::array<uint32_t, N> decode4(const uint16_t (&codes)[N], const uint8_t (&value)[8]) {
    std::array<uint32_t, N> g{};
    for (size_t k = 0; k < N; k++) {
        uint32_t e = 0;
        for (int j = 0; j < 4; j++) e |= (uint32_t) value[(codes[k] >> (3 * j)) & 7] << (8 * j);
        g[k] = e;
    }
    return g;
}

// Codes of a list: strictly ascending, within bits, and in the 2-bit lists no level 3.
template <size_t N>
constexpr bool well_formed(const uint16_t (&codes)[N], int bits) {
    for (size_t k = 0; k < N; k++) {
        if (k > 0 && codes[k] <= codes[k - 1]) return false;
        if (bits == 3 && codes[k] >= 4096) return false;
        if (bits == 2) {
            for (int j = 0; j < 8; j++) {
                if (((codes[k] >> (2 * j)) & 3) == 3) return false;
            }
        }
    }
    return true;
}

inline constexpr uint8_t k2bit_values[3] = { 8, 25, 43 };
inline constexpr uint8_t k1bit_values[3] = { 0xFF, 0x00, 0x01 };   // -1, 0, +1 as int8
inline constexpr uint8_t kiq3xxs_values[8] = { 4, 12, 20, 28, 36, 44, 52, 62 };
inline constexpr uint8_t kiq3s_values[8] = { 1, 3, 5, 7, 9, 11, 13, 15 };

} // namespace iq_tables_detail

static_assert(iq_tables_detail::well_formed(kgrid_2bit_256, 2) && iq_tables_detail::well_formed(kgrid_2bit_512, 2) &&
                  iq_tables_detail::well_formed(kgrid_2bit_1024, 2) && iq_tables_detail::well_formed(kgrid_1bit_2048, 2) &&
                  iq_tables_detail::well_formed(kgrid_256, 3) && iq_tables_detail::well_formed(kgrid_512, 3),
              "a code list out of order or out of range");

// A 7-bit sign index expanded to 8 sign bits (bit j set: weight j of the group negative).
inline constexpr std::array<uint8_t, 128> ksigns_iq2xs = iq_tables_detail::make_ksigns();

// The byte form of ksigns_iq2xs for the dot products: byte j is -1 (0xFF) or +1.
inline constexpr std::array<uint64_t, 128> keven_signs_q2xs = [] {
    std::array<uint64_t, 128> t{};
    for (int i = 0; i < 128; i++) {
        uint64_t e = 0;
        for (int j = 0; j < 8; j++) e |= (uint64_t) (((ksigns_iq2xs[i] >> j) & 1) ? 0xFF : 0x01) << (8 * j);
        t[i] = e;
    }
    return t;
}();

inline constexpr std::array<uint64_t, 256> iq2xxs_grid = iq_tables_detail::decode8(kgrid_2bit_256, iq_tables_detail::k2bit_values);
inline constexpr std::array<uint64_t, 512> iq2xs_grid = iq_tables_detail::decode8(kgrid_2bit_512, iq_tables_detail::k2bit_values);
inline constexpr std::array<uint64_t, 1024> iq2s_grid = iq_tables_detail::decode8(kgrid_2bit_1024, iq_tables_detail::k2bit_values);
inline constexpr std::array<uint32_t, 256> iq3xxs_grid = iq_tables_detail::decode4(kgrid_256, iq_tables_detail::kiq3xxs_values);
inline constexpr std::array<uint32_t, 512> iq3s_grid = iq_tables_detail::decode4(kgrid_512, iq_tables_detail::kiq3s_values);
// Bytes are int8: -1, 0 or +1.
inline constexpr std::array<uint64_t, NGRID_IQ1S> iq1s_grid = iq_tables_detail::decode8(kgrid_1bit_2048, iq_tables_detail::k1bit_values);

// The two 16-value halves of a 2-bit sub-block (iq2_xs, iq2_s): d * (0.5 + s) / 4 for the
// scale nibbles of sc, low nibble first.
static inline void iq2_half_scales(float d, uint8_t sc, float * db) {
    db[0] = d * (0.5f + (float) (sc & 15)) * 0.25f;
    db[1] = d * (0.5f + (float) (sc >> 4)) * 0.25f;
}

// The half-precision super-block scale of iq1_m, from the top nibbles of its four scale words.
static inline float iq1m_super_scale(const block_iq1_m & b, float (*h)(tezo_fp16_t)) {
    uint16_t sc[4];
    __builtin_memcpy(sc, b.scales, 8);
    iq1m_scale_t s;
    s.u16 = (uint16_t) ((sc[0] >> 12) | ((sc[1] >> 8) & 0x00F0) | ((sc[2] >> 4) & 0x0F00) | (sc[3] & 0xF000));
    return h(s.f16);
}
