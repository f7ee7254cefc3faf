// OUT_PROD of f32 and block-quantized src0 against a double-precision sum of outer products.
#include "support/op_harness.h"

#include <cmath>
#include <string>

namespace {

using namespace vk_test;

// Checks dst[i0, i1] = sum over i01 of a[i0, i01] * b[i1, i01], separately for each plane (i2,
// i3), against the same sum in double. run_op_case fills both operands from one seeded generator
// and hands compute_and_check a lambda that recomputes the reference from the stored operands.
// Because quantized rows are read back from storage, their quantization error is part of the
// reference and not charged to the kernel. A death test covers the refusal of f16.
struct op_case {
    const char * name;
    tezo_type type;
    int64_t ne00, ne01, ne10, ne2, ne3;  // src0 [ne00, ne01, ne2, ne3], src1 [ne10, ne01, ne2, ne3]
    bool transposed_src1;                // src1 stored as the transpose of a contiguous matrix
};

void run_op_case(const op_case & c, uint64_t seed) {
    SCOPED_TRACE(std::string(c.name) + " " + tezo_type_name(c.type));
    context ctx;
    vk_test::rng r(seed);
    tezo_tensor * a = tezo_new_tensor_4d(ctx, c.type, c.ne00, c.ne01, c.ne2, c.ne3);
    fill_rows(a, r);
    tezo_tensor * b = nullptr;
    if (c.transposed_src1) {
        // The transpose of a [ne01, ne10] matrix has the shape [ne10, ne01] that src1 needs, but
        // its neighbours along dimension 0 are a row apart in memory. The matrix is 2-d, so these
        // cases need ne2 = ne3 = 1.
        b = tezo_transpose(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, c.ne01, c.ne10));
    } else {
        b = tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, c.ne10, c.ne01, c.ne2, c.ne3);
    }
    fill_uniform(b, r);
    tezo_tensor * dst = tezo_out_prod(ctx, a, b);
    compute_and_check(ctx, dst, [&] {
        int bad = 0;
        for (int64_t i3 = 0; i3 < c.ne3; i3++)
            for (int64_t i2 = 0; i2 < c.ne2; i2++) {
                std::vector<std::vector<float>> rows;
                for (int64_t i01 = 0; i01 < c.ne01; i01++) {
                    rows.push_back(row_as_f32(c.type,
                                              (const char *) a->data + i01 * a->nb[1] + i2 * a->nb[2] + i3 * a->nb[3],
                                              c.ne00));
                }
                for (int64_t i1 = 0; i1 < c.ne10; i1++)
                    for (int64_t i0 = 0; i0 < c.ne00; i0++) {
                        double ref = 0.0, mag = 0.0;
                        for (int64_t i01 = 0; i01 < c.ne01; i01++) {
                            const double p = (double) rows[(size_t) i01][(size_t) i0] * at(b, i1, i01, i2, i3);
                            ref += p;
                            // Magnitudes are summed apart from ref so that cancellation does not
                            // shrink the tolerance. With ne01 = 40 and mag = 10 it is about
                            // 4.9e-5; the added 1e-6 covers sums near 0.
                            mag += std::fabs(p);
                        }
                        // ne01 f32 additions in any order
                        const double tol = 2.0 * (double) c.ne01 * 0x1p-24 * mag + 1e-6;
                        const float got = at(dst, i0, i1, i2, i3);
                        // The negated <= also catches a NaN. bad grows only on a mismatch, so all
                        // mismatches are counted but just the first five are printed.
                        if (!(std::fabs(got - ref) <= tol) && bad++ < 5) {
                            ADD_FAILURE() << "dst[" << i0 << ", " << i1 << ", " << i2 << ", " << i3 << "] = " << got
                                          << ", reference " << ref;
                        }
                    }
            }
        EXPECT_EQ(bad, 0);
    });
}

TEST(OutProd, MatchesDoubleReference) {
    // Quantized rows are stored in whole blocks, so ne00 has to be a multiple of the type's block
    // length.
    const op_case cases[] = {
        // name                          type            ne00 ne01 ne10 ne2 ne3 transposed
        { "matrix (BLAS when built)",    TEZO_TYPE_F32,   24,  40,  12,  1,  1,  false },
        { "transposed src1",             TEZO_TYPE_F32,   24,  40,  12,  1,  1,  true },
        { "planes: row loop",            TEZO_TYPE_F32,   21,  70,  18,  2,  3,  false },
        { "q8_0",                        TEZO_TYPE_Q8_0,  64,  40,  12,  2,  1,  false },
        { "q4_1",                        TEZO_TYPE_Q4_1,  64,  33,  17,  1,  1,  false },
        { "q6_K",                        TEZO_TYPE_Q6_K, 256,  10,   5,  1,  2,  false },
    };
    uint64_t seed = 900;
    for (const op_case & c : cases) {
        run_op_case(c, seed++);
    }
}

TEST(OutProdDeathTest, RefusesF16) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    context ctx(1u << 20);
    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 8, 4);
    tezo_tensor * b = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 3, 4);
    tezo_tensor * dst = tezo_out_prod(ctx, a, b);
    // Building the node with f16 succeeds; the assert fires in compute, so that call alone is
    // expected to die. The pattern also ties the test to the file name matmul.cpp.
    EXPECT_DEATH(compute(ctx, dst, 1), "TEZO_ASSERT: .*matmul\\.cpp:[0-9]+: false");
}

} // namespace
