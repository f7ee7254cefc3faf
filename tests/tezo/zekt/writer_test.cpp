// The writer's layout, byte for byte, and the round trip through the reader.
#include "zekt.h"
#include "zekt/zekt_impl.h"
#include "support/zekt_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vk_test::temp_file;
using vk_test::zekt_bytes;

std::vector<uint8_t> meta_bytes(const zekt_context * ctx) {
    // The buffer has to be sized by zekt_get_meta_size first, because zekt_get_meta_data gets a
    // bare pointer and no length.
    std::vector<uint8_t> bytes(zekt_get_meta_size(ctx));
    zekt_get_meta_data(ctx, bytes.data());
    return bytes;
}

TEST(ZektWriter, MetaLayoutOfSmallContexts) {
    struct Case {
        const char * what;
        // A plain function pointer is enough because the lambdas in the table capture nothing and
        // convert to it.
        void (*fill)(zekt_context *);
        std::vector<uint8_t> body;   // the bytes between the header and the padding
        // Summed by hand from the field widths, so a mistake in the zekt_bytes helper shows up as
        // well: one u8 record is 8 + 1 + 4 + 1 = 14 bytes.
        size_t body_size;
        size_t meta_size;
    };
    const Case cases[] = {
        { "empty", [](zekt_context *) {}, {}, 0, 32 },
        { "one u8", [](zekt_context * c) { zekt_set_val_u8(c, "a", 7); },
          zekt_bytes().key("a", 0).u8(7).bytes(), 8 + 1 + 4 + 1, 64 },
        { "one string", [](zekt_context * c) { zekt_set_val_str(c, "a", "xyz"); },
          zekt_bytes().kv_str("a", "xyz").bytes(), 8 + 1 + 4 + 8 + 3, 64 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        zekt_context * ctx = zekt_init_empty();
        c.fill(ctx);
        EXPECT_EQ(c.body.size(), c.body_size);
        std::vector<uint8_t> expected = zekt_bytes().header(3, 0, (uint64_t) zekt_get_n_kv(ctx)).bytes();
        expected.insert(expected.end(), c.body.begin(), c.body.end());
        // The padding has to be zero bytes. The resize appends them up to the aligned size, 32 for
        // the empty context and 64 for the others.
        expected.resize(c.meta_size, 0);
        EXPECT_EQ(zekt_get_meta_size(ctx), c.meta_size);
        EXPECT_EQ(meta_bytes(ctx), expected);
        zekt_free(ctx);
    }
}

TEST(ZektWriter, TensorOffsetsFollowPaddedSizes) {
    tezo_context * tctx = tezo_init({ 16 * 1024, nullptr, false });
    zekt_context * ctx = zekt_init_empty();
    const int64_t sizes[] = { 3, 10, 8 };
    const char * names[] = { "a", "b", "c" };
    for (int i = 0; i < 3; i++) {
        zekt_add_tensor(ctx, tezo_set_name(tezo_new_tensor_1d(tctx, TEZO_TYPE_F32, sizes[i]), names[i]));
    }
    auto offsets = [&] {
        return std::vector<size_t>{ zekt_get_tensor_offset(ctx, 0), zekt_get_tensor_offset(ctx, 1), zekt_get_tensor_offset(ctx, 2) };
    };
    // The sizes 12, 40 and 32 bytes pad to 32, 64 and 32, so the tensors start at 0, 32 and 32 +
    // 64 = 96.
    EXPECT_EQ(offsets(), (std::vector<size_t>{ 0, 32, 96 }));

    zekt_set_tensor_type(ctx, "a", TEZO_TYPE_F16);
    // As F16 the three elements need 6 bytes, which still pad to 32, so the later tensors stay
    // where they are.
    EXPECT_EQ(offsets(), (std::vector<size_t>{ 0, 32, 96 }));
    EXPECT_EQ(zekt_get_tensor_type(ctx, 0), TEZO_TYPE_F16);

    // The size of 100 serves the offset arithmetic alone, since the tensor really holds 12 bytes.
    // It pads to 128 and moves the others to 128 and 128 + 64 = 192. The true size must be back
    // before the file is written.
    zekt_set_tensor_data(ctx, "a", tezo_get_first_tensor(tctx)->data, 100);
    EXPECT_EQ(offsets(), (std::vector<size_t>{ 0, 128, 192 }));

    // The alignment record moves every offset, and the file reads back with them.
    zekt_set_val_u32(ctx, "general.alignment", 64);
    EXPECT_EQ(zekt_get_alignment(ctx), 64u);
    // These numbers happen to agree under both alignments: 100 pads to 128 and 40 to 64 whether
    // the step is 32 or 64. The effect of the record shows in the next step, where 12 bytes pad to
    // 64 and not to 32.
    EXPECT_EQ(offsets(), (std::vector<size_t>{ 0, 128, 192 }));
    zekt_set_tensor_data(ctx, "a", tezo_get_first_tensor(tctx)->data, 12);
    EXPECT_EQ(offsets(), (std::vector<size_t>{ 0, 64, 128 }));
    // Back to F32, so that three elements again take the 12 bytes just set and the description in
    // the file agrees with its data.
    zekt_set_tensor_type(ctx, "a", TEZO_TYPE_F32);

    temp_file file("offsets.zekt");
    ASSERT_TRUE(zekt_write_to_file(ctx, file.path(), false));
    zekt_context * back = zekt_init_from_file(file.path(), { false, nullptr });
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(zekt_get_alignment(back), 64u);
    for (int i = 0; i < 3; i++) {
        // The reader takes the alignment from the file's own record, so the offsets match only if
        // the writer stored that record and padded with it.
        EXPECT_EQ(zekt_get_tensor_offset(back, i), offsets()[i]);
    }
    zekt_free(back);

    zekt_remove_key(ctx, "general.alignment");
    EXPECT_EQ(zekt_get_alignment(ctx), 32u);
    // Removing the record brings back the default of 32 and the offsets are worked out anew: 12
    // pads to 32 and 40 to 64.
    EXPECT_EQ(offsets(), (std::vector<size_t>{ 0, 32, 96 }));

    zekt_free(ctx);
    tezo_free(tctx);
}

// Fills a context with one record of every value type and one array of every element type.
void fill_every_type(zekt_context * ctx) {
    // The unsigned values lie above the signed maximum of their width (200 over 127, 60000 over
    // 32767), so a record handled as the signed type or cut to a narrower one would not come back
    // equal.
    zekt_set_val_u8(ctx, "u8", 200);
    zekt_set_val_i8(ctx, "i8", -100);
    zekt_set_val_u16(ctx, "u16", 60000);
    zekt_set_val_i16(ctx, "i16", -30000);
    zekt_set_val_u32(ctx, "u32", 4000000000u);
    zekt_set_val_i32(ctx, "i32", -2000000000);
    zekt_set_val_f32(ctx, "f32", 1.5f);
    zekt_set_val_u64(ctx, "u64", 0xfedcba9876543210ull);
    zekt_set_val_i64(ctx, "i64", INT64_MIN + 1);
    zekt_set_val_f64(ctx, "f64", -2.25e300);
    zekt_set_val_bool(ctx, "bool", true);
    // The two escapes are one UTF-8 character, so the string has more bytes than characters. The
    // hex escape ends before "l" because that is not a hex digit.
    zekt_set_val_str(ctx, "str", "h\xc3\xa9llo");
    zekt_set_val_str(ctx, "empty str", "");

    const uint8_t bytes[] = { 1, 2, 250 };
    const int16_t i16s[] = { -1, 2, -3 };
    const uint32_t u32s[] = { 1, 0xffffffffu };
    // Negative zero equals zero under == and differs only in its sign bit, which the byte
    // comparison in expect_same_kv does see.
    const float f32s[] = { 0.5f, -0.0f, 1e-30f };
    const uint64_t u64s[] = { 1, UINT64_MAX };
    const double f64s[] = { 3.25 };
    const bool bools[] = { true, false, true };
    zekt_set_arr_data(ctx, "arr.u8", ZEKT_TYPE_UINT8, bytes, 3);
    // The same source bytes serve the signed and the unsigned array; what has to survive is the
    // element type and the bytes, and 250 simply reads as -6 here.
    zekt_set_arr_data(ctx, "arr.i8", ZEKT_TYPE_INT8, bytes, 3);
    zekt_set_arr_data(ctx, "arr.u16", ZEKT_TYPE_UINT16, i16s, 3);
    zekt_set_arr_data(ctx, "arr.i16", ZEKT_TYPE_INT16, i16s, 3);
    zekt_set_arr_data(ctx, "arr.u32", ZEKT_TYPE_UINT32, u32s, 2);
    zekt_set_arr_data(ctx, "arr.i32", ZEKT_TYPE_INT32, u32s, 2);
    zekt_set_arr_data(ctx, "arr.f32", ZEKT_TYPE_FLOAT32, f32s, 3);
    zekt_set_arr_data(ctx, "arr.bool", ZEKT_TYPE_BOOL, bools, 3);
    zekt_set_arr_data(ctx, "arr.u64", ZEKT_TYPE_UINT64, u64s, 2);
    zekt_set_arr_data(ctx, "arr.i64", ZEKT_TYPE_INT64, u64s, 2);
    zekt_set_arr_data(ctx, "arr.f64", ZEKT_TYPE_FLOAT64, f64s, 1);
    // A null pointer is allowed here because the count is 0.
    zekt_set_arr_data(ctx, "arr.empty", ZEKT_TYPE_INT32, nullptr, 0);
    const char * strs[] = { "one", "", "three \"quoted\"" };
    zekt_set_arr_str(ctx, "arr.str", strs, 3);
}

// Compares records by type, key and the bytes of the value (strings by characters).
void expect_same_kv(const zekt_context * a, const zekt_context * b) {
    // A failed ASSERT leaves this helper and not the calling test, which goes on with its own
    // checks. The counts must agree first, since the loop indexes both contexts by the count of a.
    ASSERT_EQ(zekt_get_n_kv(a), zekt_get_n_kv(b));
    for (int i = 0; i < zekt_get_n_kv(a); i++) {
        SCOPED_TRACE(zekt_get_key(a, i));
        EXPECT_STREQ(zekt_get_key(a, i), zekt_get_key(b, i));
        const zekt_type type = zekt_get_kv_type(a, i);
        ASSERT_EQ(type, zekt_get_kv_type(b, i));
        if (type == ZEKT_TYPE_STRING) {
            EXPECT_STREQ(zekt_get_val_str(a, i), zekt_get_val_str(b, i));
        } else if (type == ZEKT_TYPE_ARRAY) {
            const zekt_type et = zekt_get_arr_type(a, i);
            ASSERT_EQ(et, zekt_get_arr_type(b, i));
            // Equal counts and element types are needed before the memcmp below, which takes its
            // length from a and would otherwise run past a shorter array in b.
            ASSERT_EQ(zekt_get_arr_n(a, i), zekt_get_arr_n(b, i));
            for (int j = 0; j < zekt_get_arr_n(a, i); j++) {
                if (et == ZEKT_TYPE_STRING) {
                    EXPECT_STREQ(zekt_get_arr_str(a, i, j), zekt_get_arr_str(b, i, j));
                }
            }
            // Strings were compared one by one above. Empty arrays are skipped because their data
            // pointer can be null, which memcmp must not get even with length 0.
            if (et != ZEKT_TYPE_STRING && zekt_get_arr_n(a, i) > 0) {
                EXPECT_EQ(memcmp(zekt_get_arr_data(a, i), zekt_get_arr_data(b, i),
                                 (size_t) zekt_get_arr_n(a, i) * zekt_type_size(et)), 0);
            }
        } else {
            // Bytes are compared rather than values, so one branch covers all the scalar types and
            // also tells apart floats that compare equal.
            EXPECT_EQ(memcmp(zekt_get_val_data(a, i), zekt_get_val_data(b, i), zekt_type_size(type)), 0);
        }
    }
}

TEST(ZektWriter, RoundTripKeepsEveryValueDescriptionAndByte) {
    tezo_context * tctx = tezo_init({ 64 * 1024, nullptr, false });
    tezo_tensor * a = tezo_set_name(tezo_new_tensor_2d(tctx, TEZO_TYPE_F32, 3, 2), "a");
    tezo_tensor * b = tezo_set_name(tezo_new_tensor_1d(tctx, TEZO_TYPE_Q4_0, 64), "blk.0.b");
    tezo_tensor * c = tezo_set_name(tezo_new_tensor_3d(tctx, TEZO_TYPE_I32, 1, 5, 2), "c");
    for (tezo_tensor * t : { a, b, c }) {
        // The pattern depends on the position and on the first letter of the name (97, 98 and 99
        // for the three tensors), so swapped tensors or shifted data cannot pass the later
        // comparison.
        for (size_t i = 0; i < tezo_nbytes(t); i++) {
            ((uint8_t *) t->data)[i] = (uint8_t) (i * 7 + t->name[0]);
        }
    }

    zekt_context * ctx = zekt_init_empty();
    fill_every_type(ctx);
    zekt_add_tensor(ctx, a);
    zekt_add_tensor(ctx, b);
    zekt_add_tensor(ctx, c);

    temp_file file("roundtrip.zekt");
    ASSERT_TRUE(zekt_write_to_file(ctx, file.path(), false));
    const std::vector<uint8_t> written = file.read();
    const std::vector<uint8_t> meta = meta_bytes(ctx);
    ASSERT_GE(written.size(), meta.size());
    // The file must begin with exactly the block that zekt_get_meta_data produces, so both ways of
    // writing metadata agree.
    EXPECT_TRUE(std::equal(meta.begin(), meta.end(), written.begin()));

    tezo_context * data_ctx = nullptr;
    zekt_context * back = zekt_init_from_file(file.path(), { false, &data_ctx });
    ASSERT_NE(back, nullptr);
    ASSERT_NE(data_ctx, nullptr);
    expect_same_kv(ctx, back);
    EXPECT_EQ(zekt_get_version(back), 3);
    // The metadata block already includes its padding, so the data section starts right at its
    // end.
    EXPECT_EQ(zekt_get_data_offset(back), meta.size());
    ASSERT_EQ(zekt_get_n_tensors(back), 3);
    for (int i = 0; i < 3; i++) {
        const tezo_tensor * src = i == 0 ? a : i == 1 ? b : c;
        SCOPED_TRACE(src->name);
        EXPECT_STREQ(zekt_get_tensor_name(back, i), src->name);
        EXPECT_EQ(zekt_get_tensor_type(back, i), src->type);
        EXPECT_EQ(zekt_get_tensor_offset(back, i), zekt_get_tensor_offset(ctx, i));
        // Looked up by name, because the context also holds the unnamed tensor for the whole data
        // section and positions in it are shifted by one.
        const tezo_tensor * t = tezo_get_tensor(data_ctx, src->name);
        ASSERT_NE(t, nullptr);
        for (int d = 0; d < TEZO_MAX_DIMS; d++) {
            EXPECT_EQ(t->ne[d], src->ne[d]);
        }
        EXPECT_EQ(memcmp(t->data, src->data, tezo_nbytes(src)), 0);
    }

    // A copy of what was read writes the same file again.
    zekt_context * copy = zekt_init_empty();
    zekt_set_kv(copy, back);
    for (int i = 0; i < 3; i++) {
        // Tensors are added in the order of the descriptions, since their offsets follow that
        // order and another one would give a different file. They belong to data_ctx, which is
        // freed last among the contexts that use them.
        zekt_add_tensor(copy, tezo_get_tensor(data_ctx, zekt_get_tensor_name(back, i)));
    }
    temp_file again("roundtrip-again.zekt");
    ASSERT_TRUE(zekt_write_to_file(copy, again.path(), false));
    // Equality of the whole files also covers the padding and the order of the records, which the
    // checks by name and type leave out.
    EXPECT_EQ(again.read(), written);

    zekt_free(copy);
    zekt_free(back);
    zekt_free(ctx);
    tezo_free(data_ctx);
    tezo_free(tctx);
}

TEST(ZektWriter, OnlyMetaWritesTheMetaBlock) {
    zekt_context * ctx = zekt_init_empty();
    zekt_set_val_str(ctx, "general.name", "x");
    temp_file file("meta.zekt");
    ASSERT_TRUE(zekt_write_to_file(ctx, file.path(), true));
    // The block is written with its trailing padding, and nothing comes after it.
    EXPECT_EQ(file.read(), meta_bytes(ctx));
    zekt_free(ctx);
}

TEST(ZektWriter, ReportsFilesThatCannotBeWritten) {
    zekt_context * ctx = zekt_init_empty();
    // The two paths fail at different stages. The first cannot be opened at all; /dev/full opens
    // normally on Linux and refuses the bytes, so the error appears only while writing or flushing
    // and needs its own message.
    struct Case { const char * path; const char * message; };
    const Case cases[] = {
        { "/nonexistent-dir/x.zekt", "zekt_write_to_file: failed to open '/nonexistent-dir/x.zekt' for writing" },
        { "/dev/full", "zekt_write_to_file: failed to write '/dev/full'" },   // a full disk
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.path);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(zekt_write_to_file(ctx, c.path, false));
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
    }
    zekt_free(ctx);
}

} // namespace
