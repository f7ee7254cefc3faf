// Rows for the element-wise, unary, reduction, normalisation, scale and clamp constructors.
#include "op_cases.h"

namespace ops_test {

namespace {

// One unary function in both its forms. A row becomes one op_case in elementwise_cases(), or two
// when it has an in-place form.
struct unary_row {
    const char * label;
    tezo_tensor * (*fn)(tezo_context *, tezo_tensor *);
    // May be null: the hardswish and hardsigmoid rows have no in-place form, so the loop that
    // reads this field tests it before building a case.
    tezo_tensor * (*fn_inplace)(tezo_context *, tezo_tensor *);
    // All the unary functions are expected to produce the same op, TEZO_OP_UNARY, so this value,
    // expected as the sole op parameter, is what tells tanh from relu.
    tezo_unary_op kind;
};

// Keep each function, its in-place form and its kind in step, because the kind is the expected
// value. A row pasted with the wrong kind makes the expectation wrong, not the constructor. These
// 13 rows yield 24 cases: 13 plain and 11 in-place.
const unary_row unary_rows[] = {
    { "abs", tezo_abs, tezo_abs_inplace, TEZO_UNARY_OP_ABS },
    { "sgn", tezo_sgn, tezo_sgn_inplace, TEZO_UNARY_OP_SGN },
    { "neg", tezo_neg, tezo_neg_inplace, TEZO_UNARY_OP_NEG },
    { "step", tezo_step, tezo_step_inplace, TEZO_UNARY_OP_STEP },
    { "tanh", tezo_tanh, tezo_tanh_inplace, TEZO_UNARY_OP_TANH },
    { "elu", tezo_elu, tezo_elu_inplace, TEZO_UNARY_OP_ELU },
    { "relu", tezo_relu, tezo_relu_inplace, TEZO_UNARY_OP_RELU },
    { "sigmoid", tezo_sigmoid, tezo_sigmoid_inplace, TEZO_UNARY_OP_SIGMOID },
    { "gelu", tezo_gelu, tezo_gelu_inplace, TEZO_UNARY_OP_GELU },
    { "gelu_quick", tezo_gelu_quick, tezo_gelu_quick_inplace, TEZO_UNARY_OP_GELU_QUICK },
    { "silu", tezo_silu, tezo_silu_inplace, TEZO_UNARY_OP_SILU },
    { "hardswish", tezo_hardswish, nullptr, TEZO_UNARY_OP_HARDSWISH },
    { "hardsigmoid", tezo_hardsigmoid, nullptr, TEZO_UNARY_OP_HARDSIGMOID },
};

// A one-input function that has an op of its own. No kind is needed, and the cases built from it
// expect an empty parameter list.
struct simple_row {
    const char * label;
    tezo_tensor * (*fn)(tezo_context *, tezo_tensor *);
    // Must be set: the loop over simple_rows builds an in-place case from it without a null test,
    // unlike the loop over unary_rows.
    tezo_tensor * (*fn_inplace)(tezo_context *, tezo_tensor *);
    tezo_op op;
};

// Each row yields two cases, so these four give eight. A function that takes a further argument or
// stores a parameter does not fit here and needs a written-out row in elementwise_cases().
const simple_row simple_rows[] = {
    { "dup", tezo_dup, tezo_dup_inplace, TEZO_OP_DUP },
    { "sqr", tezo_sqr, tezo_sqr_inplace, TEZO_OP_SQR },
    { "sqrt", tezo_sqrt, tezo_sqrt_inplace, TEZO_OP_SQRT },
    { "log", tezo_log, tezo_log_inplace, TEZO_OP_LOG },
};

} // namespace

// Returns the written-out rows first, then those generated from simple_rows, then those from
// unary_rows. A row holds a label, a builder, the expected op, type, four-entry shape, op
// parameters and source indices, then the view index, the gradient rule and, for views, the
// expected name. Floats among the parameters go through bits() because they share one list with
// integers.
std::vector<op_case> elementwise_cases() {
    // In-place rows expect view index 0 and "a (view)", a name that follows from the "a" given to
    // the input. The clamp row expects a view too, though its function has no in-place suffix. The
    // gradient rule does not follow from the form: add_inplace has G::never, add1_inplace and
    // scale_inplace G::marks. In acc, a is 8 by 4 floats, so a row is 8 * 4 = 32 bytes and a plane
    // 32 * 4 = 128; offset 8 skips two floats, and the fifth parameter is 1 when in place. For
    // repeat, b lends only its shape and is not a source.
    std::vector<op_case> rows = {
        { "add", [](env & e) { return tezo_add(e.ctx, e.f("a", 4, 3), e.f("b", 4, 3)); },
          TEZO_OP_ADD, F32, { 4, 3, 1, 1 }, {}, { 0, 1 }, NOT_VIEW, G::marks },
        { "add_inplace", [](env & e) { return tezo_add_inplace(e.ctx, e.f("a", 4, 3), e.f("b", 4, 3)); },
          TEZO_OP_ADD, F32, { 4, 3, 1, 1 }, {}, { 0, 1 }, 0, G::never, "a (view)" },
        { "sub", [](env & e) { return tezo_sub(e.ctx, e.f("a", 4, 3), e.f("b", 4, 3)); },
          TEZO_OP_SUB, F32, { 4, 3, 1, 1 }, {}, { 0, 1 }, NOT_VIEW, G::marks },
        { "sub_inplace", [](env & e) { return tezo_sub_inplace(e.ctx, e.f("a", 4, 3), e.f("b", 4, 3)); },
          TEZO_OP_SUB, F32, { 4, 3, 1, 1 }, {}, { 0, 1 }, 0, G::never, "a (view)" },
        { "mul", [](env & e) { return tezo_mul(e.ctx, e.f("a", 4, 3), e.f("b", 4, 3)); },
          TEZO_OP_MUL, F32, { 4, 3, 1, 1 }, {}, { 0, 1 }, NOT_VIEW, G::marks },
        { "mul_inplace", [](env & e) { return tezo_mul_inplace(e.ctx, e.f("a", 4, 3), e.f("b", 4, 3)); },
          TEZO_OP_MUL, F32, { 4, 3, 1, 1 }, {}, { 0, 1 }, 0, G::never, "a (view)" },
        { "div", [](env & e) { return tezo_div(e.ctx, e.f("a", 4, 3), e.f("b", 4, 1)); },
          TEZO_OP_DIV, F32, { 4, 3, 1, 1 }, {}, { 0, 1 }, NOT_VIEW, G::marks },
        { "div_inplace", [](env & e) { return tezo_div_inplace(e.ctx, e.f("a", 4, 3), e.f("b", 4, 1)); },
          TEZO_OP_DIV, F32, { 4, 3, 1, 1 }, {}, { 0, 1 }, 0, G::never, "a (view)" },
        { "add_cast", [](env & e) { return tezo_add_cast(e.ctx, e.t("a", TEZO_TYPE_Q8_0, 64, 2), e.f("b", 64, 2), F32); },
          TEZO_OP_ADD, F32, { 64, 2, 1, 1 }, {}, { 0, 1 }, NOT_VIEW, G::marks },
        { "add1", [](env & e) { return tezo_add1(e.ctx, e.f("a", 4, 3), e.f("b", 1)); },
          TEZO_OP_ADD1, F32, { 4, 3, 1, 1 }, {}, { 0, 1 }, NOT_VIEW, G::marks },
        { "add1_inplace", [](env & e) { return tezo_add1_inplace(e.ctx, e.f("a", 4, 3), e.f("b", 1)); },
          TEZO_OP_ADD1, F32, { 4, 3, 1, 1 }, {}, { 0, 1 }, 0, G::marks, "a (view)" },
        { "acc", [](env & e) { return tezo_acc(e.ctx, e.f("a", 8, 4), e.f("b", 4, 2), 32, 128, 128, 8); },
          TEZO_OP_ACC, F32, { 8, 4, 1, 1 }, { 32, 128, 128, 8, 0 }, { 0, 1 }, NOT_VIEW, G::marks },
        { "acc_inplace", [](env & e) { return tezo_acc_inplace(e.ctx, e.f("a", 8, 4), e.f("b", 4, 2), 32, 128, 128, 8); },
          TEZO_OP_ACC, F32, { 8, 4, 1, 1 }, { 32, 128, 128, 8, 1 }, { 0, 1 }, 0, G::never, "a (view)" },
        { "unary", [](env & e) { return tezo_unary(e.ctx, e.f("a", 4, 3), TEZO_UNARY_OP_RELU); },
          TEZO_OP_UNARY, F32, { 4, 3, 1, 1 }, { TEZO_UNARY_OP_RELU }, { 0 }, NOT_VIEW, G::marks },
        { "unary_inplace", [](env & e) { return tezo_unary_inplace(e.ctx, e.f("a", 4, 3), TEZO_UNARY_OP_TANH); },
          TEZO_OP_UNARY, F32, { 4, 3, 1, 1 }, { TEZO_UNARY_OP_TANH }, { 0 }, 0, G::never, "a (view)" },
        { "leaky_relu", [](env & e) { return tezo_leaky_relu(e.ctx, e.f("a", 4, 3), 0.1f, false); },
          TEZO_OP_LEAKY_RELU, F32, { 4, 3, 1, 1 }, { bits(0.1f) }, { 0 }, NOT_VIEW, G::marks },
        { "leaky_relu inplace", [](env & e) { return tezo_leaky_relu(e.ctx, e.f("a", 4, 3), 0.1f, true); },
          TEZO_OP_LEAKY_RELU, F32, { 4, 3, 1, 1 }, { bits(0.1f) }, { 0 }, 0, G::never, "a (view)" },
        { "silu_back", [](env & e) { return tezo_silu_back(e.ctx, e.f("a", 4, 3), e.f("b", 4, 3)); },
          TEZO_OP_SILU_BACK, F32, { 4, 3, 1, 1 }, {}, { 0, 1 }, NOT_VIEW, G::marks },

        { "sum", [](env & e) { return tezo_sum(e.ctx, e.t("a", TEZO_TYPE_F16, 4, 3)); },
          TEZO_OP_SUM, TEZO_TYPE_F16, { 1, 1, 1, 1 }, {}, { 0 }, NOT_VIEW, G::marks },
        { "sum_rows", [](env & e) { return tezo_sum_rows(e.ctx, e.f("a", 4, 3, 2)); },
          TEZO_OP_SUM_ROWS, F32, { 1, 3, 2, 1 }, {}, { 0 }, NOT_VIEW, G::marks },
        { "mean", [](env & e) { return tezo_mean(e.ctx, e.t("a", TEZO_TYPE_F16, 4, 3, 2)); },
          TEZO_OP_MEAN, F32, { 1, 3, 2, 1 }, {}, { 0 }, NOT_VIEW, G::refuses },
        { "argmax", [](env & e) { return tezo_argmax(e.ctx, e.f("a", 4, 3)); },
          TEZO_OP_ARGMAX, TEZO_TYPE_I32, { 3, 1, 1, 1 }, {}, { 0 }, NOT_VIEW, G::refuses },
        { "repeat", [](env & e) { return tezo_repeat(e.ctx, e.f("a", 4, 1), e.f("b", 4, 3, 2)); },
          TEZO_OP_REPEAT, F32, { 4, 3, 2, 1 }, {}, { 0 }, NOT_VIEW, G::marks },
        { "repeat_back", [](env & e) { return tezo_repeat_back(e.ctx, e.f("a", 4, 3, 2), e.f("b", 4, 1)); },
          TEZO_OP_REPEAT_BACK, F32, { 4, 1, 1, 1 }, {}, { 0 }, NOT_VIEW, G::marks },
        { "concat", [](env & e) { return tezo_concat(e.ctx, e.f("a", 8, 4, 3), e.f("b", 8, 4, 5)); },
          TEZO_OP_CONCAT, F32, { 8, 4, 8, 1 }, {}, { 0, 1 }, NOT_VIEW, G::marks },

        { "norm", [](env & e) { return tezo_norm(e.ctx, e.f("a", 8, 2), 1e-5f); },
          TEZO_OP_NORM, F32, { 8, 2, 1, 1 }, { bits(1e-5f) }, { 0 }, NOT_VIEW, G::refuses },
        { "norm_inplace", [](env & e) { return tezo_norm_inplace(e.ctx, e.f("a", 8, 2), 1e-5f); },
          TEZO_OP_NORM, F32, { 8, 2, 1, 1 }, { bits(1e-5f) }, { 0 }, 0, G::never, "a (view)" },
        { "rms_norm", [](env & e) { return tezo_rms_norm(e.ctx, e.f("a", 8, 2), 1e-6f); },
          TEZO_OP_RMS_NORM, F32, { 8, 2, 1, 1 }, { bits(1e-6f) }, { 0 }, NOT_VIEW, G::marks },
        { "rms_norm_inplace", [](env & e) { return tezo_rms_norm_inplace(e.ctx, e.f("a", 8, 2), 1e-6f); },
          TEZO_OP_RMS_NORM, F32, { 8, 2, 1, 1 }, { bits(1e-6f) }, { 0 }, 0, G::never, "a (view)" },
        { "rms_norm_back", [](env & e) { return tezo_rms_norm_back(e.ctx, e.f("a", 8, 2), e.f("b", 8, 2), 1e-6f); },
          TEZO_OP_RMS_NORM_BACK, F32, { 8, 2, 1, 1 }, { bits(1e-6f) }, { 0, 1 }, NOT_VIEW, G::marks },
        { "group_norm", [](env & e) { return tezo_group_norm(e.ctx, e.f("a", 8, 2, 4), 2); },
          TEZO_OP_GROUP_NORM, F32, { 8, 2, 4, 1 }, { 2 }, { 0 }, NOT_VIEW, G::refuses },
        { "group_norm_inplace", [](env & e) { return tezo_group_norm_inplace(e.ctx, e.f("a", 8, 2, 4), 2); },
          TEZO_OP_GROUP_NORM, F32, { 8, 2, 4, 1 }, { 2 }, { 0 }, 0, G::never, "a (view)" },
        { "scale", [](env & e) { return tezo_scale(e.ctx, e.f("a", 8, 2), 0.125f); },
          TEZO_OP_SCALE, F32, { 8, 2, 1, 1 }, { bits(0.125f) }, { 0 }, NOT_VIEW, G::marks },
        { "scale_inplace", [](env & e) { return tezo_scale_inplace(e.ctx, e.f("a", 8, 2), 0.125f); },
          TEZO_OP_SCALE, F32, { 8, 2, 1, 1 }, { bits(0.125f) }, { 0 }, 0, G::marks, "a (view)" },
        { "clamp", [](env & e) { return tezo_clamp(e.ctx, e.f("a", 8, 2), -1.0f, 1.0f); },
          TEZO_OP_CLAMP, F32, { 8, 2, 1, 1 }, { bits(-1.0f), bits(1.0f) }, { 0 }, 0, G::refuses, "a (view)" },
    };

    // A plain case and an in-place case for each row, both on a 5 by 2 input, which the shape
    // column must match.
    for (const simple_row & s : simple_rows) {
        // The pointers are copied into locals so that the lambdas can capture them by value. Each
        // stored builder then carries its own function and does not depend on the loop variable.
        auto fn = s.fn;
        auto fn_inplace = s.fn_inplace;
        rows.push_back({ s.label, [fn](env & e) { return fn(e.ctx, e.f("a", 5, 2)); },
                         s.op, F32, { 5, 2, 1, 1 }, {}, { 0 }, NOT_VIEW, G::marks });
        // Has the same label as the case before it. What sets the two apart is the view index 0,
        // G::never and the expected view name.
        rows.push_back({ s.label, [fn_inplace](env & e) { return fn_inplace(e.ctx, e.f("a", 5, 2)); },
                         s.op, F32, { 5, 2, 1, 1 }, {}, { 0 }, 0, G::never, "a (view)" });
    }
    // The same scheme for the unary functions, except that the op is fixed and the row supplies
    // the parameter instead. For "tanh" the expectation is TEZO_OP_UNARY with { TEZO_UNARY_OP_TANH
    // }.
    for (const unary_row & u : unary_rows) {
        auto fn = u.fn;
        rows.push_back({ u.label, [fn](env & e) { return fn(e.ctx, e.f("a", 5, 2)); },
                         TEZO_OP_UNARY, F32, { 5, 2, 1, 1 }, { u.kind }, { 0 }, NOT_VIEW, G::marks });
        // Without this test, the two rows with a null in-place form would give builders that call
        // a null pointer when run.
        if (u.fn_inplace != nullptr) {
            auto fn_inplace = u.fn_inplace;
            rows.push_back({ u.label, [fn_inplace](env & e) { return fn_inplace(e.ctx, e.f("a", 5, 2)); },
                             TEZO_OP_UNARY, F32, { 5, 2, 1, 1 }, { u.kind }, { 0 }, 0, G::never, "a (view)" });
        }
    }
    return rows;
}

// Calls that must fail, each with the text of the condition its arguments break. That text repeats
// the condition's source form, spaces and argument order included, so rewording a condition means
// editing its row. The tensors carry no names here, since no result is examined.
std::vector<death_case> elementwise_deaths() {
    // The shapes are picked to miss narrowly. For add, a row of 4 is no multiple of 3; for mul, 3
    // rows are no multiple of 2. The sub row uses a single-row b, a shape div accepts in its case
    // above, because sub wants equal shapes. The acc rows vary one thing at a time: 5 elements
    // into 4 breaks the count, while the others use a 2-element b that fits. The offset row casts
    // before shifting, as 1 << 32 would overflow an int; the result, 4294967296, is above
    // INT32_MAX. The empty repeat shows that a zero-length source is refused as well.
    return {
        { "add", [](env & e) { tezo_add(e.ctx, e.f(4, 3), e.f(3, 3)); }, "tezo_can_repeat(b, a)" },
        { "sub", [](env & e) { tezo_sub(e.ctx, e.f(4096, 7), e.f(4096, 1)); }, "tezo_are_same_shape(a, b)" },
        { "mul", [](env & e) { tezo_mul(e.ctx, e.f(4, 3), e.f(4, 2)); }, "tezo_can_repeat(b, a)" },
        { "div", [](env & e) { tezo_div(e.ctx, e.f(4, 3), e.f(8, 3)); }, "tezo_can_repeat(b, a)" },
        { "add_cast rows", [](env & e) { tezo_add_cast(e.ctx, e.t(TEZO_TYPE_F16, 8, 2), e.f(4, 1), F32); },
          "tezo_can_repeat_rows(b, a)" },
        { "add_cast type", [](env & e) { tezo_add_cast(e.ctx, e.f(8, 2), e.f(8, 1), F32); },
          "tezo_is_quantized(a->type) || a->type == TEZO_TYPE_F16 || a->type == TEZO_TYPE_BF16" },
        { "add1", [](env & e) { tezo_add1(e.ctx, e.f(4, 3), e.f(2)); }, "tezo_is_scalar(b)" },
        { "add1 padded", [](env & e) { tezo_add1(e.ctx, tezo_transpose(e.ctx, e.f(4, 3)), e.f(1)); },
          "tezo_is_padded_1d(a)" },
        { "acc count", [](env & e) { tezo_acc(e.ctx, e.f(4), e.f(5), 16, 16, 16, 0); },
          "tezo_nelements(b) <= tezo_nelements(a)" },
        { "acc contiguous", [](env & e) { tezo_acc(e.ctx, tezo_transpose(e.ctx, e.f(4, 3)), e.f(2), 16, 16, 16, 0); },
          "tezo_is_contiguous(a)" },
        { "acc type a", [](env & e) { tezo_acc(e.ctx, e.t(TEZO_TYPE_F16, 4), e.f(2), 8, 8, 8, 0); },
          "a->type == TEZO_TYPE_F32" },
        { "acc type b", [](env & e) { tezo_acc(e.ctx, e.f(4), e.t(TEZO_TYPE_F16, 2), 16, 16, 16, 0); },
          "b->type == TEZO_TYPE_F32" },
        { "acc offset past 32 bits", [](env & e) { tezo_acc(e.ctx, e.f(4), e.f(2), 16, 16, 16, (size_t) 1 << 32); },
          "nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX" },
        { "argmax", [](env & e) { tezo_argmax(e.ctx, e.f(4, 3, 2)); }, "tezo_is_matrix(a)" },
        { "repeat", [](env & e) { tezo_repeat(e.ctx, e.f(3), e.f(4)); }, "tezo_can_repeat(a, b)" },
        { "repeat empty", [](env & e) { tezo_repeat(e.ctx, e.f(0), e.f(4)); }, "tezo_can_repeat(a, b)" },
        { "repeat_back", [](env & e) { tezo_repeat_back(e.ctx, e.f(4), e.f(3)); }, "tezo_can_repeat(b, a)" },
        { "concat", [](env & e) { tezo_concat(e.ctx, e.f(8, 4, 3), e.f(8, 5, 3)); },
          "a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[3] == b->ne[3]" },
        { "scale", [](env & e) { tezo_scale(e.ctx, tezo_transpose(e.ctx, e.f(4, 3)), 2.0f); },
          "tezo_is_padded_1d(a)" },
    };
}

} // namespace ops_test
