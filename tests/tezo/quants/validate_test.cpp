// Row validation: the first infinity or NaN among the values stored in the clear, with the
// exact message on standard error.
#include "support/op_harness.h"

#include <cmath>
#include <limits>
#include <string>

namespace {

// Keeps the verdict of one call together with the text it printed, so that a test can compare both
// after the capture has ended.
struct outcome {
    bool ok;
    std::string err;
};

// Runs one call between the start and the end of a stderr capture, so err holds the output of this
// call alone and can be compared in full. The test framework allows only one stderr capture at a
// time, so calls to this helper must not be nested.
outcome validate(tezo_type t, const void * data, size_t nbytes) {
    ::testing::internal::CaptureStderr();
    const bool ok = tezo_validate_row_data(t, data, nbytes);
    return { ok, ::testing::internal::GetCapturedStderr() };
}

// Stores the two bytes in the machine's own order, through memcpy so that any byte offset works.
// There is no bounds check: off + 2 must not exceed v.size().
void put16(std::vector<uint8_t> & v, size_t off, uint16_t bits) { memcpy(v.data() + off, &bits, 2); }

} // namespace

// The buffer is all zeros, so only the type and the size can decide the outcome. A size of 0
// passes for a valid type, while 6 bytes of F32 are one and a half elements and are refused.
TEST(ValidateRowData, TypeAndSizeChecks) {
    // Larger than the biggest size in the table, 420, so no row makes the validator read past the
    // end.
    std::vector<uint8_t> buf(1024, 0);
    // The type is held as a plain int so that values such as 31 and -1 can stand in the table; the
    // cast happens at the call.
    struct row { int type; size_t nbytes; bool ok; const char * err; };
    const row rows[] = {
        { 31, 0, false, "tezo_validate_row_data: invalid type 31\n" },
        { -1, 0, false, "tezo_validate_row_data: invalid type -1\n" },
        { TEZO_TYPE_Q8_1, 36, false, "tezo_validate_row_data: invalid type 9\n" },
        { 4, 0, false, "tezo_validate_row_data: invalid type 4\n" },
        { 5, 8, false, "tezo_validate_row_data: invalid size 8 for type 5\n" },
        { TEZO_TYPE_Q8_0, 35, false, "tezo_validate_row_data: invalid size 35 for type 8\n" },
        { TEZO_TYPE_F32, 6, false, "tezo_validate_row_data: invalid size 6 for type 0\n" },
        { TEZO_TYPE_Q4_K, 0, true, "" },
        { TEZO_TYPE_I32, 400, true, "" },
        { TEZO_TYPE_I8, 3, true, "" },
        { TEZO_TYPE_Q6_K, 420, true, "" },
    };
    for (const row & r : rows) {
        const outcome o = validate((tezo_type) r.type, buf.data(), r.nbytes);
        EXPECT_EQ(o.ok, r.ok) << "type " << r.type;
        EXPECT_EQ(o.err, r.err) << "type " << r.type;
    }
}

// For plain types the number after "block" is the element index. Elements 5 and 7 fall into the
// same group of four (4 to 7), so finding that a group is bad is not enough: the lower index has
// to be reported, with the kind of that element.
TEST(ValidateRowData, PlainElementsReportTheFirstBadOne) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    struct row { float e5, e7; const char * err; };
    const row rows[] = {
        { inf, nan, "tezo_validate_row_data: found inf value at block 5\n" },
        { nan, inf, "tezo_validate_row_data: found nan value at block 5\n" },
        { 1.0f, -inf, "tezo_validate_row_data: found inf value at block 7\n" },
    };
    for (const row & r : rows) {
        std::vector<float> f(13, 1.0f);   // 13: three groups of four and a tail
        f[5] = r.e5;
        f[7] = r.e7;
        const outcome o = validate(TEZO_TYPE_F32, f.data(), f.size() * 4);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.err, r.err);
    }
    // Index 12 comes after the three full groups (0 to 11), so only the handling of the tail can
    // find it.
    std::vector<float> tail(13, 1.0f);
    tail[12] = nan;
    EXPECT_EQ(validate(TEZO_TYPE_F32, tail.data(), 52).err, "tezo_validate_row_data: found nan value at block 12\n");

    std::vector<uint16_t> h(19, 0x3C00);
    // All exponent bits set and a zero mantissa: minus infinity. Index 17 is again in a tail, past
    // two groups of eight.
    h[17] = 0xFC00;
    EXPECT_EQ(validate(TEZO_TYPE_F16, h.data(), h.size() * 2).err, "tezo_validate_row_data: found inf value at block 17\n");
    // A nonzero mantissa under the same exponent makes this a NaN. The infinity at 17 is still
    // there, so the answer 3 shows that position decides, not kind.
    h[3] = 0x7C01;
    EXPECT_EQ(validate(TEZO_TYPE_F16, h.data(), h.size() * 2).err, "tezo_validate_row_data: found nan value at block 3\n");

    // 1.0e300 is finite as a double but beyond the range of float, so a check that narrowed the
    // values first would wrongly refuse this row.
    std::vector<double> d(4, 1.0e300);
    EXPECT_TRUE(validate(TEZO_TYPE_F64, d.data(), 32).ok);
    d[2] = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(validate(TEZO_TYPE_F64, d.data(), 32).err, "tezo_validate_row_data: found inf value at block 2\n");
}

