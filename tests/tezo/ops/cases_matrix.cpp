// Rows for the matrix products, row gathers, diagonals, masks and soft-max.
#include "op_cases.h"

namespace ops_test {

namespace {

using G = grad_rule;
// Short names keep the table rows readable. They sit in the unnamed namespace, so they are local
// to this translation unit.
constexpr tezo_type F32 = TEZO_TYPE_F32;
constexpr tezo_type F16 = TEZO_TYPE_F16;
constexpr tezo_type I32 = TEZO_TYPE_I32;

} // namespace

// Rows in the same column order as the element-wise table. The in-place rows here, masks and
// soft-max alike, expect G::marks along with view index 0.
std::vector<op_case> matrix_cases() {
    // The inputs use different sizes per dimension where possible, so a swapped dimension shows.
    // mul_mat takes 32 from a and 7 by 6 from b, with the 2 slices of a serving 6 in b. mul_mat_id
    // gets 128 from a and 2 by 5 from the ids. In get_rows_back, c only lends its 8 by 10 shape,
    // so the sources are { 0, 1 }. A quantized get_rows source comes out as F32, an I32 one stays
    // I32. Plain soft_max must store scale 1 and bias 0, and the 32-row mask in soft_max_ext may
    // exceed the 7 rows of a.
    return {
        { "mul_mat", [](env & e) { return tezo_mul_mat(e.ctx, e.t("a", F16, 64, 32, 2), e.f("b", 64, 7, 6)); },
          TEZO_OP_MUL_MAT, F32, { 32, 7, 6, 1 }, { TEZO_PREC_DEFAULT }, { 0, 1 }, NOT_VIEW, G::marks },
        { "mul_mat_id", [](env & e) { return tezo_mul_mat_id(e.ctx, e.f("a", 64, 128, 8), e.f("b", 64, 1, 5), e.i32("c", 2, 5)); },
          TEZO_OP_MUL_MAT_ID, F32, { 128, 2, 5, 1 }, {}, { 0, 1, 2 }, NOT_VIEW, G::marks },
        { "out_prod", [](env & e) { return tezo_out_prod(e.ctx, e.f("a", 16, 5), e.f("b", 8, 5, 3)); },
          TEZO_OP_OUT_PROD, F32, { 16, 8, 3, 1 }, {}, { 0, 1 }, NOT_VIEW, G::marks },

        { "get_rows", [](env & e) { return tezo_get_rows(e.ctx, e.t("a", TEZO_TYPE_Q4_0, 64, 10, 3), e.i32("b", 4, 3)); },
          TEZO_OP_GET_ROWS, F32, { 64, 4, 3, 1 }, {}, { 0, 1 }, NOT_VIEW, G::marks },
        { "get_rows i32", [](env & e) { return tezo_get_rows(e.ctx, e.i32("a", 8, 10), e.i32("b", 4)); },
          TEZO_OP_GET_ROWS, I32, { 8, 4, 1, 1 }, {}, { 0, 1 }, NOT_VIEW, G::marks },
        { "get_rows_back", [](env & e) { return tezo_get_rows_back(e.ctx, e.f("a", 8, 4), e.i32("b", 4), e.f("c", 8, 10)); },
          TEZO_OP_GET_ROWS_BACK, F32, { 8, 10, 1, 1 }, {}, { 0, 1 }, NOT_VIEW, G::marks },
        { "diag", [](env & e) { return tezo_diag(e.ctx, e.t("a", F16, 5, 1, 2)); },
          TEZO_OP_DIAG, F16, { 5, 5, 2, 1 }, {}, { 0 }, NOT_VIEW, G::marks },

        { "diag_mask_inf", [](env & e) { return tezo_diag_mask_inf(e.ctx, e.f("a", 8, 8), 3); },
          TEZO_OP_DIAG_MASK_INF, F32, { 8, 8, 1, 1 }, { 3 }, { 0 }, NOT_VIEW, G::marks },
        { "diag_mask_inf_inplace", [](env & e) { return tezo_diag_mask_inf_inplace(e.ctx, e.f("a", 8, 8), 3); },
          TEZO_OP_DIAG_MASK_INF, F32, { 8, 8, 1, 1 }, { 3 }, { 0 }, 0, G::marks, "a (view)" },
        { "diag_mask_zero", [](env & e) { return tezo_diag_mask_zero(e.ctx, e.f("a", 8, 8), 2); },
          TEZO_OP_DIAG_MASK_ZERO, F32, { 8, 8, 1, 1 }, { 2 }, { 0 }, NOT_VIEW, G::marks },
        { "diag_mask_zero_inplace", [](env & e) { return tezo_diag_mask_zero_inplace(e.ctx, e.f("a", 8, 8), 2); },
          TEZO_OP_DIAG_MASK_ZERO, F32, { 8, 8, 1, 1 }, { 2 }, { 0 }, 0, G::marks, "a (view)" },
        { "soft_max", [](env & e) { return tezo_soft_max(e.ctx, e.f("a", 8, 4)); },
          TEZO_OP_SOFT_MAX, F32, { 8, 4, 1, 1 }, { bits(1.0f), bits(0.0f) }, { 0 }, NOT_VIEW, G::marks },
        { "soft_max_inplace", [](env & e) { return tezo_soft_max_inplace(e.ctx, e.f("a", 8, 4)); },
          TEZO_OP_SOFT_MAX, F32, { 8, 4, 1, 1 }, { bits(1.0f), bits(0.0f) }, { 0 }, 0, G::marks, "a (view)" },
        { "soft_max_ext", [](env & e) { return tezo_soft_max_ext(e.ctx, e.f("a", 32, 7, 4), e.t("b", F16, 32, 32), 0.125f, 8.0f); },
          TEZO_OP_SOFT_MAX, F32, { 32, 7, 4, 1 }, { bits(0.125f), bits(8.0f) }, { 0, 1 }, NOT_VIEW, G::marks },
        { "soft_max_ext unmasked", [](env & e) { return tezo_soft_max_ext(e.ctx, e.f("a", 32, 7), nullptr, 0.5f, 0.0f); },
          TEZO_OP_SOFT_MAX, F32, { 32, 7, 1, 1 }, { bits(0.5f), bits(0.0f) }, { 0 }, NOT_VIEW, G::marks },
        { "soft_max_back", [](env & e) { return tezo_soft_max_back(e.ctx, e.f("a", 8, 4), e.f("b", 8, 4)); },
          TEZO_OP_SOFT_MAX_BACK, F32, { 8, 4, 1, 1 }, {}, { 0, 1 }, NOT_VIEW, G::marks },
        { "soft_max_back_inplace", [](env & e) { return tezo_soft_max_back_inplace(e.ctx, e.f("a", 8, 4), e.f("b", 8, 4)); },
          TEZO_OP_SOFT_MAX_BACK, F32, { 8, 4, 1, 1 }, {}, { 0, 1 }, 0, G::marks, "a (view)" },
    };
}

// Calls that must fail on the quoted condition. Where a row is about a transposed or
// non-contiguous input, the sizes are chosen so that the shapes still agree after tezo_transpose:
// 64 by 64 for the products, 32 by 32 for the mask, and 5 by 16 turned into 16 by 5 for out_prod.
// With other sizes, a shape condition could fail instead and the row would no longer test the
// layout.
std::vector<death_case> matrix_deaths() {
    // The mul_mat_id rows start from one valid call, 64 by 128 by 8 with 64 by 1 by 5 and ids of 2
    // by 5, and mostly spoil one argument each. "mul_mat_id used" changes two sizes, as 3 % 2
    // leaves a remainder while any count divides by the usual 1. The mask rows work alike: 6 mask
    // rows are too few for 7, and a row of 16 does not match 32. The last row pairs a null mask
    // with bias 8; a null mask is accepted when the bias is 0, as the unmasked case above shows.
    // mul_mat_set_prec is handed the result of an add to miss the op condition.
    return {
        { "mul_mat shapes", [](env & e) { tezo_mul_mat(e.ctx, e.f(64, 32, 2), e.f(64, 7, 5)); }, "tezo_can_mul_mat(a, b)" },
        { "mul_mat transposed", [](env & e) { tezo_mul_mat(e.ctx, tezo_transpose(e.ctx, e.f(64, 64)), e.f(64, 7)); },
          "!tezo_is_transposed(a)" },
        { "mul_mat_set_prec", [](env & e) { tezo_mul_mat_set_prec(tezo_add(e.ctx, e.f(4), e.f(4)), TEZO_PREC_F32); },
          "a->op == TEZO_OP_MUL_MAT" },
        { "mul_mat_id transposed", [](env & e) { tezo_mul_mat_id(e.ctx, tezo_transpose(e.ctx, e.f(64, 64)), e.f(64, 1, 5), e.i32(2, 5)); },
          "!tezo_is_transposed(as)" },
        { "mul_mat_id ids type", [](env & e) { tezo_mul_mat_id(e.ctx, e.f(64, 128, 8), e.f(64, 1, 5), e.f(2, 5)); },
          "ids->type == TEZO_TYPE_I32" },
        { "mul_mat_id as 4d", [](env & e) { tezo_mul_mat_id(e.ctx, e.f(64, 128, 8, 2), e.f(64, 1, 5), e.i32(2, 5)); },
          "as->ne[3] == 1" },
        { "mul_mat_id b 4d", [](env & e) { tezo_mul_mat_id(e.ctx, e.f(64, 128, 8), e.f(64, 1, 5, 2), e.i32(2, 5)); },
          "b->ne[3] == 1" },
        { "mul_mat_id ids 3d", [](env & e) { tezo_mul_mat_id(e.ctx, e.f(64, 128, 8), e.f(64, 1, 5), e.i32(2, 5, 2)); },
          "ids->ne[2] == 1 && ids->ne[3] == 1" },
        { "mul_mat_id tokens", [](env & e) { tezo_mul_mat_id(e.ctx, e.f(64, 128, 8), e.f(64, 1, 5), e.i32(2, 4)); },
          "ids->ne[1] == b->ne[2]" },
        { "mul_mat_id rows", [](env & e) { tezo_mul_mat_id(e.ctx, e.f(64, 128, 8), e.f(32, 1, 5), e.i32(2, 5)); },
          "as->ne[0] == b->ne[0]" },
        { "mul_mat_id used", [](env & e) { tezo_mul_mat_id(e.ctx, e.f(64, 128, 8), e.f(64, 2, 5), e.i32(3, 5)); },
          "ids->ne[0] % b->ne[1] == 0" },
        { "out_prod shapes", [](env & e) { tezo_out_prod(e.ctx, e.f(16, 5), e.f(8, 4)); }, "tezo_can_out_prod(a, b)" },
        { "out_prod transposed", [](env & e) { tezo_out_prod(e.ctx, tezo_transpose(e.ctx, e.f(5, 16)), e.f(8, 5)); },
          "!tezo_is_transposed(a)" },
        { "get_rows slices", [](env & e) { tezo_get_rows(e.ctx, e.f(8, 10, 3), e.i32(4, 2)); }, "a->ne[2] == b->ne[1]" },
        { "get_rows 4d", [](env & e) { tezo_get_rows(e.ctx, e.f(8, 10), e.i32(4, 1, 1, 2)); }, "b->ne[3] == 1" },
        { "get_rows type", [](env & e) { tezo_get_rows(e.ctx, e.f(8, 10), e.f(4)); }, "b->type == TEZO_TYPE_I32" },
        { "get_rows_back a b", [](env & e) { tezo_get_rows_back(e.ctx, e.f(8, 4), e.f(4), e.f(8, 10)); },
          "tezo_is_matrix(a) && tezo_is_vector(b) && b->type == TEZO_TYPE_I32" },
        { "get_rows_back c", [](env & e) { tezo_get_rows_back(e.ctx, e.f(8, 4), e.i32(4), e.f(6, 10)); },
          "tezo_is_matrix(c) && (a->ne[0] == c->ne[0])" },
        { "diag", [](env & e) { tezo_diag(e.ctx, e.f(5, 2)); }, "a->ne[1] == 1" },
        { "soft_max contiguous", [](env & e) { tezo_soft_max(e.ctx, tezo_transpose(e.ctx, e.f(8, 4))); },
          "tezo_is_contiguous(a)" },
        { "soft_max_inplace contiguous", [](env & e) { tezo_soft_max_inplace(e.ctx, tezo_transpose(e.ctx, e.f(8, 4))); },
          "tezo_is_contiguous(a)" },
        { "soft_max_ext mask type", [](env & e) { tezo_soft_max_ext(e.ctx, e.f(32, 7), e.i32(32, 32), 1.0f, 0.0f); },
          "mask->type == TEZO_TYPE_F16 || mask->type == TEZO_TYPE_F32" },
        { "soft_max_ext mask contiguous",
          [](env & e) { tezo_soft_max_ext(e.ctx, e.f(32, 32), tezo_transpose(e.ctx, e.f(32, 32)), 1.0f, 0.0f); },
          "tezo_is_contiguous(mask)" },
        { "soft_max_ext mask matrix", [](env & e) { tezo_soft_max_ext(e.ctx, e.f(32, 7), e.f(32, 32, 2), 1.0f, 0.0f); },
          "tezo_is_matrix(mask)" },
        { "soft_max_ext mask row", [](env & e) { tezo_soft_max_ext(e.ctx, e.f(32, 7), e.f(16, 32), 1.0f, 0.0f); },
          "mask->ne[0] == a->ne[0]" },
        { "soft_max_ext mask rows", [](env & e) { tezo_soft_max_ext(e.ctx, e.f(32, 7), e.f(32, 6), 1.0f, 0.0f); },
          "mask->ne[1] >= a->ne[1]" },
        { "soft_max_ext bias without mask", [](env & e) { tezo_soft_max_ext(e.ctx, e.f(32, 7), nullptr, 1.0f, 8.0f); },
          "mask" },
    };
}

} // namespace ops_test
