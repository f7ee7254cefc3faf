// K-quant dot products, scalar form: the fallback and the oracle of the AVX2 form. Integer sums
// are exact; the float step per block (quants_impl.h, kq_dot) fixes the result bit for bit.
#include "quants/quants_impl.h"
#include "kernels/kernels.h"

namespace {

// ---------------------------------------------------------------------------------------------
// K-quant formats, one q8_K block per weight block.

int code_q2(const uint8_t * qs, int v) {
    const int h = v / 128, r = v % 128;
    return (qs[32 * h + r % 32] >> (2 * (r / 32))) & 3;
}

kq_sums sums_q2_K(const block_q2_K & x, const block_q8_K & y) {
    kq_sums t{ 0, 0 };
    for (int g = 0; g < 16; g++) {
        int sum = 0;
        for (int i = 16 * g; i < 16 * g + 16; i++) sum += code_q2(x.qs, i) * y.qs[i];
        t.isum += (x.scales[g] & 15) * sum;
        t.summs += (x.scales[g] >> 4) * y.bsums[g];
    }
    return t;
}

kq_sums sums_q3_K(const block_q3_K & x, const block_q8_K & y) {
    int8_t codes[16];
    unpack_q3_k_scales(x.scales, codes);
    kq_sums t{ 0, 0 };
    for (int g = 0; g < 16; g++) {
        int sum = 0;
        for (int i = 16 * g; i < 16 * g + 16; i++) {
            int q = code_q2(x.qs, i);
            if (!((x.hmask[i % 32] >> (i / 32)) & 1)) q -= 4;
            sum += q * y.qs[i];
        }
        t.isum += (codes[g] - 32) * sum;
    }
    return t;
}

// q4_K and q5_K: scales times sums per group of 32, mins times pairs of bsums.
template <typename B, bool FifthBit>
kq_sums sums_k(const B & x, const block_q8_K & y) {
    kq_sums t{ 0, 0 };
    for (int g = 0; g < 8; g++) {
        uint8_t sc, m;
        unpack_k_scale_min(g, x.scales, &sc, &m);
        const uint8_t * qs = x.qs + 32 * (g / 2);
        const int shift = 4 * (g % 2);
        int sum = 0;
        for (int l = 0; l < 32; l++) {
            int q = (qs[l] >> shift) & 15;
            if constexpr (FifthBit) {
                q |= ((x.qh[l] >> g) & 1) << 4;
            }
            sum += q * y.qs[32 * g + l];
        }
        t.isum += sc * sum;
        t.summs += m * (y.bsums[2 * g] + y.bsums[2 * g + 1]);
    }
    return t;
}

// The 6-bit codes with the -32 applied through bsums.
kq_sums sums_q6_K(const block_q6_K & x, const block_q8_K & y) {
    int isum = 0, bsum = 0;
    for (int g = 0; g < 16; g++) {
        int sum = 0;
        for (int v = 16 * g; v < 16 * g + 16; v++) {
            const int h = v / 128, r = v % 128, kk = r / 32, l = r % 32;
            const int low = (x.ql[64 * h + l + 32 * (kk % 2)] >> (kk < 2 ? 0 : 4)) & 15;
            const int high = (x.qh[32 * h + l] >> (2 * kk)) & 3;
            sum += (low | (high << 4)) * y.qs[v];
        }
        isum += x.scales[g] * sum;
        bsum += x.scales[g] * y.bsums[g];
    }
    return { isum - 32 * bsum, 0 };
}

} // namespace

// The portable forms, named as the list of formats names them.
namespace tezo::cpu::scalar {

void vec_dot_q2_K_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot<block_q2_K, sums_q2_K, kq_step::min_first>(n, x, y); }
void vec_dot_q3_K_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot<block_q3_K, sums_q3_K, kq_step::scale_only>(n, x, y); }
void vec_dot_q4_K_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot<block_q4_K, sums_k<block_q4_K, false>, kq_step::min_first>(n, x, y); }
void vec_dot_q5_K_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot<block_q5_K, sums_k<block_q5_K, true>, kq_step::min_added>(n, x, y); }
void vec_dot_q6_K_q8_K(int n, float * s, const void * x, const void * y) { *s = kq_dot<block_q6_K, sums_q6_K, kq_step::scale_only>(n, x, y); }

} // namespace tezo::cpu::scalar
