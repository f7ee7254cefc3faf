// MUL_MAT through each of its paths (platform BLAS, the tiled kernel's packed form, tiled kernel,
// dot-product loop) against a double-precision reference, at several thread counts, SIMD and
// scalar; the products the rule gives to the BLAS or the tiles run through both.
#include "support/op_harness.h"

#include "cpu/cpu_impl.h"

#include <cmath>
#include <string>

namespace {

using namespace vk_test;

enum class layout {
    dense,       // contiguous src1
    row_stride,  // src1 rows further apart than their length
    permuted,    // src1 with dimensions 1 and 2 swapped
};

struct mm_case {
    const char * name;
    tezo_type type;
    int64_t k, m, ne02, ne03;  // src0: m rows of k elements, ne02 x ne03 planes
    int64_t n, ne12, ne13;     // src1: n rows, ne12 x ne13 planes
    layout src1_layout;
};

tezo_tensor * make_src1(tezo_context * ctx, const mm_case & c) {
    switch (c.src1_layout) {
        case layout::dense:
            return tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, c.k, c.n, c.ne12, c.ne13);
        case layout::row_stride: {
            tezo_tensor * base = tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, c.k + 8, c.n, c.ne12, c.ne13);
            return tezo_view_4d(ctx, base, c.k, c.n, c.ne12, c.ne13, base->nb[1], base->nb[2], base->nb[3], 0);
        }
        case layout::permuted: {
            tezo_tensor * base = tezo_new_tensor_4d(ctx, TEZO_TYPE_F32, c.k, c.ne12, c.n, c.ne13);
            return tezo_permute(ctx, base, 0, 2, 1, 3);
        }
    }
    return nullptr;
}

// dst against sum over i of w[i] * x[i] in double, with x rounded through the type the kernel
// hands the weights (the weight type's vec_dot_type, or f32 on the BLAS path).
void check_against_reference(const tezo_tensor * dst, bool blas) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    const tezo_type act_type = blas ? TEZO_TYPE_F32 : tezo_internal_get_type_traits(src0->type).vec_dot_type;
    const int64_t k = src0->ne[0];
    const int64_t r2 = src1->ne[2] / src0->ne[2], r3 = src1->ne[3] / src0->ne[3];
    int bad = 0;
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                std::vector<float> x((size_t) k);
                for (int64_t i = 0; i < k; i++) {
                    x[(size_t) i] = at(src1, i, i1, i2, i3);
                }
                const std::vector<float> xr = through_type(act_type, x.data(), k);
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                    const char * wrow = (const char *) src0->data + i0 * src0->nb[1] + (i2 / r2) * src0->nb[2] +
                                        (i3 / r3) * src0->nb[3];
                    const std::vector<float> w = row_as_f32(src0->type, wrow, k);
                    double ref = 0.0, mag = 0.0;
                    if (act_type == TEZO_TYPE_Q8_1) {
                        ref = offset_dot_reference(src0->type, wrow, w, x.data(), k, &mag);
                    } else {
                        for (int64_t i = 0; i < k; i++) {
                            ref += (double) w[(size_t) i] * xr[(size_t) i];
                            mag += std::fabs((double) w[(size_t) i] * xr[(size_t) i]);
                        }
                    }
                    // f32 accumulation of k products (or of k / 32 scaled block sums), any order:
                    // at most k roundings of partial sums bounded by the sum of magnitudes.
                    const double tol = 2.0 * (double) k * 0x1p-24 * mag + 1e-6;
                    const float got = at(dst, i0, i1, i2, i3);
                    if (!(std::fabs(got - ref) <= tol) && bad++ < 5) {
                        ADD_FAILURE() << "dst[" << i0 << ", " << i1 << ", " << i2 << ", " << i3 << "] = " << got
                                      << ", reference " << ref << ", tolerance " << tol;
                    }
                }
            }
        }
    }
    EXPECT_EQ(bad, 0);
}

