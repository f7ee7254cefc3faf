/*
 * Pins the library's lookup tables: type geometry, the mapping from file type numbers, operation
 * names and symbols, status texts and a few platform helpers. Mostly literal expectations are
 * compared with the query functions, so a changed enum value or a shifted table entry shows up as
 * a mismatch. The type test walks a local table in enum order and derives row sizes and bytes per
 * element from it. Values outside a table either abort or give a fallback text, depending on the
 * function.
 */
#include "tezo.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(TypeTraits, GeometryOfEveryType) {
    // blck is the number of elements in a block and size its bytes; dot is the type the other
    // operand takes in a dot product with this one.
    struct row { tezo_type type; const char * name; int blck; size_t size; bool quantized; tezo_type dot; };
    // Rows are indexed by enum value, so their order matters. The two retired numbers keep their
    // places with zero geometry, otherwise the later rows would no longer line up.
    const row rows[] = {
        { TEZO_TYPE_F32, "f32", 1, 4, false, TEZO_TYPE_F32 },
        { TEZO_TYPE_F16, "f16", 1, 2, false, TEZO_TYPE_F16 },
        { TEZO_TYPE_Q4_0, "q4_0", 32, 18, true, TEZO_TYPE_Q8_0 },
        { TEZO_TYPE_Q4_1, "q4_1", 32, 20, true, TEZO_TYPE_Q8_1 },
        { (tezo_type) 4, "DEPRECATED", 0, 0, false, TEZO_TYPE_COUNT },
        { (tezo_type) 5, "DEPRECATED", 0, 0, false, TEZO_TYPE_COUNT },
        { TEZO_TYPE_Q5_0, "q5_0", 32, 22, true, TEZO_TYPE_Q8_0 },
        { TEZO_TYPE_Q5_1, "q5_1", 32, 24, true, TEZO_TYPE_Q8_1 },
        { TEZO_TYPE_Q8_0, "q8_0", 32, 34, true, TEZO_TYPE_Q8_0 },
        { TEZO_TYPE_Q8_1, "q8_1", 32, 36, true, TEZO_TYPE_Q8_1 },
        { TEZO_TYPE_Q2_K, "q2_K", 256, 84, true, TEZO_TYPE_Q8_K },
        { TEZO_TYPE_Q3_K, "q3_K", 256, 110, true, TEZO_TYPE_Q8_K },
        { TEZO_TYPE_Q4_K, "q4_K", 256, 144, true, TEZO_TYPE_Q8_K },
        { TEZO_TYPE_Q5_K, "q5_K", 256, 176, true, TEZO_TYPE_Q8_K },
        { TEZO_TYPE_Q6_K, "q6_K", 256, 210, true, TEZO_TYPE_Q8_K },
        { TEZO_TYPE_Q8_K, "q8_K", 256, 292, true, TEZO_TYPE_F32 },
        { TEZO_TYPE_IQ2_XXS, "iq2_xxs", 256, 66, true, TEZO_TYPE_Q8_K },
        { TEZO_TYPE_IQ2_XS, "iq2_xs", 256, 74, true, TEZO_TYPE_Q8_K },
        { TEZO_TYPE_IQ3_XXS, "iq3_xxs", 256, 98, true, TEZO_TYPE_Q8_K },
        { TEZO_TYPE_IQ1_S, "iq1_s", 256, 50, true, TEZO_TYPE_Q8_K },
        { TEZO_TYPE_IQ4_NL, "iq4_nl", 32, 18, true, TEZO_TYPE_Q8_0 },
        { TEZO_TYPE_IQ3_S, "iq3_s", 256, 110, true, TEZO_TYPE_Q8_K },
        { TEZO_TYPE_IQ2_S, "iq2_s", 256, 82, true, TEZO_TYPE_Q8_K },
        { TEZO_TYPE_IQ4_XS, "iq4_xs", 256, 136, true, TEZO_TYPE_Q8_K },
        { TEZO_TYPE_I8, "i8", 1, 1, false, TEZO_TYPE_F32 },
        { TEZO_TYPE_I16, "i16", 1, 2, false, TEZO_TYPE_F32 },
        { TEZO_TYPE_I32, "i32", 1, 4, false, TEZO_TYPE_F32 },
        { TEZO_TYPE_I64, "i64", 1, 8, false, TEZO_TYPE_F32 },
        { TEZO_TYPE_F64, "f64", 1, 8, false, TEZO_TYPE_F32 },
        { TEZO_TYPE_IQ1_M, "iq1_m", 256, 56, true, TEZO_TYPE_Q8_K },
        { TEZO_TYPE_BF16, "bf16", 1, 2, false, TEZO_TYPE_BF16 },
    };
    // A type added to the enum fails here until it gets a row, which also keeps the loop below
    // within the table.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), (size_t) TEZO_TYPE_COUNT);
    for (int t = 0; t < TEZO_TYPE_COUNT; t++) {
        const row & r = rows[t];
        ASSERT_EQ((int) r.type, t);
        const tezo_type_traits tr = tezo_internal_get_type_traits(r.type);
        EXPECT_STREQ(tezo_type_name(r.type), r.name);
        EXPECT_EQ(tezo_blck_size(r.type), r.blck) << r.name;
        EXPECT_EQ(tezo_type_size(r.type), r.size) << r.name;
        EXPECT_EQ(tezo_is_quantized(r.type), r.quantized) << r.name;
        EXPECT_EQ(tr.vec_dot_type, r.dot) << r.name;
        // Retired types have block size 0, which would make the division below meaningless.
        if (r.blck > 0) {
            // a row of 4 blocks costs 4 block sizes
            EXPECT_EQ(tezo_row_size(r.type, 4 * r.blck), 4 * r.size) << r.name;
            EXPECT_DOUBLE_EQ(tezo_type_sizef(r.type), (double) r.size / r.blck) << r.name;
        }
    }
    // 144 bytes for 256 elements.
    EXPECT_DOUBLE_EQ(tezo_type_sizef(TEZO_TYPE_Q4_K), 0.5625);
    // 4096 elements are 16 blocks of 210 bytes.
    EXPECT_EQ(tezo_row_size(TEZO_TYPE_Q6_K, 4096), 3360u);
    EXPECT_NE(tezo_internal_get_type_traits(TEZO_TYPE_F16).to_float, nullptr);
    EXPECT_NE(tezo_internal_get_type_traits(TEZO_TYPE_BF16).from_float, nullptr);
}

