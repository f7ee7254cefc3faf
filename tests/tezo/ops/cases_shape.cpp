// Rows for set, the copies, reshapes, views, permute and transpose.
#include "op_cases.h"

namespace ops_test {

namespace {

// Converts the fixed pair from slots64 into the vector that a row's params field takes, so a view
// row can state its 64-bit byte offset as the two leading op_params slots, low half first. An
// offset of 20 becomes { 20, 0 }. The view_3d row has offset 0 and can pass {} instead, because
// the table walk expects 0 in each slot a row leaves out.
std::vector<int32_t> offset_slots(uint64_t offset) {
    const auto s = slots64(offset);
    // Both halves are listed even when the high one is 0, so the row says outright that the offset
    // takes two slots and not one.
    return { s[0], s[1] };
}

} // namespace

// Each row is an op_case in field order: label, make, op, type, ne, params, srcs, view_of, grad,
// name, nb. The table walk calls make once per gradient mode, so a lambda must build its operands
// through the env it is given and must not keep tensors between calls. Operands are looked up by
// name, so "a" has to be the tensor meant by position 0 and "b" the one meant by 1. Rows that omit
// nb expect a dense result; the strided views, permute and transpose spell their strides out.
std::vector<op_case> shape_cases() {
    // The set rows expect five slots: three strides, the byte offset, and 1 for in place. With a
    // of 8 x 4 floats a row is 32 bytes and the whole is 128, which is what set_1d and set_2d fill
    // in for strides the caller does not pass. The cpy row takes type and shape from b, so a 4 x 3
    // source gives 12 F16 values. The reshape row makes its shape tensor outside the env and as
    // F16, showing that only the shape is used: the result stays F32 and lists a as its one
    // source.
    return {
        { "set", [](env & e) { return tezo_set(e.ctx, e.f("a", 8, 4), e.f("b", 4, 2), 32, 128, 128, 8); },
          TEZO_OP_SET, F32, { 8, 4, 1, 1 }, { 32, 128, 128, 8, 0 }, { 0, 1 }, NOT_VIEW, G::marks },
        { "set_inplace", [](env & e) { return tezo_set_inplace(e.ctx, e.f("a", 8, 4), e.f("b", 4, 2), 32, 128, 128, 8); },
          TEZO_OP_SET, F32, { 8, 4, 1, 1 }, { 32, 128, 128, 8, 1 }, { 0, 1 }, 0, G::marks, "a (view)" },
        { "set_1d", [](env & e) { return tezo_set_1d(e.ctx, e.f("a", 8, 4), e.f("b", 4), 64); },
          TEZO_OP_SET, F32, { 8, 4, 1, 1 }, { 32, 128, 128, 64, 0 }, { 0, 1 }, NOT_VIEW, G::marks },
        { "set_1d_inplace", [](env & e) { return tezo_set_1d_inplace(e.ctx, e.f("a", 8, 4), e.f("b", 4), 64); },
          TEZO_OP_SET, F32, { 8, 4, 1, 1 }, { 32, 128, 128, 64, 1 }, { 0, 1 }, 0, G::marks, "a (view)" },
        { "set_2d", [](env & e) { return tezo_set_2d(e.ctx, e.f("a", 8, 4), e.f("b", 2, 2), 16, 8); },
          TEZO_OP_SET, F32, { 8, 4, 1, 1 }, { 16, 128, 128, 8, 0 }, { 0, 1 }, NOT_VIEW, G::marks },
        { "set_2d_inplace", [](env & e) { return tezo_set_2d_inplace(e.ctx, e.f("a", 8, 4), e.f("b", 2, 2), 16, 8); },
          TEZO_OP_SET, F32, { 8, 4, 1, 1 }, { 16, 128, 128, 8, 1 }, { 0, 1 }, 0, G::marks, "a (view)" },

        { "cpy", [](env & e) { return tezo_cpy(e.ctx, e.f("a", 4, 3), e.t("b", F16, 12)); },
          TEZO_OP_CPY, F16, { 12, 1, 1, 1 }, {}, { 0, 1 }, 1, G::marks, "b (copy of a)" },
        { "cast", [](env & e) { return tezo_cast(e.ctx, e.f("a", 4, 3), F16); },
          TEZO_OP_CPY, F16, { 4, 3, 1, 1 }, {}, { 0, RESULT }, NOT_VIEW, G::never, "a (copy)" },
        { "cont", [](env & e) { return tezo_cont(e.ctx, e.f("a", 4, 3)); },
          TEZO_OP_CONT, F32, { 4, 3, 1, 1 }, {}, { 0 }, NOT_VIEW, G::marks, "a (cont)" },
        { "cont_1d", [](env & e) { return tezo_cont_1d(e.ctx, e.f("a", 4, 3), 12); },
          TEZO_OP_CONT, F32, { 12, 1, 1, 1 }, {}, { 0 }, NOT_VIEW, G::never, "a (cont)" },
        { "cont_2d", [](env & e) { return tezo_cont_2d(e.ctx, e.f("a", 4, 3), 6, 2); },
          TEZO_OP_CONT, F32, { 6, 2, 1, 1 }, {}, { 0 }, NOT_VIEW, G::never, "a (cont)" },
        { "cont_3d", [](env & e) { return tezo_cont_3d(e.ctx, e.f("a", 4, 3), 2, 3, 2); },
          TEZO_OP_CONT, F32, { 2, 3, 2, 1 }, {}, { 0 }, NOT_VIEW, G::never, "a (cont)" },
        { "cont_4d", [](env & e) { return tezo_cont_4d(e.ctx, e.f("a", 4, 3), 2, 1, 3, 2); },
          TEZO_OP_CONT, F32, { 2, 1, 3, 2 }, {}, { 0 }, NOT_VIEW, G::never, "a (cont)" },

        { "reshape", [](env & e) { return tezo_reshape(e.ctx, e.f("a", 4, 3), tezo_new_tensor_2d(e.ctx, F16, 6, 2)); },
          TEZO_OP_RESHAPE, F32, { 6, 2, 1, 1 }, {}, { 0 }, 0, G::marks, "a (reshaped)" },
        { "reshape_1d", [](env & e) { return tezo_reshape_1d(e.ctx, e.f("a", 4, 3), 12); },
          TEZO_OP_RESHAPE, F32, { 12, 1, 1, 1 }, {}, { 0 }, 0, G::marks, "a (reshaped)" },
        { "reshape_2d", [](env & e) { return tezo_reshape_2d(e.ctx, e.f("a", 4, 3), 2, 6); },
          TEZO_OP_RESHAPE, F32, { 2, 6, 1, 1 }, {}, { 0 }, 0, G::marks, "a (reshaped)" },
        { "reshape_3d", [](env & e) { return tezo_reshape_3d(e.ctx, e.f("a", 4, 3), 2, 2, 3); },
          TEZO_OP_RESHAPE, F32, { 2, 2, 3, 1 }, {}, { 0 }, 0, G::marks, "a (reshaped)" },
        { "reshape_4d", [](env & e) { return tezo_reshape_4d(e.ctx, e.f("a", 4, 3), 1, 2, 2, 3); },
          TEZO_OP_RESHAPE, F32, { 1, 2, 2, 3 }, {}, { 0 }, 0, G::marks, "a (reshaped)" },

        { "view_1d", [](env & e) { return tezo_view_1d(e.ctx, e.f("a", 10, 4), 5, 20); },
          TEZO_OP_VIEW, F32, { 5, 1, 1, 1 }, offset_slots(20), { 0 }, 0, G::marks, "a (view)" },
        { "view_2d", [](env & e) { return tezo_view_2d(e.ctx, e.f("a", 10, 4), 5, 4, 40, 20); },
          TEZO_OP_VIEW, F32, { 5, 4, 1, 1 }, offset_slots(20), { 0 }, 0, G::marks, "a (view)", { 4, 40, 160, 160 } },
        { "view_3d", [](env & e) { return tezo_view_3d(e.ctx, e.f("a", 10, 4), 5, 2, 2, 40, 80, 0); },
          TEZO_OP_VIEW, F32, { 5, 2, 2, 1 }, {}, { 0 }, 0, G::marks, "a (view)", { 4, 40, 80, 160 } },
        { "view_4d", [](env & e) { return tezo_view_4d(e.ctx, e.f("a", 10, 4), 5, 2, 1, 2, 40, 80, 80, 4); },
          TEZO_OP_VIEW, F32, { 5, 2, 1, 2 }, offset_slots(4), { 0 }, 0, G::marks, "a (view)", { 4, 40, 80, 80 } },
        { "permute", [](env & e) { return tezo_permute(e.ctx, e.f("a", 2, 3, 4, 5), 0, 2, 1, 3); },
          TEZO_OP_PERMUTE, F32, { 2, 4, 3, 5 }, { 0, 2, 1, 3 }, { 0 }, 0, G::marks, "a (permuted)", { 4, 24, 8, 96 } },
        { "transpose", [](env & e) { return tezo_transpose(e.ctx, e.f("a", 3, 2)); },
          TEZO_OP_TRANSPOSE, F32, { 2, 3, 1, 1 }, {}, { 0 }, 0, G::marks, "a (transposed)", { 12, 4, 24, 24 } },
    };
}

// Each row must break exactly the condition whose text it quotes while passing the checks that
// come before it. The text is matched against the whole printed condition, spaces and parentheses
// included: cont_4d expects "(ne0*ne1*ne2*ne3)" where reshape_4d expects the same product without
// parentheses. Rewording an assertion in a constructor therefore means changing its row here too.
std::vector<death_case> shape_deaths() {
    // The numbers are picked to slip past neighbouring checks. Sizes of -2 and -6 multiply to 12,
    // the count of a 4 x 3 tensor, so only the sign check can stop them. A stride of 1 << 31 is
    // one more than INT32_MAX. The strided view_2d needs just 80 bytes when dense, but its last
    // row ends at 3 * 48 + 20 = 164, past the 160 of its base; view_3d reaches 104 + 40 + 20 = 164
    // as well. In the permute range rows the four axes stay distinct, and in the pair rows they
    // stay in range.
    return {
        { "set", [](env & e) { tezo_set_1d(e.ctx, e.f(4), e.f(5), 0); }, "tezo_nelements(a) >= tezo_nelements(b)" },
        { "set stride past 32 bits", [](env & e) { tezo_set_2d(e.ctx, e.f(8), e.f(4), (size_t) 1 << 31, 0); },
          "nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX" },
        { "cpy", [](env & e) { tezo_cpy(e.ctx, e.f(4, 3), e.f(11)); }, "tezo_nelements(a) == tezo_nelements(b)" },
        { "cont_4d", [](env & e) { tezo_cont_4d(e.ctx, e.f(4, 3), 2, 2, 2, 2); },
          "tezo_nelements(a) == (ne0*ne1*ne2*ne3)" },
        { "cont_4d negative", [](env & e) { tezo_cont_4d(e.ctx, e.f(4, 3), -2, -6, 1, 1); },
          "ne[i] >= 0" },
        { "view_2d negative", [](env & e) { tezo_view_2d(e.ctx, e.f(10, 4), 5, -1, 40, 0); }, "ne[i] >= 0" },
        { "reshape contiguous", [](env & e) { tezo_reshape(e.ctx, tezo_transpose(e.ctx, e.f(4, 3)), e.f(12)); },
          "tezo_is_contiguous(a)" },
        { "reshape count", [](env & e) { tezo_reshape(e.ctx, e.f(4, 3), e.f(11)); },
          "tezo_nelements(a) == tezo_nelements(b)" },
        { "reshape_1d", [](env & e) { tezo_reshape_1d(e.ctx, e.f(4, 3), 13); }, "tezo_nelements(a) == ne0" },
        { "reshape_2d contiguous", [](env & e) { tezo_reshape_2d(e.ctx, tezo_transpose(e.ctx, e.f(4, 3)), 3, 4); },
          "tezo_is_contiguous(a)" },
        { "reshape_2d", [](env & e) { tezo_reshape_2d(e.ctx, e.f(4, 3), 5, 2); }, "tezo_nelements(a) == ne0*ne1" },
        { "reshape_2d negative", [](env & e) { tezo_reshape_2d(e.ctx, e.f(4, 3), -2, -6); }, "ne[i] >= 0" },
        { "reshape_3d", [](env & e) { tezo_reshape_3d(e.ctx, e.f(4, 3), 2, 2, 2); },
          "tezo_nelements(a) == ne0*ne1*ne2" },
        { "reshape_4d", [](env & e) { tezo_reshape_4d(e.ctx, e.f(4, 3), 2, 2, 2, 2); },
          "tezo_nelements(a) == ne0*ne1*ne2*ne3" },
        { "view_1d past its base", [](env & e) { tezo_view_1d(e.ctx, e.f(10), 5, 24); },
          "view_src == NULL || data_size == 0 || data_size + view_offs <= tezo_nbytes(view_src)" },
        { "view_2d strided past its base", [](env & e) { tezo_view_2d(e.ctx, e.f(10, 4), 5, 4, 48, 0); },
          "view_offs <= src_bytes && tezo_nbytes(result) <= src_bytes - view_offs" },
        { "view_3d strided past its base", [](env & e) { tezo_view_3d(e.ctx, e.f(10, 4), 5, 2, 2, 40, 104, 0); },
          "view_offs <= src_bytes && tezo_nbytes(result) <= src_bytes - view_offs" },
        { "view_4d strided past its base", [](env & e) { tezo_view_4d(e.ctx, e.f(10, 4), 5, 2, 1, 2, 40, 80, 120, 4); },
          "view_offs <= src_bytes && tezo_nbytes(result) <= src_bytes - view_offs" },
        { "permute axis0", [](env & e) { tezo_permute(e.ctx, e.f(2, 3), 4, 1, 2, 3); },
          "axis0 >= 0 && axis0 < TEZO_MAX_DIMS" },
        { "permute axis1", [](env & e) { tezo_permute(e.ctx, e.f(2, 3), 0, -1, 2, 3); },
          "axis1 >= 0 && axis1 < TEZO_MAX_DIMS" },
        { "permute axis2", [](env & e) { tezo_permute(e.ctx, e.f(2, 3), 0, 1, 4, 3); },
          "axis2 >= 0 && axis2 < TEZO_MAX_DIMS" },
        { "permute axis3", [](env & e) { tezo_permute(e.ctx, e.f(2, 3), 0, 1, 2, 7); },
          "axis3 >= 0 && axis3 < TEZO_MAX_DIMS" },
        { "permute 0-1", [](env & e) { tezo_permute(e.ctx, e.f(2, 3), 1, 1, 2, 3); }, "axis0 != axis1" },
        { "permute 0-2", [](env & e) { tezo_permute(e.ctx, e.f(2, 3), 2, 1, 2, 3); }, "axis0 != axis2" },
        { "permute 0-3", [](env & e) { tezo_permute(e.ctx, e.f(2, 3), 3, 1, 2, 3); }, "axis0 != axis3" },
        { "permute 1-2", [](env & e) { tezo_permute(e.ctx, e.f(2, 3), 0, 2, 2, 3); }, "axis1 != axis2" },
        { "permute 1-3", [](env & e) { tezo_permute(e.ctx, e.f(2, 3), 0, 3, 2, 3); }, "axis1 != axis3" },
        { "permute 2-3", [](env & e) { tezo_permute(e.ctx, e.f(2, 3), 0, 1, 2, 2); }, "axis2 != axis3" },
    };
}

} // namespace ops_test
