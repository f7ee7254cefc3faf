// ADD, ADD1, ACC, SUB, MUL and DIV against per-element references, with broadcasting, strided
// and permuted operands, the f16 and bf16 paths, and their assertion texts.
#include "support/op_harness.h"

#include "cpu/cpu_impl.h"

using namespace vk_test;

namespace {

using ctor = tezo_tensor * (*)(tezo_context *, tezo_tensor *, tezo_tensor *);
using scalar_op = float (*)(float, float);

// Plain functions, so that a table row can hold a pointer to its operation. They compute in f32,
// not double, because the results are compared bit for bit.
float add_f(float a, float b) { return a + b; }
float sub_f(float a, float b) { return a - b; }
float mul_f(float a, float b) { return a * b; }
float div_f(float a, float b) { return a / b; }

// Operand layouts: a dense tensor, a transposed view (elements not adjacent), or a permuted view
// (rows out of order).
enum class layout { dense, transposed, permuted };

// Returns a tensor whose visible shape is ne in every layout, so the source is allocated with the
// axes already swapped. For { 24, 6 } transposed, the storage is 6 x 24 and neighbours in a row
// lie 6 floats apart. For { 17, 5, 3, 1 } permuted, the storage is 17 x 3 x 5: each row stays
// contiguous, but consecutive rows lie 51 floats apart.
tezo_tensor * make(tezo_context * ctx, const int64_t (&ne)[4], layout l, rng & r) {
    tezo_tensor * t = nullptr;
    switch (l) {
        case layout::dense:
            t = tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
            break;
        case layout::transposed:
            t = tezo_transpose(ctx, tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, ne[1], ne[0], ne[2], ne[3]));
            break;
        case layout::permuted:
            t = tezo_permute(ctx, tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, ne[0], ne[2], ne[1], ne[3]), 0, 2, 1, 3);
            break;
    }
    // Filled through the view, after the layout is made. The range leaves out zero, so the
    // division cases have finite quotients.
    fill_uniform(t, r, 0.25f, 4.0f);
    return t;
}

// One row of the table: the node constructor, the f32 function it must agree with, and both
// operands' shapes and layouts. Each extent in ne1 must divide the matching one in ne0, since src1
// is repeated to cover src0.
struct binary_case {
    const char * name;
    ctor make_node;
    scalar_op f;
    int64_t ne0[4], ne1[4];
    layout l0, l1;
};

TEST(BinaryKernels, F32MatchReference) {
    const binary_case cases[] = {
        { "add same shape", tezo_add, add_f, { 33, 5, 3, 2 }, { 33, 5, 3, 2 }, layout::dense, layout::dense },
        { "add two segments per row", tezo_add, add_f, { 32, 4, 3, 2 }, { 16, 1, 3, 1 }, layout::dense, layout::dense },
        { "add one value per row", tezo_add, add_f, { 20, 4, 3, 1 }, { 1, 4, 1, 1 }, layout::dense, layout::dense },
        { "add transposed src1", tezo_add, add_f, { 24, 6, 1, 1 }, { 24, 6, 1, 1 }, layout::dense, layout::transposed },
        { "add permuted src0", tezo_add, add_f, { 17, 5, 3, 1 }, { 17, 1, 3, 1 }, layout::permuted, layout::dense },
        { "sub same shape", tezo_sub, sub_f, { 33, 5, 3, 2 }, { 33, 5, 3, 2 }, layout::dense, layout::dense },
        { "sub transposed src1", tezo_sub, sub_f, { 24, 6, 1, 1 }, { 24, 6, 1, 1 }, layout::dense, layout::transposed },
        { "sub permuted", tezo_sub, sub_f, { 9, 4, 3, 1 }, { 9, 4, 3, 1 }, layout::permuted, layout::permuted },
        { "mul broadcast", tezo_mul, mul_f, { 40, 6, 2, 3 }, { 40, 1, 2, 1 }, layout::dense, layout::dense },
        { "mul one value per row", tezo_mul, mul_f, { 40, 6, 2, 1 }, { 1, 6, 2, 1 }, layout::dense, layout::dense },
        { "mul transposed src1", tezo_mul, mul_f, { 24, 6, 1, 1 }, { 24, 6, 1, 1 }, layout::dense, layout::transposed },
        { "div broadcast", tezo_div, div_f, { 31, 7, 2, 1 }, { 31, 1, 1, 1 }, layout::dense, layout::dense },
        { "div permuted src0", tezo_div, div_f, { 16, 5, 4, 1 }, { 8, 5, 1, 1 }, layout::permuted, layout::dense },
    };
    // One generator feeds the cases in turn, so inserting, removing or reordering a case changes
    // the data of those after it.
    rng r(31);
    for (const binary_case & c : cases) {
        SCOPED_TRACE(c.name);
        context ctx;
        tezo_tensor * a = make(ctx, c.ne0, c.l0, r);
        tezo_tensor * b = make(ctx, c.ne1, c.l1, r);
        tezo_tensor * out = c.make_node(ctx, a, b);
        const std::vector<float> got = run_everywhere(ctx, out);
        std::vector<float> want;
        for_each_index(out, [&](int i0, int i1, int i2, int i3) {
            const float x = tezo_get_f32_nd(a, i0, i1, i2, i3);
            // The remainder applies the broadcast. With src1 of shape { 16, 1, 3, 1 }, the output
            // index (20, 3, 2, 1) reads src1 at (4, 0, 2, 0). Going through the indexed getter
            // also makes the reference independent of the operands' strides.
            const float y = tezo_get_f32_nd(b, i0 % (int) b->ne[0], i1 % (int) b->ne[1], i2 % (int) b->ne[2],
                                            i3 % (int) b->ne[3]);
            want.push_back(c.f(x, y));
        });
        // Each element is a single f32 operation, correctly rounded, so exact bits can be demanded
        // instead of a tolerance.
        EXPECT_TRUE(same_bits(got, want));
    }
}

