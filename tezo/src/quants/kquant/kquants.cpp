// K-quant formats q2_K .. q6_K: reference quantizers, the shared requantize-and-pack steps, and
// the dequantizers.
#include "quants/quants_impl.h"
#include "kernels/kernels.h"

// ---------------------------------------------------------------------------------------------
// Requantize and pack: a group whose reconstructed multiplier is 0 keeps the codes of its search.

void pack_q2_K_codes(const uint8_t * L, uint8_t * qs) {
    // Each byte takes the codes of four values 32 apart, the earliest in the lowest bits. Codes 1,
    // 2, 3, 0 give 1 + 8 + 48 + 0 = 57. Nothing is masked, so a code above 3 would spill into its
    // neighbour's bits.
    for (int h = 0; h < 2; h++) {
        for (int l = 0; l < 32; l++) {
            const uint8_t * q = L + 128 * h + l;
            qs[32 * h + l] = (uint8_t) (q[0] | (q[32] << 2) | (q[64] << 4) | (q[96] << 6));
        }
    }
}

// Needs d, dmin and scales already stored in y, and L filled by the search. The codes are chosen
// again for the rounded multipliers that the dequantizer will see, not for the exact ones the
// search found.
void requantize_pack_q2_K(const float * x, uint8_t * L, block_q2_K * y) {
    const float d = TEZO_FP16_TO_FP32(y->d), dmin = TEZO_FP16_TO_FP32(y->dmin);
    for (int g = 0; g < 16; g++) {
        const float p = d * (float) (y->scales[g] & 15);
        // Besides avoiding a division by zero, this leaves the group's codes in L as they came in,
        // so L must be valid on entry. Such a group decodes to minus its offset whatever its codes
        // are.
        if (p == 0.0f) {
            continue;
        }
        const float o = dmin * (float) (y->scales[g] >> 4);
        for (int i = 0; i < 16; i++) {
            // The inverse of y = p * q - o. With p = 0.5, o = 1 and x = 0.3 the quotient is 2.6,
            // so the code is 3 and decodes to 0.5. Values outside the group's range end at 0 or 3.
            L[16 * g + i] = (uint8_t) clamp_int(fast_round_int((x[16 * g + i] + o) / p), 0, 3);
        }
    }
    pack_q2_K_codes(L, y->qs);
}

// L holds codes with 4 added, 0..7, on entry as well as after the loop, because groups with a zero
// multiplier are packed as they stand. The multiplier may be negative, and the division then flips
// the sign of the codes.
void requantize_pack_q3_K(const float * x, int8_t * L, block_q3_K * y) {
    int8_t codes[16];
    unpack_q3_k_scales(y->scales, codes);
    const float d = TEZO_FP16_TO_FP32(y->d);
    for (int g = 0; g < 16; g++) {
        const float p = d * (float) (codes[g] - 32);
        if (p == 0.0f) {
            continue;
        }
        for (int i = 0; i < 16; i++) {
            L[16 * g + i] = (int8_t) (clamp_int(fast_round_int(x[16 * g + i] / p), -4, 3) + 4);
        }
    }
    // The high bits are only ORed in below, so stale bits in the block would survive without this.
    memset(y->hmask, 0, sizeof(y->hmask));
    uint8_t low[QK_K];
    for (int j = 0; j < QK_K; j++) {
        int l = L[j];
        // Splits the code into two low bits and one high bit. A code of 6 stores 2 with the bit
        // set and decodes to 2; a code of 1 stores 1 with the bit clear and decodes to 1 - 4 = -3.
        if (l > 3) {
            y->hmask[j % 32] |= (uint8_t) (1 << (j / 32));
            l -= 4;
        }
        low[j] = (uint8_t) l;
    }
    pack_q2_K_codes(low, y->qs);
}

