// Malformed files: each is refused with its message, leaves no context behind and leaks nothing
// (the sanitizer build runs these too). Damaged copies of a valid file never crash the reader.
#include "zekt.h"
#include "zekt/zekt_impl.h"
#include "support/zekt_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vk_test::temp_file;
using vk_test::zekt_bytes;

// As a length this is 18446744073709551615, the number expected in the message below.
constexpr uint64_t STR_INVALID = UINT64_MAX;

// Reads the file with a tezo context and its data, so that every stage of the reader runs.
std::string refusal(const temp_file & file, bool * refused) {
    // Starts as null so that the check after a refusal can tell whether the reader left a tensor
    // context behind.
    tezo_context * tctx = nullptr;
    // Both streams are captured to keep the test log readable, but only the error text is
    // returned; standard output is dropped.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    zekt_context * ctx = zekt_init_from_file(file.path(), { false, &tctx });
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    *refused = ctx == nullptr;
    if (ctx == nullptr) {
        EXPECT_EQ(tctx, nullptr);
    }
    // Reached on both paths: after a success these release what was read, after a refusal ctx is
    // null.
    zekt_free(ctx);
    tezo_free(tctx);
    return err;
}

// A small valid file: records of several kinds, two tensors and their data.
zekt_bytes valid_file() {
    zekt_bytes b;
    // The header announces two tensors and three records; both counts must match what is appended
    // below, or the file stops being valid.
    b.header(3, 2, 3).kv_str("general.name", "tiny").kv_u32("general.alignment", 32);
    b.key("tokens", ZEKT_TYPE_ARRAY).u32(ZEKT_TYPE_STRING).u64(2).str("a").str("bc");
    // "w" has 4 * 2 floats, 32 bytes, so "b" starts at offset 32, already a multiple of the
    // alignment.
    b.tensor("w", { 4, 2 }, TEZO_TYPE_F32, 0).tensor("b", { 3 }, TEZO_TYPE_I8, 32);
    b.pad_to(32);
    for (int i = 0; i < 8; i++) {
        b.f32((float) i);
    }
    // "b" takes 3 bytes and the padding fills the rest of its 32. That padding belongs to the
    // file: the truncation test expects a refusal even when only part of it is missing.
    b.u8(1).u8(2).u8(3).pad_to(32);
    return b;
}

// A header for n_kv records, then one record with key "k", the type and the bytes given.
zekt_bytes one_kv(uint32_t type) { return zekt_bytes().header(3, 0, 1).key("k", type); }

// Everything around the tensor is valid and 4096 bytes of data follow, so its description alone
// causes a refusal. Extents 2^32 and 2^31 multiply to 2^63, one more than a signed 64-bit count
// can hold. 2^62 floats still fit as a count, but their size, 2^64 bytes, does not. Offset
// UINT64_MAX - 3 plus 12 bytes wraps around to 8, which would look like a small, valid end.
zekt_bytes one_tensor(const std::vector<uint64_t> & ne, uint32_t type, uint64_t offset = 0) {
    zekt_bytes b;
    b.header(3, 1, 1).kv_str("general.name", "t").tensor("t", ne, type, offset).pad_to(32).zeros(4096);
    return b;
}

