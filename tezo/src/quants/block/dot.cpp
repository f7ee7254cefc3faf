// Dot products of the 32-value formats, scalar form: the fallback and the oracle of the AVX2 form.
// Integer sums are exact; the float grouping (four lanes per block, even and odd accumulator
// sets, fused multiply-adds where written) fixes the result bit for bit.
#include "quants/quants_impl.h"
#include "kernels/kernels.h"

namespace {

// ---------------------------------------------------------------------------------------------
// 32-value formats: weight codes as signed bytes, four integer lanes per block; lane k sums the
// products at positions 4k..4k+3 and 16+4k..16+4k+3.

void lanes_of(const int * wq, const int8_t * yq, int * lane) {
    for (int k = 0; k < 4; k++) {
        int sum = 0;
        for (int i = 0; i < 4; i++) {
            sum += wq[4 * k + i] * yq[4 * k + i] + wq[16 + 4 * k + i] * yq[16 + 4 * k + i];
        }
        lane[k] = sum;
    }
}

void codes_q4_0(const block_q4_0 & b, int * q) {
    for (int j = 0; j < 16; j++) {
        q[j] = (b.qs[j] & 15) - 8;
        q[j + 16] = (b.qs[j] >> 4) - 8;
    }
}
void codes_q4_1(const block_q4_1 & b, int * q) {
    for (int j = 0; j < 16; j++) {
        q[j] = b.qs[j] & 15;
        q[j + 16] = b.qs[j] >> 4;
    }
}
template <typename B>
void codes_q5(const B & b, int * q, int offset) {
    uint32_t qh;
    memcpy(&qh, b.qh, 4);
    for (int j = 0; j < 16; j++) {
        q[j] = ((b.qs[j] & 15) | (int) (((qh >> j) & 1) << 4)) - offset;
        q[j + 16] = ((b.qs[j] >> 4) | (int) (((qh >> (j + 16)) & 1) << 4)) - offset;
    }
}
void codes_q5_0(const block_q5_0 & b, int * q) { codes_q5(b, q, 16); }
void codes_q5_1(const block_q5_1 & b, int * q) { codes_q5(b, q, 0); }
void codes_q8_0(const block_q8_0 & b, int * q) {
    for (int i = 0; i < 32; i++) q[i] = b.qs[i];
}

struct lane_acc {
    float even[4] = { 0, 0, 0, 0 };
    float odd[4] = { 0, 0, 0, 0 };

    static void add(float * acc, const int * lane, float p) {
        for (int k = 0; k < 4; k++) acc[k] = fmaf((float) lane[k], p, acc[k]);
    }
    float result() const {
        const float e = (even[0] + even[1]) + (even[2] + even[3]);
        const float o = (odd[0] + odd[1]) + (odd[2] + odd[3]);
        return e + o;
    }
};

// q4_0, q5_0, q8_0: the scale product per block, lanes accumulated with fused multiply-adds.
template <typename BX, void (*Codes)(const BX &, int *)>
void dot_symmetric(int n, float * s, const void * vx, const void * vy) {
    const BX * x = (const BX *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = (int) ((unsigned) n / 32u);
    lane_acc acc;
    for (int b = 0; b < nb; b++) {
        int q[32], lane[4];
        Codes(x[b], q);
        lanes_of(q, y[b].qs, lane);
        const float p = TEZO_FP16_TO_FP32(x[b].d) * TEZO_FP16_TO_FP32(y[b].d);
        lane_acc::add(b % 2 == 0 ? acc.even : acc.odd, lane, p);
    }
    *s = acc.result();
}

// q4_1 and q5_1: as above, plus the offsets times the activation sums.
template <typename BX, void (*Codes)(const BX &, int *), bool SplitOffsets>
void dot_offset(int n, float * s, const void * vx, const void * vy) {
    const BX * x = (const BX *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    const int nb = (int) ((unsigned) n / 32u);
    lane_acc acc;
    float summs = 0.0f, summs_even = 0.0f, summs_odd = 0.0f;
    for (int b = 0; b < nb; b++) {
        int q[32], lane[4];
        Codes(x[b], q);
        lanes_of(q, y[b].qs, lane);
        const float p = TEZO_FP16_TO_FP32(x[b].d) * TEZO_FP16_TO_FP32(y[b].d);
        lane_acc::add(b % 2 == 0 ? acc.even : acc.odd, lane, p);
        const float m = TEZO_FP16_TO_FP32(x[b].m), sy = TEZO_FP16_TO_FP32(y[b].s);
        if (SplitOffsets) {
            float & t = b % 2 == 0 ? summs_even : summs_odd;
            t = fmaf(m, sy, t);
        } else if (b % 2 == 1) {
            const float m0 = TEZO_FP16_TO_FP32(x[b - 1].m), s0 = TEZO_FP16_TO_FP32(y[b - 1].s);
            summs = summs + fmaf(m0, s0, m * sy);
        } else if (b == nb - 1) {
            summs = summs + m * sy;
        }
    }
    *s = SplitOffsets ? summs_odd + (summs_even + acc.result()) : summs + acc.result();
}

} // namespace

// The portable forms, named as the list of formats names them.
namespace tezo::cpu::scalar {

void vec_dot_q4_0_q8_0(int n, float * s, const void * x, const void * y) { dot_symmetric<block_q4_0, codes_q4_0>(n, s, x, y); }
void vec_dot_q5_0_q8_0(int n, float * s, const void * x, const void * y) { dot_symmetric<block_q5_0, codes_q5_0>(n, s, x, y); }
void vec_dot_q8_0_q8_0(int n, float * s, const void * x, const void * y) { dot_symmetric<block_q8_0, codes_q8_0>(n, s, x, y); }
void vec_dot_q4_1_q8_1(int n, float * s, const void * x, const void * y) { dot_offset<block_q4_1, codes_q4_1, false>(n, s, x, y); }
void vec_dot_q5_1_q8_1(int n, float * s, const void * x, const void * y) { dot_offset<block_q5_1, codes_q5_1, true>(n, s, x, y); }

} // namespace tezo::cpu::scalar
