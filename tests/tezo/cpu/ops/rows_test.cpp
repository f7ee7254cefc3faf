// Scaling, windowed writes, row gathers and diagonals: exact results.
#include "support/op_harness.h"
#include "cpu/ops/transformer_kernels.h"

#include <gmock/gmock.h>

using namespace vk_test;

namespace {

TEST(Scale, MultipliesEveryElement) {
    // 37 is not a multiple of 4 or 8, so vector code has a remainder to handle in each row.
    const auto x = random(21, 37 * 5);
    const auto got = compute_all([&](tezo_context * ctx) { return tezo_scale(ctx, make(ctx, TEZO_TYPE_F32, { 37, 5 }, x), -0.75f); });
    std::vector<double> want;
    // The product must be taken in f32 and widened afterwards. In double it could keep two more
    // bits than the kernel's result, and the zero tolerance would fail.
    for (float v : x) want.push_back(v * -0.75f);
    EXPECT_TRUE(near(got, want, 0, 0));  // one f32 product: exact
}

TEST(Set, WritesTheWindowAndKeepsTheRest) {
    const auto a = random(22, 10 * 6);
    const auto b = random(23, 3 * 2, 5.0f, 6.0f);
    // b goes to rows 2..3, columns 4..6 of a.
    const size_t nb1 = 10 * sizeof(float), offset = (2 * 10 + 4) * sizeof(float);
    // nb1 is the byte stride of the destination's rows, 40, not of b's, and offset is element 24,
    // byte 96. Both forms must return the whole of a with the window replaced.
    for (bool inplace : { false, true }) {
        const auto got = compute_all([&](tezo_context * ctx) {
            tezo_tensor * ta = make(ctx, TEZO_TYPE_F32, { 10, 6 }, a);
            tezo_tensor * tb = make(ctx, TEZO_TYPE_F32, { 3, 2 }, b);
            return inplace ? tezo_set_2d_inplace(ctx, ta, tb, nb1, offset) : tezo_set_2d(ctx, ta, tb, nb1, offset);
        });
        std::vector<double> want = widen(a);
        // The last element of b, r = 1 and c = 2, lands at 3 * 10 + 6 = 36.
        for (int r = 0; r < 2; r++)
            for (int c = 0; c < 3; c++) want[(2 + r) * 10 + 4 + c] = b[r * 3 + c];
        EXPECT_TRUE(near(got, want, 0, 0));  // copies: exact
    }
}

TEST(SetDeath, WindowPastTheEndFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<float> a(16, 0.0f), b(4, 1.0f);
    // Returns a graph builder that writes the four floats of b starting at the given element.
    // element is captured by value because the parameter is gone once set_at returns, whereas a
    // and b outlive the builders.
    auto set_at = [&](size_t element) {
        return [&, element](tezo_context * ctx) {
            return tezo_set_1d(ctx, make(ctx, TEZO_TYPE_F32, { 16 }, a), make(ctx, TEZO_TYPE_F32, { 4 }, b), element * 4);
        };
    };
    // The destination has 64 bytes. From element 14, the last of the four floats would start at 56
    // + 12 = 68, already past the end. From 13 it starts at 64, which passes this first bound, and
    // ends at 68, which breaks the second.
    EXPECT_DEATH(compute_once(set_at(14)), assert_text("offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 <= tezo_nbytes(dst)"));
    // The last element would start inside but end past the end.
    EXPECT_DEATH(compute_once(set_at(13)),
                 assert_text("offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 + nb0 <= tezo_nbytes(dst)"));
    // Element 12 is the last start that fits: 48 + 12 + 4 = 64, exactly the size of the
    // destination.
    const auto fits = compute_all(set_at(12));
    EXPECT_EQ(fits[15], 1.0f);
}

struct gather_case {
    tezo_type type;
    shape table;             // [nc, rows, planes]
    std::vector<int32_t> idx;
    // The first dimension is the number of indices per plane; a second one, when present, matches
    // the planes of the table.
    shape idx_shape;
};

class GetRows : public ::testing::TestWithParam<gather_case> {};

TEST_P(GetRows, GathersTheNamedRowsExactly) {
    const gather_case c = GetParam();
    auto t = random(24, count(c.table), -100.0f, 100.0f);
    // Whole numbers survive the conversion to i32, so t itself can serve as the expected content
    // for that type.
    if (c.type == TEZO_TYPE_I32) {
        for (float & v : t) v = std::round(v);
    }
    const auto stored = c.type == TEZO_TYPE_I32 ? t : stored_as(c.type, t);
    const auto got = compute_all([&](tezo_context * ctx) {
        return tezo_get_rows(ctx, make(ctx, c.type, c.table, t), make_i32(ctx, c.idx_shape, c.idx));
    });
    const int64_t nc = c.table[0], rows = c.table[1];
    const int64_t per_plane = c.idx_shape[0];
    std::vector<double> want;
    for (size_t i = 0; i < c.idx.size(); i++) {
        // Indices are relative to their own plane. In the { 6, 4, 2 } case the third index is 1
        // and belongs to plane 1, so it names stored row 1 * 4 + 1 = 5, starting at element 30.
        const int64_t plane = (int64_t) i / per_plane;
        for (int64_t j = 0; j < nc; j++) want.push_back(stored[(plane * rows + c.idx[i]) * nc + j]);
    }
    EXPECT_TRUE(near(got, want, 0, 0));  // conversions of f16 / bf16 to f32 are exact
}

// The index lists hold repeats and are not sorted, so an index cannot be mistaken for its place in
// the list; the last case gathers from two planes.
INSTANTIATE_TEST_SUITE_P(Types, GetRows,
                         ::testing::Values(gather_case{ TEZO_TYPE_F32, { 9, 5 }, { 4, 0, 4, 2 }, { 4 } },
                                           gather_case{ TEZO_TYPE_F16, { 33, 7 }, { 6, 1, 0 }, { 3 } },
                                           gather_case{ TEZO_TYPE_BF16, { 8, 4 }, { 3, 3 }, { 2 } },
                                           gather_case{ TEZO_TYPE_I32, { 5, 3 }, { 2, 1, 0, 2, 1 }, { 5 } },
                                           gather_case{ TEZO_TYPE_F32, { 6, 4, 2 }, { 3, 0, 1, 2 }, { 2, 2 } }));

TEST(GetRows, QuantizedTableGivesTheDequantizedRows) {
    const int64_t nc = 64, rows = 5;
    const auto t = random(28, nc * rows, -3.0f, 3.0f);
    const tezo_type_traits tr = tezo_internal_get_type_traits(TEZO_TYPE_Q8_0);
    const std::vector<int32_t> idx = { 4, 1, 1, 0 };
    const auto got = compute_all([&](tezo_context * ctx) {
        tezo_tensor * table = tezo_new_tensor_2d(ctx, TEZO_TYPE_Q8_0, nc, rows);
        // The table is quantized as one run of nc * rows floats, which agrees with the row layout
        // because a row holds a whole number of blocks.
        tr.from_float_reference(t.data(), table->data, nc * rows);
        return tezo_get_rows(ctx, table, make_i32(ctx, { 4 }, idx));
    });
    // A second copy is quantized with the same function and decoded in full. The loss of
    // quantization is then the same on both sides, and a difference can come only from picking or
    // decoding the rows.
    std::vector<uint8_t> q(tezo_row_size(TEZO_TYPE_Q8_0, nc * rows));
    std::vector<float> deq(nc * rows);
    tr.from_float_reference(t.data(), q.data(), nc * rows);
    tr.to_float(q.data(), deq.data(), nc * rows);
    std::vector<double> want;
    for (int32_t r : idx)
        for (int64_t j = 0; j < nc; j++) want.push_back(deq[r * nc + j]);
    EXPECT_TRUE(near(got, want, 0, 0));  // the type's own dequantizer: exact
}

TEST(GetRows, AnIndexOutsideTheTableFailsTheComputation) {
    const std::vector<float> t(4 * 3, 1.0f);
    // The table has rows 0 to 2, so 3 is the first index past the end; -1 tests the lower bound
    // and 1 << 30 an index far outside. The bad index sits between two valid ones.
    for (int32_t bad : { 3, -1, 1 << 30 }) {
        // The failure must come back as a status with one thread and also when the work is shared
        // by three.
        for (int n_threads : { 1, 3 }) {
            context ctx;
            tezo_tensor * out = tezo_get_rows(ctx, make(ctx, TEZO_TYPE_F32, { 4, 3 }, t), make_i32(ctx, { 3 }, { 0, bad, 1 }));
            tezo_cgraph * gf = tezo_new_graph(ctx);
            tezo_build_forward_expand(gf, out);
            tezo_cplan plan = tezo_graph_plan(gf, n_threads);
            // The buffer must live until the computation returns, since the plan holds just a
            // pointer to it.
            std::vector<uint8_t> work(plan.work_size);
            plan.work_data = work.empty() ? nullptr : work.data();
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(tezo_graph_compute(gf, &plan), TEZO_STATUS_FAILED) << bad;
            // Ends the capture begun before the computation and returns its text, which has to
            // name the operation, the index and the valid range.
            EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                        ::testing::HasSubstr("tezo_compute_forward_get_rows: row index " + std::to_string(bad) +
                                             " out of range [0, 3)"));
        }
    }
}

