// The i-quant quantizers and the quantization entry: exact bytes for zero super-blocks, pinned
// seeded errors that fall as the bits per weight rise, the cases the searches leave open, the
// entry's chunking rules, and the formats in the graph operations.
#include "support/op_harness.h"
#include "quants/iquant/iq_search.h"
#include "quants/iquant/iq_tables.h"

#include <cmath>
#include <thread>

using namespace vk_test;
using namespace vk_test::quant;

namespace {

const tezo_type IQ_TYPES[] = { TEZO_TYPE_IQ1_S, TEZO_TYPE_IQ1_M, TEZO_TYPE_IQ2_XXS, TEZO_TYPE_IQ2_XS, TEZO_TYPE_IQ2_S,
                               TEZO_TYPE_IQ3_XXS, TEZO_TYPE_IQ3_S, TEZO_TYPE_IQ4_XS, TEZO_TYPE_IQ4_NL };

// Seeded near-Gaussian values (Box-Muller over the test generator).
std::vector<float> gaussian(uint64_t seed, size_t n) {
    vk_test::rng r(seed);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i += 2) {
        const double u1 = 1.0 - r.uniform(0.0f, 1.0f), u2 = r.uniform(0.0f, 1.0f);
        const double m = std::sqrt(-2.0 * std::log(u1));
        v[i] = (float) (m * std::cos(6.283185307179586 * u2));
        if (i + 1 < n) v[i + 1] = (float) (m * std::sin(6.283185307179586 * u2));
    }
    return v;
}

std::vector<uint8_t> chunk(tezo_type t, const std::vector<float> & x, int64_t nrows, int64_t n, const float * qw) {
    std::vector<uint8_t> q(tezo_row_size(t, n) * (size_t) nrows, 0xA5);
    EXPECT_EQ(tezo_quantize_chunk(t, x.data(), q.data(), 0, nrows, n, qw), q.size());
    return q;
}

std::vector<float> decode(tezo_type t, const std::vector<uint8_t> & q, int64_t n) {
    std::vector<float> y((size_t) n);
    tezo_internal_get_type_traits(t).to_float(q.data(), y.data(), n);
    return y;
}

double rmse(const std::vector<float> & a, const std::vector<float> & b) {
    double s = 0.0;
    for (size_t i = 0; i < a.size(); i++) s += ((double) a[i] - b[i]) * ((double) a[i] - b[i]);
    return std::sqrt(s / (double) a.size());
}

// The bytes a super-block (a block for iq4_nl) of zeros quantizes to. The non-linear formats
// have no zero value: their codes are 8 (the value 1, nearest 0); iq4_xs stores d = -0 and the
// 6-bit scales 32 (l = 0).
std::vector<uint8_t> zero_block(tezo_type t) {
    std::vector<uint8_t> b(tezo_type_size(t), 0);
    if (t == TEZO_TYPE_IQ4_NL) {
        std::fill(b.begin() + 2, b.end(), 0x88);
    } else if (t == TEZO_TYPE_IQ4_XS) {
        b.at(1) = 0x80;
        b.at(2) = b.at(3) = 0xAA;
        std::fill(b.begin() + 8, b.end(), 0x88);
    }
    return b;
}

} // namespace

TEST(IqQuant, ZeroSuperBlocksGiveExactBytes) {
    for (tezo_type t : IQ_TYPES) {
        SCOPED_TRACE(tezo_type_name(t));
        const tezo_type_traits tt = tezo_internal_get_type_traits(t);
        const std::vector<float> zeros(512, 0.0f), ones(256, 1.0f);
        const int64_t n = 256;
        std::vector<uint8_t> want;
        for (int r = 0; r < 2; r++) {
            const std::vector<uint8_t> b = zero_block(t);
            for (int64_t k = 0; k < n / tt.blck_size; k++) want.insert(want.end(), b.begin(), b.end());
        }
        EXPECT_TRUE(same_bytes(chunk(t, zeros, 2, n, ones.data()), want)) << "with importance weights";
        if (!tezo_quantize_requires_imatrix(t)) {
            EXPECT_TRUE(same_bytes(chunk(t, zeros, 2, n, nullptr), want)) << "without";
        }
        if (tt.from_float) {
            std::vector<uint8_t> q(want.size() / 2, 0xA5);
            tt.from_float(zeros.data(), q.data(), n);
            EXPECT_TRUE(same_bytes(q, std::vector<uint8_t>(want.begin(), want.begin() + (long) q.size()))) << "row entry";
        }
    }
}

