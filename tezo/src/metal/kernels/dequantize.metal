// ---- block decoders -------------------------------------------------------------------------
//
// dequantize_<t>(block, il, reg) writes the 16 values 16 il .. 16 il + 15 of a block into
// reg[i / 4][i % 4] = value 16 il + i, as floats for the row gather and as halves for the
// matrix products. nl, the number of such chunks in a block, is 2 for the 32-value formats and
// QK_NL (16) for the 256-value super-blocks; the unquantized formats come in "blocks" of 16
// values (nl = 1). The arithmetic follows the tensor library's dequantizers step by step, so
// that a float result is the CPU's to the bit.

// Sixteen consecutive values of an unquantized row.
typedef struct {
    float v[16];
} block_f32_16;

typedef struct {
    half v[16];
} block_f16_16;

// Reads a little-endian 16-bit word at p, which need only be 2-aligned.
inline uint32_t tezo_u16(device const uint8_t * p) {
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8);
}

// Reads a little-endian 32-bit word at p, of any alignment.
inline uint32_t tezo_u32(device const uint8_t * p) {
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

template <typename type4x4>
void dequantize_f32(device const block_f32_16 * xb, short il, thread type4x4 & reg) {
    for (short i = 0; i < 16; i++) {
        reg[i/4][i%4] = xb->v[i];
    }
}

template <typename type4x4>
void dequantize_f16(device const block_f16_16 * xb, short il, thread type4x4 & reg) {
    for (short i = 0; i < 16; i++) {
        reg[i/4][i%4] = (float) xb->v[i];
    }
}

// Chunk il = 0 holds the low nibbles of the 16 bytes (values 0..15), il = 1 the high ones.
template <typename type4x4>
void dequantize_q4_0(device const block_q4_0 * xb, short il, thread type4x4 & reg) {
    const float d = xb->d;
    for (short i = 0; i < 16; i++) {
        const int q = il == 0 ? (xb->qs[i] & 15) : (xb->qs[i] >> 4);
        reg[i/4][i%4] = (float) (q - 8) * d;
    }
}

template <typename type4x4>
void dequantize_q4_1(device const block_q4_1 * xb, short il, thread type4x4 & reg) {
    const float d = xb->d;
    const float m = xb->m;
    for (short i = 0; i < 16; i++) {
        const int q = il == 0 ? (xb->qs[i] & 15) : (xb->qs[i] >> 4);
        reg[i/4][i%4] = fma((float) q, d, m);
    }
}

template <typename type4x4>
void dequantize_q5_0(device const block_q5_0 * xb, short il, thread type4x4 & reg) {
    const float d = xb->d;
    const uint32_t qh = tezo_u32(xb->qh);
    for (short i = 0; i < 16; i++) {
        const int j = 16*il + i;
        const int q = (il == 0 ? (xb->qs[i] & 15) : (xb->qs[i] >> 4)) | (int) (((qh >> j) & 1) << 4);
        reg[i/4][i%4] = (float) (q - 16) * d;
    }
}

template <typename type4x4>
void dequantize_q5_1(device const block_q5_1 * xb, short il, thread type4x4 & reg) {
    const float d = xb->d;
    const float m = xb->m;
    const uint32_t qh = tezo_u32(xb->qh);
    for (short i = 0; i < 16; i++) {
        const int j = 16*il + i;
        const int q = (il == 0 ? (xb->qs[i] & 15) : (xb->qs[i] >> 4)) | (int) (((qh >> j) & 1) << 4);
        reg[i/4][i%4] = fma((float) q, d, m);
    }
}

template <typename type4x4>
void dequantize_q8_0(device const block_q8_0 * xb, short il, thread type4x4 & reg) {
    const float d = xb->d;
    for (short i = 0; i < 16; i++) {
        reg[i/4][i%4] = (float) xb->qs[16*il + i] * d;
    }
}

// In the K-quants value v of a super-block lies in the 128-value half v / 128; its 2-bit (q2_K,
// q3_K) or 4-bit (q4_K, q5_K) field and the scale that applies follow from v.

template <typename type4x4>
void dequantize_q2_K(device const block_q2_K * xb, short il, thread type4x4 & reg) {
    const float d    = xb->d;
    const float dmin = xb->dmin;
    const uint8_t sc = xb->scales[il];
    const float dl = d * (float) (sc & 15);
    const float ml = dmin * (float) (sc >> 4);
    device const uint8_t * q = xb->qs + 32*(il/8) + 16*(il%2);
    const short shift = 2*((il/2) % 4);
    for (short i = 0; i < 16; i++) {
        reg[i/4][i%4] = dl * (float) ((q[i] >> shift) & 3) - ml;
    }
}

// The 6-bit scale code of group g (16 values) of a q3_K block.
inline int tezo_q3_K_scale(device const uint8_t * scales, int g) {
    const int low  = g < 8 ? (scales[g] & 15) : (scales[g - 8] >> 4);
    const int high = (scales[8 + g % 4] >> (2*(g/4))) & 3;
    return low | (high << 4);
}

template <typename type4x4>
void dequantize_q3_K(device const block_q3_K * xb, short il, thread type4x4 & reg) {
    const float d  = xb->d;
    const float dl = d * (float) (tezo_q3_K_scale(xb->scales, il) - 32);
    device const uint8_t * q = xb->qs + 32*(il/8) + 16*(il%2);
    device const uint8_t * h = xb->hmask + 16*(il%2);
    const short shift = 2*((il/2) % 4);
    const short hbit  = il/2;
    for (short i = 0; i < 16; i++) {
        int v = (q[i] >> shift) & 3;
        if (((h[i] >> hbit) & 1) == 0) {
            v -= 4;
        }
        reg[i/4][i%4] = dl * (float) v;
    }
}

// The 6-bit scale and minimum of sub-block j (32 values) of a q4_K or q5_K block.
inline void tezo_k_scale_min(int j, device const uint8_t * q, thread int & sc, thread int & m) {
    if (j < 4) {
        sc = q[j] & 63;
        m  = q[j + 4] & 63;
    } else {
        sc = (q[j + 4] & 15) | ((q[j - 4] >> 6) << 4);
        m  = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

template <typename type4x4>
void dequantize_q4_K(device const block_q4_K * xb, short il, thread type4x4 & reg) {
    const float d    = xb->d;
    const float dmin = xb->dmin;
    const int g = il/2;
    int sc, m;
    tezo_k_scale_min(g, xb->scales, sc, m);
    const float d1 = d * (float) sc;
    const float m1 = dmin * (float) m;
    device const uint8_t * q = xb->qs + 32*(g/2) + 16*(il%2);
    const short shift = 4*(g%2);
    for (short i = 0; i < 16; i++) {
        reg[i/4][i%4] = d1 * (float) ((q[i] >> shift) & 15) - m1;
    }
}

template <typename type4x4>
void dequantize_q5_K(device const block_q5_K * xb, short il, thread type4x4 & reg) {
    const float d    = xb->d;
    const float dmin = xb->dmin;
    const int g = il/2;
    int sc, m;
    tezo_k_scale_min(g, xb->scales, sc, m);
    const float d1 = d * (float) sc;
    const float m1 = dmin * (float) m;
    device const uint8_t * q = xb->qs + 32*(g/2) + 16*(il%2);
    device const uint8_t * h = xb->qh + 16*(il%2);
    const short shift = 4*(g%2);
    for (short i = 0; i < 16; i++) {
        const int v = ((q[i] >> shift) & 15) | (((h[i] >> g) & 1) << 4);
        reg[i/4][i%4] = d1 * (float) v - m1;
    }
}

template <typename type4x4>
void dequantize_q6_K(device const block_q6_K * xb, short il, thread type4x4 & reg) {
    const float d  = xb->d;
    const float dl = d * (float) xb->scales[il];
    const int h  = il/8;        // the 128-value half
    const int kk = (il/2) % 4;  // the 32-value run within it
    const int l0 = 16*(il%2);
    for (short i = 0; i < 16; i++) {
        const int l = l0 + i;
        const int low  = (xb->ql[64*h + l + 32*(kk % 2)] >> (kk < 2 ? 0 : 4)) & 15;
        const int high = (xb->qh[32*h + l] >> (2*kk)) & 3;
        reg[i/4][i%4] = dl * (float) ((low | (high << 4)) - 32);
    }
}

// The i-quants: chunk il is the first (il even) or second half of the 32-value sub-block il / 2.
// Grid byte j of an entry is the magnitude of weight j of its group.

inline float tezo_grid8(uint64_t entry, int j) { return (float) ((entry >> (8*j)) & 0xff); }
inline float tezo_grid4(uint32_t entry, int j) { return (float) ((entry >> (8*j)) & 0xff); }
inline float tezo_sign(uint32_t bits, int j) { return ((bits >> j) & 1) ? -1.0f : 1.0f; }

template <typename type4x4>
void dequantize_iq2_xxs(device const block_iq2_xxs * xb, short il, thread type4x4 & reg) {
    const int ib = il/2;
    device const uint8_t * q8 = (device const uint8_t *) (xb->qs + 4*ib);
    const uint32_t w = tezo_u32(q8 + 4);
    const float d  = xb->d;
    const float db = d * (0.5f + (float) (w >> 28)) * 0.25f;
    for (short h = 0; h < 2; h++) {
        const int l = 2*(il%2) + h;
        const uint64_t g = iq2xxs_grid[q8[l]];
        const uint32_t signs = ksigns_iq2xs[(w >> (7*l)) & 127];
        for (short j = 0; j < 8; j++) {
            reg[(8*h + j)/4][j%4] = db * tezo_grid8(g, j) * tezo_sign(signs, j);
        }
    }
}

template <typename type4x4>
void dequantize_iq2_xs(device const block_iq2_xs * xb, short il, thread type4x4 & reg) {
    const int ib = il/2;
    const float d  = xb->d;
    const int s = il % 2 == 0 ? (xb->scales[ib] & 15) : (xb->scales[ib] >> 4);
    const float db = d * (0.5f + (float) s) * 0.25f;
    for (short h = 0; h < 2; h++) {
        const uint32_t q = xb->qs[4*ib + 2*(il%2) + h];
        const uint64_t g = iq2xs_grid[q & 511];
        const uint32_t signs = ksigns_iq2xs[q >> 9];
        for (short j = 0; j < 8; j++) {
            reg[(8*h + j)/4][j%4] = db * tezo_grid8(g, j) * tezo_sign(signs, j);
        }
    }
}

template <typename type4x4>
void dequantize_iq2_s(device const block_iq2_s * xb, short il, thread type4x4 & reg) {
    const int ib = il/2;
    const float d  = xb->d;
    const int s = il % 2 == 0 ? (xb->scales[ib] & 15) : (xb->scales[ib] >> 4);
    const float db = d * (0.5f + (float) s) * 0.25f;
    for (short h = 0; h < 2; h++) {
        const int l = 2*(il%2) + h;
        const int index = xb->qs[4*ib + l] | (((xb->qh[ib] >> (2*l)) & 3) << 8);
        const uint64_t g = iq2s_grid[index];
        const uint32_t signs = xb->qs[QK_K/8 + 4*ib + l];
        for (short j = 0; j < 8; j++) {
            reg[(8*h + j)/4][j%4] = db * tezo_grid8(g, j) * tezo_sign(signs, j);
        }
    }
}

template <typename type4x4>
void dequantize_iq3_xxs(device const block_iq3_xxs * xb, short il, thread type4x4 & reg) {
    const int ib = il/2;
    device const uint8_t * q3 = xb->qs + 8*ib;
    const uint32_t w = tezo_u32(xb->qs + QK_K/4 + 4*ib);
    const float d  = xb->d;
    const float db = d * (0.5f + (float) (w >> 28)) * 0.5f;
    for (short h = 0; h < 2; h++) {
        const int l = 2*(il%2) + h;
        const uint32_t signs = ksigns_iq2xs[(w >> (7*l)) & 127];
        const uint32_t g1 = iq3xxs_grid[q3[2*l + 0]];
        const uint32_t g2 = iq3xxs_grid[q3[2*l + 1]];
        for (short j = 0; j < 4; j++) {
            reg[2*h + 0][j] = db * tezo_grid4(g1, j) * tezo_sign(signs, j);
            reg[2*h + 1][j] = db * tezo_grid4(g2, j) * tezo_sign(signs, j + 4);
        }
    }
}

template <typename type4x4>
void dequantize_iq3_s(device const block_iq3_s * xb, short il, thread type4x4 & reg) {
    const int ib = il/2;
    const float d  = xb->d;
    const int s = ib % 2 == 0 ? (xb->scales[ib/2] & 15) : (xb->scales[ib/2] >> 4);
    const float db = d * (float) (1 + 2*s);
    for (short k = 0; k < 4; k++) {
        const int group = 4*(il%2) + k;  // of 8 in the sub-block
        const int index = xb->qs[8*ib + group] | (((xb->qh[ib] >> group) & 1) << 8);
        const uint32_t g = iq3s_grid[index];
        for (short j = 0; j < 4; j++) {
            const int w = 32*ib + 4*group + j;  // weight of the super-block
            reg[k][j] = db * tezo_grid4(g, j) * tezo_sign(xb->signs[w/8], w % 8);
        }
    }
}

// Value j of an iq1 group: the GPU grid keeps v + 1 in the low (j < 4) or high nibble of byte j mod 4.
inline float tezo_iq1_value(uint32_t entry, int j) {
    const uint32_t b = entry >> (8*(j % 4));
    return (float) ((int) ((j < 4 ? b : b >> 4) & 15) - 1);
}

template <typename type4x4>
void dequantize_iq1_s(device const block_iq1_s * xb, short il, thread type4x4 & reg) {
    const int ib = il/2;
    const uint32_t h = xb->qh[ib];
    const float d  = xb->d;
    const float dl = d * (float) (2*((h >> 12) & 7) + 1);
    const float delta = (h & 0x8000) ? -IQ1S_DELTA : IQ1S_DELTA;
    for (short g = 0; g < 2; g++) {
        const int l = 2*(il%2) + g;
        const int index = xb->qs[4*ib + l] | (int) (((h >> (3*l)) & 7) << 8);
        const uint32_t e = iq1s_grid_gpu[index];
        for (short j = 0; j < 8; j++) {
            reg[(8*g + j)/4][j%4] = dl * (tezo_iq1_value(e, j) + delta);
        }
    }
}

// The super-block scale of iq1_m: the half whose four nibbles are the top nibbles of the four
// scale words.
inline float tezo_iq1_m_scale(device const block_iq1_m * xb) {
    const uint32_t s0 = tezo_u16(xb->scales + 0);
    const uint32_t s1 = tezo_u16(xb->scales + 2);
    const uint32_t s2 = tezo_u16(xb->scales + 4);
    const uint32_t s3 = tezo_u16(xb->scales + 6);
    const uint16_t bits = (uint16_t) ((s0 >> 12) | ((s1 >> 8) & 0x00F0) | ((s2 >> 4) & 0x0F00) | (s3 & 0xF000));
    return (float) as_type<half>(bits);
}

template <typename type4x4>
void dequantize_iq1_m(device const block_iq1_m * xb, short il, thread type4x4 & reg) {
    const int ib = il/2;
    const int half_ = il % 2;  // groups 0, 1 or groups 2, 3 of the sub-block
    const float d = tezo_iq1_m_scale(xb);
    const uint32_t sw = tezo_u16(xb->scales + 2*(ib/2));
    const float dl = d * (float) (2*((sw >> (6*(ib%2) + 3*half_)) & 7) + 1);
    const uint32_t qh = xb->qh[2*ib + half_];
    for (short g = 0; g < 2; g++) {
        const uint32_t bits = qh >> (4*g);
        const int index = xb->qs[4*ib + 2*half_ + g] | (int) ((bits & 7) << 8);
        const float delta = (bits & 8) ? -IQ1M_DELTA : IQ1M_DELTA;
        const uint32_t e = iq1s_grid_gpu[index];
        for (short j = 0; j < 8; j++) {
            reg[(8*g + j)/4][j%4] = dl * (tezo_iq1_value(e, j) + delta);
        }
    }
}

template <typename type4x4>
void dequantize_iq4_nl(device const block_iq4_nl * xb, short il, thread type4x4 & reg) {
    const float d = xb->d;
    for (short i = 0; i < 16; i++) {
        const int q = il == 0 ? (xb->qs[i] & 15) : (xb->qs[i] >> 4);
        reg[i/4][i%4] = d * kvalues_iq4nl_f[q];
    }
}

// The 6-bit scale of sub-block ib of an iq4_xs block.
inline int tezo_iq4_xs_scale(device const block_iq4_xs * xb, int ib) {
    return ((xb->scales_l[ib/2] >> (4*(ib%2))) & 15) | (((xb->scales_h >> (2*ib)) & 3) << 4);
}

template <typename type4x4>
void dequantize_iq4_xs(device const block_iq4_xs * xb, short il, thread type4x4 & reg) {
    const int ib = il/2;
    const float d  = xb->d;
    const float dl = d * (float) (tezo_iq4_xs_scale(xb, ib) - 32);
    device const uint8_t * q = xb->qs + 16*ib;
    for (short i = 0; i < 16; i++) {
        const int v = il % 2 == 0 ? (q[i] & 15) : (q[i] >> 4);
        reg[i/4][i%4] = dl * kvalues_iq4nl_f[v];
    }
}