// Packs eight scales and eight minimums of 6 bits into 12 bytes, the layout unpack_k_scale_min
// reads. Inputs must be at most 63, since larger values of groups 0..3 would collide with the bits
// ORed in later.
void pack_k_scales(const uint8_t * ls, const uint8_t * lm, uint8_t * scales) {
    for (int g = 0; g < 8; g++) {
        if (g < 4) {
            scales[g] = ls[g];
            scales[g + 4] = lm[g];
        } else {
            // Groups 4..7 put their low four bits in bytes 8..11 and their top two bits above the
            // entries of groups 0..3. A scale of 45 for group 5 leaves 13 in byte 9 and 2 in the
            // top bits of byte 1. Those bytes are assigned first, so the groups must run in
            // ascending order.
            scales[g + 4] = (uint8_t) ((ls[g] & 15) | ((lm[g] & 15) << 4));
            scales[g - 4] |= (uint8_t) ((ls[g] >> 4) << 6);
            scales[g] |= (uint8_t) ((lm[g] >> 4) << 6);
        }
    }
}

namespace {

// The step q4_K and q5_K share: it rewrites L against the packed 6-bit scales and the
// half-precision d and dmin, and leaves the packing of codes to the caller. nmax is the largest
// code the format can hold.
void requantize_k(const float * x, uint8_t * L, const uint8_t * scales, tezo_fp16_t hd,
                  tezo_fp16_t hdmin, int nmax) {
    const float d = TEZO_FP16_TO_FP32(hd), dmin = TEZO_FP16_TO_FP32(hdmin);
    for (int g = 0; g < 8; g++) {
        uint8_t sc, m;
        unpack_k_scale_min(g, scales, &sc, &m);
        const float p = d * (float) sc;
        // Happens also in a block that is not zero, when a group's scale is so small beside the
        // largest that its 6-bit code rounds to 0.
        if (p == 0.0f) {
            continue;
        }
        const float o = dmin * (float) m;
        for (int i = 0; i < 32; i++) {
            L[32 * g + i] = (uint8_t) clamp_int(fast_round_int((x[32 * g + i] + o) / p), 0, nmax);
        }
    }
}

} // namespace

void requantize_pack_q4_K(const float * x, uint8_t * L, block_q4_K * y) {
    requantize_k(x, L, y->scales, y->d, y->dmin, 15);
    for (int c = 0; c < 4; c++) {
        for (int l = 0; l < 32; l++) {
            // Of each 64 values the first 32 go to the low nibbles and the next 32 to the high
            // ones, which is why the decoder picks the nibble by g % 2. Codes above 15 would
            // corrupt the pair.
            y->qs[32 * c + l] = (uint8_t) (L[64 * c + l] | (L[64 * c + 32 + l] << 4));
        }
    }
}

void requantize_pack_q5_K(const float * x, uint8_t * L, block_q5_K * y) {
    requantize_k(x, L, y->scales, y->d, y->dmin, 31);
    memset(y->qh, 0, sizeof(y->qh));
    for (int c = 0; c < 4; c++) {
        for (int l = 0; l < 32; l++) {
            // e belongs to group 2c and f to group 2c + 1, and those numbers are also their bits
            // in qh. With c = 1, a code e of 21 sets bit 2 of qh[l] and leaves 5 for the low
            // nibble.
            int e = L[64 * c + l], f = L[64 * c + 32 + l];
            if (e > 15) {
                y->qh[l] |= (uint8_t) (1 << (2 * c));
                e -= 16;
            }
            if (f > 15) {
                y->qh[l] |= (uint8_t) (1 << (2 * c + 1));
                f -= 16;
            }
            y->qs[32 * c + l] = (uint8_t) (e | (f << 4));
        }
    }
}

