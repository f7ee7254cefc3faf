// AVX2 forms of the element-wise row functions; every lane computes the portable formula with
// the same roundings (the max and min instructions have the portable NaN rule built in).
#include "cpu/cpu_impl.h"
#include "kernels/kernels.h"
#include "cpu/ops/x86/lane_exp_avx2.h"

#include <cmath>
#include <immintrin.h>

namespace tezo::cpu::avx2 {

namespace {

inline __m256 bits(uint32_t u) { return _mm256_castsi256_ps(_mm256_set1_epi32((int) u)); }

// Rounds each lane to f16 and uses its 16-bit pattern as the index, so the table needs an entry
// for all 65536 patterns, NaNs and infinities included. The entries are f16 too, so both the input
// and the result carry only f16 precision.
inline __m256 table_lookup(const tezo_fp16_t * table, __m256 x) {
    alignas(32) uint16_t h[8];
    _mm_store_si128((__m128i *) h, _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT));
    for (uint16_t & v : h) {
        v = table[v];
    }
    return _mm256_cvtph_ps(_mm_load_si128((const __m128i *) h));
}

template <typename F>
void map8(int64_t n, float * y, const float * x, int64_t & i, F f) {
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, f(_mm256_loadu_ps(x + i)));
    }
}

} // namespace

// Each vector case handles the whole blocks of eight and breaks to the shared scalar tail: with n
// = 19, map8 leaves i at 16 and the tail gets 3 elements. SILU and the default case finish the row
// themselves and return.
void ew_row(int32_t kind, int64_t n, float * y, const float * x, const tezo_ew_args & args) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 sign = bits(0x80000000);
    int64_t i = 0;
    switch (kind) {
        case TEZO_UNARY_OP_ABS:
            map8(n, y, x, i, [&](__m256 v) { return _mm256_andnot_ps(sign, v); });
            break;
        case TEZO_UNARY_OP_SGN:
            map8(n, y, x, i, [&](__m256 v) {
                // The two masks never overlap, and for zeros and NaN both are clear, so those
                // lanes give +0.
                return _mm256_or_ps(_mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_GT_OQ), one),
                                    _mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_LT_OQ), _mm256_set1_ps(-1.0f)));
            });
            break;
        case TEZO_UNARY_OP_NEG:
            map8(n, y, x, i, [&](__m256 v) { return _mm256_xor_ps(sign, v); });
            break;
        case TEZO_UNARY_OP_STEP:
            map8(n, y, x, i, [&](__m256 v) { return _mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_GT_OQ), one); });
            break;
        case TEZO_UNARY_OP_RELU:
            // The operand order matters: the instruction returns its second operand for a NaN or
            // for two zeros, so NaN and -0 both give +0.
            map8(n, y, x, i, [&](__m256 v) { return _mm256_max_ps(v, zero); });
            break;
        case TEZO_UNARY_OP_GELU: {
            const __m256 lo = _mm256_set1_ps(-10.0f), hi = _mm256_set1_ps(10.0f);
            map8(n, y, x, i, [&](__m256 v) {
                __m256 r = table_lookup(tezo_table_gelu_f16, v);
                // At or below -10 the result is zero, and at or above 10 it is the input itself,
                // at full f32 precision instead of the table's f16. A NaN fails both compares and
                // keeps its table entry.
                r = _mm256_blendv_ps(r, zero, _mm256_cmp_ps(v, lo, _CMP_LE_OQ));
                return _mm256_blendv_ps(r, v, _mm256_cmp_ps(v, hi, _CMP_GE_OQ));
            });
            break;
        }
        case TEZO_UNARY_OP_GELU_QUICK:
            map8(n, y, x, i, [&](__m256 v) { return table_lookup(tezo_table_gelu_quick_f16, v); });
            break;
        case TEZO_UNARY_OP_SILU: {
            map8(n, y, x, i, [&](__m256 v) { return _mm256_div_ps(v, _mm256_add_ps(silu_denominator(v), one)); });
            // A last whole group of four still takes the lane exponential.
            const int64_t np = n & ~(int64_t) 3;
            // At most one group of four is left here. With n = 15, map8 covers 0 to 7, this loop 8
            // to 11, and expf the last three. The split depends on the position in the whole row,
            // so changing it can change the last bits of results.
            for (; i < np; i++) {
                y[i] = x[i] / (scalar::silu_lane_denominator(x[i]) + 1.0f);
            }
            for (; i < n; i++) {
                y[i] = x[i] / (expf(-x[i]) + 1.0f);
            }
            return;
        }
        case TEZO_UNARY_OP_HARDSWISH:
        case TEZO_UNARY_OP_HARDSIGMOID: {
            const bool swish = kind == TEZO_UNARY_OP_HARDSWISH;
            const __m256 three = _mm256_set1_ps(3.0f), six = _mm256_set1_ps(6.0f);
            map8(n, y, x, i, [&](__m256 v) {
                // For v = 1.5, h is 4.5 / 6 = 0.75 and the swish form gives 1.125. A NaN becomes 0
                // at the max, so hardsigmoid returns 0, while hardswish still returns NaN through
                // the product with v.
                const __m256 h = _mm256_min_ps(_mm256_max_ps(_mm256_div_ps(_mm256_add_ps(v, three), six), zero), one);
                return swish ? _mm256_mul_ps(v, h) : h;
            });
            break;
        }
        case TEZO_EW_SQR:
            map8(n, y, x, i, [&](__m256 v) { return _mm256_mul_ps(v, v); });
            break;
        case TEZO_EW_SQRT:
            map8(n, y, x, i, [&](__m256 v) { return _mm256_sqrt_ps(v); });
            break;
        case TEZO_EW_CLAMP: {
            const __m256 vmin = _mm256_set1_ps(args.min), vmax = _mm256_set1_ps(args.max);
            // The upper bound is applied first, so if min exceeds max every lane becomes min. A
            // NaN takes vmax at the inner step.
            map8(n, y, x, i, [&](__m256 v) { return _mm256_max_ps(_mm256_min_ps(v, vmax), vmin); });
            break;
        }
        case TEZO_EW_LEAKY_RELU: {
            const __m256 slope = _mm256_set1_ps(args.negative_slope);
            map8(n, y, x, i, [&](__m256 v) {
                // One of the two terms is zero for any ordered input: with slope 0.5, v = -2 gives
                // 0.5 * -2 + 0 = -1, and v = 3 gives 0 + 3.
                return _mm256_fmadd_ps(slope, _mm256_min_ps(v, zero), _mm256_max_ps(v, zero));
            });
            break;
        }
        default:
            // A kind without a vector form takes the portable one whole.
            scalar::ew_row(kind, n, y, x, args);
            return;
    }
    // The tail of fewer than 8 elements takes the portable formula.
    scalar::ew_row(kind, n - i, y + i, x + i, args);
}

} // namespace tezo::cpu::avx2
