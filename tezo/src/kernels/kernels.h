// The kernels that exist in more than one instruction set, declared from their two lists (the
// row kernels of kernels/row_kernels.inc and the quantized formats of kernels/formats.inc):
// tezo::cpu::scalar holds the portable forms, always built; tezo::cpu::avx2 the forms built
// with the AVX2 flags; tezo::cpu::arm the arm64 Advanced SIMD forms and tezo::cpu::arm_dotprod
// those built with the 8-bit dot-product instructions. Callers reach them through kernels(), the
// table of the forms this machine runs, which kernels/isa.cpp fills once from the same lists;
// nothing else names an instruction set.
#pragma once

#include "tezo.h"
#include "tezo-quants.h"

#include <atomic>
#include <cstdint>

// Records the lists name only by pointer or reference, defined by the code that uses them: the
// arguments of two row kernels (the CPU engine's) and the routine tables of the tiled matrix kernel.
struct tezo_ew_args;
struct tezo_fa_rows;
struct sgemm_tile_set;
struct sgemm_panel_set;

// List flags: TEZO_IF_<flag>(text) keeps the text for a flag of 1 or 2; TEZO_PICK_<flag>(isa,
// portable) chooses between an instruction-set form and the portable one. The arm64 flags have a
// third value: TEZO_IF_DOT_<flag>(text) keeps the text for 2 only (a dot-product form exists).
#define TEZO_IF_2(...) __VA_ARGS__
#define TEZO_IF_1(...) __VA_ARGS__
#define TEZO_IF_0(...)
#define TEZO_IF_DOT_2(...) __VA_ARGS__
#define TEZO_IF_DOT_1(...)
#define TEZO_IF_DOT_0(...)
#define TEZO_PICK_1(isa, portable) isa
#define TEZO_PICK_0(isa, portable) portable

namespace tezo::cpu {

namespace scalar {
#define TEZO_ROW_KERNEL(name, ret, params, on_avx2, on_arm) ret name params;
#define TEZO_KERNEL_SET(name, type, on_avx2, on_arm) extern const type name;
#include "kernels/row_kernels.inc"
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq) \
    void vec_dot_##name##_##act(int n, float * s, const void * x, const void * y);       \
    void dequantize_row_##name(const block_##name * x, float * y, int64_t k);
#define TEZO_QUANT_ACTIVATION(T, name, avx2_q, arm_q) void quantize_row_##name(const float * x, block_##name * y, int64_t k);
#include "kernels/formats.inc"
} // namespace scalar

namespace avx2 {
#define TEZO_ROW_KERNEL(name, ret, params, on_avx2, on_arm) TEZO_IF_##on_avx2(ret name params;)
#define TEZO_KERNEL_SET(name, type, on_avx2, on_arm) TEZO_IF_##on_avx2(extern const type name;)
#include "kernels/row_kernels.inc"
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq)  \
    TEZO_IF_##avx2_dot(void vec_dot_##name##_##act(int n, float * s, const void * x, const void * y);) \
    TEZO_IF_##avx2_deq(void dequantize_row_##name(const block_##name * x, float * y, int64_t k);)
#define TEZO_QUANT_ACTIVATION(T, name, avx2_q, arm_q) \
    TEZO_IF_##avx2_q(void quantize_row_##name(const float * x, block_##name * y, int64_t k);)
#include "kernels/formats.inc"
} // namespace avx2

namespace arm {
#define TEZO_ROW_KERNEL(name, ret, params, on_avx2, on_arm) TEZO_IF_##on_arm(ret name params;)
#define TEZO_KERNEL_SET(name, type, on_avx2, on_arm) TEZO_IF_##on_arm(extern const type name;)
#include "kernels/row_kernels.inc"
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq)                 \
    TEZO_IF_##arm_dot(void vec_dot_##name##_##act(int n, float * s, const void * x, const void * y);) \
    TEZO_IF_##arm_deq(void dequantize_row_##name(const block_##name * x, float * y, int64_t k);)
#define TEZO_QUANT_ACTIVATION(T, name, avx2_q, arm_q) \
    TEZO_IF_##arm_q(void quantize_row_##name(const float * x, block_##name * y, int64_t k);)
#include "kernels/formats.inc"
} // namespace arm

namespace arm_dotprod {
#define TEZO_ROW_KERNEL(name, ret, params, on_avx2, on_arm) TEZO_IF_DOT_##on_arm(ret name params;)
#define TEZO_KERNEL_SET(name, type, on_avx2, on_arm) TEZO_IF_DOT_##on_arm(extern const type name;)
#include "kernels/row_kernels.inc"
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq)                     \
    TEZO_IF_DOT_##arm_dot(void vec_dot_##name##_##act(int n, float * s, const void * x, const void * y);) \
    TEZO_IF_DOT_##arm_deq(void dequantize_row_##name(const block_##name * x, float * y, int64_t k);)
#define TEZO_QUANT_ACTIVATION(T, name, avx2_q, arm_q) \
    TEZO_IF_DOT_##arm_q(void quantize_row_##name(const float * x, block_##name * y, int64_t k);)
#include "kernels/formats.inc"
} // namespace arm_dotprod

} // namespace tezo::cpu

// Dot products of the floating-point rows (the vec_dot of the F32, F16 and BF16 traits rows),
// calling their kernels through the table (cpu/ops/vec_dot.cpp).
// One call is one pair of rows: bs, bx, by and nrc are not read (these types' nrows is 1).
void tezo_vec_dot_f32(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_f16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_bf16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);

// The public row functions every listed format gets, each calling its kernel through the table
// (quants/dispatch.cpp); tezo-quants.h documents those of the formats it names.
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq)                 \
    void tezo_vec_dot_##name##_##act(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, \
                                     size_t by, int nrc);                                                    \
    void dequantize_row_##name(const block_##name * x, float * y, int64_t k);
#define TEZO_QUANT_ACTIVATION(T, name, avx2_q, arm_q) void quantize_row_##name(const float * x, void * y, int64_t k);
#include "kernels/formats.inc"

namespace tezo::cpu {

// One pointer per kernel of the two lists.
struct kernel_table {
#define TEZO_ROW_KERNEL(name, ret, params, on_avx2, on_arm) ret (*name) params;
#define TEZO_KERNEL_SET(name, type, on_avx2, on_arm) const type * name;
#include "kernels/row_kernels.inc"
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq) \
    void (*vec_dot_##name##_##act)(int n, float * s, const void * x, const void * y);     \
    void (*dequantize_row_##name)(const block_##name * x, float * y, int64_t k);
#define TEZO_QUANT_ACTIVATION(T, name, avx2_q, arm_q) void (*quantize_row_##name)(const float * x, block_##name * y, int64_t k);
#include "kernels/formats.inc"
};

// The table in use, null until the first call of kernels(); select_kernels() fills the tables
// and sets it (kernels/isa.cpp).
extern std::atomic<const kernel_table *> g_kernels;
const kernel_table * select_kernels();

// The kernels of the running machine: the best instruction set it has, or the portable forms
// while the test switch tezo_isa_force_scalar is on. Any thread may call it.
static inline const kernel_table & kernels() {
    const kernel_table * k = g_kernels.load(std::memory_order_acquire);
    return k != nullptr ? *k : *select_kernels();
}

} // namespace tezo::cpu
