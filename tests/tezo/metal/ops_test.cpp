// The element-wise operations on the stand-in against the CPU backend: exact where the CPU
// computes the same formula in f32; the GELU kinds within the CPU's half-precision table, SiLU
// within the CPU's vector exponential, row sums within the summation-order bound.
#include "op_harness.h"

#include <gtest/gtest.h>

using namespace metal_test;

namespace {

tezo_tensor * input(tezo_context * ctx, std::vector<tezo_tensor *> & in, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                    int64_t ne3 = 1) {
    tezo_tensor * t = tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, ne0, ne1, ne2, ne3);
    tezo_format_name(t, "in%zu", in.size());
    in.push_back(t);
    return t;
}

using binary_fn = tezo_tensor * (*)(tezo_context *, tezo_tensor *, tezo_tensor *);

struct binary_case {
    const char * what;
    int64_t a[4];
    int64_t b[4];
    int layout;  // 0 plain, 1 a with dimensions 1 and 2 swapped, 2 b transposed, 3 a a view at an offset
};

const binary_case binary_cases[] = {
    { "same shape", { 37, 5, 3, 2 }, { 37, 5, 3, 2 }, 0 },
    { "one row of 4k values (row kernel)", { 64, 6, 2, 1 }, { 64, 1, 1, 1 }, 0 },
    { "a short row repeated along the row", { 64, 3, 1, 1 }, { 16, 1, 1, 1 }, 0 },
    { "one value", { 10, 3, 2, 2 }, { 1, 1, 1, 1 }, 0 },
    { "broadcast over rows, planes and volumes", { 10, 4, 6, 4 }, { 10, 1, 3, 2 }, 0 },
    { "odd rows", { 33, 7, 1, 1 }, { 33, 1, 1, 1 }, 0 },
    { "a with rows and planes swapped", { 12, 9, 4, 1 }, { 12, 4, 9, 1 }, 1 },
    { "b transposed", { 8, 16, 1, 1 }, { 16, 8, 1, 1 }, 2 },
    { "a a view at an offset", { 20, 6, 1, 1 }, { 19, 1, 1, 1 }, 3 },
};

tezo_tensor * build_binary(tezo_context * ctx, std::vector<tezo_tensor *> & in, binary_fn fn, const binary_case & c) {
    tezo_tensor * a = input(ctx, in, c.a[0], c.a[1], c.a[2], c.a[3]);
    tezo_tensor * b = input(ctx, in, c.b[0], c.b[1], c.b[2], c.b[3]);
    switch (c.layout) {
        case 1: a = tezo_permute(ctx, a, 0, 2, 1, 3); break;
        case 2: b = tezo_transpose(ctx, b); break;
        case 3: a = tezo_view_2d(ctx, a, c.a[0] - 1, c.a[1] - 1, a->nb[1], a->nb[1] + 4); break;
        default: break;
    }
    return fn(ctx, a, b);
}

class ElementWise : public OpTest {};

} // namespace

TEST_F(ElementWise, AddMulDivWithBroadcast) {
    const std::pair<const char *, binary_fn> ops[] = { { "add", tezo_add }, { "mul", tezo_mul }, { "div", tezo_div } };
    for (const auto & op : ops) {
        const binary_fn fn = op.second;
        const char * name = op.first;
        for (const binary_case & c : binary_cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.what);
            // Divisors stay away from zero: inputs in [0.5, 4.5) for every operand.
            const input_range range = fn == tezo_div ? input_range{ 0.5f, 4.5f } : input_range{};
            check([&](tezo_context * ctx, std::vector<tezo_tensor *> & in) { return build_binary(ctx, in, fn, c); }, {},
                  range);
        }
    }
}

TEST_F(ElementWise, RowKernelForARowOfTheWholeWidth) {
    // A 4096 x 8 matrix plus a contiguous row: the 4-wide row kernel, every output written.
    check([](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
        tezo_tensor * a = input(ctx, in, 4096, 8);
        return tezo_add(ctx, a, input(ctx, in, 4096));
    });
}

TEST_F(ElementWise, Accumulate) {
    for (const bool inplace : { false, true }) {
        SCOPED_TRACE(inplace ? "in place" : "into a copy");
        check([inplace](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
            tezo_tensor * a = input(ctx, in, 16, 8, 2);
            tezo_tensor * b = input(ctx, in, 8, 4, 2);
            const size_t offset = 2 * a->nb[1] + 4 * sizeof(float);
            return inplace ? tezo_acc_inplace(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset)
                           : tezo_acc(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset);
        });
    }
}

namespace {

struct flat_case {
    const char * what;
    int64_t n;       // elements per row
    int64_t rows;
    size_t  offset;  // the operand and result are a view this many bytes into their tensor
};

// A multiple of 4 takes the 4-wide kernels, other counts and offsets the one-value kernels.
const flat_case flat_cases[] = {
    { "4k values", 64, 3, 0 }, { "odd count", 37, 3, 0 }, { "one value", 1, 1, 0 },
    { "offset of 16 bytes", 32, 2, 16 }, { "offset of 4 bytes", 32, 2, 4 },
};

// f(view of the input): a contiguous view at the case's offset.
tezo_tensor * flat_operand(tezo_context * ctx, std::vector<tezo_tensor *> & in, const flat_case & c) {
    tezo_tensor * a = input(ctx, in, c.n * c.rows + 8);
    return tezo_view_1d(ctx, a, c.n * c.rows, c.offset);
}

} // namespace