// Seeded Gaussian rows with importance weights (and without, where the format allows it): the
// errors are pinned within 1 percent and fall as the bits per weight rise.
TEST(IqQuant, SeededGaussianRmseIsPinnedAndFallsWithTheBits) {
    struct row { tezo_type type; double with, without; };   // without < 0: weights required
    const row rows[] = {
        { TEZO_TYPE_IQ1_S, 0.48281, -1 },       { TEZO_TYPE_IQ1_M, 0.45353, 0.56075 },
        { TEZO_TYPE_IQ2_XXS, 0.34702, -1 },     { TEZO_TYPE_IQ2_XS, 0.30128, -1 },
        { TEZO_TYPE_IQ2_S, 0.24991, 0.26510 },  { TEZO_TYPE_IQ3_XXS, 0.18176, 0.21013 },
        { TEZO_TYPE_IQ3_S, 0.13880, 0.15658 },  { TEZO_TYPE_IQ4_XS, 0.074930, 0.075616 },
        { TEZO_TYPE_IQ4_NL, 0.074209, 0.075044 },
    };
    const int64_t n = 1024, nrows = 16;
    const std::vector<float> x = gaussian(71, (size_t) (n * nrows));
    vk_test::rng r(72);
    const std::vector<float> qw = r.uniform_vector((size_t) n, 0.5f, 2.0f);
    double previous = 1e9;
    for (const row & rw : rows) {
        const double e = rmse(x, decode(rw.type, chunk(rw.type, x, nrows, n, qw.data()), n * nrows));
        EXPECT_NEAR(e, rw.with, 0.01 * rw.with) << tezo_type_name(rw.type) << " with importance weights: " << e;
        EXPECT_LT(e, previous) << tezo_type_name(rw.type) << " has more bits than the format before";
        previous = e;
        if (rw.without > 0) {
            const double e0 = rmse(x, decode(rw.type, chunk(rw.type, x, nrows, n, nullptr), n * nrows));
            EXPECT_NEAR(e0, rw.without, 0.01 * rw.without) << tezo_type_name(rw.type) << " without: " << e0;
        }
    }
}

// A sub-block whose importance weights are all zero (while the others are not) is refitted with
// unit weights: finite, and about as close as its neighbours.
TEST(IqQuant, ZeroImportanceSubBlocksAreRefitted) {
    const int64_t n = 256;
    const std::vector<float> x = gaussian(73, (size_t) n);
    std::vector<float> qw(n, 1.0f);
    for (int i = 32; i < 64; i++) qw[i] = 0.0f;
    for (tezo_type t : IQ_TYPES) {
        const std::vector<float> y = decode(t, chunk(t, x, 1, n, qw.data()), n);
        double err_zero = 0, err_rest = 0;
        for (int i = 0; i < n; i++) {
            ASSERT_TRUE(std::isfinite(y[i])) << tezo_type_name(t) << " " << i;
            const double d = ((double) y[i] - x[i]) * ((double) y[i] - x[i]);
            (i >= 32 && i < 64 ? err_zero : err_rest) += d;
        }
        EXPECT_LT(std::sqrt(err_zero / 32), 2.0 * std::sqrt(err_rest / 224) + 0.05) << tezo_type_name(t);
    }
}