TEST(BinaryKernels, InPlaceAndDivisionByZero) {
    context ctx;
    rng r(32);
    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 37, 9);
    tezo_tensor * b = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 37, 9);
    fill_uniform(a, r, -2, 2);
    fill_uniform(b, r, -2, 2);
    // Element (3, 1) becomes 0 / 0 and element (5, 2) a random value over 0. In rows of 37 they
    // sit at flat positions 37 + 3 = 40 and 2 * 37 + 5 = 79, where the NaN and the infinity are
    // looked for.
    tezo_set_f32_nd(a, 3, 1, 0, 0, 0.0f);
    tezo_set_f32_nd(b, 3, 1, 0, 0, 0.0f);
    tezo_set_f32_nd(b, 5, 2, 0, 0, 0.0f);
    // Both copies are taken before anything runs: sa to put a back, av and bv to build the
    // references after the in-place sum has overwritten a.
    const saved_values sa(a);
    const std::vector<float> av = values(a), bv = values(b);

    // The division comes before the in-place sum because both read a, and the sum replaces its
    // contents.
    const std::vector<float> q = run_everywhere(ctx, tezo_div(ctx, a, b));
    EXPECT_TRUE(std::isnan(q[37 + 3]));
    EXPECT_TRUE(std::isinf(q[2 * 37 + 5]));
    std::vector<float> want(av.size());
    for (size_t i = 0; i < av.size(); i++) want[i] = av[i] / bv[i];
    EXPECT_TRUE(same_bits(q, want));

    tezo_tensor * in_place = tezo_add_inplace(ctx, a, b);
    // The callback puts the original a back. Without it, a repeated run would take the previous
    // sum as its input and add b once more.
    const std::vector<float> s = run_everywhere(ctx, in_place, [&] { sa.restore(); });
    for (size_t i = 0; i < av.size(); i++) want[i] = av[i] + bv[i];
    EXPECT_TRUE(same_bits(s, want));
    EXPECT_TRUE(same_bits(values(a), want)) << "in place writes the first operand";
}

