// Whole-chunk quantizers with and without importance weights.
#include "support/op_harness.h"

#include <cmath>

using namespace vk_test;
using namespace vk_test::quant;

namespace {

// Quantizes nrows rows of n values and returns the encoded bytes, passing back through written the
// size the quantizer reports. A null qw means no importance weights; otherwise qw holds n values,
// one per column, shared by the rows.
std::vector<uint8_t> run(const format & f, const std::vector<float> & x, int64_t nrows, int64_t n,
                         const float * qw, size_t * written) {
    tezo_quantize_init(f.type);   // the search tables of the grid formats
    // The filler makes skipped bytes visible: a byte the quantizer leaves alone stays 0xA5 and
    // will not match the zero-filled reference buffer or the all-zero check.
    std::vector<uint8_t> out(tezo_row_size(f.type, n) * (size_t) nrows, 0xA5);
    *written = f.quantize(x.data(), out.data(), nrows, n, qw);
    return out;
}

// Decodes the blocks and sums the squared differences, each multiplied by the weight of its
// column. The sum is kept in double so that many small terms are not lost.
double weighted_error(tezo_type t, const std::vector<uint8_t> & q, const std::vector<float> & x,
                      const std::vector<float> & qw, int64_t n) {
    std::vector<float> y(x.size());
    tezo_internal_get_type_traits(t).to_float(q.data(), y.data(), (int64_t) x.size());
    double e = 0.0;
    // The index wraps at n because the weights cover one row and apply again to the next.
    for (size_t i = 0; i < x.size(); i++) e += qw[i % n] * ((double) y[i] - x[i]) * ((double) y[i] - x[i]);
    return e;
}

class QuantChunkFormat : public ::testing::TestWithParam<format> {};
VK_FORMAT_SUITE(QuantChunkFormat);

} // namespace

TEST_P(QuantChunkFormat, WithoutWeightsIsTheReferenceOverAllRows) {
    const format & f = GetParam();
    if (!tezo_internal_get_type_traits(f.type).from_float_reference || f.type == TEZO_TYPE_IQ4_NL) {
        // no reference row quantizer, or (iq4_nl) one without the chunk quantizer's scale search
        GTEST_SKIP();
    }
    vk_test::rng r(51);
    const int64_t n = 512, nrows = 3;
    const std::vector<float> x = r.uniform_vector((size_t) (n * nrows), -1.0f, 1.0f);
    size_t written;
    const std::vector<uint8_t> got = run(f, x, nrows, n, nullptr, &written);
    std::vector<uint8_t> ref(got.size());
    // The reference gets all rows as one long run. That gives the same bytes only because each row
    // fills whole blocks, so no block spans two rows.
    tezo_internal_get_type_traits(f.type).from_float_reference(x.data(), ref.data(), n * nrows);
    EXPECT_TRUE(same_bytes(got, ref)) << tezo_type_name(f.type);
    EXPECT_EQ(written, (size_t) nrows * tezo_row_size(f.type, n));
}

// Three rows of 64 values take 108 bytes, 36 per row. With zero rows the reported size is 0.
TEST(QuantChunk, WrittenBytesCountWholeRows) {
    vk_test::rng r(52);
    size_t written;
    const std::vector<float> x3 = r.uniform_vector(3 * 64, -1.0f, 1.0f);
    run(format_of(TEZO_TYPE_Q4_0), x3, 3, 64, nullptr, &written);
    EXPECT_EQ(written, 108u);
    run(format_of(TEZO_TYPE_Q4_0), x3, 0, 64, nullptr, &written);
    EXPECT_EQ(written, 0u);
}

namespace {

// Two equal rows of n values and importance weights for them.
struct weighted_rows {
    static constexpr int64_t n = 512, nrows = 2;
    std::vector<float> x, qw;
    explicit weighted_rows(uint64_t seed) {
        vk_test::rng r(seed);
        x = r.uniform_vector((size_t) (n * nrows), -1.0f, 1.0f);
        // Copies the first row over the second, so any difference between their encoded blocks
        // must come from how the weights are applied.
        std::copy(x.begin(), x.begin() + n, x.begin() + n);
        qw = r.uniform_vector((size_t) n, 0.0f, 4.0f);
    }
};

} // namespace

// The weights cover a single row, so the second row must start again at the first weight. Equal
// input rows then have to give equal bytes, and a quantizer that treated the weights by absolute
// position would fail here. The decoded values only need to be finite; accuracy is checked by the
// pinned errors further down.
TEST_P(QuantChunkFormat, ImportanceWeightsApplyPerColumn) {
    const format & f = GetParam();
    const weighted_rows w(53);
    const int64_t n = w.n, nrows = w.nrows;
    size_t written;
    const std::vector<uint8_t> got = run(f, w.x, nrows, n, w.qw.data(), &written);
    const size_t row = tezo_row_size(f.type, n);
    EXPECT_EQ(written, nrows * row);
    const std::vector<uint8_t> r0(got.begin(), got.begin() + row), r1(got.begin() + row, got.end());
    EXPECT_TRUE(same_bytes(r1, r0)) << tezo_type_name(f.type) << ": equal rows, equal blocks";
    std::vector<float> y(w.x.size());
    tezo_internal_get_type_traits(f.type).to_float(got.data(), y.data(), (int64_t) w.x.size());
    for (size_t i = 0; i < y.size(); i++) ASSERT_TRUE(std::isfinite(y[i])) << tezo_type_name(f.type) << " " << i;
}