// Sub-blocks below the empty threshold store zero bytes (grid entry 0, sign index 0, scale code
// 0) among normally quantized ones; the grid formats have no zero level, so they decode to the
// smallest level (d per weight in iq2_xs), and the 1-bit formats keep the delta +1/8.
TEST(IqQuant, NegligibleSubBlocksStoreZeroBytes) {
    std::vector<float> x = gaussian(74, 256);
    for (int i = 16; i < 32; i++) x[i] = 1e-20f;
    const std::vector<float> qw(256, 1.0f);
    const std::vector<uint8_t> q = chunk(TEZO_TYPE_IQ2_XS, x, 1, 256, qw.data());
    const block_iq2_xs & b = *(const block_iq2_xs *) q.data();
    EXPECT_EQ(b.qs[2], 0);
    EXPECT_EQ(b.qs[3], 0);
    EXPECT_EQ(b.scales[0] >> 4, 0);
    const std::vector<float> y = decode(TEZO_TYPE_IQ2_XS, q, 256);
    for (int i = 16; i < 32; i++) EXPECT_EQ(y[i], tezo_fp16_to_fp32(b.d)) << i;

    std::vector<float> x1 = gaussian(75, 256);
    for (int i = 64; i < 96; i++) x1[i] = 0.0f;
    const std::vector<uint8_t> q1 = chunk(TEZO_TYPE_IQ1_S, x1, 1, 256, qw.data());
    const block_iq1_s & b1 = *(const block_iq1_s *) q1.data();
    EXPECT_EQ(b1.qh[2], 0) << "scale code 0, delta +1/8, grid entry 0";
    for (int k = 0; k < 4; k++) EXPECT_EQ(b1.qs[8 + k], 0);
    std::vector<float> xm = gaussian(76, 256);
    for (int i = 32; i < 48; i++) xm[i] = 0.0f;
    const std::vector<uint8_t> qm = chunk(TEZO_TYPE_IQ1_M, xm, 1, 256, nullptr);
    const block_iq1_m & bm = *(const block_iq1_m *) qm.data();
    EXPECT_EQ(bm.qh[2], 0) << "delta bits clear";
    EXPECT_EQ(bm.qs[4], 0);
    EXPECT_EQ(bm.qs[5], 0);
}

TEST(IqQuant, RowEntriesAgainstTheChunkQuantizers) {
    const std::vector<float> x = gaussian(77, 512);
    // iq4_nl's row entry fits without the scale search: other blocks for the same row.
    std::vector<uint8_t> row(tezo_row_size(TEZO_TYPE_IQ4_NL, 512));
    quantize_row_iq4_nl(x.data(), row.data(), 512);
    EXPECT_FALSE(row == chunk(TEZO_TYPE_IQ4_NL, x, 1, 512, nullptr));
    // The other row entries are the chunk quantizer with one row and no weights.
    for (tezo_type t : { TEZO_TYPE_IQ2_S, TEZO_TYPE_IQ3_XXS, TEZO_TYPE_IQ3_S, TEZO_TYPE_IQ4_XS }) {
        std::vector<uint8_t> r(tezo_row_size(t, 512));
        tezo_internal_get_type_traits(t).from_float(x.data(), r.data(), 512);
        EXPECT_TRUE(same_bytes(r, chunk(t, x, 1, 512, nullptr))) << tezo_type_name(t);
        tezo_internal_get_type_traits(t).from_float_reference(x.data(), r.data(), 512);
        EXPECT_TRUE(same_bytes(r, chunk(t, x, 1, 512, nullptr))) << tezo_type_name(t) << " reference";
    }
    // iq4_xs: the block of the largest scale stores code 0 (l = -32), the others lie in 0..63.
    const std::vector<uint8_t> q = chunk(TEZO_TYPE_IQ4_XS, x, 1, 256, nullptr);
    const block_iq4_xs & b = *(const block_iq4_xs *) q.data();
    int zeros = 0;
    for (int ib = 0; ib < 8; ib++) {
        zeros += (((b.scales_l[ib / 2] >> (4 * (ib % 2))) & 15) | (((b.scales_h >> (2 * ib)) & 3) << 4)) == 0;
    }
    EXPECT_GE(zeros, 1);
    // n_per_row a multiple of 256 and no rows: nothing written.
    tezo_quantize_init(TEZO_TYPE_IQ2_XS);
    std::vector<uint8_t> untouched(74, 0x5A);
    EXPECT_EQ(quantize_iq2_xs(x.data(), untouched.data(), 0, 512, nullptr), 0u);
    EXPECT_EQ(untouched, std::vector<uint8_t>(74, 0x5A));
}