// The test switch of the engine of large products, set back to the rule at the end.
class forced_path {
public:
    explicit forced_path(int path) { tezo_mul_mat_force_path(path); }
    ~forced_path() { tezo_mul_mat_force_path(-1); }
    forced_path(const forced_path &) = delete;
    forced_path & operator=(const forced_path &) = delete;
};

// A product that the rule gives to the BLAS or the tiles runs through both.
void run_case(const mm_case & c, uint64_t seed) {
    SCOPED_TRACE(std::string(c.name) + " " + tezo_type_name(c.type));
    context ctx;
    vk_test::rng r(seed);
    tezo_tensor * src0 = tezo_new_tensor_4d(ctx, c.type, c.k, c.m, c.ne02, c.ne03);
    fill_rows(src0, r);
    tezo_tensor * src1 = make_src1(ctx, c);
    fill_uniform(src1, r);
    tezo_tensor * dst = tezo_mul_mat(ctx, src0, src1);
    const bool large = tezo_mul_mat_path_of(dst) != tezo_mul_mat_path::own;
    for (int path : large ? std::vector<int>{ 1, 2 } : std::vector<int>{ -1 }) {
        SCOPED_TRACE(path == 1 ? "by the BLAS" : path == 2 ? "by the tiles" : "");
        const forced_path forced(path);
        const bool blas = tezo_compute_forward_mul_mat_use_blas(dst);
        compute_and_check(ctx, dst, [&] { check_against_reference(dst, blas); });
    }
}

