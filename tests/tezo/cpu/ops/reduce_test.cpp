// SUM, SUM_ROWS, MEAN, ARGMAX, REPEAT, REPEAT_BACK and CONCAT against plain references.
#include "support/op_harness.h"

#include "cpu/cpu_impl.h"
#include "kernels/kernels.h"
#include "cpu/platform_vec.h"

using namespace vk_test;

namespace {

// Small tensors are computed through the harness and compared with references built by plain
// loops, with dimension 0 running fastest in the flat results. Comparisons are exact or bitwise
// where the order and width of the additions are fixed, and use a tolerance elsewhere. Permuted
// sources make the kernels follow strides instead of assuming dense storage. Concat is also called
// directly as one task of three to see which planes it writes, and the death tests give compute
// nodes whose shape or types do not fit.
TEST(ReduceKernels, SumKeepsSmallTerms) {
    context ctx;
    tezo_tensor * a = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 3);
    // Near 1e8 neighbouring f32 values are 8 apart, so 1e8 + 1 rounds back to 1e8; the 1 survives
    // only in a wider accumulator.
    tezo_set_f32_1d(a, 0, 1e8f);
    tezo_set_f32_1d(a, 1, 1.0f);
    tezo_set_f32_1d(a, 2, -1e8f);
    EXPECT_EQ(run_everywhere(ctx, tezo_sum(ctx, a))[0], 1.0f);  // f32 running sums would give 0

    // From 2048 on, f16 values are 2 apart and 2048 + 1 rounds back to 2048, so 3000 ones need a
    // wider sum.
    tezo_tensor * h = tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 1000, 3);
    tezo_set_f32(h, 1.0f);
    EXPECT_EQ(run_everywhere(ctx, tezo_sum(ctx, h))[0], 3000.0f);  // f16 running sums stop at 2048
    tezo_tensor * b = tezo_new_tensor_2d(ctx, TEZO_TYPE_BF16, 100, 3);
    tezo_set_f32(b, 0.5f);
    EXPECT_EQ(run_everywhere(ctx, tezo_sum(ctx, b))[0], 150.0f);
    tezo_tensor * empty = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 0);
    tezo_tensor * s0 = tezo_sum(ctx, empty);
    // Only the status of the empty sum is checked, so this test does not fix what value is left in
    // the result.
    tezo_set_f32(s0, 5.0f);
    EXPECT_EQ(compute(ctx, s0, 2), TEZO_STATUS_SUCCESS);
}

TEST(ReduceKernels, SumMeanSumRowsMatchReference) {
    rng r(51);
    for (bool permuted : { false, true }) {
        SCOPED_TRACE(permuted ? "permuted" : "dense");
        context ctx;
        // Both variants have shape [45, 3, 4]. In the permuted one the rows are still contiguous,
        // but successive rows along dimension 1 lie 720 bytes apart instead of 180.
        tezo_tensor * a = permuted ? tezo_permute(ctx, tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 45, 4, 3), 0, 2, 1, 3)
                                   : tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 45, 3, 4);
        fill_uniform(a, r, -3, 3);
        const std::vector<float> sum = run_everywhere(ctx, tezo_sum(ctx, a));
        const std::vector<float> rows = run_everywhere(ctx, tezo_sum_rows(ctx, a));
        const std::vector<float> mean = run_everywhere(ctx, tezo_mean(ctx, a));
        double total = 0.0;
        std::vector<float> want_rows, want_mean;
        for (int i2 = 0; i2 < a->ne[2]; i2++) {
            for (int i1 = 0; i1 < a->ne[1]; i1++) {
                double row = 0.0;
                std::vector<float> v;
                for (int i0 = 0; i0 < a->ne[0]; i0++) {
                    v.push_back(tezo_get_f32_nd(a, i0, i1, i2, 0));
                    row += v.back();
                }
                total += row;
                // the row sums follow the vector layer's fixed order
                float s;
                // f32 addition depends on its order, so the expected bits come from the scalar
                // routine run on a contiguous copy of the row. The double sum checks that routine
                // independently.
                tezo::cpu::scalar::vec_sum_dense(v.data(), &s, (int64_t) v.size());
                want_rows.push_back(s);
                want_mean.push_back(s / (float) a->ne[0]);
                // The bound allows 45 roundings of partial sums no larger than 3 * 45 = 135, about
                // 7.2e-4.
                EXPECT_NEAR(s, row, 45 * 0x1p-23 * 3 * 45);
            }
        }
        // The total is rounded to f32 once, after adding in double; a kernel that rounded each row
        // sum first could miss this equality.
        EXPECT_EQ(sum[0], (float) total);
        EXPECT_TRUE(same_bits(rows, want_rows));
        EXPECT_TRUE(same_bits(mean, want_mean));
    }
}

