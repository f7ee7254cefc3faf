/*
 * Checks tensor headers and the data behind them: strides and byte spans, views, names, element
 * access and shape predicates. Most tests take tensors from a fixture context that allocates data
 * with each tensor; one makes its own header-only context to see what stays null. Expected strides
 * follow from the type's block size and the extents, and the transposed views are made by
 * overwriting ne and nb by hand. Requests that break a precondition are expected to abort, so they
 * run as death tests.
 */
#include "tezo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Aliased below to two suite names, so ordinary and death tests share one setup with a fresh 1 MiB
// context for each test.
struct ctx_fixture : testing::Test {
    tezo_context * ctx = nullptr;
    void SetUp() override { ctx = tezo_init({ 1 << 20, nullptr, false }); }
    void TearDown() override { tezo_free(ctx); }
};

using Tensor = ctx_fixture;
using TensorDeathTest = ctx_fixture;

} // namespace

TEST_F(Tensor, DenseLayoutAndByteSpan) {
    // Q4_0 packs 32 elements into 18 bytes, so nb[0] is the size of a block, not of an element. A
    // row of 64 takes 2 blocks, 36 bytes, and 3 rows take 108.
    tezo_tensor * q = tezo_new_tensor_2d(ctx, TEZO_TYPE_Q4_0, 64, 3);
    EXPECT_EQ(q->nb[0], 18u);
    EXPECT_EQ(q->nb[1], 36u);
    EXPECT_EQ(q->nb[2], 108u);
    EXPECT_EQ(q->nb[3], 108u);
    EXPECT_EQ(tezo_nbytes(q), 108u);

    tezo_tensor * q2 = tezo_new_tensor_2d(ctx, TEZO_TYPE_Q4_0, 64, 2);
    EXPECT_EQ(tezo_nbytes(q2), 72u);

    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 3, 2);
    EXPECT_EQ(tezo_nbytes(a), 24u);
    EXPECT_TRUE(tezo_is_contiguous(a));
    tezo_tensor * at = tezo_view_tensor(ctx, a);   // hand-made transposed view [2, 3]
    at->ne[0] = 2; at->ne[1] = 3; at->nb[0] = 12; at->nb[1] = 4;
    // The span runs to the end of the last element reached through the strides: 4 + (2-1)*12 +
    // (3-1)*4 = 24, the same as for the untransposed tensor.
    EXPECT_EQ(tezo_nbytes(at), 24u);
    EXPECT_TRUE(tezo_is_transposed(at));
    EXPECT_TRUE(tezo_is_permuted(at));
    EXPECT_FALSE(tezo_is_contiguous(at));
    // 20 bytes round up to the next multiple of 16.
    EXPECT_EQ(tezo_nbytes_pad(tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 5)), 32u);
    EXPECT_EQ(tezo_nbytes(tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 0, 4)), 0u);

    tezo_tensor * t4 = tezo_new_tensor_4d(ctx, TEZO_TYPE_F16, 2, 3, 4, 5);
    EXPECT_EQ(tezo_nelements(t4), 120);
    EXPECT_EQ(tezo_nrows(t4), 60);
    EXPECT_EQ(tezo_element_size(t4), 2u);
    EXPECT_EQ(tezo_dup_tensor(ctx, t4)->nb[3], t4->nb[3]);
}

TEST_F(Tensor, ViewsFoldToTheirBase) {
    tezo_tensor * a = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 16);
    tezo_set_name(a, "weights");
    const int64_t ne[1] = { 8 };
    tezo_tensor * v = tezo_new_tensor_impl(ctx, TEZO_TYPE_F32, 1, ne, a, 16);
    tezo_tensor * vv = tezo_view_tensor(ctx, v);
    // A view of a view points straight at the tensor that owns the data, with the offsets added
    // up, so view_src never has to be followed more than one step.
    EXPECT_EQ(vv->view_src, a);
    EXPECT_EQ(vv->view_offs, 16u);
    EXPECT_EQ(vv->data, (char *) a->data + 16);
    EXPECT_EQ(vv->op, TEZO_OP_NONE);
    EXPECT_STREQ(tezo_view_tensor(ctx, a)->name, "weights (view)");

    const int64_t ne2[1] = { 4 };
    tezo_tensor * vvv = tezo_new_tensor_impl(ctx, TEZO_TYPE_F32, 1, ne2, vv, 8);
    EXPECT_EQ(vvv->view_src, a);
    // 16 from v plus 8 of its own.
    EXPECT_EQ(vvv->view_offs, 24u);
}

