// Rotary embedding in the three layouts, with YaRN and xPos, f32 and f16, against a
// double-precision reference that follows the f32 angle recurrence of the definition.
#include "support/op_harness.h"

using namespace vk_test;

namespace {

struct rope_case {
    tezo_type type;
    shape ne;  // [ne0, heads, tokens, batch]
    int n_dims, mode, n_ctx, n_orig_ctx;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
    // Zero switches the xPos scaling off in rope_ref and keeps build_rope away from the xPos
    // builder; a nonzero value divides the position in the exponent of zeta.
    float xpos_base;
    bool xpos_down;
};

// Starts from a copy of the input and overwrites the rotated elements. With forward = false the
// sine changes sign and nothing else does: mscale and zeta apply alike in both directions, so the
// backward result is the transpose of the forward map and equals its inverse only when those
// factors are 1.
std::vector<double> rope_ref(const std::vector<float> & x, const std::vector<int32_t> & pos, const rope_case & c,
                             bool forward) {
    const int64_t ne0 = c.ne[0], ne1 = c.ne[1], ne2 = c.ne[2];
    // With n_dims 16 and base 10000 this is 10000^(-1/8), about 0.316, the ratio between the
    // angles of neighbouring pairs. It stays f32 because the angles are multiplied by it step by
    // step and the rounding of those products belongs to the expected result.
    const float theta_scale = powf(c.freq_base, -2.0f / (float) c.n_dims);
    float dims[2];
    tezo_rope_yarn_corr_dims(c.n_dims, c.n_orig_ctx, c.freq_base, c.beta_fast, c.beta_slow, dims);
    // Both limits are used only when ext_factor is nonzero. The 0.001 floor keeps the division in
    // the ramp defined when they coincide.
    const double low = dims[0], width = std::max(0.001, (double) dims[1] - dims[0]);
    const double mscale = c.ext_factor != 0 ? c.attn_factor * (1.0 + 0.1 * std::log(1.0 / c.freq_scale)) : c.attn_factor;
    const double sign = forward ? 1.0 : -1.0;
    // index is an element index, so index / 2 is the pair number. The ramp is 1 up to low and
    // falls to 0 at low + width, moving the angle from the unscaled te to freq_scale * te. For
    // ext_factor 1, freq_scale 0.25 and a pair a quarter of the way along, mix is 0.75 and theta =
    // 0.0625 te + 0.75 te = 0.8125 te.
    auto angle = [&](float te, int64_t index, double * cs, double * sn) {
        const double interp = (double) c.freq_scale * te;
        double theta = interp;
        if (c.ext_factor != 0) {
            const double ramp = 1.0 - std::min(1.0, std::max(0.0, ((double) (index / 2) - low) / width));
            const double mix = ramp * c.ext_factor;
            theta = interp * (1 - mix) + (double) te * mix;
        }
        *cs = std::cos(theta) * mscale;
        *sn = std::sin(theta) * mscale * sign;
    };
    std::vector<double> y = widen(x);
    for (size_t r = 0; r < x.size() / ne0; r++) {
        // Rows run over heads, then tokens, then batches, and the batches share the positions.
        // With 2 heads and 4 tokens, row 9 gives 9 / 2 = 4, then 4 % 4 = 0: the first token of the
        // second batch.
        const int64_t i2 = (int64_t) (r / ne1) % ne2;
        const int32_t p = pos[i2];
        const float * s = &x[r * ne0];
        double * d = &y[r * ne0];
        if (c.mode & 4) {
            const int64_t h = c.n_dims / 2;
            // The first angle stops growing at n_ctx - 2 and the second counts the positions
            // beyond it. For n_ctx 3, position 37 gives th = 1 and bt = 36.
            float th = (float) std::min(p, c.n_ctx - 2), bt = (float) std::max(p - (c.n_ctx - 2), 0);
            for (int64_t i0 = 0; i0 < ne0 / 4; i0++) {
                const double cs = std::cos(th), sn = std::sin(th) * sign, cb = std::cos(bt), sb = std::sin(bt) * sign;
                th *= theta_scale;
                bt *= theta_scale;
                // The row is four blocks of h elements: th rotates block 0 with block 1, bt
                // rotates block 2 with block 3. The loop covers the whole row when n_dims is ne0 /
                // 2, as in the 32-wide cases with n_dims 16.
                const double x0 = s[i0], x1 = s[i0 + h], x2 = s[i0 + c.n_dims], x3 = s[i0 + 3 * h];
                d[i0] = x0 * cs - x1 * sn;
                d[i0 + h] = x0 * sn + x1 * cs;
                d[i0 + c.n_dims] = x2 * cb - x3 * sb;
                d[i0 + 3 * h] = x2 * sb + x3 * cb;
            }
        } else if (c.mode & 2) {
            const int64_t h = c.n_dims / 2;
            float te = (float) p;
            for (int64_t i = 0; i < h; i++) {
                double cs, sn;
                // Index 0 is passed for all pairs, so the YaRN ramp is constant along the row
                // here, while the layout below lets it vary with i0.
                angle(te, 0, &cs, &sn);
                te *= theta_scale;
                const double x0 = s[i], x1 = s[i + h];
                d[i] = x0 * cs - x1 * sn;
                d[i + h] = x0 * sn + x1 * cs;
            }
        } else {
            float te = (float) p;
            // Runs to ne0, not n_dims: the 18-wide case with n_dims 16 has its ninth pair rotated
            // too, with the angle recurrence simply carried on.
            for (int64_t i0 = 0; i0 < ne0; i0 += 2) {
                double cs, sn;
                angle(te, i0, &cs, &sn);
                te *= theta_scale;
                double zeta = 1.0;
                if (c.xpos_base != 0) {
                    // The base grows from 0.4 / 1.4, about 0.286, at the start of the row towards
                    // 1 at its end, so early pairs shrink fastest as p grows. Position 0 gives 1
                    // for all pairs, and xpos_down takes the reciprocal.
                    zeta = std::pow((i0 + 0.4 * ne0) / (1.4 * ne0), (double) p / c.xpos_base);
                    if (c.xpos_down) zeta = 1.0 / zeta;
                }
                const double x0 = s[i0], x1 = s[i0 + 1];
                d[i0] = (x0 * cs - x1 * sn) * zeta;
                d[i0 + 1] = (x0 * sn + x1 * cs) * zeta;
            }
        }
    }
    return y;
}

tezo_tensor * build_rope(tezo_context * ctx, const rope_case & c, const std::vector<float> & x,
                         const std::vector<int32_t> & pos, bool back) {
    tezo_tensor * a = make(ctx, c.type, c.ne, x);
    tezo_tensor * b = make_i32(ctx, { c.ne[2] }, pos);
    if (back) {
        return tezo_rope_back(ctx, a, b, c.n_dims, c.mode, c.n_ctx, c.n_orig_ctx, c.freq_base, c.freq_scale, c.ext_factor,
                              c.attn_factor, c.beta_fast, c.beta_slow, c.xpos_base, c.xpos_down);
    }
    // This builder receives neither freq_base nor the scaling fields, yet rope_ref still reads
    // them from the case. An xPos case therefore has to hold the values the builder works with, as
    // the two with base 10000 and scale 1 do.
    if (c.xpos_base != 0) return tezo_rope_xpos_inplace(ctx, a, b, c.n_dims, c.xpos_base, c.xpos_down);
    return tezo_rope_custom(ctx, a, b, c.n_dims, c.mode, c.n_ctx, c.n_orig_ctx, c.freq_base, c.freq_scale, c.ext_factor,
                            c.attn_factor, c.beta_fast, c.beta_slow);
}

std::vector<int32_t> positions(int64_t n) {
    std::vector<int32_t> p;
    // Gives 0, 37, 74, 10, 47 and so on: out of order and without repeats for up to 101 tokens, so
    // a kernel that used the token index in place of its position would not match.
    for (int64_t i = 0; i < n; i++) p.push_back((int32_t) (i * 37 % 101));
    return p;
}

class Rope : public ::testing::TestWithParam<rope_case> {};

TEST_P(Rope, ForwardAndBackMatchReference) {
    const rope_case c = GetParam();
    // The reference has to start from the values the tensor holds after conversion to its type;
    // otherwise the f16 input rounding would count as an error of the operation.
    const auto x = stored_as(c.type, random(41, count(c.ne)));
    const auto pos = positions(c.ne[2]);
    // f16 results round once to 11 bits; f32 ones differ from the reference by the rounding of
    // the f32 angles and products.
    const double rtol = c.type == TEZO_TYPE_F16 ? 1e-3 : 2e-5, atol = c.type == TEZO_TYPE_F16 ? 1e-3 : 2e-5;
    for (bool back : { false, true }) {
        if (back && (c.mode & 4)) continue;  // no gradient form for GLM
        const auto got = compute_all([&](tezo_context * ctx) { return build_rope(ctx, c, x, pos, back); });
        EXPECT_TRUE(near(got, rope_ref(x, pos, c, !back), rtol, atol)) << (back ? "back" : "forward");
    }
}

constexpr float B = 10000.0f;
// Beyond type and layout, the cases vary the edges: a row wider than n_dims (18 over 16, 128 over
// 64, 96 over 48), a batch of two, YaRN at two scales, n_ctx 2 and 3 for the capped angle, and
// xPos in both directions.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Rope,
    ::testing::Values(rope_case{ TEZO_TYPE_F32, { 64, 3, 5 }, 64, 0, 0, 0, B, 1, 0, 1, 0, 0, 0, false },
                      rope_case{ TEZO_TYPE_F32, { 18, 2, 4, 2 }, 16, 0, 0, 4096, B, 0.25f, 1, 1, 32, 1, 0, false },
                      rope_case{ TEZO_TYPE_F32, { 128, 2, 3 }, 64, 2, 0, 0, B, 1, 0, 1, 0, 0, 0, false },
                      rope_case{ TEZO_TYPE_F32, { 80, 4, 3 }, 80, 2, 0, 2048, 500000.0f, 0.5f, 1, 1, 32, 1, 0, false },
                      rope_case{ TEZO_TYPE_F16, { 64, 3, 4 }, 64, 0, 0, 0, B, 1, 0, 1, 0, 0, 0, false },
                      rope_case{ TEZO_TYPE_F16, { 96, 2, 3 }, 48, 2, 0, 4096, B, 0.25f, 1, 1, 32, 1, 0, false },
                      rope_case{ TEZO_TYPE_F32, { 32, 2, 3 }, 16, 4, 2, 0, B, 1, 0, 1, 0, 0, 0, false },
                      rope_case{ TEZO_TYPE_F16, { 32, 2, 4 }, 16, 4, 3, 0, B, 1, 0, 1, 0, 0, 0, false },
                      rope_case{ TEZO_TYPE_F32, { 24, 2, 3 }, 24, 0, 0, 0, B, 1, 0, 1, 0, 0, 512.0f, false },
                      rope_case{ TEZO_TYPE_F32, { 24, 2, 3 }, 24, 0, 0, 0, B, 1, 0, 1, 0, 0, 512.0f, true }));

