// The copies on the stand-in: float conversions and quantizing copies against the CPU backend,
// byte for byte, over contiguous and strided sources and destinations; iq4_nl against a plain
// reference of its quantizer; the edge cases of the kernels.
#include "op_harness.h"
#include "tezo-quants.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace metal_test;

namespace {

// Makes an input tensor and appends it to in. Its place there is the index that set_input uses
// later, and it goes into the name as well: the first input is "in0" at index 0.
tezo_tensor * input(tezo_context * ctx, std::vector<tezo_tensor *> & in, tezo_type type, int64_t ne0, int64_t ne1 = 1,
                    int64_t ne2 = 1) {
    tezo_tensor * t = tezo_new_tensor_3d(ctx, type, ne0, ne1, ne2);
    tezo_format_name(t, "in%zu", in.size());
    in.push_back(t);
    return t;
}

// One pair of shapes with the way the data lies in memory. src is the shape the copy reads, so for
// layouts 2 and 3 the tensor behind it is wider or has its dims swapped. Layout 1 ignores dst and
// derives the destination from src. Where dst is used, both shapes must hold the same number of
// elements.
struct layout_case {
    const char * what;
    int64_t src[3];
    int64_t dst[3];
    int layout;  // 0 plain, 1 source transposed (CONT), 2 source with row gaps, 3 source dims 1 and 2
                 // swapped, 4 destination a view with row gaps
};

class Copies : public OpTest {};

// Builds the graph for one layout and returns its last node. The input is made in type st and the
// result has type dt, and every branch registers exactly one input through input().
tezo_tensor * build_copy(tezo_context * ctx, std::vector<tezo_tensor *> & in, tezo_type st, tezo_type dt,
                         const layout_case & c) {
    switch (c.layout) {
        case 1: {
            tezo_tensor * a = input(ctx, in, st, c.src[0], c.src[1], c.src[2]);
            // The transposed shape is src[1] x src[0] x src[2], so 7 x 12 x 3 becomes 12 x 7 x 3.
            // With equal types the CONT is itself the copy under test; otherwise its contiguous
            // result feeds a second copy that converts the type.
            tezo_tensor * t = tezo_cont(ctx, tezo_transpose(ctx, a));
            return dt == st ? t : tezo_cpy(ctx, t, tezo_new_tensor_3d(ctx, dt, c.src[1], c.src[0], c.src[2]));
        }
        case 2: {
            // The parent is 32 elements wider than the view, and the view keeps the parent's
            // strides. A kernel that walks memory as if the rows were packed would read those 32
            // extra values.
            tezo_tensor * a = input(ctx, in, st, c.src[0] + 32, c.src[1], c.src[2]);
            tezo_tensor * v = tezo_view_3d(ctx, a, c.src[0], c.src[1], c.src[2], a->nb[1], a->nb[2], 0);
            return tezo_cpy(ctx, v, tezo_new_tensor_3d(ctx, dt, c.dst[0], c.dst[1], c.dst[2]));
        }
        case 3: {
            // The parent is created with dims 1 and 2 exchanged so that the permutation brings
            // back src. For src 9 x 4 x 3 the parent is 9 x 3 x 4, and its rows are then read out
            // of memory order.
            tezo_tensor * a = input(ctx, in, st, c.src[0], c.src[2], c.src[1]);
            return tezo_cpy(ctx, tezo_permute(ctx, a, 0, 2, 1, 3), tezo_new_tensor_3d(ctx, dt, c.dst[0], c.dst[1], c.dst[2]));
        }
        case 4: {
            tezo_tensor * a = input(ctx, in, st, c.src[0], c.src[1], c.src[2]);
            tezo_tensor * d = tezo_new_tensor_3d(ctx, dt, c.dst[0] + 16, c.dst[1], c.dst[2]);
            // The view starts 16 elements into each row and ends where the row ends: for a width
            // of 24 the parent row has 40 elements and the view covers 16 to 39. The offset counts
            // in nb[0], which is the size of one element only for types that are not stored in
            // blocks.
            tezo_tensor * v = tezo_view_3d(ctx, d, c.dst[0], c.dst[1], c.dst[2], d->nb[1], d->nb[2], d->nb[0] * 16);
            return tezo_cpy(ctx, a, v);
        }
        default: {
            tezo_tensor * a = input(ctx, in, st, c.src[0], c.src[1], c.src[2]);
            return tezo_cpy(ctx, a, tezo_new_tensor_3d(ctx, dt, c.dst[0], c.dst[1], c.dst[2]));
        }
    }
}

} // namespace

