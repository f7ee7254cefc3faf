/*
 * Checks the conversions between 32-bit floats and the two 16-bit formats down to the bit. The
 * single-value functions are compared with hand-worked patterns, with a full round trip of all
 * 65536 halves, and with a slow reference that finds the nearest half by search. The row functions
 * are then compared element by element with the scalar ones, on each path the harness offers.
 */
#include "tezo.h"
#include "core/fp16.h"
#include "support/op_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Comparisons go through bit patterns because float equality cannot see a NaN's payload and takes
// -0 and +0 as equal.
uint32_t bits(float f) { return tezo_f32_bits(f); }
float from_bits(uint32_t u) { return tezo_bits_f32(u); }

// Plain, slow reference for f32 -> f16: exact rational arithmetic in double.
uint16_t ref_fp32_to_fp16(float f) {
    const uint32_t x = bits(f);
    const uint16_t sign = (x >> 16) & 0x8000;
    if (std::isnan(f)) {
        // A NaN keeps its sign and the top ten mantissa bits and is made quiet: 0xffc12345 has
        // 0x209 there and becomes 0xfe09.
        return sign | 0x7e00 | ((x >> 13) & 0x3ff);
    }
    const double a = std::fabs((double) f);
    // candidates: every finite f16 magnitude is k * 2^(e-24), find the nearest by brute force on
    // the two neighbours around a.
    if (a >= 65520.0) {
        // 65520 lies midway between the largest half, 65504, and 65536, and that tie already goes
        // to infinity.
        return sign | 0x7c00;
    }
    uint16_t best = 0;
    // Positive halves grow with their bit pattern, so a binary search over the patterns works. The
    // midpoint is rounded up because lo = mid would otherwise never advance once hi is lo + 1.
    for (uint32_t lo = 0, hi = 0x7c00; lo < hi;) {       // largest magnitude <= a
        const uint32_t mid = (lo + hi + 1) / 2;
        if ((double) tezo_compute_fp16_to_fp32((uint16_t) mid) <= a) { lo = mid; } else { hi = mid - 1; }
        best = (uint16_t) lo;
    }
    const double below = tezo_compute_fp16_to_fp32(best);
    // For best = 0x7bff the next pattern is infinity. The distance to it is infinite too, so
    // values from 65504 up to just below 65520 correctly stay at 0x7bff.
    const double above = tezo_compute_fp16_to_fp32((uint16_t) (best + 1));
    uint16_t r = best;
    // Rounds to the nearer neighbour, and a tie goes to the even pattern. 1 + 3 * 2^-11 lies
    // midway between 0x3c01 and 0x3c02; 0x3c01 is odd, so the result is 0x3c02.
    if (a - below > above - a || (a - below == above - a && (best & 1))) {
        r = (uint16_t) (best + 1);
    }
    return sign | r;
}

} // namespace

TEST(Fp16, EveryHalfRoundTrips) {
    // The counter is wider than 16 bits because a uint16_t would wrap to 0 and never end the loop.
    for (uint32_t i = 0; i < 65536; i++) {
        const uint16_t h = (uint16_t) i;
        const float f = tezo_fp16_to_fp32(h);
        const uint16_t back = tezo_fp32_to_fp16(f);
        // An exponent of all ones with a nonzero mantissa is a NaN; with a zero mantissa it is
        // infinity, which must come back unchanged.
        const bool is_nan = (h & 0x7c00) == 0x7c00 && (h & 0x3ff);
        // a NaN comes back quiet with its payload
        EXPECT_EQ(back, is_nan ? (uint16_t) (h | 0x0200) : h) << "half 0x" << std::hex << i;
    }
}

TEST(Fp16, HalfToFloatSpecialValues) {
    EXPECT_EQ(tezo_fp16_to_fp32(0x0001), 0x1p-24f);
    EXPECT_EQ(tezo_fp16_to_fp32(0x03ff), 1023 * 0x1p-24f);
    EXPECT_EQ(bits(tezo_fp16_to_fp32(0x8000)), 0x80000000u);
    EXPECT_EQ(bits(tezo_fp16_to_fp32(0x7c00)), 0x7f800000u);
    EXPECT_EQ(bits(tezo_fp16_to_fp32(0xfc00)), 0xff800000u);
    EXPECT_EQ(bits(tezo_fp16_to_fp32(0x7c01)), 0x7fc02000u);  // payload on top, quiet bit set
    EXPECT_EQ(tezo_fp16_to_fp32(0x3c00), 1.0f);
}

