// The tiled matrix kernel: acceptance, phases, which caller writes which tile, and every family
// against a plain lane-model reference, bit for bit, on both the AVX2 and the scalar path and for
// 1 to 8 threads; its packed form for many activation rows against the same reference.
#include "quants/tiled/sgemm.h"

#include "core/fp16.h"
#include "support/op_harness.h"
#include "tezo-quants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int TASK_INIT = TEZO_TASK_TYPE_INIT;
constexpr int TASK_COMPUTE = TEZO_TASK_TYPE_COMPUTE;
constexpr int TASK_FINALIZE = TEZO_TASK_TYPE_FINALIZE;

// Marks C elements the kernel must not touch; a NaN with a payload no arithmetic produces.
const float SENTINEL = tezo_bits_f32(0x7fc0dead);

uint32_t bits(float f) { return tezo_f32_bits(f); }

std::string hex_bits(float f) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08x", bits(f));
    return text;
}

// ---------------------------------------------------------------------------------------------
// Reference: one C element straight from the lane model.

float ref_f32(const float * a, const float * b, int64_t k) {
    float s[4] = {};
    for (int64_t l = 0; l < k; l += 4) {
        for (int q = 0; q < 4; q++) {
            s[q] = std::fma(a[l + q], b[l + q], s[q]);
        }
    }
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// Eight lanes accumulated in f32 (a half-precision running sum would overflow on ordinary rows).
float ref_f16(const tezo_fp16_t * a, const tezo_fp16_t * b, int64_t k) {
    float s[8] = {};
    for (int64_t l = 0; l < k; l += 8) {
        for (int q = 0; q < 8; q++) {
            s[q] = std::fma(tezo_fp16_to_fp32(a[l + q]), tezo_fp16_to_fp32(b[l + q]), s[q]);
        }
    }
    return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

int code(const block_q8_0 & x, int p) { return x.qs[p]; }
int code(const block_q4_0 & x, int p) {
    return p < 16 ? (x.qs[p] & 0x0F) - 8 : (x.qs[p - 16] >> 4) - 8;
}

template <typename TA>
float ref_q0(const TA * a, const block_q8_0 * b, int64_t k) {
    float s[4] = {};
    for (int64_t l = 0; l < k; l++) {
        const float ds = tezo_fp16_to_fp32(a[l].d) * tezo_fp16_to_fp32(b[l].d);
        for (int q = 0; q < 4; q++) {
            int32_t sum = 0;
            for (int u = 0; u < 4; u++) {
                sum += code(a[l], 4 * q + u) * code(b[l], 4 * q + u);
                sum += code(a[l], 16 + 4 * q + u) * code(b[l], 16 + 4 * q + u);
            }
            s[q] = std::fma((float) sum, ds, s[q]);
        }
    }
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// ---------------------------------------------------------------------------------------------
// Products: row-major A (m rows of lda units) and B (n rows of ldb units), C of n rows of ldc.

struct family {
    const char * name;
    int atype;
    int btype;
    size_t a_unit;    // bytes per A unit
    size_t b_unit;
    int64_t step;     // k must be a multiple of this
    int64_t min_n;
};

const family F32  = { "f32",  TEZO_TYPE_F32,  TEZO_TYPE_F32,  4, 4, 4, 4 };
const family F16  = { "f16",  TEZO_TYPE_F16,  TEZO_TYPE_F16,  2, 2, 8, 8 };
const family Q8_0 = { "q8_0", TEZO_TYPE_Q8_0, TEZO_TYPE_Q8_0, sizeof(block_q8_0), sizeof(block_q8_0), 1, 0 };
const family Q4_0 = { "q4_0", TEZO_TYPE_Q4_0, TEZO_TYPE_Q8_0, sizeof(block_q4_0), sizeof(block_q8_0), 1, 0 };
// Taken by the packed form only; its lane model is the q4_K dot product with q8_K activations.
const family Q4_K = { "q4_K", TEZO_TYPE_Q4_K, TEZO_TYPE_Q8_K, sizeof(block_q4_K), sizeof(block_q8_K), 1, 0 };

struct product {
    family fam;
    int64_t m, n, k, lda, ldb, ldc;
    std::vector<uint8_t> A, B;

    const uint8_t * a_row(int64_t i) const { return A.data() + fam.a_unit * lda * i; }
    const uint8_t * b_row(int64_t j) const { return B.data() + fam.b_unit * ldb * j; }

    float reference(int64_t i, int64_t j) const {
        switch (fam.atype) {
        case TEZO_TYPE_F32:
            return ref_f32((const float *) a_row(i), (const float *) b_row(j), k);
        case TEZO_TYPE_F16:
            return ref_f16((const tezo_fp16_t *) a_row(i), (const tezo_fp16_t *) b_row(j), k);
        case TEZO_TYPE_Q8_0:
            return ref_q0((const block_q8_0 *) a_row(i), (const block_q8_0 *) b_row(j), k);
        case TEZO_TYPE_Q4_K: {
            float c = 0.0f;
            tezo_internal_get_type_traits(TEZO_TYPE_Q4_K).vec_dot((int) (256 * k), &c, 0, a_row(i), 0, b_row(j), 0, 1);
            return c;
        }
        default:
            return ref_q0((const block_q4_0 *) a_row(i), (const block_q8_0 *) b_row(j), k);
        }
    }
};

void fill_block(vk_test::rng & r, block_q8_0 & b) {
    b.d = tezo_fp32_to_fp16(r.uniform(-0.05f, 0.05f));
    for (auto & q : b.qs) {
        q = (int8_t) r.next_u32();    // every code, -128 included
    }
}

void fill_block(vk_test::rng & r, block_q4_0 & b) {
    b.d = tezo_fp32_to_fp16(r.uniform(-0.05f, 0.05f));
    for (auto & q : b.qs) {
        q = (uint8_t) r.next_u32();
    }
}

template <typename T>
void fill_units(vk_test::rng & r, std::vector<uint8_t> & bytes, size_t count) {
    bytes.assign(count * sizeof(T), 0);
    T * u = (T *) bytes.data();
    for (size_t e = 0; e < count; e++) {
        if constexpr (std::is_same_v<T, float>) {
            u[e] = r.uniform(-1.0f, 1.0f);
        } else if constexpr (std::is_same_v<T, tezo_fp16_t>) {
            u[e] = tezo_fp32_to_fp16(r.uniform(-2.0f, 2.0f));
        } else {
            fill_block(r, u[e]);
        }
    }
}

// Random operands; the row strides exceed k by `pad` units and C rows exceed m by 3 elements.
product make_product(const family & f, int64_t m, int64_t n, int64_t k, int64_t pad, uint64_t seed) {
    product p{ f, m, n, k, k + pad, k + pad, m + 3, {}, {} };
    vk_test::rng r(seed);
    const size_t na = (size_t) (p.lda * m), nb = (size_t) (p.ldb * n);
    switch (f.atype) {
    case TEZO_TYPE_F32:  fill_units<float>(r, p.A, na);       fill_units<float>(r, p.B, nb);       break;
    case TEZO_TYPE_F16:  fill_units<tezo_fp16_t>(r, p.A, na); fill_units<tezo_fp16_t>(r, p.B, nb); break;
    case TEZO_TYPE_Q8_0: fill_units<block_q8_0>(r, p.A, na);  fill_units<block_q8_0>(r, p.B, nb);  break;
    case TEZO_TYPE_Q4_K: // every payload byte, finite scales; the packed tests fill B themselves
        p.A = vk_test::quant::raw_weights(vk_test::quant::format_of(TEZO_TYPE_Q4_K), (int) na, r,
                                          vk_test::quant::fill::random);
        p.B.assign(f.b_unit * nb, 0);
        break;
    default:             fill_units<block_q4_0>(r, p.A, na);  fill_units<block_q8_0>(r, p.B, nb);  break;
    }
    return p;
}

// Calls the kernel from nth real threads (ith = 0 .. nth-1) into a C full of sentinels; `only`
// >= 0 runs that one caller alone. Returns C and stores the common answer in *accepted.
std::vector<float> run(const product & p, int nth, bool scalar, int task = TASK_COMPUTE,
                       int only = -1, bool * accepted = nullptr) {
    std::vector<float> C((size_t) (p.ldc * std::max<int64_t>(p.n, 1)), SENTINEL);
    std::vector<char> answers((size_t) nth, 0);
    vk_test::scalar_scope path(scalar);
    auto call = [&](int ith) {
        answers[(size_t) ith] = vembafile_sgemm(p.m, p.n, p.k, p.A.data(), p.lda, p.B.data(), p.ldb,
                                                C.data(), p.ldc, ith, nth, task, p.fam.atype,
                                                p.fam.btype, TEZO_TYPE_F32);
    };
    if (only >= 0) {
        call(only);
    } else {
        std::vector<std::thread> workers;
        for (int ith = 1; ith < nth; ith++) {
            workers.emplace_back(call, ith);
        }
        call(0);
        for (auto & w : workers) {
            w.join();
        }
    }
    if (accepted) {
        *accepted = answers[(size_t) (only >= 0 ? only : 0)] != 0;
    }
    return C;
}

// The reference of every product element, C(i, j) at ldc * j + i.
std::vector<float> reference_of(const product & p) {
    std::vector<float> want((size_t) (p.ldc * p.n), SENTINEL);
    for (int64_t j = 0; j < p.n; j++) {
        for (int64_t i = 0; i < p.m; i++) {
            want[(size_t) (p.ldc * j + i)] = p.reference(i, j);
        }
    }
    return want;
}

// Every product element equals the reference bit for bit; everything else is still a sentinel.
::testing::AssertionResult matches_reference(const product & p, const std::vector<float> & want,
                                             const std::vector<float> & C) {
    for (int64_t j = 0; j < p.n; j++) {
        for (int64_t e = 0; e < p.ldc; e++) {
            const float got = C[(size_t) (p.ldc * j + e)];
            const float ref = want[(size_t) (p.ldc * j + e)];
            if (bits(got) != bits(ref)) {
                return ::testing::AssertionFailure()
                       << p.fam.name << " " << p.m << "x" << p.n << "x" << p.k << ": C(i=" << e
                       << ", j=" << j << ") = " << got << " (" << hex_bits(got) << "), reference "
                       << ref << " (" << hex_bits(ref) << ")"
                       << (e >= p.m ? ", outside the product" : "");
            }
        }
    }
    return ::testing::AssertionSuccess();
}

std::string shape(const product & p, int nth, bool scalar) {
    return std::string(p.fam.name) + " m=" + std::to_string(p.m) + " n=" + std::to_string(p.n) +
           " k=" + std::to_string(p.k) + " nth=" + std::to_string(nth) +
           (scalar ? " scalar" : " simd");
}

// Both paths and 1..8 threads: always the reference, so also independent of the thread count.
void check_product(const product & p) {
    const std::vector<float> want = reference_of(p);
    for (bool scalar : { false, true }) {
        for (int nth = 1; nth <= 8; nth++) {
            bool accepted = false;
            const auto C = run(p, nth, scalar, TASK_COMPUTE, -1, &accepted);
            ASSERT_TRUE(accepted) << shape(p, nth, scalar);
            ASSERT_TRUE(matches_reference(p, want, C)) << shape(p, nth, scalar);
        }
    }
}

void check_family(const family & f, const std::vector<int64_t> & ms, const std::vector<int64_t> & ns,
                  const std::vector<int64_t> & ks, int random_shapes, uint64_t seed) {
    std::vector<product> products;
    for (int64_t m : ms) {
        for (int64_t n : ns) {
            for (int64_t k : ks) {
                products.push_back(make_product(f, m, n, k, 1 + (m + n) % 3, seed++));
            }
        }
    }
    vk_test::rng r(seed);
    for (int s = 0; s < random_shapes; s++) {
        const int64_t m = 1 + r.next_u32() % 23;
        const int64_t n = std::max<int64_t>(f.min_n, 1 + r.next_u32() % 23);
        const int64_t k = f.step * (r.next_u32() % (f.step == 1 ? 9 : 41));
        products.push_back(make_product(f, m, n, k, r.next_u32() % 4, seed++));
    }
    for (const product & p : products) {
        check_product(p);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------

TEST(Sgemm, F32MatchesLaneModel) {
    check_family(F32, { 1, 4, 5, 6, 7, 10, 11, 13 }, { 4, 5, 6, 9, 12 }, { 0, 4, 8, 36 }, 16, 100);
}

TEST(Sgemm, F16MatchesLaneModel) {
    check_family(F16, { 1, 4, 5, 6, 7, 11 }, { 8, 9, 10, 11, 15 }, { 0, 8, 16, 72 }, 16, 200);
}

TEST(Sgemm, Q8_0MatchesLaneModel) {
    check_family(Q8_0, { 1, 2, 3, 4, 5, 7, 10 }, { 1, 2, 3, 4, 5, 7 }, { 0, 1, 3 }, 16, 300);
}

TEST(Sgemm, Q4_0MatchesLaneModel) {
    check_family(Q4_0, { 1, 2, 3, 4, 5, 7, 10 }, { 1, 2, 3, 4, 5, 7 }, { 0, 1, 3 }, 16, 400);
}

// Long rows: each caller's share spans several tile rows and several blocks of B tile columns,
// which it visits block by block.
TEST(Sgemm, LongRowsVisitedInBlocks) {
    check_product(make_product(F32, 12, 57, 4096, 1, 500));
    check_product(make_product(Q8_0, 10, 61, 700, 1, 501));
}

// Row strides of 4 KiB multiples: the float tiles then read copies of their A rows. The copies
// change nothing in the sums; rows too long for the copy buffer (f32, k = 32768) are read in place.
TEST(Sgemm, RowStridesOfWholePages) {
    check_product(make_product(F32, 12, 23, 1024, 0, 510));
    check_product(make_product(F32, 7, 11, 2048, 0, 511));
    check_product(make_product(F16, 11, 17, 2048, 0, 512));
    check_product(make_product(F32, 6, 9, 32768, 0, 513));
}

// The lane model itself is a dot product: f32 results stay within the f32 rounding bound of a
// double-precision sum, |C - dot| <= k * 2^-23 * sum |a*b|.
TEST(Sgemm, F32CloseToDoublePrecision) {
    const product p = make_product(F32, 13, 9, 132, 2, 7);
    const auto C = run(p, 4, false);
    for (int64_t j = 0; j < p.n; j++) {
        for (int64_t i = 0; i < p.m; i++) {
            const float * a = (const float *) p.a_row(i);
            const float * b = (const float *) p.b_row(j);
            double dot = 0.0, mag = 0.0;
            for (int64_t l = 0; l < p.k; l++) {
                dot += (double) a[l] * b[l];
                mag += std::fabs((double) a[l] * b[l]);
            }
            EXPECT_NEAR(C[(size_t) (p.ldc * j + i)], dot, (double) p.k * 0x1p-23 * mag)
                << "i=" << i << " j=" << j;
        }
    }
}

struct acceptance_case {
    int atype, btype, ctype;
    int64_t n, k;
    bool accepted;
};

TEST(Sgemm, AcceptsOnlyItsFamilies) {
    const acceptance_case cases[] = {
        { TEZO_TYPE_F32,  TEZO_TYPE_F32,  TEZO_TYPE_F32, 4, 8,  true },
        { TEZO_TYPE_F32,  TEZO_TYPE_F32,  TEZO_TYPE_F32, 4, 0,  true },
        { TEZO_TYPE_F32,  TEZO_TYPE_F32,  TEZO_TYPE_F32, 4, 6,  false },   // k not a multiple of 4
        { TEZO_TYPE_F32,  TEZO_TYPE_F32,  TEZO_TYPE_F32, 3, 8,  false },   // n < 4
        { TEZO_TYPE_F32,  TEZO_TYPE_F16,  TEZO_TYPE_F32, 4, 8,  false },
        { TEZO_TYPE_F32,  TEZO_TYPE_F32,  TEZO_TYPE_F16, 4, 8,  false },   // C must be f32
        { TEZO_TYPE_F16,  TEZO_TYPE_F16,  TEZO_TYPE_F32, 8, 16, true },
        { TEZO_TYPE_F16,  TEZO_TYPE_F16,  TEZO_TYPE_F32, 7, 16, false },   // n < 8
        { TEZO_TYPE_F16,  TEZO_TYPE_F16,  TEZO_TYPE_F32, 8, 12, false },   // k not a multiple of 8
        { TEZO_TYPE_F16,  TEZO_TYPE_F16,  TEZO_TYPE_F16, 8, 16, false },
        { TEZO_TYPE_Q4_0, TEZO_TYPE_Q8_0, TEZO_TYPE_F32, 1, 3,  true },
        { TEZO_TYPE_Q8_0, TEZO_TYPE_Q8_0, TEZO_TYPE_F32, 1, 3,  true },
        { TEZO_TYPE_Q4_0, TEZO_TYPE_Q4_0, TEZO_TYPE_F32, 4, 4,  false },
        { TEZO_TYPE_Q4_0, TEZO_TYPE_F32,  TEZO_TYPE_F32, 4, 4,  false },
        { TEZO_TYPE_Q8_0, TEZO_TYPE_F32,  TEZO_TYPE_F32, 4, 4,  false },
        { TEZO_TYPE_Q8_0, TEZO_TYPE_Q8_0, TEZO_TYPE_F16, 4, 4,  false },
        { TEZO_TYPE_Q4_1, TEZO_TYPE_Q8_1, TEZO_TYPE_F32, 4, 4,  false },
        { TEZO_TYPE_BF16, TEZO_TYPE_BF16, TEZO_TYPE_F32, 8, 16, false },
        { -1,             TEZO_TYPE_F32,  TEZO_TYPE_F32, 4, 8,  false },
    };
    float A[256] = {}, B[256] = {}, C[64];
    for (const auto & c : cases) {
        for (int task : { TASK_INIT, TASK_COMPUTE, TASK_FINALIZE }) {
            std::fill(std::begin(C), std::end(C), SENTINEL);
            // m = 1 and tiny blocks keep every read inside A and B whatever the type
            const bool got = vembafile_sgemm(1, c.n, c.k, A, c.k, B, c.k, C, 1, 0, 1, task, c.atype,
                                             c.btype, c.ctype);
            EXPECT_EQ(got, c.accepted) << "A " << c.atype << " B " << c.btype << " C " << c.ctype
                                       << " n " << c.n << " k " << c.k << " task " << task;
            if (!got || task != TASK_COMPUTE) {
                for (float x : C) {
                    ASSERT_EQ(bits(x), bits(SENTINEL)) << "C written, A type " << c.atype;
                }
            }
        }
    }
}

TEST(Sgemm, InitAndFinalizeTouchNothing) {
    for (const family * f : { &F32, &F16, &Q8_0, &Q4_0 }) {
        const product p = make_product(*f, 6, 9, f->step * 2, 1, 11);
        for (int task : { TASK_INIT, TASK_FINALIZE }) {
            bool accepted = false;
            const auto C = run(p, 2, false, task, -1, &accepted);
            EXPECT_TRUE(accepted) << f->name;
            for (size_t e = 0; e < C.size(); e++) {
                ASSERT_EQ(bits(C[e]), bits(SENTINEL)) << f->name << " task " << task << " C[" << e << "]";
            }
        }
    }
}

TEST(Sgemm, EmptyProductsAreAcceptedAndWriteNothing) {
    for (const family * f : { &F32, &F16, &Q8_0, &Q4_0 }) {
        const product p = make_product(*f, 0, 9, f->step, 0, 12);
        bool accepted = false;
        const auto C = run(p, 3, false, TASK_COMPUTE, -1, &accepted);
        EXPECT_TRUE(accepted) << f->name;
        for (float x : C) {
            ASSERT_EQ(bits(x), bits(SENTINEL)) << f->name;
        }
    }
    for (const family * f : { &Q8_0, &Q4_0 }) {
        const product p = make_product(*f, 4, 0, 2, 0, 13);
        bool accepted = false;
        const auto C = run(p, 3, false, TASK_COMPUTE, -1, &accepted);
        EXPECT_TRUE(accepted) << f->name;
        for (float x : C) {
            ASSERT_EQ(bits(x), bits(SENTINEL)) << f->name;
        }
    }
}

// Which caller writes which element: the tiles each caller owns, as (first A row, first B row,
// rows, columns).
struct tile_rect { int64_t i, j, rm, rn; };

void expect_owned(const product & p, int nth, int ith, const std::vector<tile_rect> & tiles) {
    for (bool scalar : { false, true }) {
        const auto C = run(p, nth, scalar, TASK_COMPUTE, ith);
        for (int64_t j = 0; j < p.n; j++) {
            for (int64_t i = 0; i < p.m; i++) {
                bool owned = false;
                for (const auto & t : tiles) {
                    owned |= i >= t.i && i < t.i + t.rm && j >= t.j && j < t.j + t.rn;
                }
                const float got = C[(size_t) (p.ldc * j + i)];
                if (owned) {
                    EXPECT_EQ(bits(got), bits(p.reference(i, j)))
                        << p.fam.name << " caller " << ith << " of " << nth << ": C(" << i << ", " << j
                        << ") = " << got << ", reference " << p.reference(i, j);
                } else {
                    EXPECT_EQ(bits(got), bits(SENTINEL))
                        << p.fam.name << " caller " << ith << " of " << nth << " wrote C(" << i
                        << ", " << j << ") = " << got;
                }
            }
        }
    }
}

TEST(Sgemm, TilesAreSplitPerRegion) {
    // 5x5 over rows 0-4 x 0-9, then 2x5 over rows 5-6, then 5x2 over B rows 10-11, then 2x2.
    const product f = make_product(F32, 7, 12, 8, 0, 21);
    expect_owned(f, 3, 0, { { 0, 0, 5, 5 }, { 5, 0, 2, 5 }, { 0, 10, 5, 2 }, { 5, 10, 2, 2 } });
    expect_owned(f, 3, 1, { { 0, 5, 5, 5 }, { 5, 5, 2, 5 } });
    expect_owned(f, 3, 2, {});
    // three 3x3 tiles over A rows 0-8, then one 1x3 tile for row 9, divided afresh
    const product q = make_product(Q8_0, 10, 3, 2, 0, 22);
    expect_owned(q, 4, 0, { { 0, 0, 3, 3 }, { 9, 0, 1, 3 } });
    expect_owned(q, 4, 1, { { 3, 0, 3, 3 } });
    expect_owned(q, 4, 2, { { 6, 0, 3, 3 } });
    expect_owned(q, 4, 3, {});
    // a single 1x1 tile belongs to caller 0
    const product one = make_product(Q4_0, 1, 1, 2, 0, 23);
    expect_owned(one, 2, 0, { { 0, 0, 1, 1 } });
    expect_owned(one, 2, 1, {});
}

// ---------------------------------------------------------------------------------------------
// Values where the lane structure shows.

product f32_rows(int64_t n, const std::vector<float> & a, const std::vector<float> & b) {
    product p{ F32, 1, n, (int64_t) a.size(), (int64_t) a.size(), (int64_t) a.size(), 1, {}, {} };
    p.A.resize(a.size() * 4);
    memcpy(p.A.data(), a.data(), p.A.size());
    for (int64_t j = 0; j < n; j++) {
        p.B.insert(p.B.end(), (const uint8_t *) b.data(), (const uint8_t *) (b.data() + b.size()));
    }
    return p;
}

product f16_rows(int64_t k, float a, float b) {
    product p{ F16, 1, 8, k, k, k, 1, {}, {} };
    std::vector<tezo_fp16_t> ha((size_t) k, tezo_fp32_to_fp16(a)), hb((size_t) (8 * k), tezo_fp32_to_fp16(b));
    p.A.assign((const uint8_t *) ha.data(), (const uint8_t *) (ha.data() + ha.size()));
    p.B.assign((const uint8_t *) hb.data(), (const uint8_t *) (hb.data() + hb.size()));
    return p;
}

template <typename TA>
product q0_rows(const family & f, const std::vector<TA> & a, const std::vector<block_q8_0> & b) {
    product p{ f, 1, 1, (int64_t) a.size(), (int64_t) a.size(), (int64_t) b.size(), 1, {}, {} };
    p.A.assign((const uint8_t *) a.data(), (const uint8_t *) (a.data() + a.size()));
    p.B.assign((const uint8_t *) b.data(), (const uint8_t *) (b.data() + b.size()));
    return p;
}

block_q8_0 q8_block(float d, int8_t q) {
    block_q8_0 b;
    b.d = tezo_fp32_to_fp16(d);
    memset(b.qs, (uint8_t) q, sizeof(b.qs));
    return b;
}

block_q4_0 q4_block(float d, uint8_t byte) {
    block_q4_0 b;
    b.d = tezo_fp32_to_fp16(d);
    memset(b.qs, byte, sizeof(b.qs));
    return b;
}

struct value_case {
    const char * what;
    product p;
    float want;
};

TEST(Sgemm, LaneStructureValues) {
    const value_case cases[] = {
        // lanes hold 1e8, 1, -1e8, 1 and meet as (1e8 + 1) + (-1e8 + 1) in f32
        { "f32 lanes meet pairwise", f32_rows(4, { 1.0e8f, 1, -1.0e8f, 1 }, { 1, 1, 1, 1 }), 0.0f },
        // f32 lanes: 4096 per lane, where half-precision lanes would stop at 2048 (16384 in all)
        { "f16 ones, k = 32768", f16_rows(32768, 1.0f, 1.0f), 32768.0f },
        // 16 * 16 * 2048 stays finite; half-precision lanes would overflow past 65504
        { "f16 sixteens, k = 2048", f16_rows(2048, 16.0f, 16.0f), 524288.0f },
        { "f16 sixteens, k = 2040", f16_rows(2040, 16.0f, 16.0f), 522240.0f },
        { "q8_0 ones", q0_rows(Q8_0, std::vector{ q8_block(1.0f, 1) }, { q8_block(1.0f, 1) }), 32.0f },
        // codes of -128 multiply exactly: 32 * 16384, no 16-bit saturation
        { "q8_0 -128 squared", q0_rows(Q8_0, std::vector{ q8_block(1.0f, -128) }, { q8_block(1.0f, -128) }), 524288.0f },
        { "q8_0 -128 by 127", q0_rows(Q8_0, std::vector{ q8_block(1.0f, -128) }, { q8_block(1.0f, 127) }), -520192.0f },
        // low nibble 10 gives +2, high nibble 9 gives +1: 16 * 2 + 16 * 1, times 0.5 * 2
        { "q4_0 0x9A", q0_rows(Q4_0, std::vector{ q4_block(0.5f, 0x9A) }, { q8_block(2.0f, 1) }), 48.0f },
        { "q4_0 0x00 is -8", q0_rows(Q4_0, std::vector{ q4_block(1.0f, 0x00) }, { q8_block(1.0f, 1) }), -256.0f },
        { "q4_0 0xFF is +7", q0_rows(Q4_0, std::vector{ q4_block(1.0f, 0xFF) }, { q8_block(1.0f, 1) }), 224.0f },
        // the largest byte products against activation codes of -128 stay exact
        { "q4_0 0x00 by -128", q0_rows(Q4_0, std::vector{ q4_block(1.0f, 0x00) }, { q8_block(1.0f, -128) }), 32768.0f },
        { "q4_0 0xFF by -128", q0_rows(Q4_0, std::vector{ q4_block(1.0f, 0xFF) }, { q8_block(1.0f, -128) }), -28672.0f },
        // each block pair contributes its own scale product: 32 * 0.5 * 2 + 32 * 4 * 0.25
        { "q8_0 scales per block",
          q0_rows(Q8_0, std::vector{ q8_block(0.5f, 1), q8_block(4.0f, 1) }, { q8_block(2.0f, 1), q8_block(0.25f, 1) }),
          64.0f },
    };
    for (const auto & c : cases) {
        for (bool scalar : { false, true }) {
            const auto C = run(c.p, 1, scalar);
            EXPECT_EQ(bits(C[0]), bits(c.want)) << c.what << (scalar ? " scalar" : " simd") << ": got "
                                                << C[0] << ", want " << c.want;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The chunked entry: chunks taken in any order, by any callers.

int64_t chunks_of(const product & p, int nth) {
    return vembafile_sgemm_chunks(p.m, p.n, p.k, nth, p.fam.atype, p.fam.btype, TEZO_TYPE_F32);
}

void compute_chunk(const product & p, std::vector<float> & C, int64_t c, int nth) {
    vembafile_sgemm_chunk(p.m, p.n, p.k, p.A.data(), p.lda, p.B.data(), p.ldb, C.data(), p.ldc, c, nth,
                          p.fam.atype, p.fam.btype, TEZO_TYPE_F32);
}

// nth threads take the chunks from one counter; the counts of threads and chunks differ.
std::vector<float> run_chunks(const product & p, int nth, bool scalar) {
    std::vector<float> C((size_t) (p.ldc * std::max<int64_t>(p.n, 1)), SENTINEL);
    vk_test::scalar_scope path(scalar);
    const int64_t total = chunks_of(p, nth);
    std::atomic<int64_t> next{0};
    auto take = [&] {
        for (int64_t c; (c = next.fetch_add(1)) < total;) {
            compute_chunk(p, C, c, nth);
        }
    };
    std::vector<std::thread> workers;
    for (int t = 1; t < std::min(nth, 4); t++) {
        workers.emplace_back(take);
    }
    take();
    for (auto & w : workers) {
        w.join();
    }
    return C;
}

// Every element of the product belongs to exactly one chunk, and together the chunks give the
// lane model's bits on both paths, for any number of callers: the one-token column of q4_0 and
// q8_0 tiles (two at a time) with the odd tile at its end, and shapes with every region.
TEST(SgemmChunks, EveryElementOnceAndTheLaneModelsBits) {
    const product products[] = {
        make_product(Q4_0, 61, 1, 5, 1, 600), make_product(Q8_0, 61, 1, 5, 1, 601),
        make_product(Q4_0, 6, 1, 3, 0, 602),  make_product(Q8_0, 9, 4, 3, 0, 603),
        make_product(Q4_0, 20, 7, 2, 2, 604), make_product(F32, 23, 17, 12, 1, 605),
        make_product(F16, 12, 9, 16, 0, 606),
    };
    for (const product & p : products) {
        const std::vector<float> want = reference_of(p);
        for (int nth : { 1, 2, 3, 5, 8, 16 }) {
            const std::string what = shape(p, nth, false);
            const int64_t total = chunks_of(p, nth);
            ASSERT_GT(total, 0) << what;
            // one chunk at a time into its own C: the writes of all chunks cover each element once
            std::vector<int> writes((size_t) (p.ldc * p.n), 0);
            for (int64_t c = 0; c < total; c++) {
                std::vector<float> C((size_t) (p.ldc * p.n), SENTINEL);
                compute_chunk(p, C, c, nth);
                for (size_t e = 0; e < C.size(); e++) {
                    writes[e] += bits(C[e]) != bits(SENTINEL);
                }
            }
            for (int64_t j = 0; j < p.n; j++) {
                for (int64_t e = 0; e < p.ldc; e++) {
                    ASSERT_EQ(writes[(size_t) (p.ldc * j + e)], e < p.m ? 1 : 0)
                        << what << ": C(" << e << ", " << j << ")";
                }
            }
            for (bool scalar : { false, true }) {
                ASSERT_TRUE(matches_reference(p, want, run_chunks(p, nth, scalar))) << shape(p, nth, scalar);
            }
        }
    }
}

TEST(SgemmChunks, RefusedAndEmptyProductsHaveNoChunks) {
    EXPECT_EQ(vembafile_sgemm_chunks(4, 4, 8, 2, TEZO_TYPE_Q4_0, TEZO_TYPE_F32, TEZO_TYPE_F32), 0);
    EXPECT_EQ(vembafile_sgemm_chunks(4, 3, 8, 2, TEZO_TYPE_F32, TEZO_TYPE_F32, TEZO_TYPE_F32), 0);
    EXPECT_EQ(vembafile_sgemm_chunks(4, 4, 8, 2, TEZO_TYPE_F32, TEZO_TYPE_F32, TEZO_TYPE_F16), 0);
    EXPECT_EQ(vembafile_sgemm_chunks(0, 4, 8, 2, TEZO_TYPE_Q8_0, TEZO_TYPE_Q8_0, TEZO_TYPE_F32), 0);
    EXPECT_EQ(vembafile_sgemm_chunks(4, 0, 8, 2, TEZO_TYPE_Q8_0, TEZO_TYPE_Q8_0, TEZO_TYPE_F32), 0);
}

// ---------------------------------------------------------------------------------------------
// The packed form: f32 activation rows packed once, then chunks taken from one counter.

// Activations as f32 rows (x, ldx floats apart); p.B holds them as the tiles' callers convert them
// (f16 rounding, q8_0 quantization), so that the reference of p is what the packed form must give.
struct packed_product {
    product p;
    int64_t values;  // k in values
    std::vector<float> x;
    int64_t ldx;
};

packed_product make_packed(const family & f, int64_t m, int64_t n, int64_t values, uint64_t seed) {
    const int64_t per_unit = f.atype == TEZO_TYPE_Q4_K ? 256 : f.step == 1 ? 32 : 1;
    packed_product pp{ make_product(f, m, n, values / per_unit, 1, seed), values, {}, values + 3 };
    product & p = pp.p;
    vk_test::rng r(seed + 1000);
    pp.x.resize((size_t) (pp.ldx * n));
    for (float & v : pp.x) {
        v = r.uniform(-1.0f, 1.0f);
    }
    p.ldb = p.k;
    p.B.assign(f.b_unit * (size_t) (p.ldb * n), 0);
    for (int64_t j = 0; j < n; j++) {
        const float * row = pp.x.data() + pp.ldx * j;
        uint8_t * out = p.B.data() + f.b_unit * (size_t) (p.ldb * j);
        if (f.btype == TEZO_TYPE_F32) {
            memcpy(out, row, sizeof(float) * (size_t) values);
        } else if (f.btype == TEZO_TYPE_F16) {
            for (int64_t l = 0; l < values; l++) {
                ((tezo_fp16_t *) out)[l] = tezo_fp32_to_fp16(row[l]);
            }
        } else if (f.btype == TEZO_TYPE_Q8_K) {
            quantize_row_q8_K(row, out, values);
        } else {
            quantize_row_q8_0(row, out, values);
        }
    }
    return pp;
}

std::vector<float> run_packed(const packed_product & pp, int nth, bool scalar) {
    const product & p = pp.p;
    std::vector<float> C((size_t) (p.ldc * std::max<int64_t>(p.n, 1)), SENTINEL);
    std::vector<uint8_t> packed(vembafile_sgemm_packed_size(p.n, pp.values, p.fam.atype) + 1);
    vk_test::scalar_scope path(scalar);
    const int64_t total = vembafile_sgemm_packed_chunks(p.m, p.n, pp.values, nth, p.fam.atype);
    std::atomic<int64_t> next{0};
    // as the executor runs it: every caller packs its share (here one after another, the last
    // first), then, once all have, they take chunks
    for (int ith = nth - 1; ith >= 0; ith--) {
        vembafile_sgemm_pack(p.n, pp.values, pp.x.data(), pp.ldx, packed.data(), ith, nth, p.fam.atype);
    }
    auto take = [&] {
        for (int64_t c; (c = next.fetch_add(1)) < total;) {
            vembafile_sgemm_packed_chunk(p.m, p.n, pp.values, p.A.data(), (int64_t) p.fam.a_unit * p.lda, packed.data(),
                                         C.data(), p.ldc, c, nth, p.fam.atype);
        }
    };
    std::vector<std::thread> workers;
    for (int t = 1; t < std::min(nth, 3); t++) {
        workers.emplace_back(take);
    }
    take();
    for (auto & w : workers) {
        w.join();
    }
    return C;
}

void check_packed(const family & f, const std::vector<int64_t> & ms, const std::vector<int64_t> & ns,
                  const std::vector<int64_t> & ks, uint64_t seed) {
    for (int64_t m : ms) {
        for (int64_t n : ns) {
            for (int64_t k : ks) {
                const packed_product pp = make_packed(f, m, n, k, seed++);
                const std::vector<float> want = reference_of(pp.p);
                for (bool scalar : { false, true }) {
                    for (int nth : { 1, 4, 15 }) {
                        ASSERT_TRUE(matches_reference(pp.p, want, run_packed(pp, nth, scalar))) << shape(pp.p, nth, scalar);
                    }
                }
            }
        }
    }
}

// Weight rows at and across the panel heights (6, 4, 3) and the chunks' row groups; activation
// rows at and across the pairs, the panels' groups, the 64-row blocks and the chunks' spans of 256
// rows; shared dimensions of one step, several, and more than one stretch (512 values for the
// float families, 32 blocks for q8_0 and q4_0), so that the lanes wait in memory between
// stretches.
TEST(SgemmPacked, F32MatchesLaneModel) {
    check_packed(F32, { 1, 5, 6, 7, 25 }, { 1, 2, 3, 4, 5, 65 }, { 4, 36 }, 700);
    check_packed(F32, { 13 }, { 3, 9 }, { 520 }, 750);
    check_packed(F32, { 7 }, { 257 }, { 8 }, 760);
}

TEST(SgemmPacked, F16MatchesLaneModel) {
    check_packed(F16, { 1, 3, 4, 5, 25 }, { 1, 2, 3, 4, 7, 65 }, { 8, 40 }, 800);
    check_packed(F16, { 9 }, { 5, 7 }, { 528 }, 850);
    check_packed(F16, { 5 }, { 258 }, { 16 }, 860);
}

TEST(SgemmPacked, Q8_0MatchesLaneModel) {
    check_packed(Q8_0, { 1, 2, 3, 4, 25 }, { 1, 2, 3, 4, 5, 65 }, { 32, 96 }, 900);
    check_packed(Q8_0, { 10 }, { 3, 6 }, { 1056 }, 950);
    check_packed(Q8_0, { 4 }, { 259 }, { 32 }, 960);
}

TEST(SgemmPacked, Q4_0MatchesLaneModel) {
    check_packed(Q4_0, { 1, 2, 3, 4, 25 }, { 1, 2, 3, 4, 5, 65 }, { 32, 96 }, 1000);
    check_packed(Q4_0, { 10 }, { 3, 6 }, { 1056 }, 1050);
    check_packed(Q4_0, { 4 }, { 257 }, { 32 }, 1060);
}

// Weight rows at and across the panel height (2) and the row groups (24); activation rows at and
// across the groups of eight, the blocks of 64 and the spans of 256; one block, and more than a
// stretch (8 blocks).
TEST(SgemmPacked, Q4_KMatchesItsDotProduct) {
    check_packed(Q4_K, { 1, 2, 3, 25 }, { 1, 7, 8, 9, 65 }, { 256, 512 }, 1100);
    check_packed(Q4_K, { 5 }, { 17 }, { 2304 }, 1150);
    check_packed(Q4_K, { 3 }, { 263 }, { 256 }, 1160);
}

// The packed form takes its families' row lengths and no other type.
TEST(SgemmPacked, TakesItsFamiliesOnly) {
    const bool vector = vk_test::have_avx2();
    EXPECT_EQ(vembafile_sgemm_packed_takes(4, TEZO_TYPE_F32), vector);
    EXPECT_FALSE(vembafile_sgemm_packed_takes(6, TEZO_TYPE_F32));
    EXPECT_EQ(vembafile_sgemm_packed_takes(8, TEZO_TYPE_F16), vector);
    EXPECT_FALSE(vembafile_sgemm_packed_takes(12, TEZO_TYPE_F16));
    EXPECT_EQ(vembafile_sgemm_packed_takes(64, TEZO_TYPE_Q8_0), vector);
    EXPECT_EQ(vembafile_sgemm_packed_takes(64, TEZO_TYPE_Q4_0), vector);
    EXPECT_EQ(vembafile_sgemm_packed_takes(256, TEZO_TYPE_Q4_K), vector);
    EXPECT_FALSE(vembafile_sgemm_packed_takes(128, TEZO_TYPE_Q4_K));
    EXPECT_FALSE(vembafile_sgemm_packed_takes(64, TEZO_TYPE_Q4_1));
    EXPECT_FALSE(vembafile_sgemm_packed_takes(64, TEZO_TYPE_BF16));
    EXPECT_EQ(vembafile_sgemm_packed_size(4, 64, TEZO_TYPE_Q4_1), 0u);
    EXPECT_EQ(vembafile_sgemm_packed_chunks(8, 4, 64, 2, TEZO_TYPE_Q4_1), 0);
    vk_test::scalar_scope scalar(true);
    EXPECT_FALSE(vembafile_sgemm_packed_takes(4, TEZO_TYPE_F32)) << "the portable panels leave products to the tiles";
}

} // namespace
