// Editing a context: set-or-add, removal, deep copies and the broken preconditions.
#include "zekt.h"
#include "zekt/zekt_impl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lists the keys in index order, so comparing the result checks order as well as content. Each key
// is copied into a string, so the list does not depend on the context staying unchanged or alive.
std::vector<std::string> keys(const zekt_context * ctx) {
    std::vector<std::string> result;
    for (int i = 0; i < zekt_get_n_kv(ctx); i++) {
        result.emplace_back(zekt_get_key(ctx, i));
    }
    return result;
}

// The key "k" goes from u32 to string, to string array, to bool, and must stay at index 0
// throughout; the reads by index below rely on that.
TEST(ZektEdit, SettingAKeyAgainReplacesValueAndType) {
    zekt_context * ctx = zekt_init_empty();
    zekt_set_val_u32(ctx, "k", 1);
    zekt_set_val_str(ctx, "other", "x");
    zekt_set_val_str(ctx, "k", "now a string");
    // Two records after three calls: the second "k" took the place of the first and was not
    // appended.
    EXPECT_EQ(zekt_get_n_kv(ctx), 2);
    EXPECT_EQ(zekt_get_kv_type(ctx, 0), ZEKT_TYPE_STRING);
    EXPECT_STREQ(zekt_get_val_str(ctx, 0), "now a string");
    // A value taken from the record being replaced is copied before the old one goes.
    zekt_set_val_str(ctx, "k", zekt_get_val_str(ctx, 0));
    EXPECT_STREQ(zekt_get_val_str(ctx, 0), "now a string");
    const char * strs[] = { "p", "q" };
    zekt_set_arr_str(ctx, "k", strs, 2);
    EXPECT_EQ(zekt_get_arr_n(ctx, 0), 2);
    EXPECT_STREQ(zekt_get_arr_str(ctx, 0, 1), "q");
    // From a string array back to a scalar: the record has to give up the array and its strings,
    // not just change its type.
    zekt_set_val_bool(ctx, "k", true);
    EXPECT_TRUE(zekt_get_val_bool(ctx, 0));
    EXPECT_EQ(zekt_find_key(ctx, "k"), 0);
    EXPECT_EQ(zekt_find_key(ctx, "missing"), -1);
    zekt_free(ctx);
}

// Removal closes the gap, so "c" moves from index 2 to 1. Indices obtained before a removal must
// not be used after it. Removing a key that is not there changes nothing.
TEST(ZektEdit, RemoveKeyKeepsTheOthersInOrder) {
    zekt_context * ctx = zekt_init_empty();
    zekt_set_val_i32(ctx, "a", 1);
    zekt_set_val_str(ctx, "b", "bee");
    zekt_set_val_i32(ctx, "c", 3);
    zekt_remove_key(ctx, "b");
    zekt_remove_key(ctx, "absent");
    EXPECT_EQ(keys(ctx), (std::vector<std::string>{ "a", "c" }));
    EXPECT_EQ(zekt_get_val_i32(ctx, 1), 3);
    zekt_remove_key(ctx, "a");
    zekt_remove_key(ctx, "c");
    // Emptied completely, the context is still usable: the count is 0 and a lookup gives -1.
    EXPECT_EQ(zekt_get_n_kv(ctx), 0);
    EXPECT_EQ(zekt_find_key(ctx, "a"), -1);
    zekt_free(ctx);
}

// The source holds a string, a string array, a plain array and a scalar, so each way of copying a
// value is exercised.
TEST(ZektEdit, SetKvCopiesIntoStorageOfItsOwn) {
    zekt_context * src = zekt_init_empty();
    zekt_set_val_str(src, "s", "text");
    const char * strs[] = { "x", "yy" };
    zekt_set_arr_str(src, "names", strs, 2);
    const float f[] = { 1.0f, 2.0f };
    zekt_set_arr_data(src, "floats", ZEKT_TYPE_FLOAT32, f, 2);
    zekt_set_val_u16(src, "n", 9);

    zekt_context * dst = zekt_init_empty();
    zekt_set_val_u16(dst, "n", 1);          // overwritten in place, stays first
    zekt_set_kv(dst, src);
    // Freed before anything is checked: if dst had kept a pointer into src, the reads below would
    // touch released memory.
    zekt_free(src);

    // "n" is last in src but keeps its index 0 in dst; the keys new to dst follow in the order of
    // src.
    EXPECT_EQ(keys(dst), (std::vector<std::string>{ "n", "s", "names", "floats" }));
    EXPECT_EQ(zekt_get_val_u16(dst, 0), 9);
    EXPECT_STREQ(zekt_get_val_str(dst, 1), "text");
    EXPECT_STREQ(zekt_get_arr_str(dst, 2, 1), "yy");
    EXPECT_EQ(((const float *) zekt_get_arr_data(dst, 3))[1], 2.0f);
    zekt_free(dst);
}