TEST_F(TensorDeathTest, ViewPastItsBase) {
    tezo_tensor * a = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 16);
    const int64_t ne[1] = { 8 };
    // 8 floats take 32 bytes, and 32 + 40 = 72 runs past the 64 bytes of a. The pattern is a
    // regular expression, so the operators and parentheses of the assertion text are escaped.
    EXPECT_DEATH(tezo_new_tensor_impl(ctx, TEZO_TYPE_F32, 1, ne, a, 40),
                 "view_src == NULL \\|\\| data_size == 0 \\|\\| data_size \\+ view_offs <= tezo_nbytes\\(view_src\\)");
    const int64_t ne5[4] = { 1, 1, 1, 1 };
    // The array has only four extents, so the n_dims check has to come before a fifth is read.
    EXPECT_DEATH(tezo_new_tensor(ctx, TEZO_TYPE_F32, 5, ne5), "n_dims");
    // Type number 4 is a retired slot with block size 0, so no tensor can be laid out with it.
    EXPECT_DEATH(tezo_new_tensor_1d(ctx, (tezo_type) 4, 1), "TEZO_ASSERT");
}

TEST_F(Tensor, HeaderOnlyContexts) {
    tezo_context * c = tezo_init({ 1 << 16, nullptr, true });
    tezo_tensor * t = tezo_new_tensor_1d(c, TEZO_TYPE_F32, 8);
    EXPECT_EQ(t->data, nullptr);
    tezo_tensor * v = tezo_view_tensor(c, t);
    EXPECT_EQ(v->data, nullptr);
    float storage[8];
    t->data = storage;
    EXPECT_EQ(v->data, nullptr);   // placing views is the backend framework's work
    // Scalar constants get storage even in a header-only context, because their value is written
    // at creation. The context's no_alloc setting must still be true afterwards.
    tezo_tensor * k = tezo_new_f32(c, 2.5f);
    ASSERT_NE(k->data, nullptr);
    EXPECT_EQ(tezo_get_f32_1d(k, 0), 2.5f);
    EXPECT_TRUE(tezo_get_no_alloc(c));
    EXPECT_EQ(tezo_new_i32(c, -7)->type, TEZO_TYPE_I32);
    tezo_free(c);
}

TEST_F(Tensor, NamesAndLookup) {
    tezo_tensor * a = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 1);
    tezo_tensor * b = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 1);
    tezo_set_name(a, "x");
    tezo_set_name(b, "x");
    // With duplicate names the tensor created first is returned.
    EXPECT_EQ(tezo_get_tensor(ctx, "x"), a);
    EXPECT_EQ(tezo_get_tensor(ctx, "y"), nullptr);

    const std::string longname(100, 'n');
    tezo_set_name(a, longname.c_str());
    EXPECT_EQ(std::string(tezo_get_name(a)), longname.substr(0, 63));
    tezo_format_name(b, "%s-%d", longname.c_str(), 5);
    // A name holds 63 characters and the terminator, so the "-5" suffix is cut off entirely.
    EXPECT_EQ(strlen(b->name), 63u);
    EXPECT_STREQ(tezo_view_tensor(ctx, a)->name, (longname.substr(0, 63)).c_str());  // cut at 63
}

TEST_F(Tensor, FillsAndElementAccess) {
    tezo_tensor * h = tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 5, 2);
    tezo_set_f32(h, 1.5f);
    const tezo_fp16_t * hd = (const tezo_fp16_t *) h->data;
    for (int i = 0; i < 10; i++) {
        // 0x3e00 is 1.5 in half precision: 0x3c00 is 1.0, and 0x200 sets the top mantissa bit,
        // worth 0.5.
        EXPECT_EQ(hd[i], 0x3e00) << i;
    }

    // get_i32_1d on a transposed [2, 3] view of a [3, 2] F32 tensor reads element (1, 1)
    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 3, 2);
    for (int i = 0; i < 6; i++) {
        tezo_set_f32_1d(a, i, (float) (10 * i));
    }
    tezo_tensor * at = tezo_view_tensor(ctx, a);
    at->ne[0] = 2; at->ne[1] = 3; at->nb[0] = 12; at->nb[1] = 4;
    // The index counts in the view's logical order: 3 is (1, 1), at byte 12 + 4 = 16, which is
    // a[4]. Reading the data linearly would give a[3], 30.
    EXPECT_EQ(tezo_get_i32_1d(at, 3), 40);  // element (1,1) of the view: a[1*3 + 1]

    // Integer types wrap (300 - 256 = 44, -70000 + 65536 = -4464), while float types round to the
    // nearest value they hold: 257 and 16777217 each need one bit too many.
    struct { tezo_type type; int32_t in; int32_t out_i; float out_f; } cases[] = {
        { TEZO_TYPE_I8, 300, 44, 44.0f },            // low 8 bits
        { TEZO_TYPE_I16, -70000, -4464, -4464.0f },  // low 16 bits
        { TEZO_TYPE_I32, -123456, -123456, -123456.0f },
        { TEZO_TYPE_F16, 7, 7, 7.0f },
        { TEZO_TYPE_BF16, 257, 256, 256.0f },        // bf16 keeps 8 bits of mantissa
        { TEZO_TYPE_F32, 16777217, 16777216, 16777216.0f },
    };
    for (const auto & c : cases) {
        tezo_tensor * t = tezo_new_tensor_3d(ctx, c.type, 2, 2, 2);
        tezo_set_i32(t, c.in);
        // Flat index 7 and (1, 1, 1, 0) are the same last element of the 2x2x2 tensor, so the fill
        // must reach the end.
        EXPECT_EQ(tezo_get_i32_1d(t, 7), c.out_i) << tezo_type_name(c.type);
        EXPECT_EQ(tezo_get_f32_nd(t, 1, 1, 1, 0), c.out_f) << tezo_type_name(c.type);
        tezo_set_f32_nd(t, 0, 1, 0, 0, -2.75f);
        // Integer types drop the fraction when storing. Float types keep -2.75 exactly and drop it
        // on this read, so both arrive at -2.
        EXPECT_EQ(tezo_get_i32_nd(t, 0, 1, 0, 0), -2) << tezo_type_name(c.type);  // toward zero
        tezo_set_i32_1d(t, 0, 5);
        EXPECT_EQ(tezo_get_f32_1d(t, 0), 5.0f);
    }
    tezo_tensor * z = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 3);
    tezo_set_f32(z, 9.0f);
    tezo_set_zero(z);
    EXPECT_EQ(tezo_get_f32_1d(z, 2), 0.0f);

    int64_t i0, i1, i2, i3;
    tezo_tensor * u = tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, 2, 3, 4, 5);
    // The index is 72 + 12 + 2 + 1 = 87, built from strides 24, 6, 2 and 1, so the four
    // coordinates can be read off the terms.
    tezo_unravel_index(u, 2 * 3 * 4 * 3 + 2 * 3 * 2 + 2 * 1 + 1, &i0, &i1, &i2, &i3);
    EXPECT_EQ(i0, 1); EXPECT_EQ(i1, 1); EXPECT_EQ(i2, 2); EXPECT_EQ(i3, 3);
    // Null outputs are skipped; 5 = 2*2 + 1 leaves i0 = 1.
    tezo_unravel_index(u, 5, &i0, nullptr, nullptr, nullptr);
    EXPECT_EQ(i0, 1);
}