// ---------------------------------------------------------------------------------------------
// The quantization entry

TEST(QuantizeChunk, Examples) {
    vk_test::rng r(81);
    std::vector<float> src = r.uniform_vector(256, -1.0f, 1.0f);
    std::vector<uint8_t> dst(200, 0x5A);
    // Two rows of two q4_0 blocks.
    EXPECT_EQ(tezo_quantize_chunk(TEZO_TYPE_Q4_0, src.data(), dst.data(), 0, 2, 64, nullptr), 72u);
    std::vector<uint8_t> ref(72);
    quantize_q4_0(src.data(), ref.data(), 2, 64, nullptr);
    EXPECT_TRUE(same_bytes(std::vector<uint8_t>(dst.begin(), dst.begin() + 72), ref));
    // Row 2 of a 64-wide tensor lands at byte 72 and reads elements 128..191 only.
    std::vector<float> poisoned(256, NAN);
    std::copy(src.begin() + 128, src.begin() + 192, poisoned.begin() + 128);
    std::fill(dst.begin(), dst.end(), 0x5A);
    EXPECT_EQ(tezo_quantize_chunk(TEZO_TYPE_Q4_0, poisoned.data(), dst.data(), 128, 1, 64, nullptr), 36u);
    quantize_q4_0(src.data() + 128, ref.data(), 1, 64, nullptr);
    EXPECT_TRUE(same_bytes(std::vector<uint8_t>(dst.begin() + 72, dst.begin() + 108),
                           std::vector<uint8_t>(ref.begin(), ref.begin() + 36)));
    EXPECT_EQ(dst[71], 0x5A);
    EXPECT_EQ(dst[108], 0x5A);
    // f32 rows are copied to byte start * 4.
    std::fill(dst.begin(), dst.end(), 0x5A);
    EXPECT_EQ(tezo_quantize_chunk(TEZO_TYPE_F32, src.data(), dst.data(), 10, 3, 10, nullptr), 120u);
    EXPECT_EQ(memcmp(dst.data() + 40, src.data() + 10, 120), 0);
    EXPECT_EQ(dst[39], 0x5A);
    // f16 and bf16 through the row conversions.
    std::vector<tezo_fp16_t> h(64), hr(64);
    EXPECT_EQ(tezo_quantize_chunk(TEZO_TYPE_F16, src.data(), h.data(), 32, 1, 32, nullptr), 64u);
    tezo_fp32_to_fp16_row(src.data() + 32, hr.data() + 32, 32);
    EXPECT_EQ(memcmp(h.data() + 32, hr.data() + 32, 64), 0);
    std::vector<tezo_bf16_t> g(64), gr(64);
    EXPECT_EQ(tezo_quantize_chunk(TEZO_TYPE_BF16, src.data(), g.data(), 0, 2, 32, nullptr), 128u);
    tezo_fp32_to_bf16_row(src.data(), gr.data(), 64);
    EXPECT_EQ(memcmp(g.data(), gr.data(), 128), 0);
    // The weight-optional i-quants need no importance weights.
    std::vector<uint8_t> q(tezo_row_size(TEZO_TYPE_IQ4_NL, 256));
    EXPECT_EQ(tezo_quantize_chunk(TEZO_TYPE_IQ3_XXS, src.data(), q.data(), 0, 1, 256, nullptr), 98u);
    EXPECT_EQ(tezo_quantize_chunk(TEZO_TYPE_IQ4_NL, src.data(), q.data(), 0, 1, 256, nullptr), 144u);
}