// Float weights: every path, broadcast planes, strided and permuted activations.
const mm_case float_cases[] = {
    // name                       type            k   m  ne02 ne03  n  ne12 ne13 src1
    { "vector",                   TEZO_TYPE_F32,  64, 16, 1, 1,     1, 1, 1, layout::dense },
    { "one weight row, 1 x n",    TEZO_TYPE_F32,  66, 1,  1, 1,   100, 1, 1, layout::dense },
    { "n x 1 loop",               TEZO_TYPE_F32,  66, 90, 1, 1,     1, 1, 1, layout::dense },
    { "tiled below BLAS size",    TEZO_TYPE_F32,  64, 20, 1, 1,     8, 1, 1, layout::dense },
    { "BLAS",                     TEZO_TYPE_F32,  64, 48, 1, 1,    40, 1, 1, layout::dense },
    { "BLAS in parts, last short", TEZO_TYPE_F32, 64, 200, 1, 1,   40, 1, 1, layout::dense },
    { "BLAS on its own threads",  TEZO_TYPE_F32, 256, 512, 1, 1,  128, 1, 1, layout::dense },
    { "prompt, odd sides",        TEZO_TYPE_F32, 516, 77, 1, 1,    67, 1, 1, layout::dense },
    { "prompt planes broadcast",  TEZO_TYPE_F32,  64, 40, 2, 1,    33, 4, 1, layout::dense },
    { "f16 prompt, odd sides",    TEZO_TYPE_F16, 520, 45, 1, 1,    35, 1, 1, layout::dense },
    { "loop 32 x 32 re-split",    TEZO_TYPE_F32,  33, 32, 1, 1,    32, 1, 1, layout::dense },
    { "loop with many chunks",    TEZO_TYPE_F32,  70, 96, 1, 1,    50, 1, 1, layout::dense },
    { "broadcast ne02=1 tiled",   TEZO_TYPE_F32,  64, 20, 1, 1,     8, 4, 1, layout::dense },
    { "broadcast ne02=1 BLAS",    TEZO_TYPE_F32,  64, 48, 1, 1,    40, 4, 1, layout::dense },
    { "broadcast dims 2 and 3",   TEZO_TYPE_F32,  32, 20, 2, 1,     5, 4, 2, layout::dense },
    { "strided src1 rows",        TEZO_TYPE_F32,  64, 20, 1, 1,     8, 2, 1, layout::row_stride },
    { "permuted src1",            TEZO_TYPE_F32,  64, 40, 1, 1,    36, 3, 1, layout::permuted },
    { "f16 second tiled attempt", TEZO_TYPE_F16,  64, 20, 1, 1,     8, 1, 1, layout::dense },
    { "f16 loop, k % 8 != 0",     TEZO_TYPE_F16,  36, 20, 1, 1,     8, 1, 1, layout::dense },
    { "f16 vector",               TEZO_TYPE_F16,  64, 16, 1, 1,     1, 1, 1, layout::dense },
    { "f16 BLAS",                 TEZO_TYPE_F16,  64, 48, 1, 1,    40, 1, 1, layout::dense },
    { "f16 broadcast ne02=1",     TEZO_TYPE_F16,  64, 20, 1, 1,     8, 4, 1, layout::dense },
    { "f16 BLAS broadcast",       TEZO_TYPE_F16,  64, 48, 1, 1,    40, 4, 1, layout::dense },
    { "f16 BLAS parts of planes", TEZO_TYPE_F16,  64, 130, 1, 1,   40, 3, 2, layout::dense },
    { "f16 permuted src1",        TEZO_TYPE_F16,  64, 40, 1, 1,    36, 3, 1, layout::permuted },
    // one token's queries over the keys of their key heads, and its scores over the values:
    // rows of src1 that share a weight plane go together (runs of 3 and of 4 + 1)
    { "f16 rows sharing planes",  TEZO_TYPE_F16,  64, 40, 2, 1,     1, 6, 1, layout::permuted },
    { "f16 long rows, runs of 5", TEZO_TYPE_F16, 300, 20, 2, 1,     1, 10, 1, layout::dense },
    // activations of 32768 values and more are converted by every task, a share of rows each
    { "f16 tiled, shared conversion", TEZO_TYPE_F16, 2048, 20, 1, 1, 20, 1, 1, layout::permuted },
    { "f16 loop, shared conversion",  TEZO_TYPE_F16, 4000, 8, 2, 1,  1, 10, 1, layout::dense },
    { "f16 conversion shared",    TEZO_TYPE_F16, 256, 40, 1, 1,   130, 2, 1, layout::permuted },
    { "bf16 loop",                TEZO_TYPE_BF16, 64, 20, 1, 1,     8, 1, 1, layout::dense },
    { "bf16 vector",              TEZO_TYPE_BF16, 64, 16, 1, 1,     1, 1, 1, layout::dense },
    { "bf16 BLAS",                TEZO_TYPE_BF16, 64, 48, 1, 1,    40, 1, 1, layout::dense },
    { "bf16 broadcast ne02=1",    TEZO_TYPE_BF16, 64, 20, 1, 1,     8, 4, 1, layout::dense },
    { "bf16 strided src1 rows",   TEZO_TYPE_BF16, 64, 20, 1, 1,     8, 2, 1, layout::row_stride },
};

TEST(MulMat, FloatWeightsMatchDoubleReferenceOnEveryPath) {
    uint64_t seed = 1;
    for (const mm_case & c : float_cases) {
        run_case(c, seed++);
    }
}

// Every block-quantized weight type with a dot product, against its dequantized rows (the types
// without a row quantizer are filled through the quantization entry).
TEST(MulMat, QuantizedWeightsMatchDequantizedReference) {
    uint64_t seed = 100;
    for (int t = 0; t < TEZO_TYPE_COUNT; t++) {
        const tezo_type type = (tezo_type) t;
        const tezo_type_traits tr = tezo_internal_get_type_traits(type);
        if (!tr.is_quantized || !tr.vec_dot || !tr.to_float) {
            continue;
        }
        const mm_case cases[] = {
            { "vector",           type, 256, 16, 1, 1,  1, 1, 1, layout::dense },
            { "matrix",           type, 256, 20, 1, 1,  8, 1, 1, layout::dense },
            { "BLAS",             type, 256, 48, 1, 1, 40, 1, 1, layout::dense },
            { "BLAS in parts",    type, 256, 150, 1, 1, 40, 1, 1, layout::dense },
            { "broadcast ne02=1", type, 256, 20, 1, 1,  5, 2, 1, layout::dense },
            { "permuted src1",    type, 256, 20, 1, 1,  6, 2, 1, layout::permuted },
            { "prompt, odd sides", type, 256, 37, 1, 1, 35, 1, 1, layout::dense },
        };
        for (const mm_case & c : cases) {
            run_case(c, seed++);
        }
    }
}

