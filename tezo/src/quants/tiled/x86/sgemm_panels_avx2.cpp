// Panel routines of the tiled matrix kernel's packed form with AVX2, FMA and F16C. Each lane does
// what the portable lane model in sgemm_panels.h does (the same products into the same lane, one
// rounding per fused multiply-add), so both forms agree bit for bit; a register holds the 8
// lanes of one (weight row, packed group) exactly as the lane buffer stores them.
#include "kernels/kernels.h"
#include "quants/tiled/sgemm_panels.h"

#include <immintrin.h>

#include <type_traits>

namespace tezo::cpu::avx2 {
namespace {

#define PANEL_UNROLL _Pragma("GCC unroll 16")

// f32: the weight row's four values of a step in both halves, against a packed pair (row 2p in
// the low half, 2p + 1 in the high half). At 6 x 2: 12 accumulators, 2 pair vectors, 1 weight
// vector.
template <int RM, int NG>
struct panel_f32 {
    static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * acc, int64_t ldacc,
                    int64_t steps) {
        const float * A = (const float *) vA;
        const float * B[NG];
        PANEL_UNROLL for (int p = 0; p < NG; p++) {
            B[p] = (const float *) ((const char *) vB + ldb * p);
        }
        __m256 c[RM][NG];
        PANEL_UNROLL for (int i = 0; i < RM; i++) {
            PANEL_UNROLL for (int p = 0; p < NG; p++) {
                c[i][p] = _mm256_loadu_ps(acc + ldacc * i + 8 * p);
            }
        }
        for (int64_t s = 0; s < steps; s++) {
            __m256 b[NG];
            PANEL_UNROLL for (int p = 0; p < NG; p++) {
                b[p] = _mm256_loadu_ps(B[p] + 8 * s);
            }
            PANEL_UNROLL for (int i = 0; i < RM; i++) {
                const __m256 a = _mm256_broadcast_ps((const __m128 *) (A + lda * i + 4 * s));
                PANEL_UNROLL for (int p = 0; p < NG; p++) {
                    c[i][p] = _mm256_fmadd_ps(a, b[p], c[i][p]);
                }
            }
        }
        PANEL_UNROLL for (int i = 0; i < RM; i++) {
            PANEL_UNROLL for (int p = 0; p < NG; p++) {
                _mm256_storeu_ps(acc + ldacc * i + 8 * p, c[i][p]);
            }
        }
    }
};

// f16 (weights widened to f32 beforehand, activations rounded through half precision): one
// register of 8 lanes per (row, activation row). At 4 x 3: 12 accumulators, 3 activation
// vectors, 1 weight vector.
template <int RM, int NG>
struct panel_f16 {
    static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * acc, int64_t ldacc,
                    int64_t steps) {
        const float * A = (const float *) vA;
        const float * B[NG];
        PANEL_UNROLL for (int j = 0; j < NG; j++) {
            B[j] = (const float *) ((const char *) vB + ldb * j);
        }
        __m256 c[RM][NG];
        PANEL_UNROLL for (int i = 0; i < RM; i++) {
            PANEL_UNROLL for (int j = 0; j < NG; j++) {
                c[i][j] = _mm256_loadu_ps(acc + ldacc * i + 8 * j);
            }
        }
        for (int64_t s = 0; s < steps; s++) {
            __m256 b[NG];
            PANEL_UNROLL for (int j = 0; j < NG; j++) {
                b[j] = _mm256_loadu_ps(B[j] + 8 * s);
            }
            PANEL_UNROLL for (int i = 0; i < RM; i++) {
                const __m256 a = _mm256_loadu_ps(A + lda * i + 8 * s);
                PANEL_UNROLL for (int j = 0; j < NG; j++) {
                    c[i][j] = _mm256_fmadd_ps(a, b[j], c[i][j]);
                }
            }
        }
        PANEL_UNROLL for (int i = 0; i < RM; i++) {
            PANEL_UNROLL for (int j = 0; j < NG; j++) {
                _mm256_storeu_ps(acc + ldacc * i + 8 * j, c[i][j]);
            }
        }
    }
};

