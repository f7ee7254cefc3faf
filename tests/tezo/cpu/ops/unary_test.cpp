// SQR, SQRT, LOG, every UNARY kind, CLAMP, LEAKY_RELU and SILU_BACK against per-element
// references, on dense and permuted operands, with the special values the kinds define.
#include "support/op_harness.h"

#include "core/tezo_impl.h"
#include "cpu/cpu_impl.h"

using namespace vk_test;

namespace {

// Clips at both ends, and in between rounds x to half precision and uses its 16 bits as the table
// index. The result therefore carries the table's rounding, which a bit-exact comparison needs.
// The tables must already be built when this runs.
float gelu_ref(float x) {
    if (x <= -10.0f) return 0.0f;
    if (x >= 10.0f) return x;
    return tezo_fp16_to_fp32(tezo_table_gelu_f16[tezo_fp32_to_fp16(x)]);
}
// The order of the calls matters for NaN: fmax returns its other argument, so NaN becomes 0. An
// ordinary input of 0 gives 3 / 6 = 0.5.
float hsig_ref(float x) { return std::fmin(1.0f, std::fmax(0.0f, (x + 3.0f) / 6.0f)); }

// Pairs a function that builds the operation with a scalar formula for one element. The formula
// has to round in the same way as the kernel wherever rtol is 0.
struct unary_case {
    const char * name;
    std::function<tezo_tensor *(tezo_context *, tezo_tensor *)> make;
    std::function<float(float)> ref;
    float rtol;         // 0: bit-exact
    bool any_layout;    // the kernel takes permuted operands
};

const float kSlope = 0.125f;

std::vector<unary_case> cases() {
    // Wraps a kind in a function with the signature of make. The kind is captured by value because
    // the returned function outlives this call.
    auto un = [](tezo_unary_op op) {
        return [op](tezo_context * c, tezo_tensor * a) { return tezo_unary(c, a, op); };
    };
    return {
        { "sqr", tezo_sqr, [](float x) { return x * x; }, 0, true },
        { "sqrt", tezo_sqrt, [](float x) { return std::sqrt(x); }, 0, true },
        { "log", tezo_log, [](float x) { return std::log(x); }, 0, true },
        { "abs", un(TEZO_UNARY_OP_ABS), [](float x) { return std::fabs(x); }, 0, true },
        { "sgn", un(TEZO_UNARY_OP_SGN), [](float x) { return x > 0 ? 1.0f : x < 0 ? -1.0f : 0.0f; }, 0, true },
        { "neg", un(TEZO_UNARY_OP_NEG), [](float x) { return -x; }, 0, true },
        { "step", un(TEZO_UNARY_OP_STEP), [](float x) { return x > 0 ? 1.0f : 0.0f; }, 0, true },
        { "tanh", un(TEZO_UNARY_OP_TANH), [](float x) { return std::tanh(x); }, 0, true },
        { "elu", un(TEZO_UNARY_OP_ELU), [](float x) { return x > 0 ? x : std::exp(x) - 1.0f; }, 0, true },
        { "relu", un(TEZO_UNARY_OP_RELU), [](float x) { return x > 0 ? x : 0.0f; }, 0, true },
        { "sigmoid", un(TEZO_UNARY_OP_SIGMOID), [](float x) { return 1.0f / (1.0f + std::exp(-x)); }, 0, true },
        { "gelu", un(TEZO_UNARY_OP_GELU), gelu_ref, 0, false },
        { "gelu quick", un(TEZO_UNARY_OP_GELU_QUICK),
          [](float x) { return tezo_fp16_to_fp32(tezo_table_gelu_quick_f16[tezo_fp32_to_fp16(x)]); }, 0, false },
        // the lane exponential is a polynomial: a few ulps from expf
        { "silu", un(TEZO_UNARY_OP_SILU), [](float x) { return x / (1.0f + std::exp(-x)); }, 1e-6f, false },
        { "hardswish", un(TEZO_UNARY_OP_HARDSWISH), [](float x) { return x * hsig_ref(x); }, 0, true },
        { "hardsigmoid", un(TEZO_UNARY_OP_HARDSIGMOID), hsig_ref, 0, true },
        { "clamp", [](tezo_context * c, tezo_tensor * a) { return tezo_clamp(c, a, -1.5f, 2.0f); },
          [](float x) { return std::fmax(-1.5f, std::fmin(x, 2.0f)); }, 0, true },
        { "leaky relu", [](tezo_context * c, tezo_tensor * a) { return tezo_leaky_relu(c, a, kSlope, false); },
          [](float x) { return std::fmaf(kSlope, x < 0 ? x : 0.0f, x > 0 ? x : 0.0f); }, 0, true },
    };
}

// Random values over the interesting range plus exact specials at fixed places.
void fill(tezo_tensor * t, rng & r, bool positive) {
    // Square root and logarithm get non-negative inputs only, so their results are not NaN. The
    // specials below are skipped for them, as several are negative.
    fill_uniform(t, r, positive ? 0.0f : -12.0f, 12.0f);
    if (!positive) {
        const float specials[] = { 0.0f, -0.0f, -10.0f, 10.0f, -9.99f, 9.99f, -100.0f, 100.0f, 1e-30f, -3.0f, 3.0f };
        int k = 0;
        // Writes the eleven specials to columns 0 to 10 of the first row, so the tensor must be at
        // least that wide. Both signs of zero are there because a bit comparison tells them apart.
        for (float v : specials) tezo_set_f32_nd(t, k++, 0, 0, 0, v);
    }
}

TEST(UnaryKernels, MatchReferenceOnEveryLayout) {
    rng r(41);
    for (const unary_case & c : cases()) {
        for (bool permuted : { false, true }) {
            // Kernels that need dense operands are run only on the plain layout.
            if (permuted && !c.any_layout) continue;
            SCOPED_TRACE(std::string(c.name) + (permuted ? " permuted" : ""));
            context ctx;
            // Swapping axes 1 and 2 of a 37 x 3 x 5 tensor gives the same 37 x 5 x 3 shape as the
            // dense one, but its rows are no longer consecutive in memory. A kernel that ignored
            // the strides would put results in the wrong rows.
            tezo_tensor * a = permuted ? tezo_permute(ctx, tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 37, 3, 5), 0, 2, 1, 3)
                                       : tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 37, 5, 3);
            fill(a, r, std::string(c.name) == "sqrt" || std::string(c.name) == "log");
            // CLAMP works in place: every run starts again from the saved operand
            const saved_values sa(a);
            const std::vector<float> got = run_everywhere(ctx, c.make(ctx, a), [&] { sa.restore(); });
            std::vector<float> want;
            // Reads the saved copy and not the tensor, which an in-place operation may have
            // overwritten by now.
            for (float x : sa.v) want.push_back(c.ref(x));
            if (c.rtol == 0) {
                EXPECT_TRUE(same_bits(got, want));
            } else {
                // The tiny absolute tolerance leaves the relative one in charge, except for
                // results that are practically zero.
                EXPECT_TRUE(near(got, want, c.rtol, 1e-30f));
            }
        }
    }
}