TEST(GetRowsDeath, WithoutAComputationABadIndexIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    context ctx;
    const std::vector<float> t(4 * 3, 1.0f);
    tezo_tensor * out = tezo_get_rows(ctx, make(ctx, TEZO_TYPE_F32, { 4, 3 }, t), make_i32(ctx, { 2 }, { 0, 3 }));
    // The parameters are filled in by hand and the kernel is called directly. With no graph
    // computation to hand a status back to, the same kind of bad index must end the process.
    const tezo_compute_params params{ TEZO_TASK_TYPE_COMPUTE, 0, 1, 0, nullptr };
    EXPECT_DEATH(tezo_compute_forward_get_rows(&params, out), assert_text("r >= 0 && r < n_table_rows && \"row index out of range\""));
}

TEST(GetRowsBack, RepeatedIndicesAccumulateAndOthersStayZero) {
    const auto src = random(25, 4 * 3);
    const auto got = compute_all([&](tezo_context * ctx) {
        // Supplies the shape of the result, 5 rows of 4; its data is never filled in, and the
        // expected values do not depend on it.
        tezo_tensor * like = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 4, 5);
        return tezo_get_rows_back(ctx, make(ctx, TEZO_TYPE_F32, { 4, 3 }, src), make_i32(ctx, { 3 }, { 2, 0, 2 }), like);
    });
    std::vector<double> want(4 * 5, 0.0);
    for (int j = 0; j < 4; j++) {
        // Source rows 0 and 2 both name row 2 and add up there, source row 1 goes to row 0, and
        // rows 1, 3 and 4 stay zero. The sum is done in f32 and then widened, to round as the
        // kernel does.
        want[2 * 4 + j] = (double) (0.0f + src[j] + src[8 + j]);
        want[0 * 4 + j] = src[4 + j];
    }
    EXPECT_TRUE(near(got, want, 0, 0));  // f32 sums in index order
}