TEST_F(Copies, FloatConversions) {
    // Where the shapes differ the element counts agree: 8 x 6 x 2 and 12 x 4 x 2 both hold 96. The
    // rows then break at different places, so the copy has to carry its position across row ends.
    const layout_case cases[] = {
        { "contiguous", { 33, 5, 2 }, { 33, 5, 2 }, 0 },
        { "contiguous, other shape", { 8, 6, 2 }, { 12, 4, 2 }, 0 },
        { "transposed source", { 7, 12, 3 }, { 0, 0, 0 }, 1 },
        { "source with row gaps", { 20, 5, 2 }, { 20, 5, 2 }, 2 },
        { "source planes swapped", { 9, 4, 3 }, { 9, 3, 4 }, 3 },
        { "destination with row gaps", { 24, 6, 2 }, { 24, 6, 2 }, 4 },
        // Rows of the source across rows of a strided destination: every element finds its place.
        { "destination with row gaps, other shape", { 8, 6, 2 }, { 4, 12, 2 }, 4 },
    };
    const std::pair<tezo_type, tezo_type> pairs[] = { { TEZO_TYPE_F32, TEZO_TYPE_F32 }, { TEZO_TYPE_F32, TEZO_TYPE_F16 },
                                                      { TEZO_TYPE_F16, TEZO_TYPE_F16 }, { TEZO_TYPE_F16, TEZO_TYPE_F32 } };
    // Four type pairs over seven layouts give 28 graphs; the trace names the pair and the layout
    // of a failing one.
    for (const auto & pair : pairs) {
        const tezo_type st = pair.first;
        const tezo_type dt = pair.second;
        for (const layout_case & c : cases) {
            SCOPED_TRACE(std::string(tezo_type_name(st)) + " to " + tezo_type_name(dt) + ": " + c.what);
            check([&](tezo_context * ctx, std::vector<tezo_tensor *> & in) { return build_copy(ctx, in, st, dt, c); });
        }
    }
}

// Each source dim moves to the position given for it, so 6 x 5 x 4 becomes 5 x 4 x 6. Neighbours
// in a result row then lie 6 halves, or 12 bytes, apart in the source, which rules out copying
// whole rows.
TEST_F(Copies, DupOfAPermutedTensor) {
    check([](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
        return tezo_dup(ctx, tezo_permute(ctx, input(ctx, in, TEZO_TYPE_F16, 6, 5, 4), 2, 0, 1, 3));
    });
}

TEST_F(Copies, QuantizingCopies) {
    // Row lengths are multiples of 32, the block length of these types, on both sides. In the
    // second case each source row of 32 supplies one block, and two of them make up a destination
    // row of 64.
    const layout_case cases[] = {
        { "contiguous", { 64, 3, 2 }, { 64, 3, 2 }, 0 },
        { "two source rows per destination row", { 32, 6, 2 }, { 64, 3, 2 }, 0 },
        { "source with row gaps", { 64, 3, 2 }, { 64, 3, 2 }, 2 },
        { "source planes swapped", { 96, 2, 3 }, { 96, 3, 2 }, 3 },
    };
    const tezo_type types[] = { TEZO_TYPE_Q8_0, TEZO_TYPE_Q4_0, TEZO_TYPE_Q4_1, TEZO_TYPE_Q5_0, TEZO_TYPE_Q5_1 };
    for (const tezo_type dt : types) {
        for (const layout_case & c : cases) {
            SCOPED_TRACE(std::string(tezo_type_name(dt)) + ": " + c.what);
            check([&](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
                return build_copy(ctx, in, TEZO_TYPE_F32, dt, c);
            });
        }
    }
}