TEST(Rope, ForwardThenBackRestoresTheInput) {
    for (int mode : { 0, 2 }) {
        // The magnitude is 1 here (ext_factor 0, attn_factor 1, no xPos), which makes the backward
        // form a true inverse. With a magnitude m the round trip would return the input times m *
        // m.
        const rope_case c{ TEZO_TYPE_F32, { 64, 4, 6 }, 64, mode, 0, 0, B, 1, 0, 1, 0, 0, 0, false };
        const auto x = random(42, count(c.ne));
        const auto pos = positions(c.ne[2]);
        const auto got = compute_all([&](tezo_context * ctx) {
            tezo_tensor * fwd = build_rope(ctx, c, x, pos, false);
            return tezo_rope_back(ctx, fwd, make_i32(ctx, { c.ne[2] }, pos), c.n_dims, c.mode, 0, 0, B, 1, 0, 1, 0, 0, 0, false);
        });
        EXPECT_TRUE(near(got, widen(x), 1e-5, 1e-6)) << "mode " << mode;  // two rotations by opposite angles
    }
}

TEST(Rope, YarnMagnitudeAtPositionZero) {
    // Position 0: cos 1, sin 0, so the row is only scaled by attn_factor * (1 + 0.1 ln(1/freq_scale)).
    const rope_case c{ TEZO_TYPE_F32, { 16, 2, 1 }, 16, 0, 0, 4096, B, 0.25f, 1.0f, 1.0f, 32, 1, 0, false };
    const auto x = random(43, count(c.ne));
    const auto got = compute_all([&](tezo_context * ctx) { return build_rope(ctx, c, x, { 0 }, false); });
    const double m = 1.0 + 0.1 * std::log(4.0);
    std::vector<double> want;
    for (float v : x) want.push_back(v * m);
    EXPECT_TRUE(near(got, want, 1e-6, 0));  // one f32 product with the rounded magnitude
    // Without YaRN the magnitude is attn_factor alone.
    const rope_case plain{ TEZO_TYPE_F32, { 16, 2, 1 }, 16, 0, 0, 4096, B, 0.25f, 0.0f, 1.0f, 32, 1, 0, false };
    // freq_scale is still 0.25, but it multiplies a zero angle, and attn_factor is 1, so the
    // values must come back bit for bit.
    EXPECT_TRUE(same_bits(compute_all([&](tezo_context * ctx) { return build_rope(ctx, plain, x, { 0 }, false); }), x));
}