// f16 and bf16 sums are the f32 sum of the widened values, rounded once.
TEST(BinaryKernels, HalfAndBrainFloatAdd) {
    // t0 and t1 are the operand types and td the type of the result, which may differ from t0.
    struct half_case {
        const char * name;
        tezo_type t0, t1, td;
    };
    const half_case cases[] = {
        { "f16 + f16", TEZO_TYPE_F16, TEZO_TYPE_F16, TEZO_TYPE_F16 },
        { "f16 + f32 into f16", TEZO_TYPE_F16, TEZO_TYPE_F32, TEZO_TYPE_F16 },
        { "f16 + f32 into f32", TEZO_TYPE_F16, TEZO_TYPE_F32, TEZO_TYPE_F32 },
        { "bf16 + bf16", TEZO_TYPE_BF16, TEZO_TYPE_BF16, TEZO_TYPE_BF16 },
        { "bf16 + f32 into bf16", TEZO_TYPE_BF16, TEZO_TYPE_F32, TEZO_TYPE_BF16 },
        { "bf16 + f32 into f32", TEZO_TYPE_BF16, TEZO_TYPE_F32, TEZO_TYPE_F32 },
    };
    rng r(33);
    for (const half_case & c : cases) {
        SCOPED_TRACE(c.name);
        context ctx;
        tezo_tensor * a = tezo_new_tensor_3d(ctx, c.t0, 300, 3, 2);
        tezo_tensor * b = tezo_new_tensor_3d(ctx, c.t1, 300, 3, 2);
        fill_uniform(a, r, -100, 100);
        fill_uniform(b, r, -100, 100);
        tezo_set_f32_1d(a, 0, 65504.0f);  // 65504 + 65504 overflows f16
        tezo_set_f32_1d(b, 0, 65504.0f);
        tezo_set_f32_1d(b, 1, NAN);       // a NaN sum stays a NaN
        tezo_set_f32_1d(a, 2, 0x1p-126f);  // a subnormal f32 sum: bf16 flushes it to signed zero
        tezo_set_f32_1d(b, 2, -0x1.8p-126f);
        // A plain add gives a result of src0's type, so a different destination, such as f16 + f32
        // into f32, has to be asked for with the casting constructor. The assertion after it
        // confirms the type before any value is compared.
        tezo_tensor * out = c.td == c.t0 ? tezo_add(ctx, a, b) : tezo_add_cast(ctx, a, b, c.td);
        ASSERT_EQ(out->type, c.td);
        const std::vector<float> got = run_everywhere(ctx, out);
        std::vector<float> want;
        for_each_index(out, [&](int i0, int i1, int i2, int i3) {
            // The getters widen both operands to f32. The sum is then narrowed to td and widened
            // again, so want holds the same single rounding as the stored result.
            const float s = tezo_get_f32_nd(a, i0, i1, i2, i3) + tezo_get_f32_nd(b, i0, i1, i2, i3);
            want.push_back(c.td == TEZO_TYPE_F16    ? tezo_fp16_to_fp32(tezo_fp32_to_fp16(s))
                           : c.td == TEZO_TYPE_BF16 ? tezo_bf16_to_fp32(tezo_fp32_to_bf16(s))
                                                    : s);
        });
        EXPECT_TRUE(same_bits(got, want));
        // 65504 is the largest finite f16 value, so the sum 131008 becomes infinity. With an f32
        // destination the same sum would stay finite.
        if (c.td == TEZO_TYPE_F16 && c.t1 == TEZO_TYPE_F16) {
            EXPECT_EQ(got[0], INFINITY);
        }
        EXPECT_TRUE(std::isnan(got[1]));
        // Element 2 sums 1 * 2^-126 and -1.5 * 2^-126 to -2^-127, which is subnormal; flushing
        // keeps the sign, hence the bits of -0. The NaN is checked in the raw bf16 storage: the
        // mask covers all exponent bits and the top fraction bit.
        if (c.td == TEZO_TYPE_BF16) {
            EXPECT_EQ(bits_of(got[2]), 0x80000000u);
            EXPECT_EQ(((const uint16_t *) out->data)[1] & 0x7fc0, 0x7fc0) << "the stored NaN is quiet";
        }
    }
}

// The second operand is a one-element tensor added to every element of the first, and the result
// keeps the first operand's type whatever the type of the value.
TEST(BinaryKernels, Add1AddsOneValue) {
    struct add1_case {
        tezo_type t0, t1;
    };
    const add1_case cases[] = { { TEZO_TYPE_F32, TEZO_TYPE_F32 }, { TEZO_TYPE_F16, TEZO_TYPE_F32 },
                                { TEZO_TYPE_F16, TEZO_TYPE_F16 }, { TEZO_TYPE_BF16, TEZO_TYPE_F32 },
                                { TEZO_TYPE_BF16, TEZO_TYPE_BF16 } };
    rng r(34);
    for (const add1_case & c : cases) {
        context ctx;
        tezo_tensor * a = tezo_new_tensor_2d(ctx, c.t0, 45, 7);
        fill_uniform(a, r, -8, 8);
        // 1.0 and 0.5 and their sum are exact in f32, f16 and bf16, so element 0 must be 1.5 in
        // every case. It is a fixed check that does not depend on the conversion functions used
        // for the reference.
        tezo_set_f32_1d(a, 0, 1.0f);
        tezo_tensor * v = tezo_new_tensor_1d(ctx, c.t1, 1);
        tezo_set_f32_1d(v, 0, 0.5f);
        const std::vector<float> got = run_everywhere(ctx, tezo_add1(ctx, a, v));
        const std::vector<float> av = values(a);
        for (size_t i = 0; i < av.size(); i++) {
            const float s = av[i] + 0.5f;
            const float w = c.t0 == TEZO_TYPE_F16    ? tezo_fp16_to_fp32(tezo_fp32_to_fp16(s))
                            : c.t0 == TEZO_TYPE_BF16 ? tezo_bf16_to_fp32(tezo_fp32_to_bf16(s))
                                                     : s;
            // Stops at the first wrong element, which keeps a broken kernel from printing a line
            // for each of the 315 values.
            ASSERT_EQ(bits_of(got[i]), bits_of(w)) << "type " << c.t0 << " index " << i;
        }
        EXPECT_EQ(got[0], 1.5f);
    }
}