TEST_F(Copies, QuantizingCopiesOfSpecialBlocks) {
    // Block 0 all zeros; block 1 with the largest magnitude -3 (and +3 after it, which loses the
    // tie); block 2 with 127 as its largest magnitude; block 3 of equal values.
    std::vector<float> x(128, 0.0f);
    for (int j = 0; j < 32; j++) {
        x[32 + j] = 0.25f * (float) (j % 13) - 1.5f;
        // The values run from -63.25 to 60.75 before the last is replaced by 127. At a q8_0 scale
        // of 1 the quarter keeps each of them away from a halfway code, where the two backends may
        // round differently.
        x[64 + j] = (float) (4 * j) - 63.25f;
        x[96 + j] = 2.0f;
    }
    // The two equal magnitudes test that the first one found sets the sign of the scale: a search
    // that let +3 replace -3 would turn the q4_0 scale negative.
    x[32 + 5] = -3.0f;
    x[32 + 9] = 3.0f;
    x[64 + 31] = 127.0f;
    const tezo_type types[] = { TEZO_TYPE_Q8_0, TEZO_TYPE_Q4_0, TEZO_TYPE_Q4_1, TEZO_TYPE_Q5_0, TEZO_TYPE_Q5_1 };
    for (const tezo_type dt : types) {
        SCOPED_TRACE(tezo_type_name(dt));
        // The harness is used directly here because the input values are chosen by hand; both runs
        // then read the same data.
        op_harness h([dt](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
            return tezo_cpy(ctx, input(ctx, in, TEZO_TYPE_F32, 128), tezo_new_tensor_1d(ctx, dt, 128));
        });
        h.set_input(0, x.data(), x.size() * sizeof(float));
        const std::vector<uint8_t> gpu = h.run(metal_);
        const std::vector<uint8_t> cpu = h.run(cpu_);
        expect_match(h, gpu, cpu, {});
        if (dt == TEZO_TYPE_Q4_0) {
            block_q4_0 b[4];
            memcpy(b, gpu.data(), sizeof(b));
            // This compares as floats, so a scale of minus zero passes too. The codes of a zero
            // block must be 8, the q4_0 code for zero, in both halves of each byte.
            EXPECT_EQ(tezo_fp16_to_fp32(b[0].d), 0.0f);
            EXPECT_TRUE(std::all_of(b[0].qs, b[0].qs + 16, [](uint8_t q) { return q == 0x88; }));
            // The q4_0 scale is the signed largest value over -8: -3 / -8 = 0.375.
            EXPECT_EQ(tezo_fp16_to_fp32(b[1].d), 0.375f);
            EXPECT_EQ(b[1].qs[5] & 0x0f, 0);  // -3 is -8 d
        }
        if (dt == TEZO_TYPE_Q8_0) {
            block_q8_0 b[4];
            memcpy(b, gpu.data(), sizeof(b));
            // The q8_0 scale is 127 / 127 = 1, so the codes are the rounded inputs: 127 stays 127
            // and -63.25 becomes -63.
            EXPECT_EQ(tezo_fp16_to_fp32(b[2].d), 1.0f);
            EXPECT_EQ(b[2].qs[31], 127);
            EXPECT_EQ(b[2].qs[0], -63);
        }
    }
}