TEST(QuantizeChunkDeathTest, BrokenPreconditionsStop) {
    std::vector<float> src(512, 0.25f);
    std::vector<uint8_t> dst(4096);
    EXPECT_DEATH(tezo_quantize_chunk(TEZO_TYPE_IQ2_XS, src.data(), dst.data(), 0, 1, 256, nullptr),
                 assert_text("imatrix != NULL"));
    EXPECT_DEATH(tezo_quantize_chunk(TEZO_TYPE_Q4_0, src.data(), dst.data(), 16, 1, 64, nullptr),
                 assert_text("start % type_traits[type].blck_size == 0"));
    EXPECT_DEATH(tezo_quantize_chunk(TEZO_TYPE_Q4_0, src.data(), dst.data(), 32, 1, 64, nullptr),
                 assert_text("start % n_per_row == 0"));
    // A type that no quantizer fills.
    EXPECT_DEATH(tezo_quantize_chunk(TEZO_TYPE_Q8_1, src.data(), dst.data(), 0, 1, 64, nullptr),
                 assert_text("result == nrows * row_size"));
}

// Eight threads, each quantizing its own chunk of rows, write the bytes of one call.
TEST(QuantizeChunk, EightThreadChunksMatchOneCall) {
    const int64_t n = 512, nrows = 32;
    const std::vector<float> x = gaussian(82, (size_t) (n * nrows));
    vk_test::rng r(83);
    const std::vector<float> qw = r.uniform_vector((size_t) n, 0.5f, 2.0f);
    std::vector<tezo_type> types(std::begin(IQ_TYPES), std::end(IQ_TYPES));
    types.insert(types.end(), { TEZO_TYPE_Q4_K, TEZO_TYPE_Q8_0, TEZO_TYPE_F16 });
    for (tezo_type t : types) {
        const std::vector<uint8_t> one = chunk(t, x, nrows, n, qw.data());
        std::vector<uint8_t> split(one.size(), 0xA5);
        std::vector<std::thread> threads;
        for (int th = 0; th < 8; th++) {
            threads.emplace_back([&, th] {
                const int64_t rows = nrows / 8, start = th * rows * n;
                tezo_quantize_chunk(t, x.data(), split.data(), start, rows, n, qw.data());
            });
        }
        for (std::thread & th : threads) th.join();
        EXPECT_TRUE(same_bytes(split, one)) << tezo_type_name(t);
    }
}

// ---------------------------------------------------------------------------------------------
// Dequantizers and dot products at their edges

TEST(IqKernels, ZeroScaleDecodesToZeroWhateverTheOtherBytes) {
    vk_test::rng r(91);
    for (tezo_type t : IQ_TYPES) {
        std::vector<uint8_t> x = raw_weights(format_of(t), 3, r, fill::random);
        const size_t size = tezo_type_size(t);
        for (int b = 0; b < 3; b++) {
            if (t == TEZO_TYPE_IQ1_M) {
                for (int w = 0; w < 4; w++) x[b * size + 48 + 2 * w + 1] &= 0x0F;   // the top nibbles
            } else {
                x[b * size] = x[b * size + 1] = 0;
            }
        }
        const int64_t n = 3 * tezo_blck_size(t);
        for_each_path([&] {
            const std::vector<float> y = decode(t, x, n);
            for (int64_t i = 0; i < n; i++) ASSERT_EQ(y[(size_t) i], 0.0f) << tezo_type_name(t) << " " << i;
        });
    }
}