// As in q3_K, L is signed but holds offset codes, here 0..63, and must do so on entry for groups
// whose multiplier is 0.
void requantize_pack_q6_K(const float * x, int8_t * L, block_q6_K * y) {
    const float d = TEZO_FP16_TO_FP32(y->d);
    for (int g = 0; g < 16; g++) {
        const float p = d * (float) y->scales[g];
        if (p == 0.0f) {
            continue;
        }
        for (int i = 0; i < 16; i++) {
            L[16 * g + i] = (int8_t) (clamp_int(fast_round_int(x[16 * g + i] / p), -32, 31) + 32);
        }
    }
    for (int h = 0; h < 2; h++) {
        for (int l = 0; l < 32; l++) {
            const int8_t * q = L + 128 * h + l;
            // The four values 32 apart share one byte of qh, while their low nibbles are paired as
            // q1 with q3 and q2 with q4. A code of 45 splits into 13 for ql and 2 for qh.
            const int q1 = q[0], q2 = q[32], q3 = q[64], q4 = q[96];
            y->ql[64 * h + l] = (uint8_t) ((q1 & 15) | ((q3 & 15) << 4));
            y->ql[64 * h + 32 + l] = (uint8_t) ((q2 & 15) | ((q4 & 15) << 4));
            y->qh[32 * h + l] = (uint8_t) ((q1 >> 4) | ((q2 >> 4) << 2) | ((q3 >> 4) << 4) | ((q4 >> 4) << 6));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Reference quantizers

void quantize_row_q2_K_reference(const float * x, block_q2_K * y, int64_t k) {
    const int64_t nb = k / QK_K;
    for (int64_t b = 0; b < nb; b++, x += QK_K) {
        uint8_t L[QK_K], Laux[16];
        float w[16], scales[16], mins[16];
        float max_scale = 0.0f, max_min = 0.0f;
        for (int g = 0; g < 16; g++) {
            for (int i = 0; i < 16; i++) {
                // Weighting by magnitude makes the larger values count more in the search; a zero
                // has no weight.
                w[i] = fabsf(x[16 * g + i]);
            }
            // Leaves the group's codes in L and its offset in mins[g], with a sign such that
            // decoding subtracts it.
            scales[g] = make_qkx2_quants(16, 3, x + 16 * g, w, L + 16 * g, &mins[g], Laux, -0.5f, 15, true);
            if (scales[g] > max_scale) max_scale = scales[g];
            if (mins[g] > max_min) max_min = mins[g];
        }
        if (max_scale > 0.0f) {
            const float iscale = 15.0f / max_scale;
            for (int g = 0; g < 16; g++) {
                // The assignment clears the high nibble, which the minimums are ORed into below,
                // so scales must be written first. With max_scale 0.6, a group scale of 0.2
                // becomes 5, and d = 0.04 gives 0.2 back.
                y[b].scales[g] = (uint8_t) fast_round_int(iscale * scales[g]);
            }
            y[b].d = TEZO_FP32_TO_FP16(max_scale / 15.0f);
        } else {
            // Not only for the scales: the minimums may still be ORed into these bytes.
            memset(y[b].scales, 0, sizeof(y[b].scales));
            y[b].d = TEZO_FP32_TO_FP16(0.0f);
        }
        if (max_min > 0.0f) {
            const float iscale = 15.0f / max_min;
            for (int g = 0; g < 16; g++) {
                y[b].scales[g] |= (uint8_t) (fast_round_int(iscale * mins[g]) << 4);
            }
            y[b].dmin = TEZO_FP32_TO_FP16(max_min / 15.0f);
        } else {
            y[b].dmin = TEZO_FP32_TO_FP16(0.0f);
        }
        // Comes last because it reads the d, dmin and scales just stored.
        requantize_pack_q2_K(x, L, &y[b]);
    }
}

void quantize_row_q3_K_reference(const float * x, block_q3_K * y, int64_t k) {
    const int64_t nb = k / QK_K;
    for (int64_t b = 0; b < nb; b++, x += QK_K) {
        int8_t L[QK_K];
        float scales[16];
        for (int g = 0; g < 16; g++) {
            scales[g] = make_signed_refined_quants(16, 4, x + 16 * g, L + 16 * g);
        }
        const float max_scale = signed_max(scales, 16);
        memset(y[b].scales, 0, sizeof(y[b].scales));
        if (max_scale != 0.0f) {
            // Maps max_scale itself to -32, the end of the signed 6-bit range that reaches one
            // step further. With max_scale 0.64, iscale is -50, a scale of 0.32 becomes -16, and d
            // = -0.02 gives 0.32 back. An equal scale of opposite sign would need +32 and is
            // clamped to 31.
            const float iscale = -32.0f / max_scale;
            for (int g = 0; g < 16; g++) {
                const int l = (int8_t) fast_round_int(iscale * scales[g]);
                pack_q3_K_scale(g, clamp_int(l, -32, 31) + 32, y[b].scales);
            }
            y[b].d = TEZO_FP32_TO_FP16(1.0f / iscale);
        } else {
            // With d at 0 the multiplier of each group is 0 whatever its scale code, so the codes
            // of the search are packed unchanged and the block decodes to zeros.
            y[b].d = TEZO_FP32_TO_FP16(0.0f);
        }
        requantize_pack_q3_K(x, L, &y[b]);
    }
}

namespace {

// Shared by q4_K and q5_K: group searches weighted by rms + |x|, 6-bit codes from the largest
// group scale and offset.
template <typename Block>
void quantize_k_groups(const float * x, Block * y, uint8_t * L, int nmax, float r0, int nstep) {
    // Fills L, the packed scales, d and dmin but not the code bytes, so the Pack step has to
    // follow with the same x and L.
    float scales[8], mins[8], w[32];
    uint8_t Laux[32];
    float max_scale = 0.0f, max_min = 0.0f;
    for (int g = 0; g < 8; g++) {
        const float * xg = x + 32 * g;
        float sum_x2 = 0.0f;
        for (int i = 0; i < 32; i++) {
            sum_x2 += xg[i] * xg[i];
        }
        const float av_x = sqrtf(sum_x2 / 32.0f);
        for (int i = 0; i < 32; i++) {
            // Adding the root mean square keeps some weight on zeros and small values as long as
            // the group has a nonzero value, unlike the plain magnitudes of q2_K.
            w[i] = av_x + fabsf(xg[i]);
        }
        scales[g] = make_qkx2_quants(32, nmax, xg, w, L + 32 * g, &mins[g], Laux, r0, nstep, false);
        if (scales[g] > max_scale) max_scale = scales[g];
        if (mins[g] > max_min) max_min = mins[g];
    }
    // A maximum of 0 gives a factor of 0 rather than a division by zero, and the codes and the
    // stored multiplier then come out as 0. With max_scale 1.26 the factor is 50, so a scale of
    // 0.5 becomes 25, and d = 0.02 restores it.
    const float inv_scale = max_scale > 0.0f ? 63.0f / max_scale : 0.0f;
    const float inv_min = max_min > 0.0f ? 63.0f / max_min : 0.0f;
    uint8_t ls[8], lm[8];
    for (int g = 0; g < 8; g++) {
        const uint8_t a = (uint8_t) fast_round_int(inv_scale * scales[g]);
        const uint8_t m = (uint8_t) fast_round_int(inv_min * mins[g]);
        // The cap keeps the code within 6 bits, as pack_k_scales requires.
        ls[g] = a < 63 ? a : 63;
        lm[g] = m < 63 ? m : 63;
    }
    pack_k_scales(ls, lm, y->scales);
    y->d = TEZO_FP32_TO_FP16(max_scale / 63.0f);
    y->dmin = TEZO_FP32_TO_FP16(max_min / 63.0f);
}

// Runs search and pack block by block, with L carrying the codes from one to the other. nmax must
// agree with the limit inside Pack, 15 for q4_K and 31 for q5_K; r0 and nstep only pass through to
// make_qkx2_quants.
template <typename Block, int nmax, void (*Pack)(const float *, uint8_t *, Block *)>
void quantize_row_k_reference(const float * x, Block * y, int64_t k, float r0, int nstep) {
    const int64_t nb = k / QK_K;
    for (int64_t b = 0; b < nb; b++, x += QK_K) {
        uint8_t L[QK_K];
        quantize_k_groups(x, &y[b], L, nmax, r0, nstep);
        Pack(x, L, &y[b]);
    }
}

} // namespace

void quantize_row_q4_K_reference(const float * x, block_q4_K * y, int64_t k) {
    quantize_row_k_reference<block_q4_K, 15, requantize_pack_q4_K>(x, y, k, -1.0f, 20);
}

void quantize_row_q5_K_reference(const float * x, block_q5_K * y, int64_t k) {
    quantize_row_k_reference<block_q5_K, 31, requantize_pack_q5_K>(x, y, k, -0.5f, 15);
}

// Completes a block from group scales and codes found by the caller. It writes the whole block,
// and L is both input and scratch: the codes are changed in place when the block is not near zero.
void finish_q6_K(const float * x, const float * group_scales, int8_t * L, block_q6_K * y) {
    const float max_scale = signed_max(group_scales, 16);
    // Keeps the division below from blowing up on a tiny scale. The cleared block has d = 0, so it
    // decodes to zeros even though its codes of 0 stand for -32.
    if (fabsf(max_scale) < 1e-15f) {
        memset(y, 0, sizeof(block_q6_K));
        return;
    }
    // Sends max_scale to -128, the far end of int8, so d takes the opposite sign of max_scale.
    // With max_scale 0.64, iscale is -200 and a scale of 0.32 becomes -64, which d = -0.005 turns
    // back into 0.32.
    const float iscale = -128.0f / max_scale;
    y->d = TEZO_FP32_TO_FP16(1.0f / iscale);
    for (int g = 0; g < 16; g++) {
        const int v = fast_round_int(iscale * group_scales[g]);
        // Only the upper end is capped: a scale as large as max_scale but of opposite sign would
        // give 128, which does not fit int8.
        y->scales[g] = (int8_t) (v < 127 ? v : 127);
    }
    requantize_pack_q6_K(x, L, y);
}

void quantize_row_q6_K_reference(const float * x, block_q6_K * y, int64_t k) {
    const int64_t nb = k / QK_K;
    for (int64_t b = 0; b < nb; b++, x += QK_K) {
        int8_t L[QK_K];
        float scales[16];
        for (int g = 0; g < 16; g++) {
            scales[g] = make_signed_swept_quants(16, 32, x + 16 * g, L + 16 * g, nullptr);
        }
        finish_q6_K(x, scales, L, &y[b]);
    }
}

// These wrappers give the five formats one signature. The cast is unchecked, so y must point to k
// / QK_K blocks of the matching type.
void quantize_row_q2_K(const float * x, void * y, int64_t k) { quantize_row_q2_K_reference(x, (block_q2_K *) y, k); }
void quantize_row_q3_K(const float * x, void * y, int64_t k) { quantize_row_q3_K_reference(x, (block_q3_K *) y, k); }
void quantize_row_q4_K(const float * x, void * y, int64_t k) { quantize_row_q4_K_reference(x, (block_q4_K *) y, k); }
void quantize_row_q5_K(const float * x, void * y, int64_t k) { quantize_row_q5_K_reference(x, (block_q5_K *) y, k); }
void quantize_row_q6_K(const float * x, void * y, int64_t k) { quantize_row_q6_K_reference(x, (block_q6_K *) y, k); }

// ---------------------------------------------------------------------------------------------
// Dequantizers: the group's multiplier first, then applied to the code.

namespace tezo::cpu::scalar {

void dequantize_row_q2_K(const block_q2_K * x, float * y, int64_t k) {
    const int64_t nb = k / QK_K;
    for (int64_t b = 0; b < nb; b++, y += QK_K) {
        const float d = TEZO_FP16_TO_FP32(x[b].d), dmin = TEZO_FP16_TO_FP32(x[b].dmin);
        for (int v = 0; v < QK_K; v++) {
            const int g = v / 16, h = v / 128, r = v % 128;
            // Undoes pack_q2_K_codes. Value 200 has h = 1 and r = 72, so it sits in byte 40 at
            // bits 4 and 5, and its group is 12.
            const int q = (x[b].qs[32 * h + r % 32] >> (2 * (r / 32))) & 3;
            // The multiplier is rounded before it meets the code. Grouping the product as d *
            // (scale * q) could change the last bit, and the NEON form follows this same order.
            const float dl = d * (float) (x[b].scales[g] & 15);
            const float ml = dmin * (float) (x[b].scales[g] >> 4);
            y[v] = dl * (float) q - ml;
        }
    }
}

void dequantize_row_q3_K(const block_q3_K * x, float * y, int64_t k) {
    const int64_t nb = k / QK_K;
    for (int64_t b = 0; b < nb; b++, y += QK_K) {
        const float d = TEZO_FP16_TO_FP32(x[b].d);
        int8_t codes[16];
        unpack_q3_k_scales(x[b].scales, codes);
        for (int v = 0; v < QK_K; v++) {
            const int g = v / 16, h = v / 128, r = v % 128;
            int q = (x[b].qs[32 * h + r % 32] >> (2 * (r / 32))) & 3;
            // A clear bit marks the lower half of the range, -4..-1, so the packer's offset is
            // undone only there.
            if (!((x[b].hmask[v % 32] >> (v / 32)) & 1)) {
                q -= 4;
            }
            const float dl = d * (float) (codes[g] - 32);
            y[v] = dl * (float) q;
        }
    }
}

namespace {

template <typename B, bool FifthBit>
void dequantize_row_k(const B * x, float * y, int64_t k) {
    const int64_t nb = k / QK_K;
    for (int64_t b = 0; b < nb; b++, y += QK_K) {
        const float d = TEZO_FP16_TO_FP32(x[b].d), dmin = TEZO_FP16_TO_FP32(x[b].dmin);
        for (int g = 0; g < 8; g++) {
            uint8_t sc, m;
            unpack_k_scale_min(g, x[b].scales, &sc, &m);
            const float d1 = d * (float) sc, m1 = dmin * (float) m;
            const uint8_t * qs = x[b].qs + 32 * (g / 2);
            // Even groups read the low nibble and odd groups the high nibble of the 32 bytes that
            // the pair shares.
            const int shift = 4 * (g % 2);
            for (int l = 0; l < 32; l++) {
                int q = (qs[l] >> shift) & 15;
                if constexpr (FifthBit) {
                    q |= ((x[b].qh[l] >> g) & 1) << 4;
                }
                y[32 * g + l] = d1 * (float) q - m1;
            }
        }
    }
}

} // namespace

void dequantize_row_q4_K(const block_q4_K * x, float * y, int64_t k) {
    dequantize_row_k<block_q4_K, false>(x, y, k);
}

void dequantize_row_q5_K(const block_q5_K * x, float * y, int64_t k) {
    dequantize_row_k<block_q5_K, true>(x, y, k);
}

void dequantize_row_q6_K(const block_q6_K * x, float * y, int64_t k) {
    const int64_t nb = k / QK_K;
    for (int64_t b = 0; b < nb; b++, y += QK_K) {
        const float d = TEZO_FP16_TO_FP32(x[b].d);
        for (int v = 0; v < QK_K; v++) {
            // Value 100 has kk = 3 and l = 4: its low bits are the high nibble of ql[36], its high
            // bits are bits 6 and 7 of qh[4], and its scale is scales[6].
            const int h = v / 128, r = v % 128, kk = r / 32, l = r % 32;
            const int low = (x[b].ql[64 * h + l + 32 * (kk % 2)] >> (kk < 2 ? 0 : 4)) & 15;
            const int high = (x[b].qh[32 * h + l] >> (2 * kk)) & 3;
            const float dl = d * (float) x[b].scales[v / 16];
            // The 32 is taken off as an integer, so the only rounding here is that of the final
            // multiply.
            y[v] = dl * (float) ((low | (high << 4)) - 32);
        }
    }
}

} // namespace tezo::cpu::scalar