TEST_F(Copies, Q8ZeroRoundsTiesAwayFromZero) {
    // The CPU's q8_0 rows round halfway codes to even; the kernel rounds them away from zero, so
    // the two differ by one code exactly where x / d lies halfway between two integers.
    op_harness h([](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
        return tezo_cpy(ctx, input(ctx, in, TEZO_TYPE_F32, 32), tezo_new_tensor_1d(ctx, TEZO_TYPE_Q8_0, 32));
    });
    float x[32] = {};
    // The 127 fixes the scale at 1, which puts 0.5 and -2.5 exactly halfway. Away from zero they
    // give 1 and -3, to even 0 and -2.
    x[0] = 127.0f;
    x[1] = 0.5f;
    x[2] = -2.5f;
    h.set_input(0, x, sizeof(x));
    const std::vector<uint8_t> gpu = h.run(metal_);
    const std::vector<uint8_t> cpu = h.run(cpu_);
    block_q8_0 g, c;
    memcpy(&g, gpu.data(), sizeof(g));
    memcpy(&c, cpu.data(), sizeof(c));
    EXPECT_EQ(g.d, c.d);
    EXPECT_EQ(g.qs[1], 1);
    EXPECT_EQ(g.qs[2], -3);
    for (int j = 0; j < 32; j++) {
        // The bound also accepts a CPU path that rounds ties the same way as the kernel.
        EXPECT_LE(std::abs(g.qs[j] - c.qs[j]), 1) << j;
    }
}

namespace {

// Ascending, as the binary search needs. The ends differ, -127 against 113, and there is no zero:
// the entry nearest to zero is 1, at index 8.
const float iq4nl_values[16] = { -127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113 };

// Index of the table value closest to x. The two early returns clamp values beyond the ends and
// let the loop keep table[lo] <= x < table[hi] until the two are neighbours; an exact tie goes to
// the upper one. For x = 20 the search ends between 13 and 25, and as 7 is not less than 5 it
// returns index 10.
int nearest_index(float x) {
    if (x <= iq4nl_values[0]) return 0;
    if (x >= iq4nl_values[15]) return 15;
    int lo = 0;
    int hi = 15;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (x < iq4nl_values[mid]) hi = mid; else lo = mid;
    }
    return x - iq4nl_values[hi - 1] < iq4nl_values[hi] - x ? hi - 1 : hi;
}

// Overlaid on the kernel's output with memcpy, so the scale must come first and there must be no
// padding between blocks.
struct block_iq4_nl_ref {
    tezo_fp16_t d;
    uint8_t qs[16];
};

// The iq4_nl quantizer of the copy: codes at the scale of the largest magnitude, the scale then
// refitted to the codes by least squares weighted with x^2.
void reference_iq4_nl(const float * x, block_iq4_nl_ref & y) {
    float amax = 0.0f;
    float max = 0.0f;
    for (int j = 0; j < 32; j++) {
        // The strict comparison keeps the first of equal magnitudes, and max keeps its sign.
        if (amax < std::fabs(x[j])) {
            amax = std::fabs(x[j]);
            max = x[j];
        }
    }
    // Dividing by -127 sends the largest value to the table's longer end whatever its sign. A
    // maximum of 5 gives a negative scale, and 5 * id is about -127, which is code 0.
    const float d = max / -127.0f;
    // In a block of zeros every product is then 0, so every code is 8 and no division by zero
    // occurs.
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    float sumqx = 0.0f;
    float sumq2 = 0.0f;
    for (int j = 0; j < 16; j++) {
        const int i0 = nearest_index(x[j] * id);
        const int i1 = nearest_index(x[j + 16] * id);
        // Value j takes the low four bits and value j + 16 the high four.
        y.qs[j] = (uint8_t) (i0 | (i1 << 4));
        const float v0 = iq4nl_values[i0];
        const float v1 = iq4nl_values[i1];
        const float w0 = x[j] * x[j];
        const float w1 = x[j + 16] * x[j + 16];
        // The quotient of the two sums is the scale s that minimizes the sum of x^2 (x - s v)^2.
        // The codes are not chosen again for the new scale.
        sumqx += w0 * v0 * x[j] + w1 * v1 * x[j + 16];
        sumq2 += w0 * v0 * v0 + w1 * v1 * v1;
    }
    // Only a block without any weight falls back to d. For zeros that is 0 / -127, minus zero, and
    // the test compares the bits of the scale, so the kernel has to produce the sign too.
    y.d = tezo_fp32_to_fp16(sumq2 > 0.0f ? sumqx / sumq2 : d);
}

} // namespace