TEST(Rope, NeoxCopiesTheUnrotatedTail) {
    const rope_case c{ TEZO_TYPE_F32, { 128, 2, 2 }, 64, 2, 0, 0, B, 1, 0, 1, 0, 0, 0, false };
    const auto x = random(44, count(c.ne));
    const auto got = compute_all([&](tezo_context * ctx) { return build_rope(ctx, c, x, { 5, 9 }, false); });
    // Two heads times two tokens make four rows. Both positions are nonzero, so the first 64
    // elements really rotate while the other 64 must stay exactly equal.
    for (size_t r = 0; r < 4; r++)
        for (int i = 64; i < 128; i++) EXPECT_EQ(got[r * 128 + i], x[r * 128 + i]);
}

TEST(RopeDeath, RefusesBadDimsAndTypes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<float> x(16 * 2, 0.5f);
    // 7 fits in the 16-wide row, so evenness is the condition it breaks. The 18 below is even and
    // breaks the width limit instead.
    EXPECT_DEATH(compute_once([&](tezo_context * ctx) {
                     return tezo_rope(ctx, make(ctx, TEZO_TYPE_F32, { 16, 1, 2 }, x), make_i32(ctx, { 2 }, { 0, 1 }), 7, 0, 0);
                 }),
                 assert_text("n_dims % 2 == 0"));
    EXPECT_DEATH(compute_once([&](tezo_context * ctx) {
                     return tezo_rope(ctx, make(ctx, TEZO_TYPE_F32, { 16, 1, 2 }, x), make_i32(ctx, { 2 }, { 0, 1 }), 18, 0, 0);
                 }),
                 assert_text("n_dims <= ne0"));
    // The dimensions are valid here, which leaves the element type as the reason for the failure.
    EXPECT_DEATH(compute_once([&](tezo_context * ctx) {
                     return tezo_rope(ctx, make(ctx, TEZO_TYPE_F64, { 16, 1, 2 }, x), make_i32(ctx, { 2 }, { 0, 1 }), 16, 0, 0);
                 }),
                 assert_text("false"));
    // An odd row cannot be rotated in pairs.
    const std::vector<float> odd(15 * 2, 0.5f);
    // n_dims 14 is even and below 15, so it passes the two checks tested above and the row width
    // itself is refused.
    EXPECT_DEATH(compute_once([&](tezo_context * ctx) {
                     return tezo_rope(ctx, make(ctx, TEZO_TYPE_F32, { 15, 1, 2 }, odd), make_i32(ctx, { 2 }, { 0, 1 }), 14, 0, 0);
                 }),
                 assert_text("ne0 % 2 == 0"));
}

} // namespace