TEST(TypeTraits, FtypeMapping) {
    // File type numbers are a numbering of their own and agree with the type enum only in places.
    // File type 7 means Q8_0, whose enum value is 8, while enum value 7 is Q5_1, so casting one to
    // the other would pick the wrong type.
    const int mapped[][2] = {
        { 0, TEZO_TYPE_F32 }, { 1, TEZO_TYPE_F16 }, { 2, TEZO_TYPE_Q4_0 }, { 3, TEZO_TYPE_Q4_1 },
        { 7, TEZO_TYPE_Q8_0 }, { 8, TEZO_TYPE_Q5_0 }, { 9, TEZO_TYPE_Q5_1 }, { 10, TEZO_TYPE_Q2_K },
        { 14, TEZO_TYPE_Q6_K }, { 15, TEZO_TYPE_IQ2_XXS }, { 23, TEZO_TYPE_IQ1_M }, { 24, TEZO_TYPE_BF16 },
    };
    for (const auto & m : mapped) {
        EXPECT_EQ(tezo_ftype_to_tezo_type(m[0]), m[1]);
    }
}

TEST(TypeTraitsDeathTest, RefusedValues) {
    // One value below the range, the gap from 4 to 6, and one past the highest number mapped
    // above, 24. All end in the same assertion, since none of them finds a type.
    for (int ftype : { -1, 4, 5, 6, 25 }) {
        EXPECT_DEATH(tezo_ftype_to_tezo_type(ftype), "TEZO_ASSERT: .*: wtype != TEZO_TYPE_COUNT") << ftype;
    }
    // TEZO_TYPE_COUNT is one past the last type, so this tests the exact upper bound of the check.
    EXPECT_DEATH(tezo_internal_get_type_traits(TEZO_TYPE_COUNT), "type < TEZO_TYPE_COUNT");
}

