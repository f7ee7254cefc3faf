// The row gather on the stand-in GPU: GET_ROWS of every table format gives the rows as the
// tensor library's dequantizer gives them, to the bit (the decoders do its arithmetic step by
// step), with strided index tensors, several planes and repeated indices; an index outside the
// table, and an expert id outside the stack, fail the computation instead of reading outside
// the tensor.
#include "graph_harness.h"
#include "quant_data.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace metal_test;

namespace {

// Each test builds a small graph through the harness, runs it on the simulated GPU and compares
// the gathered rows with values worked out on the CPU. Tables take random blocks, integers or
// hand-set grid entries, and the expected rows are cut from the same bytes the GPU reads. The
// fault tests feed a bad index or expert id and expect an empty result, a failed status and one
// log message. Tests that set their own data call place() first and run last.
class RowGather : public GraphTest, public testing::WithParamInterface<tezo_type> {};
class RowGatherKinds : public GraphTest {};
class RowGatherFaults : public GraphTest {};

// The same bits (a NaN matching any NaN).
void expect_rows(const std::vector<uint8_t> & bytes, const std::vector<float> & want, const std::string & what) {
    // A fatal assertion leaves only this helper, so the calling test goes on. It also guards the
    // memcpy below, which reads four bytes for each wanted element.
    ASSERT_EQ(bytes.size(), want.size() * 4) << what;
    int failures = 0;
    // Stops after five mismatches, since one wrong decoder would otherwise report thousands of
    // elements.
    for (size_t i = 0; i < want.size() && failures < 5; i++) {
        float g;
        memcpy(&g, bytes.data() + 4 * i, 4);
        const float w = want[i];
        // The bytes are compared because == would accept -0 for +0 and would reject two equal
        // NaNs.
        const bool same = memcmp(&g, &w, 4) == 0 || (std::isnan(g) && std::isnan(w));
        if (same) {
            continue;
        }
        ADD_FAILURE() << what << ": element " << i << ": gpu " << g << " cpu " << w;
        failures++;
    }
}

} // namespace

TEST_P(RowGather, RowsEqualTheLibrarysDequantizer) {
    const tezo_type t = GetParam();
    if (!cpu_dequantizes(t)) {
        GTEST_SKIP() << "the tensor library has no " << format_name(t) << " dequantizer yet";
    }
    const int64_t ne00 = 512, ne01 = 10, ne02 = 2;
    graph_harness h;
    tezo_tensor * table = h.input(t, ne00, ne01, ne02);
    // Indices [4, 2]: per plane, rows 5, 0, 9 and 5 again.
    tezo_tensor * idx = h.input(TEZO_TYPE_I32, 4, ne02);
    h.add(tezo_get_rows(h.ctx(), table, idx), "4 rows of each plane");
    // The first of each pair of a [2, 4, 2] tensor: indices 8 bytes apart.
    tezo_tensor * wide = h.input(TEZO_TYPE_I32, 2, 4, ne02);
    // Keeps one index of each pair but the full strides of the wide tensor, so neighbours along
    // axis 1 lie 8 bytes apart.
    tezo_tensor * firsts = tezo_view_3d(h.ctx(), wide, 1, 4, ne02, wide->nb[1], wide->nb[2], 0);
    // Moves the axis of four to the front, giving shape [4, 2] with the 8-byte stride in nb[0],
    // where a dense index tensor has 4.
    tezo_tensor * strided = tezo_permute(h.ctx(), firsts, 2, 0, 1, 3);
    ASSERT_EQ(strided->nb[0], 2 * sizeof(int32_t));
    h.add(tezo_get_rows(h.ctx(), table, strided), "every other index");
    ASSERT_TRUE(h.place());

    // The seed depends on the format, so each format gets its own repeatable bytes.
    vk_test::rng r(303 + (uint64_t) t);
    const std::vector<uint8_t> bytes = random_rows(t, ne00, ne01 * ne02, r);
    h.set_bytes(table, bytes);
    // The whole table is dequantized once, both planes in one run of 20 rows, and the expected
    // rows are picked from it.
    const std::vector<float> values = dequantize_rows(t, bytes, ne00);
    const std::vector<int32_t> rows = { 5, 0, 9, 5, 1, 8, 8, 3 };
    h.set(idx, rows);
    // The second number of each pair is -1, which lies outside the table: a gather that ignored
    // the stride would fetch it and fail instead of passing by chance.
    h.set(wide, std::vector<int32_t>{ 2, -1, 7, -1, 4, -1, 6, -1, 9, -1, 0, -1, 1, -1, 3, -1 });

    const std::vector<std::vector<uint8_t>> got = run_gpu(h);
    ASSERT_EQ(got.size(), 2u);
    const std::vector<std::vector<int32_t>> picked = { rows, { 2, 7, 4, 6, 9, 0, 1, 3 } };
    for (size_t o = 0; o < 2; o++) {
        std::vector<float> want;
        for (int64_t p = 0; p < ne02; p++) {
            for (int64_t j = 0; j < 4; j++) {
                // Indices count within their own plane, so plane p starts at row p * 10. For the
                // strided output, p = 1 and j = 0 pick index 9, which is row 19 of the 20 and
                // starts at value 19 * 512 = 9728.
                const float * row = values.data() + (p * ne01 + picked[o][(size_t) (p * 4 + j)]) * ne00;
                want.insert(want.end(), row, row + ne00);
            }
        }
        expect_rows(got[o], want, h.outputs()[o].what);
    }
}