TEST(ReduceKernels, ArgmaxTakesTheLastOfEqualMaxima) {
    struct argmax_case {
        std::vector<float> row;
        int want;
    };
    // The tie at indices 1 and 2 goes to 2. A leading NaN must not block the 0.5 after it, and two
    // equal -INFINITY values still give the last index, 1.
    const argmax_case cases[] = {
        { { 1, 3, 3, 2 }, 2 },
        { { NAN, 0.5f, 0.2f }, 1 },
        { { -INFINITY, -INFINITY }, 1 },
        { { 5 }, 0 },
    };
    for (const argmax_case & c : cases) {
        context ctx;
        const int n = (int) c.row.size();
        tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, n, 2);
        for (int i = 0; i < n; i++) {
            tezo_set_f32_nd(a, i, 0, 0, 0, c.row[(size_t) i]);
            tezo_set_f32_nd(a, n - 1 - i, 1, 0, 0, c.row[(size_t) i]);
        }
        tezo_tensor * out = tezo_argmax(ctx, a);
        ASSERT_EQ(compute(ctx, out, 4), TEZO_STATUS_SUCCESS);
        EXPECT_EQ(tezo_get_i32_1d(out, 0), c.want);
    }
}

TEST(BroadcastKernels, RepeatAndRepeatBack) {
    context ctx;
    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 2, 1);
    tezo_set_f32_1d(a, 0, 1.5f);
    tezo_set_f32_1d(a, 1, -2.0f);
    tezo_tensor * shape = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 4, 3);
    tezo_tensor * rep = tezo_repeat(ctx, a, shape);
    const std::vector<float> tiled = run_everywhere(ctx, rep);
    for (int i = 0; i < 12; i++) EXPECT_EQ(tiled[(size_t) i], i % 2 ? -2.0f : 1.5f);
    // Each source value was repeated 2 * 3 = 6 times, so summing back gives 6 * 1.5 = 9 and 6 * -2
    // = -12, exact in f32.
    const std::vector<float> back = run_everywhere(ctx, tezo_repeat_back(ctx, rep, a));
    EXPECT_EQ(back, (std::vector<float>{ 9.0f, -12.0f }));

    // every type REPEAT moves, over all four dimensions, from a permuted source
    rng r(52);
    for (tezo_type type : { TEZO_TYPE_F32, TEZO_TYPE_F16, TEZO_TYPE_BF16 }) {
        // Swapping two dimensions of size 2 keeps the shape [3, 2, 2] and changes only the
        // strides, so a kernel that ignored them would return the right count of values in the
        // wrong order.
        tezo_tensor * src = tezo_permute(ctx, tezo_new_tensor_3d(ctx, type, 3, 2, 2), 0, 2, 1, 3);
        fill_uniform(src, r, -4, 4);
        tezo_tensor * big = tezo_new_tensor_4d(ctx, type, 6, 4, 6, 2);
        const std::vector<float> got = run_everywhere(ctx, tezo_repeat(ctx, src, big));
        std::vector<float> want;
        // Indices wrap by the source's sizes: element (4, 3, 5, 1) of the result comes from (1, 1,
        // 1, 0).
        for_each_index(big, [&](int i0, int i1, int i2, int i3) {
            want.push_back(tezo_get_f32_nd(src, i0 % 3, i1 % 2, i2 % 2, i3 % 1));
        });
        EXPECT_TRUE(same_bits(got, want)) << tezo_type_name(type);
    }

    tezo_tensor * g = tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, 6, 4, 6, 2);
    fill_uniform(g, r, -1, 1);
    tezo_tensor * small = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 3, 2, 2);
    const std::vector<float> sums = run_everywhere(ctx, tezo_repeat_back(ctx, g, small));
    // The 12 sums are laid out as the [3, 2, 2] target, so source (1, 1, 1) adds to 6 + 3 + 1 =
    // 10. Each sum collects 288 / 12 = 24 values, and a tolerance allows for another order of
    // adding them.
    std::vector<float> want(12, 0.0f);
    for_each_index(g, [&](int i0, int i1, int i2, int i3) {
        // repeats accumulate in f32 in the order of the source's outer indices
        want[(size_t) ((i2 % 2) * 6 + (i1 % 2) * 3 + i0 % 3)] += tezo_get_f32_nd(g, i0, i1, i2, i3);
    });
    EXPECT_TRUE(near(sums, want, 1e-6f, 1e-6f));
}