TEST(Diag, SpreadsEachRowOntoADiagonal) {
    const auto x = random(26, 5 * 2);
    const auto got = compute_all([&](tezo_context * ctx) { return tezo_diag(ctx, make(ctx, TEZO_TYPE_F32, { 5, 1, 2 }, x)); });
    // Each row of 5 becomes a 5 x 5 plane whose diagonal elements are 6 apart. For p = 1 and i =
    // 2, x[7] goes to 25 + 12 = 37.
    std::vector<double> want(5 * 5 * 2, 0.0);
    for (int p = 0; p < 2; p++)
        for (int i = 0; i < 5; i++) want[p * 25 + i * 5 + i] = x[p * 5 + i];
    EXPECT_TRUE(near(got, want, 0, 0));
}

struct mask_case {
    int n_past;
    bool inf;
    bool inplace;
};

class DiagMask : public ::testing::TestWithParam<mask_case> {};

TEST_P(DiagMask, KeepsColumnsUpToPastPlusRow) {
    const mask_case c = GetParam();
    const auto x = random(27, 6 * 4 * 3);
    const auto got = compute_all([&](tezo_context * ctx) {
        tezo_tensor * a = make(ctx, TEZO_TYPE_F32, { 6, 4, 3 }, x);
        if (c.inf) return c.inplace ? tezo_diag_mask_inf_inplace(ctx, a, c.n_past) : tezo_diag_mask_inf(ctx, a, c.n_past);
        return c.inplace ? tezo_diag_mask_zero_inplace(ctx, a, c.n_past) : tezo_diag_mask_zero(ctx, a, c.n_past);
    });
    // Row j keeps columns 0 to n_past + j. With n_past 2, row 1 keeps columns 0 to 3 and has 4 and
    // 5 replaced. The rule starts afresh in each of the three planes.
    std::vector<double> want = widen(x);
    for (int k = 0; k < 3; k++)
        for (int j = 0; j < 4; j++)
            for (int i = 0; i < 6; i++)
                if (i > c.n_past + j) want[(k * 4 + j) * 6 + i] = c.inf ? -INFINITY : 0.0;
    EXPECT_TRUE(near(got, want, 0, 0));
}

// n_past 9 exceeds the last column, 5, so that case must return the input unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, DiagMask,
                         ::testing::Values(mask_case{ 0, true, false }, mask_case{ 2, true, false },
                                           mask_case{ 0, false, true }, mask_case{ 1, true, true },
                                           mask_case{ 9, false, false }));

TEST(DiagMaskDeath, NegativePastFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<float> x(16, 1.0f);
    // The tensor is built inside the death statement, so the check counts whether it runs while
    // building or while computing.
    EXPECT_DEATH(compute_once([&](tezo_context * ctx) { return tezo_diag_mask_inf(ctx, make(ctx, TEZO_TYPE_F32, { 4, 4 }, x), -1); }),
                 assert_text("n_past >= 0"));
}

} // namespace