// A weight array is passed in one call and null in the other, and the bytes must agree.
TEST(QuantChunk, Q8_0IgnoresImportanceWeights) {
    const weighted_rows w(53);
    size_t w1, w2;
    EXPECT_TRUE(same_bytes(run(format_of(TEZO_TYPE_Q8_0), w.x, w.nrows, w.n, w.qw.data(), &w1),
                           run(format_of(TEZO_TYPE_Q8_0), w.x, w.nrows, w.n, nullptr, &w2)))
        << "q8_0 ignores importance weights";
}

// Importance-weighted errors on seeded data, pinned within 1 percent; the weighted search must
// also beat (or match) the reference under the same weights.
TEST(QuantChunk, WeightedErrorIsPinnedAndNotWorseThanReference) {
    struct row { tezo_type type; double err; };
    const row rows[] = {
        { TEZO_TYPE_Q4_0, 9.2996 }, { TEZO_TYPE_Q4_1, 7.5612 }, { TEZO_TYPE_Q5_0, 2.1403 },
        { TEZO_TYPE_Q5_1, 1.7446 }, { TEZO_TYPE_Q2_K, 114.23 }, { TEZO_TYPE_Q3_K, 36.492 },
        { TEZO_TYPE_Q4_K, 7.7109 }, { TEZO_TYPE_Q5_K, 1.9013 }, { TEZO_TYPE_Q6_K, 0.44465 },
    };
    // The pinned errors hold for this seed and this order of draws, values first and weights
    // second. Changing the seed, the sizes or the order gives other data and calls for new
    // numbers.
    vk_test::rng r(57);
    const int64_t n = 1024, nrows = 4;
    const std::vector<float> x = r.uniform_vector((size_t) (n * nrows), -1.0f, 1.0f);
    const std::vector<float> qw = r.uniform_vector((size_t) n, 0.0f, 4.0f);
    for (const row & rw : rows) {
        const format & f = format_of(rw.type);
        size_t written;
        const double e = weighted_error(f.type, run(f, x, nrows, n, qw.data(), &written), x, qw, n);
        // Quantized without weights but measured with them, so both errors are on the same scale
        // and can be compared directly.
        const double e_ref = weighted_error(f.type, run(f, x, nrows, n, nullptr, &written), x, qw, n);
        // For Q4_0 the band is 9.2996 plus or minus about 0.093. It fails for an unexpected
        // improvement as well as for a loss.
        EXPECT_NEAR(e, rw.err, 0.01 * rw.err) << tezo_type_name(f.type) << " weighted error " << e;
        EXPECT_LE(e, e_ref) << tezo_type_name(f.type) << " reference " << e_ref;
    }
}

TEST_P(QuantChunkFormat, ZeroBlocksAndZeroWeightsStayFinite) {
    const format & f = GetParam();
    const int64_t n = 256;
    vk_test::rng r(59);
    const std::vector<float> zeros((size_t) n, 0.0f);
    const std::vector<float> x = r.uniform_vector((size_t) n, -1.0f, 1.0f);
    const std::vector<float> ones((size_t) n, 1.0f), none((size_t) n, 0.0f);
    size_t written;
    // A block of zeros with importance weights: zero scales and levels, all bytes 0 (the
    // non-linear formats have no zero value: their codes are 8, the value nearest 0).
    const std::vector<uint8_t> z = run(f, zeros, 1, n, ones.data(), &written);
    // Filled with 1 so that the zeros checked below must have been written by the decoder.
    std::vector<float> y((size_t) n, 1.0f);
    tezo_internal_get_type_traits(f.type).to_float(z.data(), y.data(), n);
    for (float v : y) ASSERT_EQ(v, 0.0f) << tezo_type_name(f.type);
    if (f.type != TEZO_TYPE_IQ4_NL && f.type != TEZO_TYPE_IQ4_XS) {
        for (uint8_t b : z) ASSERT_EQ(b, 0) << tezo_type_name(f.type);
    }
    // All importance weights zero: no fit exists, the scales stay finite.
    const std::vector<uint8_t> q = run(f, x, 1, n, none.data(), &written);
    tezo_internal_get_type_traits(f.type).to_float(q.data(), y.data(), n);
    for (size_t i = 0; i < y.size(); i++) ASSERT_TRUE(std::isfinite(y[i])) << tezo_type_name(f.type) << " " << i;
}