// One token through weights of many rows: the tiled kernel's column of tiles (taken two at a time,
// with the odd tile and the last row at its end) and the dot-product loop, both cut into more
// chunks than there are threads, give the reference and the same bits at every thread count.
TEST(MulMat, OneTokenProductsOfManyChunks) {
    uint64_t seed = 200;
    for (tezo_type type : { TEZO_TYPE_Q4_0, TEZO_TYPE_Q8_0, TEZO_TYPE_Q4_K, TEZO_TYPE_Q6_K, TEZO_TYPE_F16 }) {
        const mm_case cases[] = {
            { "one token, 389 rows", type, 512, 389, 1, 1, 1, 1, 1, layout::dense },
            { "one token per plane", type, 256, 97, 1, 1, 1, 3, 1, layout::dense },
        };
        for (const mm_case & c : cases) {
            run_case(c, seed++);
        }
    }
}

// A stream's products do not depend on how many streams decode with it: the first activation row
// gets the same bits by itself, with a few rows (the tiles, the dot products or the packed form,
// by the rule of few rows) and with many, on every path and thread count. Float weights keep this
// from the row count their tiles begin at (4 for f32, 8 for f16): below it their dot products sum
// in another order.
TEST(MulMat, ARowsBitsDoNotDependOnTheRowsBesideIt) {
    const std::vector<int64_t> blocks = { 1, 2, 3, 4, 5, 8, 9, 31, 40 };
    const struct { tezo_type type; std::vector<int64_t> rows; } cases[] = {
        { TEZO_TYPE_Q8_0, blocks },
        { TEZO_TYPE_Q4_0, blocks },
        { TEZO_TYPE_Q4_K, blocks },
        { TEZO_TYPE_F32, { 4, 5, 7, 8, 9, 31, 40 } },
        { TEZO_TYPE_F16, { 8, 9, 16, 31, 40 } },
    };
    for (const auto & c : cases) {
        const tezo_type type = c.type;
        const int64_t k = 256, m = 40;
        std::vector<float> first;
        for (const int64_t n : c.rows) {
            SCOPED_TRACE(std::string(tezo_type_name(type)) + ", rows " + std::to_string(n));
            context ctx;
            vk_test::rng r(77);
            tezo_tensor * w = tezo_new_tensor_2d(ctx, type, k, m);
            fill_rows(w, r);
            tezo_tensor * x = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, k, n);
            fill_uniform(x, r);
            // the rows after the first differ from one count of rows to the next
            vk_test::rng other(100 + (uint64_t) n);
            for (int64_t j = 1; j < n; j++) {
                for (int64_t i = 0; i < k; i++) {
                    ((float *) x->data)[j * k + i] = other.uniform(-1.0f, 1.0f);
                }
            }
            tezo_tensor * y = tezo_mul_mat(ctx, w, x);
            const std::vector<float> all = run_everywhere(ctx, y);
            const std::vector<float> row(all.begin(), all.begin() + m);
            if (first.empty()) {
                first = row;
                continue;
            }
            for (int64_t i = 0; i < m; i++) {
                ASSERT_EQ(tezo_f32_bits(row[(size_t) i]), tezo_f32_bits(first[(size_t) i])) << "weight row " << i;
            }
        }
    }
}