// Covers inputs where the exact form of a comparison shows: signed zeros, NaN, the clipping points
// and a clamp with its limits reversed. For example, clamping 0.3 between 1 and -1 takes the
// minimum first, giving -1, then the maximum, giving 1.
TEST(UnaryKernels, SpecialValues) {
    const context tables;  // the GELU tables are built by the first context
    struct special {
        const char * name;
        std::function<tezo_tensor *(tezo_context *, tezo_tensor *)> make;
        float x, want;
    };
    auto un = [](tezo_unary_op op) {
        return [op](tezo_context * c, tezo_tensor * a) { return tezo_unary(c, a, op); };
    };
    // The last entry reads the quick GELU table while this array is being built, so the context
    // above has to be created first. Its input, 100000, exceeds the largest half-precision value,
    // 65504, and is looked up as infinity.
    const special specials[] = {
        { "gelu -10", un(TEZO_UNARY_OP_GELU), -10.0f, 0.0f },
        { "gelu 10", un(TEZO_UNARY_OP_GELU), 10.0f, 10.0f },
        { "silu -100 overflows to -0", un(TEZO_UNARY_OP_SILU), -100.0f, -0.0f },
        { "sgn -0", un(TEZO_UNARY_OP_SGN), -0.0f, 0.0f },
        { "abs -0", un(TEZO_UNARY_OP_ABS), -0.0f, 0.0f },
        { "neg 0", un(TEZO_UNARY_OP_NEG), 0.0f, -0.0f },
        { "relu NaN", un(TEZO_UNARY_OP_RELU), NAN, 0.0f },
        { "hardsigmoid NaN", un(TEZO_UNARY_OP_HARDSIGMOID), NAN, 0.0f },
        { "elu NaN", un(TEZO_UNARY_OP_ELU), NAN, NAN },
        { "leaky relu NaN", [](tezo_context * c, tezo_tensor * a) { return tezo_leaky_relu(c, a, 0.5f, false); }, NAN, 0.0f },
        { "clamp min above max", [](tezo_context * c, tezo_tensor * a) { return tezo_clamp(c, a, 1.0f, -1.0f); }, 0.3f, 1.0f },
        { "clamp NaN", [](tezo_context * c, tezo_tensor * a) { return tezo_clamp(c, a, -1.0f, 1.0f); }, NAN, 1.0f },
        { "gelu quick of f16 infinity", un(TEZO_UNARY_OP_GELU_QUICK), 100000.0f,
          tezo_fp16_to_fp32(tezo_table_gelu_quick_f16[0x7c00]) },
    };
    for (const special & s : specials) {
        // in a row of 9 the value sits in the 8-lane body or in the tail
        for (int pos : { 0, 5, 8 }) {
            context ctx;
            tezo_tensor * a = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 9);
            tezo_set_f32(a, 1.0f);
            tezo_set_f32_1d(a, pos, s.x);
            const saved_values sa(a);
            const std::vector<float> got = run_everywhere(ctx, s.make(ctx, a), [&] { sa.restore(); });
            // Compares bits because == would accept 0 where -0 is expected. For SILU at -100,
            // exp(100) overflows to infinity in f32, and -100 divided by infinity is -0.
            EXPECT_TRUE(same_bits({ got[(size_t) pos] }, { s.want })) << s.name << " at " << pos;
        }
    }
}