// Unlike the other plain types, BF16 reports a count and no position. With NaNs at 3 and 30 and an
// infinity at 10, the message speaks of the 2 NaNs only.
TEST(ValidateRowData, Bf16RowsAreCountedToTheEnd) {
    std::vector<uint16_t> b(40, 0x3F80);
    b[3] = 0x7FC0;
    b[30] = 0xFF81;
    b[10] = 0x7F80;
    EXPECT_EQ(validate(TEZO_TYPE_BF16, b.data(), 80).err,
              "tezo_validate_row_data: found 2 NaNs in row of 40 BF16 values\n");
    // With both NaNs back to 1.0 the infinity at 10 is all that is left, and now it is reported.
    b[3] = b[30] = 0x3F80;
    EXPECT_EQ(validate(TEZO_TYPE_BF16, b.data(), 80).err,
              "tezo_validate_row_data: found 1 infinities in row of 40 BF16 values\n");
}

TEST(ValidateRowData, BlockScalesInFieldOrder) {
    // The text in what always describes bits1, the field expected to be reported; the second pair
    // is either a good value, a bad field tested later, or a repeat of the first pair when one
    // field is enough.
    struct row { tezo_type type; size_t off1; uint16_t bits1; size_t off2; uint16_t bits2; const char * what; };
    // Block 2 of three carries the bad field(s); the first field is tested before the second.
    const row rows[] = {
        { TEZO_TYPE_Q4_1, 2, 0x7E00, 0, 0x3C00, "nan" },
        { TEZO_TYPE_Q4_1, 0, 0xFC00, 2, 0x7E00, "inf" },
        { TEZO_TYPE_Q4_0, 0, 0x7C00, 0, 0x7C00, "inf" },
        { TEZO_TYPE_Q5_1, 2, 0xFC00, 2, 0xFC00, "inf" },
        { TEZO_TYPE_Q2_K, 82, 0x7D00, 80, 0x3C00, "nan" },
        { TEZO_TYPE_Q3_K, 108, 0x7C00, 108, 0x7C00, "inf" },
        { TEZO_TYPE_Q4_K, 2, 0x7C00, 2, 0x7C00, "inf" },
        { TEZO_TYPE_Q5_K, 0, 0xFE00, 2, 0x7C00, "nan" },
        { TEZO_TYPE_Q6_K, 208, 0x7C00, 208, 0x7C00, "inf" },
        { TEZO_TYPE_IQ4_XS, 0, 0x7E00, 0, 0x7E00, "nan" },
    };
    for (const row & r : rows) {
        // Blocks 0 and 1 stay zero and pass, so the index must come out as 2. For Q2_K, with 84
        // bytes a block, offset 82 lands at 2 * 84 + 82 = 250, the last two bytes of the 252.
        const size_t size = tezo_type_size(r.type);
        std::vector<uint8_t> data(3 * size, 0);
        put16(data, 2 * size + r.off2, r.bits2);
        put16(data, 2 * size + r.off1, r.bits1);
        const outcome o = validate(r.type, data.data(), data.size());
        EXPECT_FALSE(o.ok) << tezo_type_name(r.type);
        EXPECT_EQ(o.err, std::string("tezo_validate_row_data: found ") + r.what + " value at block 2\n")
            << tezo_type_name(r.type);
    }
    // q2_K is judged by its two fields at the end, not by its first bytes.
    std::vector<uint8_t> q2(84, 0);
    put16(q2, 0, 0x7C00);
    EXPECT_TRUE(validate(TEZO_TYPE_Q2_K, q2.data(), 84).ok);

    // Zeroed first, so d is the only field that can cause the refusal.
    block_q8_K y{};
    y.d = std::numeric_limits<float>::infinity();
    EXPECT_EQ(validate(TEZO_TYPE_Q8_K, &y, sizeof y).err, "tezo_validate_row_data: found inf value at block 0\n");

    // iq1_m: the scale is assembled from the top nibbles of four words at byte 48: 0x7C00.
    std::vector<uint8_t> iq1m(2 * 56, 0);
    // The words at bytes 52 and 54 of block 1 supply the nibbles C and 7, the upper half of
    // 0x7C00; the two words before them stay zero and supply the lower half. Block 0 has a scale
    // of zero and passes.
    put16(iq1m, 56 + 48 + 4, 0xC000);
    put16(iq1m, 56 + 48 + 6, 0x7000);
    EXPECT_EQ(validate(TEZO_TYPE_IQ1_M, iq1m.data(), iq1m.size()).err,
              "tezo_validate_row_data: found inf value at block 1\n");
}