// Blocks against packed q8_0 pairs. The weight block's 16-byte halves are broadcast to both
// register halves and meet the pair's halves (row 2p low, 2p + 1 high); per half, the 8-bit
// multiply-add forms exact sums of two products and the 16-bit one against ones of four, so that
// adding the low-values and high-values results gives lane q of each row in order.
//
// q8_0 weights: signed against signed, as |a| times b with a's sign (both forms exact: |a| <= 128
// and the activations' codes, made by our own quantizer, stay within +-127, so a pair of products
// stays below 2^15 even for a weight code of -128).
// q4_0 weights: the nibbles (0..15) against b, the low-values and high-values sums joined in 16
// bits (four products, at most 4 * 15 * 128), and the offset of 8 taken off as 8 times the
// lane's activation sum, which the packing computed.
template <typename TA>
struct panel_q0 {
    static constexpr bool Q4 = std::is_same_v<TA, block_q4_0>;

    template <int RM, int NG>
    struct of {
        static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * acc, int64_t ldacc,
                        int64_t steps) {
            const TA * A = (const TA *) vA;
            const sgemm_q8_pair * B[NG];
            PANEL_UNROLL for (int p = 0; p < NG; p++) {
                B[p] = (const sgemm_q8_pair *) ((const char *) vB + ldb * p);
            }
            const __m256i ones = _mm256_set1_epi16(1);
            const __m256i low4 = _mm256_set1_epi8(0x0F);
            __m256 c[RM][NG];
            PANEL_UNROLL for (int i = 0; i < RM; i++) {
                PANEL_UNROLL for (int p = 0; p < NG; p++) {
                    c[i][p] = _mm256_loadu_ps(acc + ldacc * i + 8 * p);
                }
            }
            for (int64_t s = 0; s < steps; s++) {
                PANEL_UNROLL for (int i = 0; i < RM; i++) {
                    const TA & a = A[lda * i + s];
                    const __m256 da = _mm256_set1_ps(_cvtsh_ss(a.d));
                    __m256i alo, ahi, ulo, uhi;
                    if constexpr (Q4) {
                        const __m256i q = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) a.qs));
                        ulo = _mm256_and_si256(q, low4);
                        uhi = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
                        alo = ahi = ulo;
                    } else {
                        alo = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) a.qs));
                        ahi = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) (a.qs + 16)));
                        ulo = _mm256_abs_epi8(alo);
                        uhi = _mm256_abs_epi8(ahi);
                    }
                    PANEL_UNROLL for (int p = 0; p < NG; p++) {
                        const sgemm_q8_pair & b = B[p][s];
                        const __m256i blo = _mm256_loadu_si256((const __m256i *) b.lo);
                        const __m256i bhi = _mm256_loadu_si256((const __m256i *) b.hi);
                        __m256i lanes;
                        if constexpr (Q4) {
                            const __m256i sum16 = _mm256_add_epi16(_mm256_maddubs_epi16(ulo, blo),
                                                                   _mm256_maddubs_epi16(uhi, bhi));
                            lanes = _mm256_sub_epi32(_mm256_madd_epi16(sum16, ones),
                                                     _mm256_loadu_si256((const __m256i *) b.off));
                        } else {
                            const __m256i plo = _mm256_maddubs_epi16(ulo, _mm256_sign_epi8(blo, alo));
                            const __m256i phi = _mm256_maddubs_epi16(uhi, _mm256_sign_epi8(bhi, ahi));
                            lanes = _mm256_add_epi32(_mm256_madd_epi16(plo, ones), _mm256_madd_epi16(phi, ones));
                        }
                        const __m256 ds = _mm256_mul_ps(da, _mm256_loadu_ps(b.d));
                        c[i][p] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes), ds, c[i][p]);
                    }
                }
            }
            PANEL_UNROLL for (int i = 0; i < RM; i++) {
                PANEL_UNROLL for (int p = 0; p < NG; p++) {
                    _mm256_storeu_ps(acc + ldacc * i + 8 * p, c[i][p]);
                }
            }
        }
    };
};

// q4_K against groups of eight q8_K rows. Per 32-value group of the block, the 8-bit
// multiply-add forms the nibbles' products with a row's codes in pairs (at most 2 * 15 * 128) and
// the 16-bit one scales them by the group's 6-bit scale into the row's 32-bit sums; after the
// block the eight rows' sums fold into one register, a lane per row, and the float steps of the
// dot product run for the eight rows at once.
template <int RM, int NG>
struct panel_q4_K {
    // The eight sums of eight registers: lane j of the result is the sum of the lanes of s[j].
    static inline __m256i fold(const __m256i (&s)[8]) {
        const __m256i t0 = _mm256_hadd_epi32(s[0], s[1]), t1 = _mm256_hadd_epi32(s[2], s[3]);
        const __m256i t2 = _mm256_hadd_epi32(s[4], s[5]), t3 = _mm256_hadd_epi32(s[6], s[7]);
        const __m256i u0 = _mm256_hadd_epi32(t0, t1), u1 = _mm256_hadd_epi32(t2, t3);
        return _mm256_add_epi32(_mm256_permute2x128_si256(u0, u1, 0x20), _mm256_permute2x128_si256(u0, u1, 0x31));
    }