// Each EXPECT_DEATH statement runs in a child process, so none of these calls changes ctx here and
// it can be used again for the next one. The expected texts are regular expressions, hence the
// escaped brackets and parentheses.
TEST(ZektEditDeathTest, BrokenPreconditionsStopWithTheirText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zekt_context * ctx = zekt_init_empty();
    zekt_set_val_str(ctx, "s", "x");
    tezo_context * tctx = tezo_init({ 4096, nullptr, true });
    tezo_tensor * t = tezo_set_name(tezo_new_tensor_1d(tctx, TEZO_TYPE_F32, 4), "t");
    // This first add succeeds; it is what makes the second add of the same tensor below a
    // duplicate.
    zekt_add_tensor(ctx, t);

    EXPECT_DEATH(zekt_get_val_u32(ctx, 0), "TEZO_ASSERT: .*: ctx->kv\\[key_id\\].type == ZEKT_TYPE_UINT32");
    // The context holds one key, so index 1 is the first one out of range.
    EXPECT_DEATH(zekt_get_key(ctx, 1), "key_id >= 0 && key_id < zekt_get_n_kv\\(ctx\\)");
    EXPECT_DEATH(zekt_get_arr_n(ctx, 0), "ctx->kv\\[key_id\\].type == ZEKT_TYPE_ARRAY");
    EXPECT_DEATH(zekt_get_val_data(ctx, 0), "ctx->kv\\[key_id\\].type != ZEKT_TYPE_STRING");
    EXPECT_DEATH(zekt_add_tensor(ctx, t), "false && \"duplicated tensor name\"");
    EXPECT_DEATH(zekt_set_tensor_type(ctx, "nope", TEZO_TYPE_F16), "false && \"tensor not found\"");
    EXPECT_DEATH(zekt_set_tensor_data(ctx, "nope", nullptr, 0), "false && \"tensor not found\"");
    EXPECT_DEATH(zekt_set_arr_data(ctx, "a", ZEKT_TYPE_COUNT, nullptr, 0), "0 <= type && type < ZEKT_TYPE_COUNT");
    EXPECT_DEATH(zekt_set_arr_data(ctx, "a", ZEKT_TYPE_STRING, nullptr, 0), "type != ZEKT_TYPE_STRING && type != ZEKT_TYPE_ARRAY");
    // 48 is 32 + 16 and so no power of two. The 64 on the next line is one, which leaves its type,
    // u64, as the only reason to stop.
    EXPECT_DEATH(zekt_set_val_u32(ctx, "general.alignment", 48), "must be a power of two");
    EXPECT_DEATH(zekt_set_val_u64(ctx, "general.alignment", 64), "general.alignment must be u32");

    // An array of arrays cannot be built through the setters; only a damaged record holds one.
    zekt_context * nested = zekt_init_empty();
    // An empty array is accepted with null data, which gives a proper record whose element type
    // can then be overwritten directly.
    zekt_set_arr_data(nested, "arr", ZEKT_TYPE_INT32, nullptr, 0);
    nested->kv[0].value.arr.type = ZEKT_TYPE_ARRAY;
    EXPECT_DEATH(zekt_set_kv(ctx, nested), "false && \"nested arrays not supported\"");
    EXPECT_DEATH(zekt_get_meta_size(nested), "false && \"invalid type\"");
    // Put back before the free, so that zekt_free gets the record as the setter left it.
    nested->kv[0].value.arr.type = ZEKT_TYPE_INT32;
    zekt_free(nested);

    // Data with the wrong offsets is refused by the writer rather than written misplaced.
    zekt_context * moved = zekt_init_empty();
    zekt_add_tensor(moved, t);
    // The only tensor's data begins at offset 0, so 32 disagrees with the position the writer
    // arrives at.
    moved->infos[0].offset = 32;
    EXPECT_DEATH(zekt_write_to_file(moved, "/dev/null", false), "offset == info->offset");
    zekt_free(moved);

    zekt_free(ctx);
    tezo_free(tctx);
}

} // namespace