TEST_F(ElementWise, UnaryKernels) {
    struct unary_case {
        tezo_unary_op op;
        tolerance tol;
    };
    const unary_case ops[] = {
        { TEZO_UNARY_OP_TANH, {} },
        { TEZO_UNARY_OP_RELU, {} },
        { TEZO_UNARY_OP_SIGMOID, {} },
        // The CPU reads GELU from a table over half-precision inputs.
        { TEZO_UNARY_OP_GELU, { 1e-6f, 0.0f, true } },
        { TEZO_UNARY_OP_GELU_QUICK, { 1e-6f, 0.0f, true } },
        // The CPU's vector exponential is within a few units in the last place of expf.
        { TEZO_UNARY_OP_SILU, { 1e-7f, 4e-7f, false } },
    };
    for (const unary_case & u : ops) {
        for (const flat_case & c : flat_cases) {
            SCOPED_TRACE(std::string(tezo_unary_op_name(u.op)) + ": " + c.what);
            check([&](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
                tezo_tensor * x = c.offset == 0 ? input(ctx, in, c.n, c.rows) : flat_operand(ctx, in, c);
                return tezo_unary(ctx, x, u.op);
            }, tolerance{ u.tol.abs, u.tol.rel, u.tol.half_table, c.offset / sizeof(float) });
        }
    }
}

TEST_F(ElementWise, GeluAtLargeMagnitudes) {
    // Beyond |x| = 10 the CPU takes x or 0 outright; the formula agrees to the last bits.
    check([](tezo_context * ctx, std::vector<tezo_tensor *> & in) { return tezo_gelu(ctx, input(ctx, in, 64)); },
          { 1e-6f, 1e-6f, true }, { -40.0f, 40.0f });
}

TEST_F(ElementWise, ScaleClampSqrLeakyRelu) {
    for (const flat_case & c : flat_cases) {
        SCOPED_TRACE(c.what);
        auto operand = [&c](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
            return c.offset == 0 ? input(ctx, in, c.n, c.rows) : flat_operand(ctx, in, c);
        };
        check([&](tezo_context * ctx, std::vector<tezo_tensor *> & in) { return tezo_scale(ctx, operand(ctx, in), -1.75f); });
        check([&](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
            return tezo_clamp(ctx, operand(ctx, in), -1.5f, 2.25f);
        });
        check([&](tezo_context * ctx, std::vector<tezo_tensor *> & in) { return tezo_sqr(ctx, operand(ctx, in)); });
        check([&](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
            return tezo_leaky_relu(ctx, operand(ctx, in), 0.125f, false);
        });
    }
}

TEST_F(ElementWise, SumRows) {
    // |gpu - cpu| <= n 2^-24 sum |x|: at most 8 * 64 * 2^-24 * 4 here.
    const float bound = 64.0f * 4.0f * 64.0f * 0x1p-24f;
    check([](tezo_context * ctx, std::vector<tezo_tensor *> & in) { return tezo_sum_rows(ctx, input(ctx, in, 64, 5, 3, 2)); },
          { bound, 0.0f, false });
    check([](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
        tezo_tensor * a = input(ctx, in, 40, 6, 2);
        return tezo_sum_rows(ctx, tezo_view_3d(ctx, a, 20, 6, 2, a->nb[1], a->nb[2], 0));
    }, { bound, 0.0f, false });
}

// ---- edge cases of the kernels, on the GPU alone -----------------------------------------------

TEST_F(ElementWise, ClampPassesNanAndAddBroadcastsAScalar) {
    op_harness h([](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
        return tezo_clamp(ctx, input(ctx, in, 5), -1.0f, 1.0f);
    });
    const float x[5] = { NAN, -3.0f, 0.5f, 3.0f, -INFINITY };
    h.set_input(0, x, sizeof(x));
    const std::vector<uint8_t> gpu = h.run(metal_);
    ASSERT_EQ(gpu.size(), sizeof(x));
    float y[5];
    memcpy(y, gpu.data(), sizeof(y));
    EXPECT_TRUE(std::isnan(y[0]));
    EXPECT_EQ(y[1], -1.0f);
    EXPECT_EQ(y[2], 0.5f);
    EXPECT_EQ(y[3], 1.0f);
    EXPECT_EQ(y[4], -1.0f);

    op_harness add([](tezo_context * ctx, std::vector<tezo_tensor *> & in) {
        tezo_tensor * a = input(ctx, in, 6, 2);
        return tezo_add(ctx, a, input(ctx, in, 1));
    });
    const float v = 0.25f;
    add.set_input(1, &v, sizeof(v));
    const std::vector<uint8_t> sum = add.run(metal_);
    for (size_t i = 0; i < 12; i++) {
        float s;
        memcpy(&s, &sum[4 * i], 4);
        EXPECT_EQ(s, add.input_f32(0, i) + 0.25f) << i;
    }
}
