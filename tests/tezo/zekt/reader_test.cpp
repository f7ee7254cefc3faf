// The reader on valid files: layout arithmetic, the tezo context it builds, and the values it
// keeps as they were written.
#include "zekt.h"
#include "zekt/zekt_impl.h"
#include "support/zekt_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using vk_test::temp_file;
using vk_test::zekt_bytes;

// The destructor frees both contexts, so a test that leaves early through a failed ASSERT still
// releases them. tctx stays null when no tezo context was asked for. A copy would free the same
// pointers twice, which is why read fills one through a reference.
struct read_result {
    zekt_context * ctx = nullptr;
    tezo_context * tctx = nullptr;
    ~read_result() {
        zekt_free(ctx);
        tezo_free(tctx);
    }
};

// Reads bytes from a file; with_ctx asks for a tezo context.
void read(const zekt_bytes & bytes, read_result & out, bool with_ctx = false, bool no_alloc = false) {
    temp_file file("reader.zekt");
    file.write(bytes.bytes());
    // The reader hands the tezo context back through the pointer to out.tctx; a null pointer there
    // asks for the descriptions alone.
    out.ctx = zekt_init_from_file(file.path(), { no_alloc, with_ctx ? &out.tctx : nullptr });
}

TEST(ZektReader, DataOffsetRoundsTheConsumedBytesUpToTheAlignment) {
    struct Case { const char * what; uint32_t alignment; size_t consumed; size_t offset; };
    const Case cases[] = {
        { "default alignment", 0, 1000, 1024 },
        { "alignment 16", 16, 1000, 1008 },
        { "no padding needed", 0, 1024, 1024 },
        { "alignment 1", 1, 999, 999 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        zekt_bytes b;
        // The record count in the header must match what follows: two when an alignment record is
        // written, otherwise just the string.
        b.header(3, 0, c.alignment ? 2 : 1);
        if (c.alignment) {
            b.kv_u32("general.alignment", c.alignment);
        }
        // One string record fills the metadata to the wanted size.
        const size_t fill = c.consumed - b.size() - (8 + 1 + 4 + 8);
        // The 21 bytes taken off are the key length (8), the key "k" (1), the type (4) and the
        // string length (8). The wanted size must exceed what is already written plus 21, or the
        // unsigned subtraction wraps.
        b.kv_str("k", std::string(fill, 'x'));
        ASSERT_EQ(b.size(), c.consumed);
        read_result r;
        read(b, r);
        ASSERT_NE(r.ctx, nullptr);
        // 1000 rounds up to 1024 (32 * 32) by default and to 1008 (63 * 16) with alignment 16,
        // while 1024 and 999 are already multiples of their alignments.
        EXPECT_EQ(zekt_get_data_offset(r.ctx), c.offset);
        EXPECT_EQ(zekt_get_alignment(r.ctx), c.alignment ? c.alignment : 32u);
    }
}

TEST(ZektReader, DataSizeIsTheSumOfPaddedTensorSizes) {
    zekt_bytes b;
    b.header(3, 2, 1).kv_str("general.name", "two");
    b.tensor("a", { 3 }, TEZO_TYPE_F32, 0).tensor("b", { 10 }, TEZO_TYPE_F32, 32);
    read_result r;
    read(b, r);
    ASSERT_NE(r.ctx, nullptr);
    // 3 floats take 12 bytes and pad to 32, 10 floats take 40 and pad to 64, which makes 96. The
    // file ends after the descriptions, so the sum comes from types and extents and not from data
    // present.
    EXPECT_EQ(r.ctx->size, 96u);
    EXPECT_EQ(zekt_get_data(r.ctx), nullptr);
}

TEST(ZektReader, BuildsTheTezoContextWithOrWithoutData) {
    zekt_bytes b;
    b.header(3, 2, 1).kv_u32("general.alignment", 1);
    // An I8 tensor of 3 bytes with alignment 1: the data section is not a multiple of 16.
    b.tensor("bytes", { 3 }, TEZO_TYPE_I8, 0).tensor(std::string(70, 'n'), { 2, 1, 2 }, TEZO_TYPE_F32, 3);
    const size_t meta = b.size();
    b.u8(1).u8(2).u8(3).f32(1.0f).f32(2.0f).f32(3.0f).f32(4.0f);

    {
        read_result r;
        read(b, r, true, false);
        ASSERT_NE(r.ctx, nullptr);
        // With alignment 1 no padding follows the metadata, so the data starts exactly where the
        // descriptions end.
        EXPECT_EQ(zekt_get_data_offset(r.ctx), meta);
        tezo_tensor * data = tezo_get_first_tensor(r.tctx);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->type, TEZO_TYPE_I8);
        // The first tensor is an unnamed I8 one that spans the whole data section: 3 bytes plus 2
        // * 1 * 2 floats of 4 bytes, 19 in all. The named tensors after it point into its memory.
        EXPECT_EQ(data->ne[0], 19);
        EXPECT_STREQ(data->name, "");
        EXPECT_EQ(zekt_get_data(r.ctx), data->data);

        tezo_tensor * t0 = tezo_get_next_tensor(r.tctx, data);
        tezo_tensor * t1 = tezo_get_next_tensor(r.tctx, t0);
        ASSERT_NE(t1, nullptr);
        EXPECT_EQ(tezo_get_next_tensor(r.tctx, t1), nullptr);
        EXPECT_STREQ(t0->name, "bytes");
        EXPECT_EQ(t0->data, data->data);
        EXPECT_EQ(t1->data, (char *) data->data + 3);
        float last;   // at byte 3 + 12: not aligned for a float
        memcpy(&last, (const char *) t1->data + 12, sizeof(last));
        EXPECT_EQ(last, 4.0f);
        // The name is whole in the description and cut to 63 characters in the tensor.
        EXPECT_EQ(std::string(zekt_get_tensor_name(r.ctx, 1)), std::string(70, 'n'));
        EXPECT_EQ(std::string(t1->name), std::string(63, 'n'));
        EXPECT_EQ(t1->ne[2], 2);
        // The description gives three extents; the unused fourth one reads as 1, which keeps
        // products over all dimensions right.
        EXPECT_EQ(t1->ne[3], 1);
        EXPECT_FALSE(tezo_get_no_alloc(r.tctx));
    }
    {
        read_result r;
        read(b, r, true, true);
        ASSERT_NE(r.ctx, nullptr);
        // Without data there is no unnamed tensor in front, so the first tensor is already "bytes"
        // and the list ends after two.
        tezo_tensor * t0 = tezo_get_first_tensor(r.tctx);
        ASSERT_NE(t0, nullptr);
        EXPECT_STREQ(t0->name, "bytes");
        EXPECT_EQ(t0->data, nullptr);
        EXPECT_EQ(tezo_get_next_tensor(r.tctx, tezo_get_next_tensor(r.tctx, t0)), nullptr);
        EXPECT_TRUE(tezo_get_no_alloc(r.tctx));
        EXPECT_EQ(zekt_get_data(r.ctx), nullptr);
    }
}

