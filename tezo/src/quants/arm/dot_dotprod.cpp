// Quantized dot products with the 8-bit dot-product instructions (four products summed into each
// 32-bit lane), for the cores that have them. One per format whose list row has them.
#include "quants/arm/dot_neon.h"

namespace tezo::cpu::arm_dotprod {

using dots = quant_dots<i8_dotprod>;

#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq) \
    TEZO_IF_DOT_##arm_dot(void vec_dot_##name##_##act(int n, float * s, const void * x, const void * y) { dots::name(n, s, x, y); })
#include "kernels/formats.inc"

} // namespace tezo::cpu::arm_dotprod
