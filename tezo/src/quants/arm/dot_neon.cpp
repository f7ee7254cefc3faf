// Quantized dot products with plain Advanced SIMD: 8-bit products widened to 16 bits and their
// pair sums to 32, the forms of every arm64 core. One per format whose list row has them.
#include "quants/arm/dot_neon.h"

namespace tezo::cpu::arm {

using dots = quant_dots<i8_neon>;

#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq) \
    TEZO_IF_##arm_dot(void vec_dot_##name##_##act(int n, float * s, const void * x, const void * y) { dots::name(n, s, x, y); })
#include "kernels/formats.inc"

} // namespace tezo::cpu::arm