TEST_F(Copies, QuantizingCopyToIq4Nl) {
    // A row of random blocks, a block of zeros and a block whose largest magnitude is positive.
    op_harness h([](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
        return tezo_cpy(ctx, input(ctx, in, TEZO_TYPE_F32, 256, 2), tezo_new_tensor_2d(ctx, TEZO_TYPE_IQ4_NL, 256, 2));
    });
    // The 512 values make 16 blocks: block 2 holds the zeros, and x[100] is value 4 of block 3,
    // larger than anything the generator draws.
    vk_test::rng r(77);
    std::vector<float> x = r.uniform_vector(512, -2.0f, 2.0f);
    std::fill(x.begin() + 64, x.begin() + 96, 0.0f);
    x[100] = 5.0f;
    h.set_input(0, x.data(), x.size() * sizeof(float));
    const std::vector<uint8_t> gpu = h.run(metal_);
    // Stops the test before the loop below could read past a short output.
    ASSERT_EQ(gpu.size(), 16 * sizeof(block_iq4_nl_ref));
    for (int b = 0; b < 16; b++) {
        block_iq4_nl_ref got;
        block_iq4_nl_ref want;
        memcpy(&got, gpu.data() + b * sizeof(got), sizeof(got));
        reference_iq4_nl(x.data() + 32 * b, want);
        EXPECT_EQ(got.d, want.d) << "block " << b;
        EXPECT_EQ(memcmp(got.qs, want.qs, 16), 0) << "block " << b;
        // Decoded values stay within half the widest gap of the table (24 / 2) times the scale.
        float amax = 0.0f;
        for (int j = 0; j < 32; j++) amax = std::max(amax, std::fabs(x[32 * b + j]));
        const float d = tezo_fp16_to_fp32(got.d);
        for (int j = 0; j < 32; j++) {
            const int q = j < 16 ? got.qs[j] & 15 : got.qs[j - 16] >> 4;
            // Half the widest gap is 12 / 127, about 0.095 of amax, and a value at the short end
            // can miss by 14 / 127, about 0.11. The factor 0.12 covers both with some room for the
            // refitted scale.
            EXPECT_NEAR(d * iq4nl_values[q], x[32 * b + j], 0.12f * amax + 1e-6f) << "block " << b << " value " << j;
        }
    }
}

TEST_F(Copies, HalfCopiesKeepMinusInfinityFinite) {
    op_harness h([](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
        return tezo_cpy(ctx, input(ctx, in, TEZO_TYPE_F32, 6), tezo_new_tensor_1d(ctx, TEZO_TYPE_F16, 6));
    });
    // The largest finite half is 65504, so -70000 overflows to minus infinity by ordinary
    // rounding, unlike the -INFINITY before it.
    const float x[6] = { -INFINITY, INFINITY, NAN, -70000.0f, 1.0f / 3.0f, -0.0f };
    h.set_input(0, x, sizeof(x));
    const std::vector<uint8_t> gpu = h.run(metal_);
    ASSERT_EQ(gpu.size(), 12u);
    tezo_fp16_t y[6];
    memcpy(y, gpu.data(), sizeof(y));
    EXPECT_EQ(tezo_fp16_to_fp32(y[0]), -65504.0f);
    EXPECT_EQ(tezo_fp16_to_fp32(y[1]), INFINITY);
    EXPECT_TRUE(std::isnan(tezo_fp16_to_fp32(y[2])));
    EXPECT_EQ(tezo_fp16_to_fp32(y[3]), -INFINITY);  // only minus infinity itself is kept finite
    EXPECT_EQ(y[4], tezo_fp32_to_fp16(1.0f / 3.0f));
    // Compared as bits, since as floats minus zero and zero are equal.
    EXPECT_EQ(y[5], 0x8000);
}