TEST(ZektReader, EmptyMetadataAndEmptyArraysWarnAndRead) {
    zekt_bytes no_kv;
    no_kv.header(3, 0, 0);
    testing::internal::CaptureStdout();
    {
        read_result r;
        read(no_kv, r);
        ASSERT_NE(r.ctx, nullptr);
        EXPECT_EQ(zekt_get_n_kv(r.ctx), 0);
        EXPECT_EQ(zekt_get_alignment(r.ctx), 32u);
    }
    // The whole output is compared, and the inner scope has already freed the context, so reading
    // and freeing together may print nothing beyond this one warning.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: Behavior may be unexpected when allocating 0 bytes for tezo_calloc!\n");

    zekt_bytes empty_arr;
    empty_arr.header(3, 0, 1).key("arr", ZEKT_TYPE_ARRAY).u32(ZEKT_TYPE_INT32).u64(0);
    testing::internal::CaptureStdout();
    read_result r;
    read(empty_arr, r);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("allocating 0 bytes"), std::string::npos);
    ASSERT_NE(r.ctx, nullptr);
    EXPECT_EQ(zekt_get_arr_n(r.ctx, 0), 0);
    // An empty array has a null data pointer, so callers must look at the count before they touch
    // the elements.
    EXPECT_EQ(zekt_get_arr_data(r.ctx, 0), nullptr);
}

TEST(ZektReader, VersionsOtherThanOneReadAlike) {
    for (uint32_t version : { 0u, 2u, 3u, 4u }) {
        SCOPED_TRACE(version);
        zekt_bytes b;
        b.header(version, 0, 1).kv_u32("n", 5);
        read_result r;
        read(b, r);
        ASSERT_NE(r.ctx, nullptr);
        EXPECT_EQ(zekt_get_version(r.ctx), (int) version);
        EXPECT_EQ(zekt_get_val_u32(r.ctx, 0), 5u);
    }
}

TEST(ZektReader, KeepsBoolBytesAndTakesDescriptionsWithoutExtentsAsScalars) {
    zekt_bytes b;
    // The first pad_to brings the float to the aligned start of the data; the second fills the
    // section up to the tensor's padded size, 4 bytes rounded to 32.
    b.header(3, 1, 1).key("flag", ZEKT_TYPE_BOOL).u8(2).tensor("scalar", {}, TEZO_TYPE_F32, 0).pad_to(32).f32(7.0f).pad_to(32);
    read_result r;
    read(b, r, true);
    ASSERT_NE(r.ctx, nullptr);
    EXPECT_TRUE(zekt_get_val_bool(r.ctx, 0));
    // The stored byte stays 2 and is not normalised to 1, although the bool getter reports true.
    EXPECT_EQ(*(const uint8_t *) zekt_get_val_data(r.ctx, 0), 2);
    const tezo_tensor * t = tezo_get_tensor(r.tctx, "scalar");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tezo_nelements(t), 1);
    EXPECT_EQ(*(const float *) t->data, 7.0f);
}

TEST(ZektReader, MissingFileIsNullWithoutAMessage) {
    // The pointer starts as a non-null dummy so that the last check proves the reader itself
    // stores null on failure. The dummy must never be dereferenced or freed.
    tezo_context * tctx = (tezo_context *) 0x1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(zekt_init_from_file("/nonexistent-dir/none.zekt", { false, &tctx }), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(tctx, nullptr);
}

} // namespace