TEST(BinaryKernels, AccAddsIntoAView) {
    context ctx;
    rng r(35);
    tezo_tensor * a = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 10, 6, 2);
    tezo_tensor * b = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 4, 3);
    fill_uniform(a, r, -1, 1);
    fill_uniform(b, r, -1, 1);
    const saved_values sa(a);
    const std::vector<float> av = values(a);
    // b lands at column 3, rows 2..4 of plane 1
    const size_t offset = 3 * a->nb[0] + 2 * a->nb[1] + 1 * a->nb[2];
    // Reads a's original values from av, since a itself changes when the node works in place. A
    // plane is 10 * 6 = 60 floats, so the offset of 332 bytes is float 83 = 60 + 2 * 10 + 3, the
    // first element of the window. The window spans columns 3..6 and rows 2..4, the 4 x 3 shape of
    // b.
    auto expected = [&](int i0, int i1, int i2) {
        float v = av[(size_t) (i2 * 60 + i1 * 10 + i0)];
        if (i2 == 1 && i1 >= 2 && i1 < 5 && i0 >= 3 && i0 < 7) v += tezo_get_f32_nd(b, i0 - 3, i1 - 2, 0, 0);
        return v;
    };
    // The strides passed are those of a, so rows of b land on consecutive rows of a instead of
    // being packed together.
    for (bool inplace : { false, true }) {
        tezo_tensor * out = inplace ? tezo_acc_inplace(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset)
                                    : tezo_acc(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset);
        const std::vector<float> got = run_everywhere(ctx, out, [&] { sa.restore(); });
        std::vector<float> want;
        for_each_index(out, [&](int i0, int i1, int i2, int) { want.push_back(expected(i0, i1, i2)); });
        EXPECT_TRUE(same_bits(got, want)) << (inplace ? "in place" : "copy");
        // Checks the side effect as well as the result: the copying form must leave a untouched,
        // the in-place form must have written the sums into it.
        EXPECT_TRUE(same_bits(values(a), inplace ? want : av)) << "src0 after " << (inplace ? "in place" : "copy");
        sa.restore();
    }
}

// Builds node with 1 thread after replacing one of its sources.
void compute_with_source(tezo_context * ctx, tezo_tensor * node, int i, tezo_tensor * src) {
    // The source is swapped after the constructor has accepted valid operands, so the check that
    // fires is the one made when the node is computed.
    node->src[i] = src;
    compute(ctx, node, 1);
}

// Each death statement runs in a child process, so the sources it replaces and the abort it causes
// do not reach the tensors of the later checks. The expected texts are regular expressions, hence
// the escaped brackets and operators.
TEST(BinaryKernelsDeathTest, RefuseWhatTheyCannotRead) {
    context ctx;
    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 32, 4);
    tezo_tensor * h = tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 32, 4);
    tezo_tensor * q = tezo_new_tensor_2d(ctx, TEZO_TYPE_Q8_1, 32, 4);
    EXPECT_DEATH(compute_with_source(ctx, tezo_mul(ctx, a, a), 1, h), "only f32 src1 supported for now");
    EXPECT_DEATH(compute_with_source(ctx, tezo_add(ctx, a, a), 0, q), "TEZO_ASSERT: .*: false");
    EXPECT_DEATH(compute_with_source(ctx, tezo_sub(ctx, a, a), 1, h), "src1->type == TEZO_TYPE_F32");
    EXPECT_DEATH(compute_with_source(ctx, tezo_div(ctx, a, a), 1, h), "src1->type == TEZO_TYPE_F32");
    tezo_tensor * one = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 1);
    // Here src0 is f32 and only the single value is f16, a pairing that the add1 cases above do
    // not include.
    tezo_tensor * one16 = tezo_new_tensor_1d(ctx, TEZO_TYPE_F16, 1);
    EXPECT_DEATH(compute_with_source(ctx, tezo_add1(ctx, a, one), 1, one16), "src1->type == TEZO_TYPE_F32");

    // ACC whose last viewed element starts at the end of dst
    tezo_tensor * b = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 4);
    tezo_tensor * acc = tezo_acc(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], 0);
    // op_params[3] is the byte offset of the view. Here a has 32 * 4 * 4 = 512 bytes, so the
    // offset is 500 and the fourth element of b would start at 500 + 3 * 4 = 512, which is no
    // longer below the size.
    acc->op_params[3] = (int32_t) (tezo_nbytes(a) - 3 * sizeof(float));
    EXPECT_DEATH(compute(ctx, acc, 1), "offset \\+ \\(ne10 == 0 \\? 0 : ne10-1\\)\\*nb0 .* < tezo_nbytes\\(dst\\)");
    // an offset inside an element would write past the end
    acc->op_params[3] = (int32_t) (tezo_nbytes(a) - 4 * sizeof(float) - 2);
    EXPECT_DEATH(compute(ctx, acc, 1), "offset % sizeof\\(float\\) == 0");
}

} // namespace
