// The i-quant dequantizers with AVX2: grid or table bytes widened to f32, times the sub-block
// scale, the signs applied exactly (a flip of the sign bit): one rounding per value, as in the
// scalar form.
#include "quants/x86/simd_avx2.h"
#include "quants/iq_tables.h"

namespace tezo::cpu::avx2 {

namespace {

// 32 values of one block: dl * value[code], codes as in block_iq4_nl.
inline void put32(const uint8_t * qs, float dl, float * y) {
    // The byte shuffle looks up inside each 128-bit half separately, so the 16-entry table must
    // sit in both halves. nibble_codes masks every index to 0..15, so bit 7 is never set and no
    // lane is zeroed by the shuffle.
    const __m256i table = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
    const __m256i v = _mm256_shuffle_epi8(table, nibble_codes(qs));
    const __m256 d = _mm256_set1_ps(dl);
    const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
    _mm256_storeu_ps(y, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(lo))));
    // The widening reads only the low 8 bytes of its operand, so the upper eight values of each
    // half are moved down first.
    _mm256_storeu_ps(y + 8, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(lo, 8)))));
    _mm256_storeu_ps(y + 16, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(hi))));
    _mm256_storeu_ps(y + 24, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(hi, 8)))));
}

// Goes through memcpy because p is a byte pointer with no alignment guarantee. The word comes out
// little-endian, so byte p[3] holds the scale bits 24-31.
inline uint32_t load_u32(const uint8_t * p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Eight weights of one group: db * grid byte (unsigned), negated where bit j of signs is set.
inline void put_group8(float * y, float db, uint64_t grid, uint8_t signs) {
    const __m256 g = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128((long long) grid)));
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    // Each lane keeps one bit of the broadcast sign byte and becomes all ones if it is set: signs
    // = 5 marks lanes 0 and 2.
    const __m256i neg = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(signs), bit), bit);
    // Only bit 31 survives the shift, so the xor changes the sign and nothing else; a zero product
    // turns into -0.0.
    const __m256 flip = _mm256_castsi256_ps(_mm256_slli_epi32(neg, 31));
    _mm256_storeu_ps(y, _mm256_xor_ps(_mm256_mul_ps(_mm256_set1_ps(db), g), flip));
}

// Eight weights of the 1-bit grid: dl * (grid value + delta), grid values -1, 0, +1.
inline void put_group8_1bit(float * y, float dl, uint64_t grid, float delta) {
    // Grid bytes are signed here, unlike in put_group8, hence the sign extension. The delta is
    // added before scaling; multiplying out the sum would round differently.
    const __m256 g = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128((long long) grid)));
    _mm256_storeu_ps(y, _mm256_mul_ps(_mm256_set1_ps(dl), _mm256_add_ps(g, _mm256_set1_ps(delta))));
}


} // namespace

// Each sub-block of 32 weights takes 8 bytes: four grid indices, then a word with four 7-bit sign
// indices in bits 0-27 and a 4-bit scale on top. k should be a multiple of QK_K, since a trailing
// partial block is not written.
void dequantize_row_iq2_xxs(const block_iq2_xxs * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = _cvtsh_ss(x[b].d);
        const uint8_t * q = (const uint8_t *) x[b].qs;
        for (int ib = 0; ib < 8; ib++, y += 32) {
            const uint32_t w = load_u32(q + 8 * ib + 4);
            // A scale code of 3 gives d * 3.5 * 0.25 = 0.875 * d; code 0 still gives 0.125 * d, so
            // no sub-block is scaled to nothing by its code.
            const float db = d * (0.5f + (float) (w >> 28)) * 0.25f;
            for (int l = 0; l < 4; l++) {
                put_group8(y + 8 * l, db, iq2xxs_grid[q[8 * ib + l]], ksigns_iq2xs[(w >> (7 * l)) & 127]);
            }
        }
    }
}

void dequantize_row_iq2_xs(const block_iq2_xs * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = _cvtsh_ss(x[b].d);
        for (int ib = 0; ib < 8; ib++, y += 32) {
            float db[2];
            // One scale byte yields two scales: db[0] serves groups 0 and 1, db[1] groups 2 and 3,
            // which is why the loop uses l / 2.
            iq2_half_scales(d, x[b].scales[ib], db);
            for (int l = 0; l < 4; l++) {
                const uint16_t q = x[b].qs[4 * ib + l];
                // The low 9 bits pick the grid entry and the top 7 the sign pattern: q = 0x0605
                // means grid entry 5 and sign entry 3.
                put_group8(y + 8 * l, db[l / 2], iq2xs_grid[q & 511], ksigns_iq2xs[q >> 9]);
            }
        }
    }
}

void dequantize_row_iq2_s(const block_iq2_s * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = _cvtsh_ss(x[b].d);
        for (int ib = 0; ib < 8; ib++, y += 32) {
            float db[2];
            iq2_half_scales(d, x[b].scales[ib], db);
            for (int l = 0; l < 4; l++) {
                const int g = 4 * ib + l;
                // The index has 10 bits, the upper two from qh. With qs[g] = 0x12, qh[ib] = 0xE4
                // and l = 2, the bits are 2 and the index is 0x212.
                const int index = x[b].qs[g] | (((x[b].qh[ib] >> (2 * l)) & 3) << 8);
                // Bytes 32 and up of qs are full 8-bit sign masks, so they bypass the 7-bit sign
                // table.
                put_group8(y + 8 * l, db[l / 2], iq2s_grid[index], x[b].qs[32 + g]);
            }
        }
    }
}

