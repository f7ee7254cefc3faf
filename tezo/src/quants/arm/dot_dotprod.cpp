// Quantized dot products with the 8-bit dot-product instructions (four products summed into each
// 32-bit lane), for the cores that have them.
#include "quants/arm/dot_neon.h"

namespace tezo::cpu::arm_dotprod {

using d = quant_dots<i8_dotprod>;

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

} // namespace tezo::cpu::arm_dotprod