TEST(Fp16, FloatToHalfMatchesReference) {
    struct { uint32_t f; uint16_t h; } cases[] = {
        { bits(65520.0f), 0x7c00 }, { bits(65504.0f), 0x7bff }, { bits(-65520.0f), 0xfc00 },
        { bits(1.0f), 0x3c00 }, { bits(0x1p-24f), 0x0001 }, { bits(0x1p-25f), 0x0000 },
        { 0x33000001u, 0x0001 },                 // just above half of the smallest subnormal
        { bits(1.5f * 0x1p-24f), 0x0002 },       // tie between 1 and 2 subnormal units: to even
        { bits(2.5f * 0x1p-24f), 0x0002 },
        { bits(0x1p-14f), 0x0400 }, { bits(1.0f + 0x1p-11f), 0x3c00 },  // tie, even stays
        { bits(1.0f + 3 * 0x1p-11f), 0x3c02 },   // tie, odd rounds up
        { 0x7f800000u, 0x7c00 }, { 0xff800000u, 0xfc00 }, { 0x7f800001u, 0x7e00 },
        { 0xffc12345u, 0xfe09 }, { 0x00000001u, 0x0000 }, { 0x80000001u, 0x8000 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(tezo_fp32_to_fp16(from_bits(c.f)), c.h) << "f32 0x" << std::hex << c.f;
        // The reference has to meet the same hand-worked values before the random loop below
        // relies on it.
        EXPECT_EQ(ref_fp32_to_fp16(from_bits(c.f)), c.h) << "reference, f32 0x" << std::hex << c.f;
    }
    vk_test::rng r(7);
    for (int i = 0; i < 200000; i++) {
        // exponents concentrated around the f16 range so that every rounding regime is hit
        uint32_t u = r.next_u32();
        // Biased exponents 100 to 147 stand for 2^-27 to 2^20. That covers values that vanish to
        // zero, subnormal and normal halves, and overflow to infinity.
        const uint32_t e = 100 + (u >> 24) % 48;
        u = (u & 0x807fffffu) | (e << 23);
        ASSERT_EQ(tezo_fp32_to_fp16(from_bits(u)), ref_fp32_to_fp16(from_bits(u))) << "f32 0x" << std::hex << u;
    }
}

TEST(Bf16, ScalarRule) {
    // The low 16 bits are rounded away, ties to even: 0x3f808000 stays at 0x3f80, while 0x3f818000
    // goes up to 0x3f82. The largest finite float rounds to infinity. The NaN 0x7f800001 needs its
    // quiet bit set, since just dropping its low bits would leave infinity.
    struct { uint32_t f; uint16_t h; } cases[] = {
        { bits(1.0f), 0x3f80 }, { 0x7f7fffffu, 0x7f80 }, { 0x00000001u, 0x0000 }, { 0x80000001u, 0x8000 },
        { 0x7f800001u, 0x7fc0 }, { 0x3f808000u, 0x3f80 }, { 0x3f818000u, 0x3f82 },
        { 0x7f800000u, 0x7f80 }, { 0xff800000u, 0xff80 }, { 0xffc00001u, 0xffc0 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(tezo_fp32_to_bf16(from_bits(c.f)).bits, c.h) << "f32 0x" << std::hex << c.f;
    }
    // Widening only moves the 16 bits to the top half, so it is exact and keeps even a NaN's
    // payload.
    EXPECT_EQ(bits(tezo_bf16_to_fp32(tezo_bf16_t{0x3f80})), 0x3f800000u);
    EXPECT_EQ(bits(tezo_bf16_to_fp32(tezo_bf16_t{0xffc1})), 0xffc10000u);
}

// Rows take the SIMD path when the machine has it; every element must equal the scalar rule.
TEST(Fp16, RowsEqualScalarRuleOnBothPaths) {
    vk_test::rng r(11);
    const int64_t n = 65536 + 13;  // a tail after the vector groups
    std::vector<uint16_t> halves(n);
    for (int64_t i = 0; i < n; i++) {
        // The first 65536 entries are every possible half once; the rest are random and fill the
        // tail.
        halves[i] = (uint16_t) (i < 65536 ? i : r.next_u32());
    }
    std::vector<float> floats(n);
    for (int64_t i = 0; i < n; i++) {
        uint32_t u = r.next_u32();
        // Every third value gets an exponent near the half range. Purely random bits would mostly
        // overflow or vanish and seldom reach the rounding steps.
        if (i % 3 == 0) {
            u = (u & 0x807fffffu) | ((100 + (u >> 24) % 48) << 23);
        }
        floats[i] = from_bits(u);
    }

    for (bool scalar : vk_test::paths()) {
        // The guard selects the path for one pass of the loop, so all four row calls must stay
        // within its scope.
        vk_test::scalar_scope guard(scalar);
        std::vector<float> f32(n);
        std::vector<uint16_t> f16(n);
        std::vector<tezo_bf16_t> b16(n);
        std::vector<float> b32(n);
        tezo_fp16_to_fp32_row(halves.data(), f32.data(), n);
        tezo_fp32_to_fp16_row(floats.data(), f16.data(), n);
        tezo_fp32_to_bf16_row(floats.data(), b16.data(), n);
        // This reads what the line above wrote, so the order matters, and the check below expects
        // each result to be b16 shifted up by 16 bits.
        tezo_bf16_to_fp32_row(b16.data(), b32.data(), n);
        for (int64_t i = 0; i < n; i++) {
            ASSERT_EQ(bits(f32[i]), bits(tezo_compute_fp16_to_fp32(halves[i]))) << "scalar=" << scalar << " i=" << i;
            ASSERT_EQ(f16[i], tezo_compute_fp32_to_fp16(floats[i])) << "scalar=" << scalar << " i=" << i;
            ASSERT_EQ(b16[i].bits, tezo_compute_fp32_to_bf16(floats[i]).bits) << "scalar=" << scalar << " i=" << i;
            ASSERT_EQ(bits(b32[i]), (uint32_t) b16[i].bits << 16) << "scalar=" << scalar << " i=" << i;
        }
    }
    // n <= 0 writes nothing
    float sentinel = 42.0f;
    tezo_fp16_to_fp32_row(halves.data(), &sentinel, 0);
    // A negative count must be treated as empty; read as an unsigned length it would be enormous.
    tezo_fp16_to_fp32_row(halves.data(), &sentinel, -3);
    EXPECT_EQ(sentinel, 42.0f);
}