namespace {
// The result becomes part of the test's name, so it must be unique for each format and hold only
// letters, digits and underscores.
std::string format_param(const testing::TestParamInfo<tezo_type> & p) { return format_name(p.param); }
} // namespace

INSTANTIATE_TEST_SUITE_P(Formats, RowGather, testing::ValuesIn(weight_formats()), format_param);

TEST_F(RowGatherKinds, IntegerRowsStayIntegers) {
    graph_harness h;
    tezo_tensor * table = h.input(TEZO_TYPE_I32, 37, 6);
    tezo_tensor * idx = h.input(TEZO_TYPE_I32, 3);
    h.add(tezo_get_rows(h.ctx(), table, idx), "i32 rows");
    ASSERT_TRUE(h.place());
    std::vector<int32_t> v(37 * 6);
    for (size_t i = 0; i < v.size(); i++) {
        // The product is cut to 32 bits and fills the whole integer range. Element 37, the first
        // of row 1, is -570124651, which a float cannot hold, so a gather that went through float
        // would show.
        v[i] = (int32_t) (i * 2654435761u);
    }
    h.set(table, v);
    h.set(idx, std::vector<int32_t>{ 4, 4, 1 });
    const std::vector<std::vector<uint8_t>> got = run_gpu(h);
    ASSERT_EQ(got.size(), 1u);
    std::vector<int32_t> want;
    for (const int r : { 4, 4, 1 }) {
        want.insert(want.end(), v.begin() + 37 * r, v.begin() + 37 * (r + 1));
    }
    ASSERT_EQ(got[0].size(), want.size() * 4);
    EXPECT_EQ(memcmp(got[0].data(), want.data(), got[0].size()), 0);
}

