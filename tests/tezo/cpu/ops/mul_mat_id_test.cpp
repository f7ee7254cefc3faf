// MUL_MAT_ID against a per-token loop of plain products, tokens that list one expert several
// times included, and its refusal of ids outside the expert stack.
#include "support/op_harness.h"

#include <cmath>
#include <string>

namespace {

using namespace vk_test;

// How the ids of a case are chosen.
enum class ids_kind {
    distinct,   // distinct experts per token, never the last one
    repeated,   // every slot of every token names expert 1
    mixed,      // slots 0 and 1 of each token name one expert, the others distinct
};

struct id_case {
    const char * name;
    tezo_type type;
    int64_t k, m, n_as;     // experts: n_as matrices of m rows of k elements
    int64_t ne11, n_ids;    // input rows per token, experts used per token
    int64_t n_tokens;
    bool strided_src1;
    ids_kind ids = ids_kind::distinct;
};

int32_t id_of(const id_case & c, int64_t t, int64_t s) {
    switch (c.ids) {
        case ids_kind::repeated: return 1;
        case ids_kind::mixed:    return (int32_t) ((t + (s == 1 ? 0 : s) * 2) % (c.n_as - 1));
        default:                 return (int32_t) ((t + s * 2) % (c.n_as - 1));
    }
}

void run_id_case(const id_case & c, uint64_t seed) {
    SCOPED_TRACE(std::string(c.name) + " " + tezo_type_name(c.type));
    context ctx;
    vk_test::rng r(seed);
    tezo_tensor * as = tezo_new_tensor_3d(ctx, c.type, c.k, c.m, c.n_as);
    fill_rows(as, r);
    tezo_tensor * b = nullptr;
    if (c.strided_src1) {
        tezo_tensor * base = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, c.k + 4, c.ne11, c.n_tokens);
        b = tezo_view_3d(ctx, base, c.k, c.ne11, c.n_tokens, base->nb[1], base->nb[2], 0);
    } else {
        b = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, c.k, c.ne11, c.n_tokens);
    }
    fill_uniform(b, r);
    tezo_tensor * ids = tezo_new_tensor_2d(ctx, TEZO_TYPE_I32, c.n_ids, c.n_tokens);
    // The last expert is never selected (an expert nobody selects is skipped).
    for (int64_t t = 0; t < c.n_tokens; t++) {
        for (int64_t s = 0; s < c.n_ids; s++) {
            ((int32_t *) ids->data)[t * c.n_ids + s] = id_of(c, t, s);
        }
    }
    tezo_tensor * dst = tezo_mul_mat_id(ctx, as, b, ids);
    const tezo_type act = tezo_internal_get_type_traits(c.type).vec_dot_type;
    compute_and_check(ctx, dst, [&] {
        int bad = 0;
        for (int64_t t = 0; t < c.n_tokens; t++) {
            for (int64_t s = 0; s < c.n_ids; s++) {
                const int32_t a = ((const int32_t *) ids->data)[t * c.n_ids + s];
                std::vector<float> x((size_t) c.k);
                for (int64_t i = 0; i < c.k; i++) {
                    x[(size_t) i] = at(b, i, s % c.ne11, t);
                }
                const std::vector<float> xr = through_type(act, x.data(), c.k);
                for (int64_t i0 = 0; i0 < c.m; i0++) {
                    const std::vector<float> w = row_as_f32(
                        c.type, (const char *) as->data + a * as->nb[2] + i0 * as->nb[1], c.k);
                    double ref = 0.0, mag = 0.0;
                    for (int64_t i = 0; i < c.k; i++) {
                        ref += (double) w[(size_t) i] * xr[(size_t) i];
                        mag += std::fabs((double) w[(size_t) i] * xr[(size_t) i]);
                    }
                    // f32 accumulation of k terms in any order
                    const double tol = 2.0 * (double) c.k * 0x1p-24 * mag + 1e-6;
                    const float got = at(dst, i0, s, t);
                    if (!(std::fabs(got - ref) <= tol) && bad++ < 5) {
                        ADD_FAILURE() << "dst[" << i0 << ", " << s << ", " << t << "] = " << got << ", reference "
                                      << ref;
                    }
                }
            }
        }
        EXPECT_EQ(bad, 0);
    });
}

TEST(MulMatId, MatchesPerTokenLoop) {
    const id_case cases[] = {
        // name                        type            k    m   n_as ne11 n_ids tokens strided
        { "one input row per token",   TEZO_TYPE_F32,   64, 24, 4,   1,   2,    5,     false },
        { "one input row per slot",    TEZO_TYPE_F32,   64, 24, 4,   2,   2,    5,     false },
        { "more tokens than rows",     TEZO_TYPE_F32,   64, 8,  5,   1,   3,    40,    false },
        { "strided src1",              TEZO_TYPE_F32,   64, 24, 4,   2,   2,    5,     true },
        { "f16 experts",               TEZO_TYPE_F16,   64, 24, 4,   1,   2,    7,     false },
        { "q8_0 experts",              TEZO_TYPE_Q8_0,  64, 24, 4,   1,   2,    7,     false },
        { "q4_K experts",              TEZO_TYPE_Q4_K, 256, 24, 3,   2,   2,    6,     false },
        // A token may list one expert more than once: each use is its own product, and the
        // expert's uses may outnumber the tokens.
        { "one token, one expert twice", TEZO_TYPE_F32, 32, 8,  4,   1,   2,    1,     false, ids_kind::repeated },
        { "every slot one expert",     TEZO_TYPE_F32,   64, 24, 4,   2,   4,    5,     false, ids_kind::repeated },
        { "repeats among others",      TEZO_TYPE_Q8_0,  64, 40, 5,   1,   3,    9,     false, ids_kind::mixed },
        { "repeats, strided src1",     TEZO_TYPE_F16,   64, 24, 4,   2,   4,    6,     true,  ids_kind::mixed },
    };
    uint64_t seed = 500;
    for (const id_case & c : cases) {
        run_id_case(c, seed++);
    }
}

// An id outside 0 .. n_as-1 stops the process before anything is written out of bounds.
TEST(MulMatIdDeathTest, RefusesIdsOutsideTheExpertStack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int32_t bad_id : { 4, -1 }) {
        context ctx(1u << 20);
        tezo_tensor * as = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 32, 8, 4);
        tezo_tensor * b = tezo_new_tensor_3d(ctx, TEZO_TYPE_F32, 32, 1, 2);
        tezo_tensor * ids = tezo_new_tensor_2d(ctx, TEZO_TYPE_I32, 2, 2);
        memset(as->data, 0, tezo_nbytes(as));
        memset(b->data, 0, tezo_nbytes(b));
        const int32_t v[4] = { 0, 1, 2, bad_id };
        memcpy(ids->data, v, sizeof(v));
        tezo_tensor * dst = tezo_mul_mat_id(ctx, as, b, ids);
        EXPECT_DEATH(compute(ctx, dst, 2),
                     "expert id " + std::to_string(bad_id) +
                         " of token 1 is outside 0 \\.\\. 3\n.*TEZO_ASSERT: .*matmul\\.cpp:[0-9]+: a >= 0 && a < n_as");
    }
}

} // namespace
