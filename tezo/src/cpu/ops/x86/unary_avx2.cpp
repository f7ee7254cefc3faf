// AVX2 forms of the element-wise row functions; every lane computes the portable formula with
// the same roundings (the max and min instructions have the portable NaN rule built in).
#include "cpu/cpu-impl.h"

#include <cmath>
#include <immintrin.h>

namespace tezo::cpu::avx2 {

namespace {

inline __m256 bits(uint32_t u) { return _mm256_castsi256_ps(_mm256_set1_epi32((int) u)); }

// The lane exponential of SILU for 8 lanes: r with y = x / (r + 1).
inline __m256 silu_denominator(__m256 x) {
    const __m256 magic = bits(0x4B400000);
    const __m256 t = _mm256_sub_ps(_mm256_setzero_ps(), x);
    const __m256 z = _mm256_fmadd_ps(t, bits(0x3FB8AA3B), magic);
    const __m256 n = _mm256_sub_ps(z, magic);
    __m256 b = _mm256_fmadd_ps(bits(0xBF317200), n, t);
    b = _mm256_fmadd_ps(bits(0xB5BFBE8E), n, b);
    const __m256i e = _mm256_slli_epi32(_mm256_castps_si256(z), 23);
    const __m256 k = _mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_set1_epi32(0x3F800000)));
    const __m256 u = _mm256_mul_ps(b, b);
    const __m256 j = _mm256_fmadd_ps(
        u, _mm256_fmadd_ps(u, _mm256_fmadd_ps(b, bits(0x3C072010), bits(0x3D2B9F17)),
                           _mm256_fmadd_ps(b, bits(0x3E2AAF33), bits(0x3EFFFEDB))),
        _mm256_mul_ps(b, bits(0x3F7FFFF6)));
    const __m256 r = _mm256_fmadd_ps(k, j, k);
    const __m256 an = _mm256_andnot_ps(bits(0x80000000), n);
    const __m256 mid = _mm256_cmp_ps(an, _mm256_set1_ps(126.0f), _CMP_GT_OQ);
    if (_mm256_movemask_ps(mid) == 0) {
        return r;
    }
    const __m256i d = _mm256_and_si256(
        _mm256_castps_si256(_mm256_cmp_ps(n, _mm256_setzero_ps(), _CMP_LE_OQ)), _mm256_set1_epi32((int) 0x82000000u));
    const __m256 s1 = _mm256_castsi256_ps(_mm256_add_epi32(d, _mm256_set1_epi32(0x7F000000)));
    const __m256 s2 = _mm256_castsi256_ps(_mm256_sub_epi32(e, d));
    const __m256 big = _mm256_cmp_ps(an, _mm256_set1_ps(192.0f), _CMP_GT_OQ);
    const __m256 r_mid = _mm256_mul_ps(_mm256_fmadd_ps(s2, j, s2), s1);
    const __m256 r_big = _mm256_mul_ps(s1, s1);
    return _mm256_blendv_ps(_mm256_blendv_ps(r, r_mid, mid), r_big, big);
}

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

bool ew_row(int32_t kind, int64_t n, float * y, const float * x, const tezo_ew_args & args) {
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
            map8(n, y, x, i, [&](__m256 v) { return _mm256_max_ps(v, zero); });
            break;
        case TEZO_UNARY_OP_GELU: {
            const __m256 lo = _mm256_set1_ps(-10.0f), hi = _mm256_set1_ps(10.0f);
            map8(n, y, x, i, [&](__m256 v) {
                __m256 r = table_lookup(tezo_table_gelu_f16, v);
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
            for (; i < np; i++) {
                y[i] = x[i] / (scalar::silu_lane_denominator(x[i]) + 1.0f);
            }
            for (; i < n; i++) {
                y[i] = x[i] / (expf(-x[i]) + 1.0f);
            }
            return true;
        }
        case TEZO_UNARY_OP_HARDSWISH:
        case TEZO_UNARY_OP_HARDSIGMOID: {
            const bool swish = kind == TEZO_UNARY_OP_HARDSWISH;
            const __m256 three = _mm256_set1_ps(3.0f), six = _mm256_set1_ps(6.0f);
            map8(n, y, x, i, [&](__m256 v) {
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
            map8(n, y, x, i, [&](__m256 v) { return _mm256_max_ps(_mm256_min_ps(v, vmax), vmin); });
            break;
        }
        case TEZO_EW_LEAKY_RELU: {
            const __m256 slope = _mm256_set1_ps(args.negative_slope);
            map8(n, y, x, i, [&](__m256 v) {
                return _mm256_fmadd_ps(slope, _mm256_min_ps(v, zero), _mm256_max_ps(v, zero));
            });
            break;
        }
        default:
            return false;
    }
    // The tail of fewer than 8 elements takes the portable formula.
    scalar::ew_row(kind, n - i, y + i, x + i, args);
    return true;
}

} // namespace tezo::cpu::avx2
