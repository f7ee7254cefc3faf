// The image kernels: transposed convolutions and the convolutions built on patch extraction
// against direct double-precision references, patches, pooling, upscaling and padding.
#include "support/op_harness.h"

#include <cfloat>

using namespace vk_test;

namespace {

// Sizes of one case: kernel length, output and input channels, input length and stride. The type
// is that of the kernel; the input is made as f32 in every case.
struct ct1_case {
    tezo_type type;
    int64_t K, Cout, Cin, L;
    int s0;
};

// With stride 2 the result has (2 - 1) * 2 + 3 = 5 positions: input 0 covers 0 to 2 and input 1
// covers 2 to 4.
TEST(ConvTranspose1d, OnesExample) {
    const auto got = compute_all([](tezo_context * ctx) {
        return tezo_conv_transpose_1d(ctx, make(ctx, TEZO_TYPE_F32, { 3, 1, 1 }, { 1, 1, 1 }),
                                      make(ctx, TEZO_TYPE_F32, { 2, 1 }, { 1, 1 }), 2, 0, 1);
    });
    EXPECT_EQ(got, (std::vector<float>{ 1, 1, 2, 1, 1 }));  // position 2 is reached from both inputs
}

TEST(ConvTranspose1d, MatchesDirectReference) {
    // Channel counts 17, 33 and 65 are one above a power of two, so a loop that takes 16 or 32
    // channels at a time has one left over, while 32 leaves none.
    const ct1_case cases[] = {
        { TEZO_TYPE_F32, 3, 2, 1, 4, 2 },  { TEZO_TYPE_F32, 1, 3, 17, 5, 1 }, { TEZO_TYPE_F32, 4, 5, 33, 9, 3 },
        { TEZO_TYPE_F16, 3, 2, 1, 4, 2 },  { TEZO_TYPE_F16, 5, 3, 32, 7, 2 }, { TEZO_TYPE_F16, 2, 4, 65, 3, 1 },
    };
    for (const ct1_case & c : cases) {
        SCOPED_TRACE(std::string(tezo_type_name(c.type)) + " K " + std::to_string(c.K) + " Cin " + std::to_string(c.Cin));
        // The kernel goes through its storage type first, so the reference multiplies by the
        // values the tensor really holds.
        const auto w = stored_as(c.type, random(20, c.K * c.Cout * c.Cin));
        const auto x = random(21, c.L * c.Cin);
        // The f16 form rounds the input to f16 before its products.
        const auto xr = c.type == TEZO_TYPE_F16 ? stored_as(TEZO_TYPE_F16, x) : x;
        // The last input starts at (L - 1) * s0 and reaches K positions further; the first case
        // gives (4 - 1) * 2 + 3 = 9.
        const int64_t OL = (c.L - 1) * c.s0 + c.K;
        std::vector<double> want(OL * c.Cout, 0.0);
        // The reference scatters: input i adds its scaled kernel at i * s0, and contributions add
        // up where kernels overlap. The kernel is indexed [Cin][Cout][K], with the input channel
        // outermost.
        for (int64_t o = 0; o < c.Cout; o++)
            for (int64_t i = 0; i < c.L; i++)
                for (int64_t k = 0; k < c.K; k++)
                    for (int64_t ci = 0; ci < c.Cin; ci++)
                        want[o * OL + i * c.s0 + k] += (double) xr[ci * c.L + i] * w[(ci * c.Cout + o) * c.K + k];
        const auto got = compute_all([&](tezo_context * ctx) {
            return tezo_conv_transpose_1d(ctx, make(ctx, c.type, { c.K, c.Cout, c.Cin }, w),
                                          make(ctx, TEZO_TYPE_F32, { c.L, c.Cin }, x), c.s0, 0, 1);
        });
        // The last tolerance grows with the number of summed products, up to 2e-6 * 65 = 1.3e-4
        // for the widest case.
        EXPECT_TRUE(near(got, want, 1e-5, 2e-6 * (double) c.Cin));  // f32 sums of Cin products
    }
}

TEST(ConvTranspose2d, EveryBatchMatchesDirectReference) {
    const int64_t Kw = 3, Kh = 2, Cout = 3, Cin = 5, W = 4, H = 3, B = 2;
    const int s = 2;
    const auto w = stored_as(TEZO_TYPE_F16, random(22, Kw * Kh * Cout * Cin));
    const auto x = random(23, W * H * Cin * B);
    const auto xr = stored_as(TEZO_TYPE_F16, x);
    // These give OW = 3 * 2 + 3 = 9 and OH = 2 * 2 + 2 = 6. Neighbouring kernels share a column,
    // as Kw exceeds the stride, but no row, as Kh equals it.
    const int64_t OW = (W - 1) * s + Kw, OH = (H - 1) * s + Kh;
    std::vector<double> want(OW * OH * Cout * B, 0.0);
    for (int64_t b = 0; b < B; b++)
        for (int64_t o = 0; o < Cout; o++)
            for (int64_t iy = 0; iy < H; iy++)
                for (int64_t ix = 0; ix < W; ix++)
                    for (int64_t ky = 0; ky < Kh; ky++)
                        for (int64_t kx = 0; kx < Kw; kx++)
                            for (int64_t ci = 0; ci < Cin; ci++)
                                want[((b * Cout + o) * OH + iy * s + ky) * OW + ix * s + kx] +=
                                    (double) xr[((b * Cin + ci) * H + iy) * W + ix] *
                                    w[((ci * Cout + o) * Kh + ky) * Kw + kx];
    const auto got = compute_all([&](tezo_context * ctx) {
        return tezo_conv_transpose_2d_p0(ctx, make(ctx, TEZO_TYPE_F16, { Kw, Kh, Cout, Cin }, w),
                                         make(ctx, TEZO_TYPE_F32, { W, H, Cin, B }, x), s);
    });
    EXPECT_TRUE(near(got, want, 1e-5, 1e-5));  // f32 sums of five products
    // The second batch is not left at zero.
    double second = 0;
    // The batch is the outermost dimension and B is 2, so the second half of the 324 values is
    // exactly batch 1.
    for (size_t i = got.size() / 2; i < got.size(); i++) second += std::fabs(got[i]);
    EXPECT_GT(second, 1.0);
}

// Image value (x, y) of channel c of image n, zero outside.
struct image {
    std::vector<float> v;
    int64_t W, H, C;
    double at(int64_t x, int64_t y, int64_t c, int64_t n) const {
        // Only x and y may lie outside, which is how the references get zero padding. The channel
        // and image indices are not checked and must be in range.
        if (x < 0 || x >= W || y < 0 || y >= H) return 0.0;
        return v[((n * C + c) * H + y) * W + x];
    }
};

TEST(Im2col, PatchesWithPaddingAndDilation) {
    for (tezo_type out : { TEZO_TYPE_F32, TEZO_TYPE_F16 }) {
        for (bool is_2D : { false, true }) {
            SCOPED_TRACE(std::string(tezo_type_name(out)) + (is_2D ? " 2-D" : " 1-D"));
            const int64_t Kx = 3, Ky = is_2D ? 2 : 1, C = 3, W = 7, H = is_2D ? 5 : 1, B = 2;
            // In the 1-D form Ky = 1, H = 1 and p1 = 0, so the row passed to img.at is always 0
            // and the 2-D loops below serve both forms.
            const int s0 = 2, s1 = 1, p0 = 1, p1 = is_2D ? 1 : 0, d0 = 2, d1 = is_2D ? 2 : 0;
            const image img{ random(24, W * H * C * B), W, H, C };
            // A kernel with dilation d0 spans d0 * (Kx - 1) + 1 = 5 columns, so Wo = (7 + 2 - 4 -
            // 1) / 2 + 1 = 3. In 2-D, Ho = (5 + 2 - 2 - 1) / 1 + 1 = 5.
            const int64_t Wo = (W + 2 * p0 - d0 * (Kx - 1) - 1) / s0 + 1;
            const int64_t Ho = is_2D ? (H + 2 * p1 - d1 * (Ky - 1) - 1) / s1 + 1 : 1;
            // The push order is the expected memory layout: one whole patch per output position,
            // channel by channel, then rows and columns of the kernel. That is 18 values per patch
            // in 2-D and 9 in 1-D.
            std::vector<double> want;
            for (int64_t n = 0; n < B; n++)
                for (int64_t oy = 0; oy < Ho; oy++)
                    for (int64_t ox = 0; ox < Wo; ox++)
                        for (int64_t c = 0; c < C; c++)
                            for (int64_t ky = 0; ky < Ky; ky++)
                                for (int64_t kx = 0; kx < Kx; kx++) {
                                    // For ox = 0 the three taps read columns -1, 1 and 3, so the
                                    // first is padding.
                                    const double v = img.at(ox * s0 + kx * d0 - p0, oy * s1 + ky * d1 - p1, c, n);
                                    // The f16 form has to be rounded here as well, because the
                                    // comparison below allows no difference.
                                    want.push_back(out == TEZO_TYPE_F16 ? stored_as(TEZO_TYPE_F16, { (float) v })[0] : v);
                                }
            const auto got = compute_all([&](tezo_context * ctx) {
                // The kernel is given no values: the expected patches depend on its shape alone.
                tezo_tensor * k = is_2D ? tezo_new_tensor_4d(ctx, TEZO_TYPE_F16, Kx, Ky, C, 1)
                                        : tezo_new_tensor_3d(ctx, TEZO_TYPE_F16, Kx, C, 1);
                tezo_tensor * x = is_2D ? make(ctx, TEZO_TYPE_F32, { W, H, C, B }, img.v)
                                        : make(ctx, TEZO_TYPE_F32, { W, C, B }, img.v);
                return tezo_im2col(ctx, k, x, s0, s1, p0, p1, d0, d1, is_2D, out);
            });
            ASSERT_EQ(got.size(), want.size());
            // Zero tolerance is possible because patches are copied, or rounded once to f16,
            // without any sums.
            EXPECT_TRUE(near(got, want, 0.0, 0.0));
            // The first tap of the first output column lies left of column 0 (p0 = 1).
            EXPECT_EQ(got[0], 0.0f);
        }
    }
}

// The convolutions that are patches followed by a matrix product, against direct sums over
// f16-rounded images and kernels.
TEST(Im2colConvolutions, MatchDirectReferences) {
    const int64_t K = 3, IC = 4, OC = 5, L = 11, N = 2;
    {
        SCOPED_TRACE("conv_1d");
        const int s = 2, p = 1, d = 1;
        const auto w = stored_as(TEZO_TYPE_F16, random(25, K * IC * OC));
        // The image is rounded to f16 before it is used on either side. Rounding it again changes
        // nothing, so the graph and the reference work on the same values.
        const image img{ stored_as(TEZO_TYPE_F16, random(26, L * IC * N)), L, 1, IC };
        // OL = (11 + 2 - 2 - 1) / 2 + 1 = 6.
        const int64_t OL = (L + 2 * p - d * (K - 1) - 1) / s + 1;
        // Unlike the transposed references, this one gathers: each output position sums its own
        // window over all input channels. The kernel is applied unflipped and indexed [OC][IC][K].
        std::vector<double> want(OL * OC * N, 0.0);
        for (int64_t n = 0; n < N; n++)
            for (int64_t oc = 0; oc < OC; oc++)
                for (int64_t ol = 0; ol < OL; ol++)
                    for (int64_t ic = 0; ic < IC; ic++)
                        for (int64_t k = 0; k < K; k++)
                            want[(n * OC + oc) * OL + ol] += w[(oc * IC + ic) * K + k] * img.at(ol * s + k * d - p, 0, ic, n);
        const auto got = compute_all([&](tezo_context * ctx) {
            return tezo_conv_1d(ctx, make(ctx, TEZO_TYPE_F16, { K, IC, OC }, w),
                                make(ctx, TEZO_TYPE_F32, { L, IC, N }, img.v), s, p, d);
        });
        EXPECT_TRUE(near(got, want, 1e-5, 1e-5));
    }
    const int64_t W = 6, H = 5;
    {
        SCOPED_TRACE("conv_2d");
        // Stride, padding and dilation each differ between x and y, so mixing up the two axes
        // would change the result.
        const int s0 = 1, s1 = 2, p0 = 1, p1 = 0, d0 = 1, d1 = 2;
        const int64_t KH = 2;
        const auto w = stored_as(TEZO_TYPE_F16, random(27, K * KH * IC * OC));
        const image img{ stored_as(TEZO_TYPE_F16, random(28, W * H * IC * N)), W, H, IC };
        // OW = (6 + 2 - 2 - 1) / 1 + 1 = 6 and OH = (5 + 0 - 2 - 1) / 2 + 1 = 2. Output row 1
        // reads image rows 2 and 4, the latter being the last one.
        const int64_t OW = (W + 2 * p0 - d0 * (K - 1) - 1) / s0 + 1, OH = (H + 2 * p1 - d1 * (KH - 1) - 1) / s1 + 1;
        std::vector<double> want(OW * OH * OC * N, 0.0);
        for (int64_t n = 0; n < N; n++)
            for (int64_t oc = 0; oc < OC; oc++)
                for (int64_t oy = 0; oy < OH; oy++)
                    for (int64_t ox = 0; ox < OW; ox++)
                        for (int64_t ic = 0; ic < IC; ic++)
                            for (int64_t ky = 0; ky < KH; ky++)
                                for (int64_t kx = 0; kx < K; kx++)
                                    want[((n * OC + oc) * OH + oy) * OW + ox] +=
                                        w[((oc * IC + ic) * KH + ky) * K + kx] *
                                        img.at(ox * s0 + kx * d0 - p0, oy * s1 + ky * d1 - p1, ic, n);
        const auto got = compute_all([&](tezo_context * ctx) {
            return tezo_conv_2d(ctx, make(ctx, TEZO_TYPE_F16, { K, KH, IC, OC }, w),
                                make(ctx, TEZO_TYPE_F32, { W, H, IC, N }, img.v), s0, s1, p0, p1, d0, d1);
        });
        EXPECT_TRUE(near(got, want, 1e-5, 1e-5));
    }
    {
        SCOPED_TRACE("conv_depthwise_2d");
        // There is one K x K kernel per channel, so the sum below runs over the window only and
        // never mixes channels.
        const auto w = stored_as(TEZO_TYPE_F16, random(29, K * K * IC));
        const image img{ stored_as(TEZO_TYPE_F16, random(30, W * H * IC * N)), W, H, IC };
        // With K = 3 the padding makes up for the columns the kernel would lose: (6 + 2 - 2 - 1) /
        // 1 + 1 = 6.
        const int64_t OW = W, OH = H;  // stride 1, padding 1
        std::vector<double> want(OW * OH * IC * N, 0.0);
        for (int64_t n = 0; n < N; n++)
            for (int64_t c = 0; c < IC; c++)
                for (int64_t oy = 0; oy < OH; oy++)
                    for (int64_t ox = 0; ox < OW; ox++)
                        for (int64_t ky = 0; ky < K; ky++)
                            for (int64_t kx = 0; kx < K; kx++)
                                want[((n * IC + c) * OH + oy) * OW + ox] +=
                                    w[(c * K + ky) * K + kx] * img.at(ox + kx - 1, oy + ky - 1, c, n);
        const auto got = compute_all([&](tezo_context * ctx) {
            return tezo_conv_depthwise_2d(ctx, make(ctx, TEZO_TYPE_F16, { K, K, 1, IC }, w),
                                          make(ctx, TEZO_TYPE_F32, { W, H, IC, N }, img.v), 1, 1, 1, 1, 1, 1);
        });
        EXPECT_TRUE(near(got, want, 1e-5, 1e-5));
    }
}

TEST(Pool, Examples) {
    // Windows of 2 with stride 2 split the row into (1, 5) and (3, 2), with maxima 5 and 3 and
    // means 3 and 2.5.
    const std::vector<float> row = { 1, 5, 3, 2 };
    EXPECT_EQ(compute_all([&](tezo_context * ctx) {
        return tezo_pool_1d(ctx, make(ctx, TEZO_TYPE_F32, { 4 }, row), TEZO_OP_POOL_MAX, 2, 2, 0);
    }), (std::vector<float>{ 5, 3 }));
    EXPECT_EQ(compute_all([&](tezo_context * ctx) {
        return tezo_pool_1d(ctx, make(ctx, TEZO_TYPE_F32, { 4 }, row), TEZO_OP_POOL_AVG, 2, 2, 0);
    }), (std::vector<float>{ 3, 2.5f }));
    // A 3 x 3 mean at the corner with padding 1 divides the four values inside by 9.
    const auto x = random(31, 5 * 4 * 2);
    const auto avg = compute_all([&](tezo_context * ctx) {
        return tezo_pool_2d(ctx, make(ctx, TEZO_TYPE_F32, { 5, 4, 2 }, x), TEZO_OP_POOL_AVG, 3, 3, 1, 1, 1, 1);
    });
    ASSERT_EQ(avg.size(), 5u * 4u * 2u);
    // This is an exact float comparison, so the additions are written in a fixed order: from zero,
    // row 0 first, then row 1, which starts at x[5] because the width is 5.
    EXPECT_EQ(avg[0], (((0.0f + x[0]) + x[1]) + x[5] + x[6]) / 9.0f);
}

TEST(Pool, TwoDimensionsMatchReference) {
    const int64_t W = 7, H = 6, P = 3;
    const auto x = random(32, W * H * P, -2, 2);
    for (tezo_op_pool op : { TEZO_OP_POOL_MAX, TEZO_OP_POOL_AVG }) {
        const int k0 = 3, k1 = 2, s0 = 2, s1 = 1, p0 = 1, p1 = 1;
        // OW = (7 + 2 - 3) / 2 + 1 = 4 and OH = (6 + 2 - 2) / 1 + 1 = 7.
        const int64_t OW = (W + 2 * p0 - k0) / s0 + 1, OH = (H + 2 * p1 - k1) / s1 + 1;
        std::vector<double> want;
        for (int64_t pl = 0; pl < P; pl++)
            for (int64_t oy = 0; oy < OH; oy++)
                for (int64_t ox = 0; ox < OW; ox++) {
                    // The maximum starts below every input, which matters because the values go
                    // down to -2. Each window here has at least one value inside, so the start
                    // value never reaches the result.
                    double v = op == TEZO_OP_POOL_MAX ? -FLT_MAX : 0.0;
                    for (int64_t ky = oy * s1 - p1; ky < oy * s1 - p1 + k1; ky++)
                        for (int64_t kx = ox * s0 - p0; kx < ox * s0 - p0 + k0; kx++) {
                            // Positions in the padding take no part in the maximum. For the mean
                            // they add nothing but still count in the divisor: the first window
                            // has two values inside and divides their sum by 6.
                            if (ky < 0 || ky >= H || kx < 0 || kx >= W) continue;
                            const double e = x[(pl * H + ky) * W + kx];
                            v = op == TEZO_OP_POOL_MAX ? std::max(v, e) : v + e;
                        }
                    want.push_back(op == TEZO_OP_POOL_MAX ? v : v / (k0 * k1));
                }
        const auto got = compute_all([&](tezo_context * ctx) {
            return tezo_pool_2d(ctx, make(ctx, TEZO_TYPE_F32, { W, H, P }, x), op, k0, k1, s0, s1, (float) p0, (float) p1);
        });
        EXPECT_TRUE(near(got, want, 1e-6, 1e-6)) << (op == TEZO_OP_POOL_MAX ? "max" : "avg");
    }
}

TEST(Upscale, RepeatsBlocksAndFractionalRatios) {
    const std::vector<float> x = { 1, 2, 3, 4 };
    EXPECT_EQ(compute_all([&](tezo_context * ctx) { return tezo_upscale(ctx, make(ctx, TEZO_TYPE_F32, { 2, 2 }, x), 2); }),
              (std::vector<float>{ 1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4 }));
    // Ratios of 1.5: result index 2 reads source index 1.
    EXPECT_EQ(compute_all([&](tezo_context * ctx) {
        return tezo_upscale_ext(ctx, make(ctx, TEZO_TYPE_F32, { 2, 2 }, x), 3, 3, 1, 1);
    }), (std::vector<float>{ 1, 1, 2, 1, 1, 2, 3, 3, 4 }));
    // Planes and batches too, from a transposed view.
    const auto y = random(33, 3 * 2 * 2 * 2);
    const auto got = compute_all([&](tezo_context * ctx) {
        // The transpose turns the shape { 2, 3, 2, 2 } into { 3, 2, 2, 2 } without reordering y,
        // so neighbours along dimension 0 are not adjacent in memory.
        tezo_tensor * t = tezo_transpose(ctx, make(ctx, TEZO_TYPE_F32, { 2, 3, 2, 2 }, y));
        return tezo_upscale_ext(ctx, t, 7, 4, 3, 2);
    });
    std::vector<float> want;
    for (int i3 = 0; i3 < 2; i3++)
        for (int i2 = 0; i2 < 3; i2++)
            for (int i1 = 0; i1 < 4; i1++)
                for (int i0 = 0; i0 < 7; i0++) {
                    // The source index is the result index divided by the ratio in f32 and cut to
                    // an integer. With 7 / 3, i0 = 3 gives 1.29 and reads 1, and the last one, i0
                    // = 6, gives 2.57 and reads 2, still in range. The batch ratio is 1, so i3 is
                    // used directly.
                    const int s0 = (int) ((float) i0 / (7.0f / 3.0f)), s1 = (int) ((float) i1 / 2.0f);
                    const int s2 = (int) ((float) i2 / 1.5f);
                    want.push_back(y[((i3 * 2 + s2) * 3 + s0) * 2 + s1]);  // transposed: (s0, s1) is stored (s1, s0)
                }
    // Upscaling here only copies values, so the results must agree bit for bit.
    EXPECT_TRUE(same_bits(got, want));
}

TEST(Pad, AppendsZerosAtTheHighEnd) {
    // One column and two rows are added, so 2 x 2 becomes 3 wide and 4 high.
    EXPECT_EQ(compute_all([](tezo_context * ctx) {
        return tezo_pad(ctx, make(ctx, TEZO_TYPE_F32, { 2, 2 }, { 1, 2, 3, 4 }), 1, 2, 0, 0);
    }), (std::vector<float>{ 1, 2, 0, 3, 4, 0, 0, 0, 0, 0, 0, 0 }));
    const auto x = random(34, 3 * 2 * 2 * 2);
    const auto got = compute_all([&](tezo_context * ctx) {
        return tezo_pad(ctx, make(ctx, TEZO_TYPE_F32, { 3, 2, 2, 2 }, x), 2, 1, 1, 1);
    });
    // k goes up once per innermost step and so follows the result's memory order over its 5 * 3 *
    // 3 * 3 = 135 values.
    size_t k = 0;
    for (int i3 = 0; i3 < 3; i3++)
        for (int i2 = 0; i2 < 3; i2++)
            for (int i1 = 0; i1 < 3; i1++)
                for (int i0 = 0; i0 < 5; i0++, k++) {
                    // x is read only when all four indices lie within the source; for the added
                    // positions the computed index would be wrong or past its end.
                    const bool inside = i0 < 3 && i1 < 2 && i2 < 2 && i3 < 2;
                    EXPECT_EQ(got[k], inside ? x[((i3 * 2 + i2) * 2 + i1) * 3 + i0] : 0.0f);
                }
}

TEST(ImageDeathTest, RefusedTypesAndShapes) {
    // The graph is built and run inside the death statement, so the abort ends a child process and
    // the next checks still run. The shapes match each other, which leaves the BF16 output type as
    // the cause.
    EXPECT_DEATH(compute_once([](tezo_context * ctx) {
        return tezo_im2col(ctx, tezo_new_tensor_3d(ctx, TEZO_TYPE_F16, 3, 2, 1), tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 8, 2, 1),
                           1, 0, 0, 0, 1, 0, false, TEZO_TYPE_BF16);
    }), assert_text("false"));
    // Here the kernel is BF16 while the input stays f32.
    EXPECT_DEATH(compute_once([](tezo_context * ctx) {
        return tezo_conv_transpose_1d(ctx, tezo_new_tensor_3d(ctx, TEZO_TYPE_BF16, 3, 2, 2),
                                      tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 4, 2), 1, 0, 1);
    }), assert_text("false"));
    // A four-dimensional source has more planes than the pooled result holds.
    EXPECT_DEATH(compute_once([](tezo_context * ctx) {
        // The source has 2 * 2 = 4 planes, and the assertion demands that the result has as many.
        return tezo_pool_2d(ctx, tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, 4, 4, 2, 2), TEZO_OP_POOL_MAX, 2, 2, 2, 2, 0, 0);
    }), assert_text("dst->ne[2] * dst->ne[3] == src->ne[2] * src->ne[3]"));
}

} // namespace