TEST(ZektMalformed, EachBadFileIsRefusedWithItsMessage) {
    // The largest count whose product with the per-tensor overhead still fits in a signed 64-bit
    // number. The table uses exactly this count, and the reader must already refuse it; the record
    // count is built the same way from sizeof(zekt_kv).
    const uint64_t max_tensors = (uint64_t) INT64_MAX / tezo_tensor_overhead();
    // The message is only a part of the expected error text, so each row can pick the words that
    // tell its failure from the others.
    struct Case {
        const char * what;
        zekt_bytes bytes;
        const char * message;
    };
    // Each row breaks one thing, and the message shows which check was reached. Version 1 is named
    // although the counts are missing, so the version is judged before they are read. Five u32
    // elements need 20 bytes and only 16 follow. For 2^60 - 1 strings, 8 bytes of length each come
    // to 2^63 - 8, which does not overflow, so an overflow test alone would let that count
    // through. The last row needs 64 * 4 = 256 bytes of data and has 100.
    const Case cases[] = {
        { "shorter than the magic", zekt_bytes().raw("ZEK", 3), "invalid magic characters" },
        { "fourth magic byte", zekt_bytes().header(3, 0, 0, "ZEKX"), "invalid magic characters 'ZEKX'" },
        { "version 1, header cut short", zekt_bytes().raw("ZEKT", 4).u32(1), "ZEKTv1 is no longer supported" },
        { "header cut short", zekt_bytes().raw("ZEKT", 4).u32(3).u64(0), "failed to read header" },
        { "tensor count at the limit", zekt_bytes().header(3, max_tensors, 0), "failed to read header" },
        { "record count at the limit", zekt_bytes().header(3, 0, (uint64_t) INT64_MAX / sizeof(zekt_kv)), "failed to read header" },
        { "more records than bytes", zekt_bytes().header(3, 0, 3).kv_u32("a", 1), "failed to read header" },
        { "more tensors than bytes", zekt_bytes().header(3, 2, 0).tensor("a", { 1 }, 0, 0), "failed to read header" },
        { "invalid string length", zekt_bytes().header(3, 0, 1).u64(STR_INVALID).zeros(16),
          "zekt_fread_str: invalid string length (18446744073709551615)" },
        { "string longer than the file", zekt_bytes().header(3, 0, 1).u64(1ull << 62).zeros(16),
          "zekt_fread_str: string length (4611686018427387904) exceeds" },
        { "string value cut short", one_kv(ZEKT_TYPE_STRING).u64(10).raw("abc", 3), "failed to read key-value pairs" },
        { "value type 13", one_kv(13).u32(0), "key 'k' has invalid value type 13" },
        { "nested arrays", one_kv(ZEKT_TYPE_ARRAY).u32(ZEKT_TYPE_ARRAY).u64(1).u32(0).u64(0), "array of arrays" },
        { "array element type 13", one_kv(ZEKT_TYPE_ARRAY).u32(13).u64(1).zeros(8), "invalid element type 13" },
        { "u8 array of 2^64-1", one_kv(ZEKT_TYPE_ARRAY).u32(ZEKT_TYPE_UINT8).u64(UINT64_MAX).zeros(8),
          "array size is too large (18446744073709551615)" },
        { "string array of 2^60-1", one_kv(ZEKT_TYPE_ARRAY).u32(ZEKT_TYPE_STRING).u64((1ull << 60) - 1).zeros(8),
          "array size is too large (1152921504606846975)" },
        { "u32 array longer than the file", one_kv(ZEKT_TYPE_ARRAY).u32(ZEKT_TYPE_UINT32).u64(5).zeros(16),
          "array size is too large (5)" },
        { "string array cut short", one_kv(ZEKT_TYPE_ARRAY).u32(ZEKT_TYPE_STRING).u64(2).str("a").u64(5),
          "failed to read key-value pairs" },
        { "alignment 0", zekt_bytes().header(3, 0, 1).kv_u32("general.alignment", 0), "invalid general.alignment 0" },
        { "alignment 3", zekt_bytes().header(3, 0, 1).kv_u32("general.alignment", 3), "invalid general.alignment 3" },
        { "alignment as u64", zekt_bytes().header(3, 0, 1).key("general.alignment", ZEKT_TYPE_UINT64).u64(32),
          "general.alignment has type u64" },
        { "duplicate tensor names",
          zekt_bytes().header(3, 2, 0).tensor("x", { 1 }, 0, 0).tensor("x", { 1 }, 0, 32).zeros(64),
          "duplicated tensor name x\nzekt_init_from_file: failed to read tensor info" },
        { "5 dimensions", one_tensor({ 1, 1, 1, 1, 1 }, TEZO_TYPE_F32), "failed to read tensor info" },
        { "zero extent", one_tensor({ 4, 0 }, TEZO_TYPE_F32), "zero extent in dimension 1" },
        { "element count beyond 63 bits", one_tensor({ 1ull << 32, 1ull << 31 }, TEZO_TYPE_F32), "more elements" },
        { "type 4", one_tensor({ 32 }, 4), "of type 4 (DEPRECATED) number of elements (32) is not a multiple of block size (0)" },
        { "type 5", one_tensor({ 32 }, 5), "of type 5 (DEPRECATED)" },
        { "type 31", one_tensor({ 32 }, 31), "tensor 't' has invalid type 31" },
        { "Q4_0 of 48 elements", one_tensor({ 48 }, TEZO_TYPE_Q4_0),
          "tensor 't' of type 2 (q4_0) number of elements (48) is not a multiple of block size (32)" },
        { "size beyond 64 bits", one_tensor({ 1ull << 62 }, TEZO_TYPE_F32), "does not fit in 64 bits" },
        { "offset past the data", one_tensor({ 3 }, TEZO_TYPE_F32, 32), "lies outside the data section" },
        { "offset wrapping around", one_tensor({ 3 }, TEZO_TYPE_F32, UINT64_MAX - 3), "lies outside the data section" },
        { "data cut short", zekt_bytes().header(3, 1, 0).tensor("t", { 64 }, TEZO_TYPE_F32, 0).pad_to(32).zeros(100),
          "failed to read tensor data" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        temp_file file("malformed.zekt");
        file.write(c.bytes.bytes());
        bool refused = false;
        const std::string err = refusal(file, &refused);
        EXPECT_TRUE(refused);
        // The whole error text is printed on a mismatch, since the reader may have stopped at a
        // different check than the row intends.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST(ZektMalformed, EveryTruncationIsRefused) {
    const zekt_bytes b = valid_file();
    temp_file file("truncated.zekt");
    file.write(b.bytes());
    bool refused = true;
    refusal(file, &refused);
    // An ASSERT, because with a file that is refused even when whole, the loop below would pass
    // without proving anything.
    ASSERT_FALSE(refused) << "the untruncated file must read";

    // Runs from the empty file up to one byte short of the full size, so cuts fall inside fields
    // as well as between them.
    for (size_t n = 0; n < b.size(); n++) {
        SCOPED_TRACE(n);
        file.write(std::vector<uint8_t>(b.bytes().begin(), b.bytes().begin() + (ptrdiff_t) n));
        const std::string err = refusal(file, &refused);
        EXPECT_TRUE(refused);
        // A refusal without any message counts as a failure too.
        EXPECT_FALSE(err.empty());
    }
}

// One bit is changed at a time, which gives 224 * 8 = 1792 files. Which of them are refused is
// left open; what must hold is that the reader returns and that its result agrees with its
// messages.
TEST(ZektMalformed, FlippedBitsNeverCrashTheReader) {
    const zekt_bytes b = valid_file();
    temp_file file("flipped.zekt");
    size_t refused_count = 0;
    size_t n_flips = 0;
    // The metadata part, where every field is a length, a count, a type or an offset.
    for (size_t i = 0; i < 224; i++) {
        for (int bit = 0; bit < 8; bit++) {
            // A fresh copy for each flip, so that changes do not add up.
            std::vector<uint8_t> bytes = b.bytes();
            bytes[i] ^= (uint8_t) (1u << bit);
            file.write(bytes);
            bool refused = false;
            const std::string err = refusal(file, &refused);
            // Holds in both directions: a refusal must say why, and a file that reads must print
            // nothing on standard error.
            EXPECT_EQ(refused, !err.empty()) << "byte " << i << " bit " << bit << ": " << err;
            refused_count += refused;
            n_flips++;
        }
    }
    // Most flips hit a field the reader checks; the rest (characters, values) read fine.
    EXPECT_GT(refused_count, n_flips / 4);
}

} // namespace