// The path choice follows the shapes and the weight type: products of fewer than 32 on any side,
// or with strided activations, stay with the tiles and dot products, except a few activation
// rows of the types the rule of few rows names; larger ones of the tiles' weight types (f32,
// f16, q8_0, q4_0, q4_K) go to the tiles' packed form where this machine has its vector panels,
// the others to the BLAS.
TEST(MulMat, PathRuleFollowsShapesAndTypes) {
    context ctx;
    const bool blas = tezo_cpu_has_blas() != 0;
    const bool panels = have_avx2();
    const tezo_mul_mat_path tiles = panels ? tezo_mul_mat_path::panels : tezo_mul_mat_path::own;
    const tezo_mul_mat_path other = blas ? tezo_mul_mat_path::blas : tezo_mul_mat_path::own;
    struct row { tezo_type type; int64_t k, m, n; tezo_mul_mat_path expect; } rows[] = {
        { TEZO_TYPE_F32,  64, 48, 40, tiles },
        { TEZO_TYPE_F16,  64, 48, 40, tiles },
        { TEZO_TYPE_Q8_0, 64, 48, 40, tiles },
        { TEZO_TYPE_Q4_0, 64, 48, 40, tiles },
        { TEZO_TYPE_Q4_K, 256, 48, 40, tiles },
        { TEZO_TYPE_Q6_K, 256, 48, 40, other },
        { TEZO_TYPE_BF16, 64, 48, 40, other },
        { TEZO_TYPE_F32,  31, 48, 40, tezo_mul_mat_path::own },
        { TEZO_TYPE_F32,  64, 31, 40, tezo_mul_mat_path::own },
        { TEZO_TYPE_F32,  64, 48, 7, tezo_mul_mat_path::own },
        // a few rows (streams decoding together): the packed form from 4 rows of q8_0 and
        // q4_0 weights, 8 of f32, f16 and q4_K; never for the other types, nor for f16 rows of
        // 64 values or fewer (the attention's scores)
        { TEZO_TYPE_Q4_0, 64, 48, 3, tezo_mul_mat_path::own },
        { TEZO_TYPE_Q4_0, 64, 48, 4, tiles },
        { TEZO_TYPE_Q8_0, 64, 48, 3, tezo_mul_mat_path::own },
        { TEZO_TYPE_Q8_0, 64, 48, 31, tiles },
        { TEZO_TYPE_F32,  64, 48, 8, tiles },
        { TEZO_TYPE_F16,  128, 48, 7, tezo_mul_mat_path::own },
        { TEZO_TYPE_F16,  128, 48, 8, tiles },
        { TEZO_TYPE_F16,  64, 48, 31, tezo_mul_mat_path::own },
        { TEZO_TYPE_Q4_K, 256, 48, 7, tezo_mul_mat_path::own },
        { TEZO_TYPE_Q4_K, 256, 48, 31, tiles },
        { TEZO_TYPE_Q6_K, 256, 48, 16, tezo_mul_mat_path::own },
        { TEZO_TYPE_Q4_0, 64, 31, 8, tezo_mul_mat_path::own },
    };
    for (const row & rw : rows) {
        tezo_tensor * a = tezo_new_tensor_2d(ctx, rw.type, rw.k, rw.m);
        tezo_tensor * b = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, rw.k, rw.n);
        tezo_tensor * y = tezo_mul_mat(ctx, a, b);
        EXPECT_EQ((int) tezo_mul_mat_path_of(y), (int) rw.expect)
            << tezo_type_name(rw.type) << " " << rw.k << " " << rw.m << " " << rw.n;
        EXPECT_EQ(tezo_compute_forward_mul_mat_use_blas(y), rw.expect == tezo_mul_mat_path::blas);
    }
    // strided activations never reach the BLAS or the packed form
    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 64, 48);
    tezo_tensor * wide = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 72, 40);
    tezo_tensor * strided = tezo_view_2d(ctx, wide, 64, 40, wide->nb[1], 0);
    EXPECT_EQ((int) tezo_mul_mat_path_of(tezo_mul_mat(ctx, a, strided)), (int) tezo_mul_mat_path::own);
}

} // namespace