// An infinite or NaN scale reaches every value of its block, with the same bits on both paths.
TEST(IqKernels, NonFiniteScalesPropagateAlike) {
    vk_test::rng r(97);
    for (tezo_type t : IQ_TYPES) {
        for (uint16_t h : { (uint16_t) 0x7C00, (uint16_t) 0xFE00 }) {
            std::vector<uint8_t> x = raw_weights(format_of(t), 2, r, fill::random);
            if (t == TEZO_TYPE_IQ1_M) {
                for (int w = 0; w < 4; w++) {
                    x[48 + 2 * w + 1] = (uint8_t) ((x[48 + 2 * w + 1] & 0x0F) | (((h >> (4 * w)) & 15) << 4));
                }
            } else {
                memcpy(x.data(), &h, 2);
            }
            std::vector<float> simd, scalar;
            both_paths([&] { return decode(t, x, 2 * tezo_blck_size(t)); }, simd, scalar);
            EXPECT_TRUE(same_bits(simd, scalar)) << tezo_type_name(t);
            for (int i = 0; i < tezo_blck_size(t); i++) {
                ASSERT_FALSE(std::isfinite(simd[(size_t) i])) << tezo_type_name(t) << " " << i;
            }
        }
    }
}

TEST(IqKernels, DequantizerEdges) {
    vk_test::rng r(92);
    // iq4_xs: a 6-bit scale of 32 gives zeros, below 32 a negative multiplier.
    block_iq4_xs b{};
    b.d = tezo_fp32_to_fp16(1.0f);
    b.scales_h = 0xAAAA;   // every scale 32 ...
    b.scales_l[0] = 0x0F;  // ... but block 0: 47, block 1: 32
    b.scales_h &= (uint16_t) ~3;   // block 0: 15
    memset(b.qs, 0xFF, sizeof(b.qs));   // code 15: the value 113
    float y[256];
    dequantize_row_iq4_xs(&b, y, 256);
    EXPECT_EQ(y[0], -17.0f * 113.0f);
    for (int i = 32; i < 256; i++) ASSERT_EQ(y[i], 0.0f) << i;
    // iq1_s: a weight whose grid value is 0 decodes to +-dl / 8.
    block_iq1_s s{};
    s.d = tezo_fp32_to_fp16(2.0f);
    int zero_entry = -1;
    for (int k = 0; k < NGRID_IQ1S && zero_entry < 0; k++) {
        if ((kgrid_1bit_2048[k] & 3) == 1) zero_entry = k;   // weight 0 at level 1: value 0
    }
    ASSERT_GE(zero_entry, 0);
    s.qs[0] = (uint8_t) zero_entry;
    s.qh[0] = (uint16_t) (((zero_entry >> 8) & 7) | (3 << 12));   // scale 3: dl = 2 * 7
    s.qh[1] = (uint16_t) (0x8000 | (3 << 12));
    dequantize_row_iq1_s(&s, y, 256);
    EXPECT_EQ(y[0], 14.0f * 0.125f);
    EXPECT_EQ(y[32], 14.0f * (-1.0f - 0.125f)) << "entry 0 is all -1, delta -1/8";
    // A length below one block writes nothing; 300 decodes one block only.
    for (tezo_type t : IQ_TYPES) {
        const std::vector<uint8_t> x = raw_weights(format_of(t), 2, r, fill::random);
        const int qk = tezo_blck_size(t);
        std::vector<float> out(600, 7.0f);
        tezo_internal_get_type_traits(t).to_float(x.data(), out.data(), qk - 1);
        EXPECT_EQ(out[0], 7.0f) << tezo_type_name(t);
        tezo_internal_get_type_traits(t).to_float(x.data(), out.data(), qk == 32 ? 50 : 300);
        EXPECT_NE(out[0], 7.0f) << tezo_type_name(t);
        EXPECT_EQ(out[(size_t) qk], 7.0f) << tezo_type_name(t);
    }
}