void dequantize_row_iq3_xxs(const block_iq3_xxs * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = _cvtsh_ss(x[b].d);
        const uint8_t * q = x[b].qs;
        for (int ib = 0; ib < 8; ib++, y += 32) {
            // The sign and scale words follow all 64 index bytes instead of being interleaved with
            // them as in iq2_xxs.
            const uint32_t w = load_u32(q + 64 + 4 * ib);
            const float db = d * (0.5f + (float) (w >> 28)) * 0.5f;
            for (int l = 0; l < 4; l++) {
                // An entry covers only four weights, so two are joined: the first fills lanes 0-3,
                // the second lanes 4-7. The cast to 64 bits must precede the shift by 32.
                const uint64_t grid = (uint64_t) iq3xxs_grid[q[8 * ib + 2 * l]] |
                                      ((uint64_t) iq3xxs_grid[q[8 * ib + 2 * l + 1]] << 32);
                put_group8(y + 8 * l, db, grid, ksigns_iq2xs[(w >> (7 * l)) & 127]);
            }
        }
    }
}

void dequantize_row_iq3_s(const block_iq3_s * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = _cvtsh_ss(x[b].d);
        for (int ib = 0; ib < 8; ib++, y += 32) {
            // Two sub-blocks share a scale byte, the even one in the low nibble. The next line
            // maps codes 0..15 to the odd factors 1..31.
            const int s = ib % 2 == 0 ? (x[b].scales[ib / 2] & 15) : (x[b].scales[ib / 2] >> 4);
            const float db = d * (float) (1 + 2 * s);
            for (int l = 0; l < 4; l++) {
                const int g0 = 8 * ib + 2 * l;
                // Bits 2l and 2l + 1 of qh are the ninth index bits of the two entries: qh[ib] = 2
                // adds 256 to the second index of group 0 only.
                const uint64_t grid =
                    (uint64_t) iq3s_grid[x[b].qs[g0] | (((x[b].qh[ib] >> (2 * l)) & 1) << 8)] |
                    ((uint64_t) iq3s_grid[x[b].qs[g0 + 1] | (((x[b].qh[ib] >> (2 * l + 1)) & 1) << 8)] << 32);
                put_group8(y + 8 * l, db, grid, x[b].signs[4 * ib + l]);
            }
        }
    }
}

void dequantize_row_iq1_s(const block_iq1_s * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = _cvtsh_ss(x[b].d);
        for (int ib = 0; ib < 8; ib++, y += 32) {
            // This word packs four 3-bit index extensions in bits 0-11, the scale code in bits
            // 12-14 and the delta's sign in bit 15. For h = 0xA000 the factor is 2 * 2 + 1 = 5 and
            // the delta is negative.
            const uint16_t h = x[b].qh[ib];
            const float dl = d * (float) (2 * ((h >> 12) & 7) + 1);
            const float delta = h & 0x8000 ? -IQ1S_DELTA : IQ1S_DELTA;
            for (int l = 0; l < 4; l++) {
                put_group8_1bit(y + 8 * l, dl, iq1s_grid[x[b].qs[4 * ib + l] | (((h >> (3 * l)) & 7) << 8)], delta);
            }
        }
    }
}

void dequantize_row_iq1_m(const block_iq1_m * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = iq1m_super_scale(x[b], [](tezo_fp16_t h) { return _cvtsh_ss(h); });
        uint16_t sc[4];
        memcpy(sc, x[b].scales, 8);
        for (int ib = 0; ib < 8; ib++, y += 32) {
            // A 16-bit scale word serves two sub-blocks with two 3-bit codes each. Sub-block 3
            // reads sc[1], bits 6-8 for its first 16 weights and bits 9-11 for the rest.
            const int shift = 6 * (ib % 2);
            const float dl[2] = { d * (float) (2 * ((sc[ib / 2] >> shift) & 7) + 1),
                                  d * (float) (2 * ((sc[ib / 2] >> (shift + 3)) & 7) + 1) };
            for (int l = 0; l < 4; l++) {
                // Each group has a nibble: three index bits and, in bit 3, its own delta sign,
                // where iq1_s has one sign per 32 weights. For even l the other group's nibble
                // stays in h, so the masks below are needed.
                const uint8_t h = x[b].qh[2 * ib + l / 2] >> (4 * (l % 2));
                put_group8_1bit(y + 8 * l, dl[l / 2], iq1s_grid[x[b].qs[4 * ib + l] | ((h & 7) << 8)],
                                h & 8 ? -IQ1M_DELTA : IQ1M_DELTA);
            }
        }
    }
}

void dequantize_row_iq4_nl(const block_iq4_nl * x, float * y, int64_t k) {
    // Here a block is a single run with its own scale; put32 writes 32 floats while y moves on by
    // QK4_NL, so the two must agree.
    for (int64_t b = 0; b < k / QK4_NL; b++, y += QK4_NL) put32(x[b].qs, _cvtsh_ss(x[b].d), y);
}

void dequantize_row_iq4_xs(const block_iq4_xs * x, float * y, int64_t k) {
    for (int64_t b = 0; b < k / QK_K; b++) {
        const float d = _cvtsh_ss(x[b].d);
        for (int ib = 0; ib < 8; ib++, y += 32) {
            // A 6-bit scale is joined from a nibble of scales_l and two bits of scales_h, then
            // biased by 32 to the range -32..31. Low part 5 with high part 2 gives 37, a factor of
            // 5; a stored 32 zeroes the sub-block.
            const int ls = ((x[b].scales_l[ib / 2] >> (4 * (ib % 2))) & 15) | (((x[b].scales_h >> (2 * ib)) & 3) << 4);
            put32(x[b].qs + 16 * ib, d * (float) (ls - 32), y);
        }
    }
}

} // namespace tezo::cpu::avx2