TEST(BroadcastKernels, ConcatAlongDimensionTwo) {
    context ctx;
    rng r(53);
    tezo_tensor * a = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 4, 2, 3);
    tezo_tensor * b = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 4, 2, 5);
    fill_uniform(a, r, -1, 1);
    fill_uniform(b, r, -1, 1);
    tezo_tensor * c = tezo_concat(ctx, a, b);
    ASSERT_EQ(c->ne[2], 8);
    const std::vector<float> got = run_everywhere(ctx, c);
    std::vector<float> want;
    for_each_index(c, [&](int i0, int i1, int i2, int) {
        want.push_back(i2 < 3 ? tezo_get_f32_nd(a, i0, i1, i2, 0) : tezo_get_f32_nd(b, i0, i1, i2 - 3, 0));
    });
    EXPECT_TRUE(same_bits(got, want));

    // planes are interleaved over the tasks: task 0 of 3 writes planes 0, 3 and 6
    tezo_set_f32(c, 0.0f);
    const tezo_compute_params params{ TEZO_TASK_TYPE_COMPUTE, 0, 3, 0, nullptr };
    tezo_compute_forward_concat(&params, c);
    // The tensor was zeroed, so a non-zero first element marks a written plane. This relies on the
    // random value there not being exactly 0.
    for (int i2 = 0; i2 < 8; i2++) {
        const bool written = tezo_get_f32_nd(c, 0, 0, i2, 0) != 0.0f;
        EXPECT_EQ(written, i2 % 3 == 0) << "plane " << i2;
    }
}

TEST(ReduceKernelsDeathTest, Shapes) {
    context ctx;
    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 8, 3);
    tezo_tensor * rows = tezo_sum_rows(ctx, a);
    // The node is altered after it is built, because tezo_sum_rows itself gives it a row length of
    // 1 and the kernel's check would pass.
    rows->ne[0] = 2;
    EXPECT_DEATH(compute(ctx, rows, 1), "TEZO_ASSERT: .*: ne0 == 1");
    tezo_tensor * h = tezo_new_tensor_3d(ctx, TEZO_TYPE_F16, 8, 3, 2);
    // Concat accepts the f32 and f16 pair when the node is built; the type check fires only in
    // compute.
    tezo_tensor * cat = tezo_concat(ctx, tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 8, 3, 1), h);
    EXPECT_DEATH(compute(ctx, cat, 1), "src1->type == src0->type");
}

} // namespace