TEST(IqKernels, LargestMagnitudes) {
    struct row { tezo_type type; double bound; };
    const row rows[] = {
        { TEZO_TYPE_IQ2_XXS, 15.5 * 0.25 * 43 }, { TEZO_TYPE_IQ2_XS, 15.5 * 0.25 * 43 }, { TEZO_TYPE_IQ2_S, 15.5 * 0.25 * 43 },
        { TEZO_TYPE_IQ3_XXS, 15.5 * 0.5 * 62 },  { TEZO_TYPE_IQ3_S, 31.0 * 15 },          { TEZO_TYPE_IQ1_S, 15 * 1.125 },
        { TEZO_TYPE_IQ1_M, 15 * 1.125 },         { TEZO_TYPE_IQ4_XS, 32.0 * 127 },        { TEZO_TYPE_IQ4_NL, 127 },
    };
    vk_test::rng r(93);
    for (const row & rw : rows) {
        std::vector<uint8_t> x = raw_weights(format_of(rw.type), 16, r, fill::ones);
        const size_t size = tezo_type_size(rw.type);
        for (int b = 0; b < 16; b++) {
            if (rw.type == TEZO_TYPE_IQ1_M) {
                for (int w = 0; w < 4; w++) x[b * size + 48 + 2 * w + 1] = (uint8_t) ((x[b * size + 48 + 2 * w + 1] & 0x0F) | (w == 3 ? 0x30 : w == 2 ? 0xC0 : 0));
            } else {
                put_f16(x.data() + b * size, 1.0f);
            }
        }
        if (rw.type == TEZO_TYPE_IQ4_XS) {
            for (int b = 0; b < 16; b++) memset(x.data() + b * size + 2, 0, size - 2);   // scale code 0, value -127
        }
        const std::vector<float> y = decode(rw.type, x, 16 * tezo_blck_size(rw.type));
        double m = 0;
        for (float v : y) m = std::max(m, (double) std::fabs(v));
        EXPECT_LE(m, rw.bound) << tezo_type_name(rw.type);
        if (rw.type == TEZO_TYPE_IQ4_XS) {
            EXPECT_EQ(m, rw.bound);
        }
    }
}

TEST(IqKernels, DotProductEdges) {
    vk_test::rng r(94);
    // An all-zero q8_K activation block (d = 0, codes and sums left as they were) gives 0.
    for (tezo_type t : IQ_TYPES) {
        const tezo_type_traits tt = tezo_internal_get_type_traits(t);
        if (tt.vec_dot_type != TEZO_TYPE_Q8_K) continue;
        const std::vector<uint8_t> x = raw_weights(format_of(t), 2, r, fill::random);
        std::vector<uint8_t> y = raw_activations(TEZO_TYPE_Q8_K, 2, r, fill::random);
        for (int b = 0; b < 2; b++) ((block_q8_K *) y.data())[b].d = 0.0f;
        for_each_path([&] {
            float s = -1.0f;
            tt.vec_dot(512, &s, 0, x.data(), 0, y.data(), 0, 1);
            EXPECT_EQ(s, 0.0f) << tezo_type_name(t);
        });
    }
    // Codes of -128 against the largest table values: exact. iq4_xs with scale code 0 (-32),
    // every code 0 (-127): 8 * 32 * (-32) * (-127) * (-128) per block.
    std::vector<block_iq4_xs> w(2);
    std::vector<block_q8_K> a(2);
    for (int b = 0; b < 2; b++) {
        memset(&w[b], 0, sizeof(block_iq4_xs));
        w[b].d = tezo_fp32_to_fp16(1.0f);
        a[b].d = 1.0f;
        memset(a[b].qs, 0x80, 256);
        for (int g = 0; g < 16; g++) a[b].bsums[g] = -2048;
    }
    std::vector<block_iq4_nl> w4(8);
    std::vector<block_q8_0> a4(8);
    for (int b = 0; b < 8; b++) {
        w4[b].d = a4[b].d = tezo_fp32_to_fp16(1.0f);
        memset(w4[b].qs, 0, 16);
        memset(a4[b].qs, 0x80, 32);
    }
    for_each_path([&] {
        float s = 0.0f;
        tezo_vec_dot_iq4_xs_q8_K(512, &s, 0, w.data(), 0, a.data(), 0, 1);
        EXPECT_EQ(s, 2.0f * 8 * 32 * -32.0f * -127.0f * -128.0f);
        tezo_vec_dot_iq4_nl_q8_0(256, &s, 0, w4.data(), 0, a4.data(), 0, 1);
        EXPECT_EQ(s, 8.0f * 32 * -127.0f * -128.0f);
    });
    // iq2_xs with every scale nibble 0: each 16-value half still counts once, times 1/8.
    const std::vector<uint8_t> raw = raw_weights(format_of(TEZO_TYPE_IQ2_XS), 1, r, fill::random);
    block_iq2_xs x2;
    memcpy(&x2, raw.data(), sizeof(x2));
    memset(x2.scales, 0, 8);
    const std::vector<uint8_t> y2 = raw_activations(TEZO_TYPE_Q8_K, 1, r, fill::random);
    const block_q8_K & q8 = *(const block_q8_K *) y2.data();
    long isum = 0;
    for (int g = 0; g < 32; g++) {
        const uint64_t grid = iq2xs_grid[x2.qs[g] & 511];
        const uint8_t signs = ksigns_iq2xs[x2.qs[g] >> 9];
        for (int j = 0; j < 8; j++) {
            const int v = (int) ((grid >> (8 * j)) & 255);
            isum += ((signs >> j) & 1 ? -v : v) * q8.qs[8 * g + j];
        }
    }
    const float want = 0.125f * fmaf(q8.d * tezo_fp16_to_fp32(x2.d), (float) isum, 0.0f);
    for_each_path([&] {
        float s = 0.0f;
        tezo_vec_dot_iq2_xs_q8_K(256, &s, 0, &x2, 0, &q8, 0, 1);
        EXPECT_EQ(s, want);
    });
}