    static void run(const void * vA, int64_t lda, const void * vB, int64_t ldb, float * acc, int64_t ldacc,
                    int64_t steps) {
        const block_q4_K * A = (const block_q4_K *) vA;
        const __m256i low4 = _mm256_set1_epi8(0x0F);
        for (int64_t s = 0; s < steps; s++) {
            PANEL_UNROLL for (int i = 0; i < RM; i++) {
                const block_q4_K & a = A[lda * i + s];
                uint8_t sc[8], m[8];
                for (int g = 0; g < 8; g++) {
                    unpack_k_scale_min(g, a.scales, &sc[g], &m[g]);
                }
                const __m256 d = _mm256_set1_ps(_cvtsh_ss(a.d));
                const __m256 dmin = _mm256_set1_ps(_cvtsh_ss(a.dmin));
                PANEL_UNROLL for (int p = 0; p < NG; p++) {
                    const sgemm_q8K_group & b = ((const sgemm_q8K_group *) ((const char *) vB + ldb * p))[s];
                    __m256i sums[8];
                    PANEL_UNROLL for (int j = 0; j < 8; j++) {
                        sums[j] = _mm256_setzero_si256();
                    }
                    PANEL_UNROLL for (int h = 0; h < 4; h++) {
                        const __m256i q = _mm256_loadu_si256((const __m256i *) (a.qs + 32 * h));
                        const __m256i lo = _mm256_and_si256(q, low4);
                        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
                        const __m256i sc_lo = _mm256_set1_epi16(sc[2 * h]);
                        const __m256i sc_hi = _mm256_set1_epi16(sc[2 * h + 1]);
                        PANEL_UNROLL for (int j = 0; j < 8; j++) {
                            const __m256i y0 = _mm256_loadu_si256((const __m256i *) (b.qs[j] + 64 * h));
                            const __m256i y1 = _mm256_loadu_si256((const __m256i *) (b.qs[j] + 64 * h + 32));
                            const __m256i p0 = _mm256_madd_epi16(_mm256_maddubs_epi16(lo, y0), sc_lo);
                            const __m256i p1 = _mm256_madd_epi16(_mm256_maddubs_epi16(hi, y1), sc_hi);
                            sums[j] = _mm256_add_epi32(sums[j], _mm256_add_epi32(p0, p1));
                        }
                    }
                    const __m256i isum = fold(sums);
                    __m256i summs = _mm256_setzero_si256();
                    PANEL_UNROLL for (int t = 0; t < 4; t++) {
                        const __m256i mins = _mm256_set1_epi32((int32_t) ((uint32_t) m[2 * t] | ((uint32_t) m[2 * t + 1] << 16)));
                        summs = _mm256_add_epi32(summs, _mm256_madd_epi16(_mm256_loadu_si256((const __m256i *) b.bsums[t]), mins));
                    }
                    const __m256 db = _mm256_loadu_ps(b.d);
                    float * c = acc + ldacc * i + 8 * p;
                    const __m256 inner = _mm256_fnmadd_ps(_mm256_mul_ps(db, dmin), _mm256_cvtepi32_ps(summs), _mm256_loadu_ps(c));
                    _mm256_storeu_ps(c, _mm256_fmadd_ps(_mm256_mul_ps(db, d), _mm256_cvtepi32_ps(isum), inner));
                }
            }
        }
    }
};

#undef PANEL_UNROLL

} // namespace

const sgemm_panel_set sgemm_panels = {
    true,
    sgemm_make_panels<sgemm_panel_set::F32_RM, sgemm_panel_set::F32_NG, panel_f32>(),
    sgemm_make_panels<sgemm_panel_set::F16_RM, sgemm_panel_set::F16_NG, panel_f16>(),
    sgemm_make_panels<sgemm_panel_set::Q0_RM, sgemm_panel_set::Q0_NG, panel_q0<block_q8_0>::of>(),
    sgemm_make_panels<sgemm_panel_set::Q0_RM, sgemm_panel_set::Q0_NG, panel_q0<block_q4_0>::of>(),
    sgemm_make_panels<sgemm_panel_set::Q4K_RM, sgemm_panel_set::Q4K_NG, panel_q4_K>(),
};

} // namespace tezo::cpu::avx2
