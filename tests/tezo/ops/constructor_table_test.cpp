// Walks every row of the constructor tables: result type, shape and strides, op_params,
// sources, view or own data, name and gradient marking, then each first broken precondition.
#include "op_cases.h"

#include <gtest/gtest.h>

namespace ops_test {

// Builds a pattern that matches one whole assertion line: any file path, a line number, then the
// condition with its regex characters escaped. For example ne0*ne1 becomes ne0\*ne1, so the star
// is matched as a star and not as a repeat.
std::string assert_regex(const char * text) {
    std::string re = "TEZO_ASSERT: [^\n]*:[0-9]+: ";
    for (const char * p = text; *p != '\0'; p++) {
        if (strchr(".[]()*+?{}|^$\\", *p) != nullptr) {
            re += '\\';
        }
        re += *p;
    }
    // The newline stops a condition from matching a longer one that starts the same way: without
    // it "tezo_nelements(a) == ne0" would also accept "tezo_nelements(a) == ne0*ne1".
    re += '\n';
    return re;
}

namespace {

using OpTable = ctx_fixture;
using OpTableDeathTest = ctx_fixture;

// Row cannot be deduced from a braced list, so callers name it. The rows come from a temporary
// vector that lives until the inner loop ends, which is why they can be moved out.
template <typename Row> std::vector<Row> join(std::initializer_list<std::vector<Row> (*)()> families) {
    std::vector<Row> rows;
    for (auto family : families) {
        for (Row & row : family()) {
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

std::vector<op_case> all_cases() {
    return join<op_case>({ elementwise_cases, shape_cases, matrix_cases, image_cases, attention_cases });
}

std::vector<death_case> all_deaths() {
    return join<death_case>({ elementwise_deaths, shape_deaths, matrix_deaths, image_deaths, attention_deaths });
}

void check_node(const op_case & c, const env & e, const tezo_tensor * r) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->op, c.op);
    EXPECT_EQ(r->type, c.type);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(r->ne[i], c.ne[i]) << "ne[" << i << "]";
    }

    // A stride of 0 in the first place means the row gave none, and the result then has to be
    // dense.
    if (c.nb[0] != 0) {
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(r->nb[i], c.nb[i]) << "nb[" << i << "]";
        }
    } else {
        EXPECT_TRUE(tezo_is_contiguous(r));
    }

    // The loop covers the full op_params array, so a stray value behind the listed slots fails
    // too.
    const int n_slots = TEZO_MAX_OP_PARAMS / sizeof(int32_t);
    for (int i = 0; i < n_slots; i++) {
        const int32_t want = i < (int) c.params.size() ? c.params[i] : 0;
        EXPECT_EQ(r->op_params[i], want) << "op_params slot " << i;
    }

    for (int i = 0; i < TEZO_MAX_SRC; i++) {
        const tezo_tensor * want = nullptr;
        if (i < (int) c.srcs.size()) {
            want = c.srcs[i] == RESULT ? r : e.operand(c.srcs[i]);
        }
        EXPECT_EQ(r->src[i], want) << "src[" << i << "]";
    }

    if (c.view_of == NOT_VIEW) {
        EXPECT_EQ(r->view_src, nullptr);
        EXPECT_NE(r->data, nullptr);
    } else {
        const tezo_tensor * op = e.operand(c.view_of);
        // A view of a view records the tensor that owns the data, so the expected base is one step
        // further when the operand is itself a view.
        const tezo_tensor * base = op->view_src ? op->view_src : op;
        EXPECT_EQ(r->view_src, base);
        EXPECT_EQ(r->data, (char *) base->data + r->view_offs);
    }
    EXPECT_STREQ(r->name, c.name);
}

void build_with_gradients(tezo_context * ctx, const op_case & c) {
    env e;
    e.ctx = ctx;
    e.grads = true;
    c.make(e);
}

// Gradients stay off here, so the abort comes from the broken argument and not from a refused
// gradient.
void break_precondition(tezo_context * ctx, const death_case & c) {
    env e;
    e.ctx = ctx;
    c.make(e);
}

} // namespace

TEST_F(OpTable, EveryConstructorBuildsItsNode) {
    for (const op_case & c : all_cases()) {
        for (bool grads : { false, true }) {
            SCOPED_TRACE(std::string(c.label) + (grads ? " with gradients" : ""));
            // A new env per pass keeps operand lookup by name from finding tensors of an earlier
            // row. All passes still allocate from the one context of the fixture, which has to be
            // large enough for the whole table.
            env e{ ctx, grads, {} };
            if (grads && c.grad == grad_rule::refuses) {
                continue;   // covered by the death test below
            }
            tezo_tensor * r = c.make(e);
            check_node(c, e, r);
            const bool marked = grads && c.grad == grad_rule::marks;
            if (marked) {
                ASSERT_NE(r->grad, nullptr);
                EXPECT_TRUE(tezo_are_same_shape(r->grad, r));
                EXPECT_TRUE(tezo_is_contiguous(r->grad));
                EXPECT_EQ(r->grad->type, r->type);
            } else {
                EXPECT_EQ(r->grad, nullptr);
            }
        }
    }
}

TEST_F(OpTableDeathTest, RefusedGradients) {
    for (const op_case & c : all_cases()) {
        if (c.grad != grad_rule::refuses) {
            continue;
        }
        SCOPED_TRACE(c.label);
        // The statement runs in a child process, so the abort leaves this loop and its context as
        // they were.
        EXPECT_DEATH(build_with_gradients(ctx, c), assert_regex("false"));
    }
}

TEST_F(OpTableDeathTest, FirstBrokenPrecondition) {
    for (const death_case & c : all_deaths()) {
        SCOPED_TRACE(c.label);
        EXPECT_DEATH(break_precondition(ctx, c), assert_regex(c.text));
    }
}

} // namespace ops_test