// ---------------------------------------------------------------------------------------------
// The formats in graph operations

TEST(IqOps, GetRowsGivesTheDequantizedRows) {
    const int64_t nc = 512, rows = 4;
    const std::vector<int32_t> idx = { 3, 0, 3, 1 };
    for (tezo_type t : IQ_TYPES) {
        SCOPED_TRACE(tezo_type_name(t));
        vk_test::rng r(95);
        std::vector<uint8_t> table(tezo_row_size(t, nc) * rows);
        const auto got = compute_all([&](tezo_context * ctx) {
            tezo_tensor * tab = tezo_new_tensor_2d(ctx, t, nc, rows);
            vk_test::rng rr(95);
            fill_rows(tab, rr);
            memcpy(table.data(), tab->data, table.size());
            return tezo_get_rows(ctx, tab, make_i32(ctx, { 4 }, idx));
        });
        std::vector<double> want;
        for (int32_t i : idx) {
            const std::vector<float> row = row_as_f32(t, table.data() + i * tezo_row_size(t, nc), nc);
            want.insert(want.end(), row.begin(), row.end());
        }
        EXPECT_TRUE(near(got, want, 0, 0));
    }
}

// The row entries of iq3_s build its tables on first use: a copy into an iq3_s tensor in a
// process whose tables were never built (or were freed) computes without an explicit init.
TEST(IqOpsDeathTest, CopyIntoIq3SNeedsNoExplicitInit) {
    const std::vector<float> x = gaussian(96, 512);
    std::vector<uint8_t> want(tezo_row_size(TEZO_TYPE_IQ3_S, 256) * 2);
    tezo_quantize_chunk(TEZO_TYPE_IQ3_S, x.data(), want.data(), 0, 2, 256, nullptr);
    EXPECT_EXIT(
        {
            tezo_quantize_free();
            const bool unbuilt = iq3_data[1].grid == nullptr;
            context ctx;
            tezo_tensor * src = make(ctx, TEZO_TYPE_F32, { 256, 2 }, x);
            tezo_tensor * dst = tezo_cpy(ctx, src, tezo_new_tensor_2d(ctx, TEZO_TYPE_IQ3_S, 256, 2));
            const bool ok = compute(ctx, dst, 4) == TEZO_STATUS_SUCCESS && bytes_of(dst) == want;
            exit(unbuilt && ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