// Each of the 2048 iq1 grid entries, in both iq1 formats, decodes as on the CPU.
TEST_F(RowGatherKinds, EveryIq1GridEntryDecodesAsOnTheCpu) {
    for (const tezo_type t : { TEZO_TYPE_IQ1_S, TEZO_TYPE_IQ1_M }) {
        SCOPED_TRACE(format_name(t));
        if (!cpu_dequantizes(t)) {
            GTEST_SKIP() << "the tensor library has no " << format_name(t) << " dequantizer yet";
        }
        // 64 blocks of 32 groups: group g of block b takes grid entry 32 b + g.
        const int64_t n_blocks = 64;
        graph_harness h;
        tezo_tensor * table = h.input(t, 256, n_blocks);
        tezo_tensor * idx = h.input(TEZO_TYPE_I32, n_blocks);
        h.add(tezo_get_rows(h.ctx(), table, idx), "every grid entry");
        ASSERT_TRUE(h.place());
        vk_test::rng r(404);
        // Random bytes fill the whole block first; the loops below then overwrite only the grid
        // indices, leaving the other fields random.
        std::vector<uint8_t> bytes = random_rows(t, 256, n_blocks, r);
        const size_t bs = tezo_type_size(t);
        for (int64_t b = 0; b < n_blocks; b++) {
            uint8_t * block = bytes.data() + b * bs;
            // The low eight bits of the 32 indices sit one byte per group, after a 2-byte field in
            // IQ1_S and at the block's start in IQ1_M.
            uint8_t * qs = block + (t == TEZO_TYPE_IQ1_S ? 2 : 0);
            for (int g = 0; g < 32; g++) {
                // Block 40, group 7 takes entry 1287 = 0x507: low byte 7, high part 5. In IQ1_S
                // the 5 goes to bits 9 to 11 of the 16-bit word at byte 36; in IQ1_M it goes to
                // bits 4 to 6 of byte 35.
                const int entry = (int) (32 * b + g);
                qs[g] = (uint8_t) (entry & 0xff);
                const int high = entry >> 8;  // 3 bits
                if (t == TEZO_TYPE_IQ1_S) {
                    uint16_t qh;
                    memcpy(&qh, block + 34 + 2 * (g / 4), 2);
                    // Clears just this group's three bits, so the groups already written to the
                    // same word and its four top bits survive.
                    qh = (uint16_t) ((qh & ~(7u << (3 * (g % 4)))) | (unsigned) (high << (3 * (g % 4))));
                    memcpy(block + 34 + 2 * (g / 4), &qh, 2);
                } else {
                    uint8_t & qh = block[32 + g / 2];
                    // Two groups share a byte, four bits each; the fourth bit of each half keeps
                    // its random value.
                    qh = (uint8_t) ((qh & ~(7u << (4 * (g % 2)))) | (unsigned) (high << (4 * (g % 2))));
                }
            }
        }
        h.set_bytes(table, bytes);
        std::vector<int32_t> rows((size_t) n_blocks);
        for (int64_t b = 0; b < n_blocks; b++) {
            // Asking for every row in order makes the result the whole table, so it can be
            // compared with the dequantized table directly.
            rows[(size_t) b] = (int32_t) b;
        }
        h.set(idx, rows);
        const std::vector<std::vector<uint8_t>> got = run_gpu(h);
        ASSERT_EQ(got.size(), 1u);
        expect_rows(got[0], dequantize_rows(t, bytes, 256), "every grid entry");
    }
}

TEST_F(RowGatherFaults, AnIndexOutsideTheTableFailsTheComputation) {
    // 10 is the first index past the ten rows; -1 covers the lower bound.
    for (const int32_t bad : { 10, -1 }) {
        SCOPED_TRACE(bad);
        log_recorder log;
        graph_harness h;
        tezo_tensor * table = h.input(TEZO_TYPE_Q4_0, 64, 10);
        tezo_tensor * idx = h.input(TEZO_TYPE_I32, 3);
        h.add(tezo_get_rows(h.ctx(), table, idx), "a gather");
        ASSERT_TRUE(h.place());
        // The bad index stands between two valid ones, so one wrong entry must fail the whole
        // computation.
        h.set(idx, std::vector<int32_t>{ 2, bad, 3 });
        tezo_status status;
        EXPECT_TRUE(h.run(metal_, &status).empty());
        EXPECT_EQ(status, TEZO_STATUS_FAILED);
        EXPECT_EQ(log.count("error: kernel_get_rows_q4_0: a row index outside the table\n"), 1) << log.all();
    }
}

TEST_F(RowGatherFaults, AnExpertIdOutsideTheStackFailsTheComputation) {
    // One slot per token (the vector kernels) and eight pairs for four experts (the matrix
    // kernels): the id 4 names no expert of the four.
    for (const int64_t n_used : { 1, 4 }) {
        SCOPED_TRACE(n_used);
        log_recorder log;
        graph_harness h;
        tezo_tensor * as = h.input(TEZO_TYPE_Q8_0, 64, 8, 4);
        tezo_tensor * b = h.input(TEZO_TYPE_F32, 64, n_used, 2);
        tezo_tensor * ids = h.input(TEZO_TYPE_I32, n_used, 2);
        h.add(tezo_mul_mat_id(h.ctx(), as, b, ids), "an expert product");
        ASSERT_TRUE(h.place());
        std::vector<int32_t> id((size_t) (2 * n_used), 1);
        // Valid ids are 0 to 3. One used expert gives the list 1, 4 and four give eight ids with a
        // 4 in second place; the rest stay at the valid id 1.
        id[1 % id.size()] = 4;
        h.set(ids, id);
        tezo_status status;
        EXPECT_TRUE(h.run(metal_, &status).empty());
        EXPECT_EQ(status, TEZO_STATUS_FAILED);
        // The text is matched without a kernel name, because the two rounds run different kernels.
        EXPECT_EQ(log.count("an expert id outside the stack of matrices\n"), 1) << log.all();
    }
}