TEST(UnaryKernels, SiluTailUsesExpf) {
    context ctx;
    rng r(42);
    // The lengths give different tails: 3 is all tail, 7 checks elements 4 to 6, 8 has no tail,
    // and 13 checks only element 12.
    for (int n : { 3, 7, 8, 13 }) {
        tezo_tensor * a = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, n);
        fill_uniform(a, r, -5, 5);
        const std::vector<float> got = run_everywhere(ctx, tezo_silu(ctx, a));
        // the last n mod 4 elements (all of a row shorter than 4) take the library exponential
        for (int i = n & ~3; i < n; i++) {
            const float x = tezo_get_f32_1d(a, i);
            // Bit equality works here, unlike in the general SILU case, because these elements do
            // not use the polynomial exponential.
            EXPECT_EQ(bits_of(got[(size_t) i]), bits_of(x / (expf(-x) + 1.0f))) << n << " " << i;
        }
    }
}

TEST(UnaryKernels, SiluBack) {
    context ctx;
    rng r(43);
    tezo_tensor * x = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 29, 6);
    tezo_tensor * dy = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 29, 6);
    fill_uniform(x, r, -6, 6);
    fill_uniform(dy, r, -1, 1);
    const std::vector<float> got = run_everywhere(ctx, tezo_silu_back(ctx, x, dy));
    const std::vector<float> xv = values(x), gv = values(dy);
    for (size_t i = 0; i < xv.size(); i++) {
        const float s = 1.0f / (1.0f + expf(-xv[i]));
        // The derivative of x * s is s * (1 + x * (1 - s)). The grouping and the fused
        // multiply-add are part of the expected result, since another order could round
        // differently and fail the bit comparison. At x = 0, s is 0.5 and the gradient is half of
        // dy.
        ASSERT_EQ(bits_of(got[i]), bits_of((gv[i] * s) * std::fmaf(xv[i], 1.0f - s, 1.0f))) << i;
    }
}

TEST(UnaryKernelsDeathTest, UnknownKind) {
    context ctx;
    tezo_tensor * a = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 4);
    tezo_tensor * u = tezo_abs(ctx, a);
    // The kind is overwritten after the tensor is built, so the bad value reaches the kernel
    // directly and it is the kernel's own assertion that is tested.
    u->op_params[0] = 13;
    const tezo_compute_params params{ TEZO_TASK_TYPE_COMPUTE, 0, 1, 0, nullptr };
    EXPECT_DEATH(tezo_compute_forward_unary(&params, u), "TEZO_ASSERT: .*: false");
    tezo_tensor * h = tezo_new_tensor_1d(ctx, TEZO_TYPE_F16, 4);
    tezo_tensor * sq = tezo_sqr(ctx, a);
    // Swaps in a half-precision source after construction, while the result tensor keeps its f32
    // type. The square kernel must stop on the operand type instead of reading the data as f32.
    sq->src[0] = h;
    EXPECT_DEATH(tezo_compute_forward_sqr(&params, sq), "TEZO_ASSERT: .*: false");
}

} // namespace