TEST_F(TensorDeathTest, AccessOnUnsupportedTypes) {
    tezo_tensor * q = tezo_new_tensor_1d(ctx, TEZO_TYPE_Q4_0, 32);
    EXPECT_DEATH(tezo_set_f32(q, 1.0f), "TEZO_ASSERT: .*: false");
    EXPECT_DEATH(tezo_get_f32_nd(q, 0, 0, 0, 0), "TEZO_ASSERT: .*: false");
    tezo_tensor * d = tezo_new_tensor_1d(ctx, TEZO_TYPE_F64, 2);
    EXPECT_DEATH(tezo_get_i32_1d(d, 0), "TEZO_ASSERT: .*: false");
}

TEST_F(Tensor, ShapePredicates) {
    tezo_tensor * t = tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, 4, 1, 3, 1);
    // Only trailing extents of 1 are dropped; the 1 between 4 and 3 still counts.
    EXPECT_EQ(tezo_n_dims(t), 3);
    EXPECT_TRUE(tezo_is_3d(t));
    EXPECT_FALSE(tezo_is_matrix(t));
    tezo_tensor * e = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 0);
    EXPECT_TRUE(tezo_is_vector(e));
    EXPECT_TRUE(tezo_is_empty(e));
    EXPECT_TRUE(tezo_is_scalar(tezo_new_f32(ctx, 1.0f)));

    tezo_tensor * row = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 4, 1);
    tezo_tensor * mat = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 4, 6);
    tezo_tensor * odd = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 3, 6);
    // Repeating needs each target extent to be a multiple of the source's: 4 and 6 are multiples
    // of 4 and 1, but 4 is not a multiple of 3. An empty tensor repeats only into another empty
    // one.
    EXPECT_TRUE(tezo_can_repeat(row, mat));
    EXPECT_FALSE(tezo_can_repeat(odd, mat));
    EXPECT_FALSE(tezo_can_repeat(e, mat));
    EXPECT_TRUE(tezo_can_repeat(e, e));
    EXPECT_TRUE(tezo_can_repeat_rows(row, mat));
    EXPECT_TRUE(tezo_are_same_shape(mat, tezo_dup_tensor(ctx, mat)));
    EXPECT_TRUE(tezo_are_same_stride(mat, tezo_dup_tensor(ctx, mat)));
    EXPECT_TRUE(tezo_is_padded_1d(mat));

    tezo_tensor * w = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 8, 5, 2);
    tezo_tensor * x = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 8, 7, 4);
    // The row lengths must agree (8), and the batch extent of x must be a multiple of that of w: 4
    // is for 2, 3 is not.
    EXPECT_TRUE(tezo_can_mul_mat(w, x));
    EXPECT_FALSE(tezo_can_mul_mat(w, tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 8, 7, 3)));
    // The outer product matches on the second extent, 7, instead of the row length.
    EXPECT_TRUE(tezo_can_out_prod(tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 3, 7), x));
}
