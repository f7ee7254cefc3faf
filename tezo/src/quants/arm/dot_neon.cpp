// Quantized dot products with plain Advanced SIMD: 8-bit products widened to 16 bits and their
// pair sums to 32, the forms of every arm64 core.
#include "quants/arm/dot_neon.h"

namespace tezo::cpu::arm {

using d = quant_dots<i8_neon>;

void vec_dot_q4_0_q8_0(int n, float * s, const void * x, const void * y) { d::q4_0(n, s, x, y); }
void vec_dot_q4_1_q8_1(int n, float * s, const void * x, const void * y) { d::q4_1(n, s, x, y); }
void vec_dot_q5_0_q8_0(int n, float * s, const void * x, const void * y) { d::q5_0(n, s, x, y); }
void vec_dot_q5_1_q8_1(int n, float * s, const void * x, const void * y) { d::q5_1(n, s, x, y); }
void vec_dot_q8_0_q8_0(int n, float * s, const void * x, const void * y) { d::q8_0(n, s, x, y); }
void vec_dot_q2_K_q8_K(int n, float * s, const void * x, const void * y) { d::q2_K(n, s, x, y); }
void vec_dot_q3_K_q8_K(int n, float * s, const void * x, const void * y) { d::q3_K(n, s, x, y); }
void vec_dot_q4_K_q8_K(int n, float * s, const void * x, const void * y) { d::q4_K(n, s, x, y); }
void vec_dot_q5_K_q8_K(int n, float * s, const void * x, const void * y) { d::q5_K(n, s, x, y); }
void vec_dot_q6_K_q8_K(int n, float * s, const void * x, const void * y) { d::q6_K(n, s, x, y); }

} // namespace tezo::cpu::arm