TEST(Names, OperationTables) {
    EXPECT_STREQ(tezo_op_name(TEZO_OP_NONE), "NONE");
    EXPECT_STREQ(tezo_op_name(TEZO_OP_MUL_MAT), "MUL_MAT");
    EXPECT_STREQ(tezo_op_name(TEZO_OP_CROSS_ENTROPY_LOSS_BACK), "CROSS_ENTROPY_LOSS_BACK");
    EXPECT_STREQ(tezo_op_name(TEZO_OP_FLASH_ATTN_EXT), "FLASH_ATTN_EXT");
    // The names and symbols have to stay in step with the enum. A new operation changes this
    // count, a reminder to extend both tables.
    EXPECT_EQ((int) TEZO_OP_COUNT, 76);
    // The doubled backslash puts a real backslash before the > in the expected text, so the table
    // has to contain it too.
    EXPECT_STREQ(tezo_op_symbol(TEZO_OP_SET), "y-\\>view(x)");
    EXPECT_STREQ(tezo_op_symbol(TEZO_OP_CPY), "x-\\>y");
    // Symbols outside ASCII are compared as raw bytes. The x after the escape is not a hex digit,
    // so it ends the escape and is an ordinary character.
    EXPECT_STREQ(tezo_op_symbol(TEZO_OP_SQRT), "\xe2\x88\x9ax");
    EXPECT_STREQ(tezo_op_symbol(TEZO_OP_MEAN), "\xce\xa3x/n");
    EXPECT_STREQ(tezo_op_symbol(TEZO_OP_TIMESTEP_EMBEDDING), "timestep_embedding(timesteps, dim, max_period)");
    EXPECT_STREQ(tezo_unary_op_name(TEZO_UNARY_OP_HARDSIGMOID), "HARDSIGMOID");
    EXPECT_STREQ(tezo_unary_op_name(TEZO_UNARY_OP_GELU_QUICK), "GELU_QUICK");

    tezo_tensor t{};
    t.op = TEZO_OP_UNARY;
    // For a unary node the actual function is kept in op_params[0], so op_desc has to look there
    // to give SILU instead of the generic operation name.
    t.op_params[0] = TEZO_UNARY_OP_SILU;
    EXPECT_STREQ(tezo_op_desc(&t), "SILU");
    t.op = TEZO_OP_SCALE;
    // op_params[0] still holds SILU, but it counts only while op is UNARY, so the description
    // falls back to the operation's name. For the same reason get_unary_op refuses this tensor.
    EXPECT_STREQ(tezo_op_desc(&t), "SCALE");
    EXPECT_DEATH(tezo_get_unary_op(&t), "tensor->op == TEZO_OP_UNARY");
}

TEST(Names, StatusTexts) {
    EXPECT_STREQ(tezo_status_to_string(TEZO_STATUS_ALLOC_FAILED), "TEZO status: error (failed to allocate memory)");
    EXPECT_STREQ(tezo_status_to_string(TEZO_STATUS_FAILED), "TEZO status: error (operation failed)");
    EXPECT_STREQ(tezo_status_to_string(TEZO_STATUS_SUCCESS), "TEZO status: success");
    EXPECT_STREQ(tezo_status_to_string(TEZO_STATUS_ABORTED), "TEZO status: warning (operation aborted)");
    // Numbers outside the known statuses, above or below, get a fallback text instead of an abort.
    EXPECT_STREQ(tezo_status_to_string((tezo_status) 5), "TEZO status: unknown");
    EXPECT_STREQ(tezo_status_to_string((tezo_status) -3), "TEZO status: unknown");
}

TEST(Platform, ClocksAndHelpers) {
    const int64_t a = tezo_time_us();
    const int64_t b = tezo_time_us();
    // Not strictly less: both calls can fall within the same microsecond.
    EXPECT_LE(a, b);
    EXPECT_EQ(tezo_cycles_per_ms(), 1000);
    // The bytes not listed are zero, so these guids differ at most in the second byte, and one
    // differing byte must be enough to reject a match.
    EXPECT_TRUE(tezo_guid_matches(tezo_guid{{1, 2}}, tezo_guid{{1, 2}}));
    EXPECT_FALSE(tezo_guid_matches(tezo_guid{{1, 2}}, tezo_guid{{1, 3}}));
    // A path that cannot be opened is reported by a null result, which the caller has to check.
    EXPECT_EQ(tezo_fopen("/nonexistent/dir/file", "rb"), nullptr);
}
