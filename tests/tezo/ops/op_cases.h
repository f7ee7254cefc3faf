// The table that walks every operation constructor: each row builds one node from fresh
// operands and states what the node must hold.
#pragma once

#include "tezo.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace ops_test {

// Fresh operands for one row. The named forms give each operand the name of its argument
// position ("a", "b", ...), because the order in which a call's arguments are evaluated is
// unspecified; rows refer to their operands by those names. With grads set, every operand is a
// trainable parameter, so any listed operand would mark the result.
struct env {
    tezo_context * ctx = nullptr;
    bool grads = false;
    std::vector<tezo_tensor *> operands;

    tezo_tensor * t(const char * name, tezo_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        tezo_tensor * x = tezo_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
        tezo_set_name(x, name);
        if (grads) {
            tezo_set_param(ctx, x);
        }
        operands.push_back(x);
        return x;
    }
    tezo_tensor * f(const char * name, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return t(name, TEZO_TYPE_F32, ne0, ne1, ne2, ne3);
    }
    tezo_tensor * i32(const char * name, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return t(name, TEZO_TYPE_I32, ne0, ne1, ne2, ne3);
    }
    // Unnamed operands, for rows that only break a precondition.
    tezo_tensor * t(tezo_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return t("", type, ne0, ne1, ne2, ne3);
    }
    tezo_tensor * f(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return t("", TEZO_TYPE_F32, ne0, ne1, ne2, ne3);
    }
    tezo_tensor * i32(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return t("", TEZO_TYPE_I32, ne0, ne1, ne2, ne3);
    }

    // The operand created for argument position i (0 is "a").
    tezo_tensor * operand(int i) const {
        const char name[2] = { (char) ('a' + i), '\0' };
        for (tezo_tensor * x : operands) {
            if (strcmp(x->name, name) == 0) {
                return x;
            }
        }
        return nullptr;
    }
};

enum class grad_rule { marks, never, refuses };
using G = grad_rule;

inline constexpr tezo_type F32 = TEZO_TYPE_F32;
inline constexpr tezo_type F16 = TEZO_TYPE_F16;
inline constexpr tezo_type I32 = TEZO_TYPE_I32;

inline constexpr int RESULT = -1;    // a source that is the result itself
inline constexpr int NOT_VIEW = -2;  // the result owns its data

struct op_case {
    const char * label;
    std::function<tezo_tensor *(env &)> make;
    tezo_op op;
    tezo_type type;
    std::array<int64_t, 4> ne;
    std::vector<int32_t> params;  // leading op_params slots; all later slots must be 0
    std::vector<int> srcs;        // operand positions (0 is "a") in source order, RESULT for the result
    int view_of;                  // position of the operand whose data the result shows, or NOT_VIEW
    grad_rule grad;
    const char * name = "";       // the result's name
    std::array<size_t, 4> nb = {};  // expected strides; all 0: dense
};

// The first precondition a constructor checks, broken.
struct death_case {
    const char * label;
    std::function<void(env &)> make;
    const char * text;           // the assertion text exactly
};

inline int32_t bits(float f) {
    int32_t i;
    memcpy(&i, &f, sizeof(i));
    return i;
}

// The two slots a 64-bit value (pointer or size) spans, low half first.
inline std::array<int32_t, 2> slots64(uint64_t v) {
    std::array<int32_t, 2> s;
    memcpy(s.data(), &v, sizeof(v));
    return s;
}

template <typename F> inline std::array<int32_t, 2> fn_slots(F * fn) {
    uint64_t v;
    static_assert(sizeof(fn) == sizeof(v));
    memcpy(&v, &fn, sizeof(v));
    return slots64(v);
}

// A fresh allocating context per test.
struct ctx_fixture : testing::Test {
    tezo_context * ctx = nullptr;
    void SetUp() override { ctx = tezo_init({ 64 << 20, nullptr, false }); }
    void TearDown() override { tezo_free(ctx); }
};

// Rows of each constructor family.
std::vector<op_case> elementwise_cases();
std::vector<death_case> elementwise_deaths();
std::vector<op_case> shape_cases();
std::vector<death_case> shape_deaths();
std::vector<op_case> matrix_cases();
std::vector<death_case> matrix_deaths();
std::vector<op_case> image_cases();
std::vector<death_case> image_deaths();
std::vector<op_case> attention_cases();
std::vector<death_case> attention_deaths();

// Regular expression matching the assertion line for an exact condition text.
std::string assert_regex(const char * text);

} // namespace ops_test
