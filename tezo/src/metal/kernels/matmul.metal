// ---- row gather -----------------------------------------------------------------------------
//
// Threadgroup (i10, i11) copies row r = src1[i11][i10] (an i32 read with src1's strides) of
// plane i11 of src0 into destination row (i10, i11), as f32 (i32 rows stay i32). Source rows
// are dense. An index outside [0, ne01) reads nothing: its row becomes zeros and the dispatch
// is faulted.

template <typename T0, typename T1>
kernel void kernel_get_rows(
        device const  void * src0,
        device const  char * src1,
        device        char * dst,
        constant   int64_t & ne00,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant   int64_t & ne10,
        constant  uint64_t & nb10,
        constant  uint64_t & nb11,
        constant  uint64_t & nb1,
        constant  uint64_t & nb2,
        constant   int64_t & ne01,
        uint3 tgpig[[threadgroup_position_in_grid]],
        uint  tiitg[[thread_index_in_threadgroup]],
        uint3   ntg[[threads_per_threadgroup]]) {
    const int64_t i10 = tgpig.x;
    const int64_t i11 = tgpig.y;
    const int32_t r = *((device const int32_t *) (src1 + i11*nb11 + i10*nb10));
    device T1 * y = (device T1 *) (dst + i11*nb2 + i10*nb1);
    if (r < 0 || r >= ne01) {
        TEZO_KERNEL_FAULT("a row index outside the table");
        for (int64_t i = tiitg; i < ne00; i += ntg.x) {
            y[i] = (T1) 0;
        }
        return;
    }
    device const T0 * x = (device const T0 *) ((device const char *) src0 + r*nb01 + i11*nb02);
    for (int64_t i = tiitg; i < ne00; i += ntg.x) {
        y[i] = (T1) x[i];
    }
}

typedef decltype(kernel_get_rows<float, float>) kernel_get_rows_t;

TEZO_HOST_NAME(kernel_get_rows_f32, kernel_get_rows_t, kernel_get_rows<float,   float>)
TEZO_HOST_NAME(kernel_get_rows_f16, kernel_get_rows_t, kernel_get_rows<half,    float>)
TEZO_HOST_NAME(kernel_get_rows_i32, kernel_get_rows_t, kernel_get_rows<int32_t, int32_t>)

// Quantized rows: the threads stride over the row's 16-value chunks; chunk c is part c mod nl
// of block c / nl.
template <typename block_q, short nl, void (*dequantize)(device const block_q *, short, thread float4x4 &)>
kernel void kernel_get_rows_q(
        device const  void * src0,
        device const  char * src1,
        device        char * dst,
        constant   int64_t & ne00,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant   int64_t & ne10,
        constant  uint64_t & nb10,
        constant  uint64_t & nb11,
        constant  uint64_t & nb1,
        constant  uint64_t & nb2,
        constant   int64_t & ne01,
        uint3 tgpig[[threadgroup_position_in_grid]],
        uint  tiitg[[thread_index_in_threadgroup]],
        uint3   ntg[[threads_per_threadgroup]]) {
    const int64_t i10 = tgpig.x;
    const int64_t i11 = tgpig.y;
    const int32_t r = *((device const int32_t *) (src1 + i11*nb11 + i10*nb10));
    device float * y = (device float *) (dst + i11*nb2 + i10*nb1);
    if (r < 0 || r >= ne01) {
        TEZO_KERNEL_FAULT("a row index outside the table");
        for (int64_t i = tiitg; i < ne00; i += ntg.x) {
            y[i] = 0.0f;
        }
        return;
    }
    device const block_q * x = (device const block_q *) ((device const char *) src0 + r*nb01 + i11*nb02);
    for (int64_t c = tiitg; c < ne00/16; c += ntg.x) {
        float4x4 temp;
        dequantize(x + c/nl, (short) (c % nl), temp);
        for (short i = 0; i < 16; i++) {
            y[16*c + i] = temp[i/4][i%4];
        }
    }
}

typedef decltype(kernel_get_rows_q<block_q4_0, 2, dequantize_q4_0>) kernel_get_rows_q_t;

TEZO_HOST_NAME(kernel_get_rows_q4_0,    kernel_get_rows_q_t, kernel_get_rows_q<block_q4_0,    2,     dequantize_q4_0>)
TEZO_HOST_NAME(kernel_get_rows_q4_1,    kernel_get_rows_q_t, kernel_get_rows_q<block_q4_1,    2,     dequantize_q4_1>)
TEZO_HOST_NAME(kernel_get_rows_q5_0,    kernel_get_rows_q_t, kernel_get_rows_q<block_q5_0,    2,     dequantize_q5_0>)
TEZO_HOST_NAME(kernel_get_rows_q5_1,    kernel_get_rows_q_t, kernel_get_rows_q<block_q5_1,    2,     dequantize_q5_1>)
TEZO_HOST_NAME(kernel_get_rows_q8_0,    kernel_get_rows_q_t, kernel_get_rows_q<block_q8_0,    2,     dequantize_q8_0>)
TEZO_HOST_NAME(kernel_get_rows_q2_K,    kernel_get_rows_q_t, kernel_get_rows_q<block_q2_K,    QK_NL, dequantize_q2_K>)
TEZO_HOST_NAME(kernel_get_rows_q3_K,    kernel_get_rows_q_t, kernel_get_rows_q<block_q3_K,    QK_NL, dequantize_q3_K>)
TEZO_HOST_NAME(kernel_get_rows_q4_K,    kernel_get_rows_q_t, kernel_get_rows_q<block_q4_K,    QK_NL, dequantize_q4_K>)
TEZO_HOST_NAME(kernel_get_rows_q5_K,    kernel_get_rows_q_t, kernel_get_rows_q<block_q5_K,    QK_NL, dequantize_q5_K>)
TEZO_HOST_NAME(kernel_get_rows_q6_K,    kernel_get_rows_q_t, kernel_get_rows_q<block_q6_K,    QK_NL, dequantize_q6_K>)
TEZO_HOST_NAME(kernel_get_rows_iq2_xxs, kernel_get_rows_q_t, kernel_get_rows_q<block_iq2_xxs, QK_NL, dequantize_iq2_xxs>)
TEZO_HOST_NAME(kernel_get_rows_iq2_xs,  kernel_get_rows_q_t, kernel_get_rows_q<block_iq2_xs,  QK_NL, dequantize_iq2_xs>)
TEZO_HOST_NAME(kernel_get_rows_iq3_xxs, kernel_get_rows_q_t, kernel_get_rows_q<block_iq3_xxs, QK_NL, dequantize_iq3_xxs>)
TEZO_HOST_NAME(kernel_get_rows_iq3_s,   kernel_get_rows_q_t, kernel_get_rows_q<block_iq3_s,   QK_NL, dequantize_iq3_s>)
TEZO_HOST_NAME(kernel_get_rows_iq2_s,   kernel_get_rows_q_t, kernel_get_rows_q<block_iq2_s,   QK_NL, dequantize_iq2_s>)
TEZO_HOST_NAME(kernel_get_rows_iq1_s,   kernel_get_rows_q_t, kernel_get_rows_q<block_iq1_s,   QK_NL, dequantize_iq1_s>)
TEZO_HOST_NAME(kernel_get_rows_iq1_m,   kernel_get_rows_q_t, kernel_get_rows_q<block_iq1_m,   QK_NL, dequantize_iq1_m>)
TEZO_HOST_NAME(kernel_get_rows_iq4_nl,  kernel_get_rows_q_t, kernel_get_rows_q<block_iq4_nl,  2,     dequantize_iq4_nl>)
TEZO_HOST_NAME(kernel_get_rows_iq4_xs,  kernel_get_rows_q_t, kernel_get_rows_q<block_iq4_xs,  QK_NL, dequantize_iq4_xs>)

// ---- matrix-vector products -----------------------------------------------------------------
//
// dst = src0 . src1 for a weight matrix src0 and f32 (or f16) activations src1, one output per
// src0 row and src1 row: the dot product of the two rows. The grid's x counts groups of src0
// rows, y src1 rows (or groups of them), z the ne12 * ne13 planes; plane im takes src0 plane
// (i12 / r2, i13 / r3) with i12 = im % ne12, i13 = im / ne12. The destination is dense. Each
// SIMD group keeps the partial sums of its rows, reduces them with simd_sum, and lane 0 stores
// the rows that exist: a row group that runs past ne01 reads and stores nothing beyond it.
//
// The quantized kernels read the blocks directly; their src1 rows are dense (row r1 of plane im
// at r1 * ne10 + im * ne00 * ne1). The f32 and f16 kernels use src1's strides.

// The shape of one matrix-vector product, as the row kernels take it.
typedef struct {
    int64_t  ne00;
    int64_t  ne01;
    int64_t  ne02;
    uint64_t nb01;
    uint64_t nb02;
    int64_t  ne10;
    int64_t  ne11;
    int64_t  ne12;
    uint64_t nb11;
    uint64_t nb12;
    int64_t  ne0;
    int64_t  ne1;
    uint     r2;
    uint     r3;
} tezo_mv_shape;

// The block offset of plane im's src0 matrix in a quantized src0 of nb blocks per row.
inline int64_t tezo_mv_plane_blocks(thread const tezo_mv_shape & s, int64_t im, int64_t nb) {
    const int64_t i12 = im % s.ne12;
    const int64_t i13 = im / s.ne12;
    return (i12 / s.r2)*nb*s.ne01 + (i13 / s.r3)*nb*s.ne01*s.ne02;
}

// f32 and f16 weights: one SIMD group per (src0 row, group of nrows src1 rows). Lanes stride
// over single values for rows shorter than 128, else over groups of 4 values, and lane 0 adds
// the last ne00 % 4 after the sum.
template <typename T0, typename T1>
void tezo_mv_float_rows(device const char * src0, device const char * src1, device float * dst,
                        thread const tezo_mv_shape & s, int64_t nrows, uint3 tgpig, ushort tiisg) {
    const int64_t r0 = tgpig.x;
    const int64_t rb = (int64_t) tgpig.y * nrows;
    const int64_t im = tgpig.z;
    const int64_t i12 = im % s.ne12;
    const int64_t i13 = im / s.ne12;
    device const T0 * x = (device const T0 *) (src0 + r0*s.nb01 + (i12 / s.r2)*s.nb02 + (i13 / s.r3)*s.nb02*s.ne02);
    const int64_t n4 = s.ne00/4;
    for (int64_t row = 0; row < nrows; row++) {
        const int64_t r1 = rb + row;
        if (r1 >= s.ne11) {
            break;
        }
        device const T1 * y = (device const T1 *) (src1 + r1*s.nb11 + im*s.nb12);
        float sumf = 0.0f;
        if (s.ne00 < 128) {
            for (int64_t i = tiisg; i < s.ne00; i += N_SIMDWIDTH) {
                sumf += (float) x[i] * (float) y[i];
            }
        } else {
            for (int64_t i = tiisg; i < n4; i += N_SIMDWIDTH) {
                const float4 a = float4((float) x[4*i + 0], (float) x[4*i + 1], (float) x[4*i + 2], (float) x[4*i + 3]);
                const float4 b = float4((float) y[4*i + 0], (float) y[4*i + 1], (float) y[4*i + 2], (float) y[4*i + 3]);
                sumf += dot(a, b);
            }
        }
        float all_sum = simd_sum(sumf);
        if (tiisg == 0) {
            if (s.ne00 >= 128) {
                for (int64_t i = 4*n4; i < s.ne00; i++) {
                    all_sum += (float) x[i] * (float) y[i];
                }
            }
            dst[im*s.ne1*s.ne0 + r1*s.ne0 + r0] = all_sum;
        }
    }
}

#define N_MV_T_T 4  // src1 rows per threadgroup of the f32 and f16 kernels

// ---- one skeleton for the 32-value formats and the K-quants: SIMD group s of the threadgroup
// takes the nr rows from (nsg x + s) nr on (x the threadgroup's index). A format F
// says how its lanes share out a row's blocks of qk values (lane l takes block F::first(l) and
// every F::step()-th one after it), which src1 values a lane loads for one block, once for all
// rows (F::load, y at the block's first value, into yl and, where the format wants them, the
// sums sumy), and what it adds for the block of one row (F::dot). Each lane keeps a partial
// sum per row; simd_sum reduces them and lane 0 stores the rows that exist.
template <typename block_q, typename F, short qk, short nr, short nsg>
void tezo_mv_block_rows(device const block_q * src0, device const float * src1, device float * dst,
                        thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    const int64_t nb = s.ne00 / qk;
    const int64_t r1 = tgpig.y;
    const int64_t im = tgpig.z;
    const int64_t first_row = ((int64_t) tgpig.x * nsg + sgitg) * nr;
    device const block_q * x = src0 + first_row*nb + tezo_mv_plane_blocks(s, im, nb);
    device const float   * y = src1 + r1*s.ne10 + im*s.ne00*s.ne1;

    float yl[32];
    float sumy[4];
    float sumf[nr];
    for (short row = 0; row < nr; row++) {
        sumf[row] = 0.0f;
    }
    for (int64_t ib = F::first(tiisg); ib < nb; ib += F::step()) {
        F::load(y + ib*qk, tiisg, yl, sumy);
        for (short row = 0; row < nr; row++) {
            if (first_row + row < s.ne01) {
                sumf[row] += F::dot(x + ib + row*nb, tiisg, yl, sumy);
            }
        }
    }
    for (short row = 0; row < nr; row++) {
        const float tot = simd_sum(sumf[row]);
        if (tiisg == 0 && first_row + row < s.ne01) {
            dst[im*s.ne1*s.ne0 + r1*s.ne0 + first_row + row] = tot;
        }
    }
}

// ---- the 32-value formats: lane l takes half il = 8 (l % 2) of the blocks l / 2, l / 2 + 16,
// ...: the values il .. il + 7 (low nibbles of bytes il .. il + 7) and il + 16 .. il + 23 (their
// high nibbles). Its src1 values are kept scaled by the place their quant has in a 16-bit word
// of two bytes (1, 1/256 for the low nibbles, 1/16, 1/4096 for the high ones), so that a masked
// word times the scaled value is the product; sumy folds the offset into one multiply.

inline float tezo_q_n_words(device const uint16_t * qs, thread const float * yl, thread float * acc) {
    for (short i = 0; i < 8; i += 2) {
        const uint32_t w = qs[i/2];
        acc[0] += yl[i + 0] * (float) (w & 0x000F);
        acc[1] += yl[i + 1] * (float) (w & 0x0F00);
        acc[2] += yl[i + 8] * (float) (w & 0x00F0);
        acc[3] += yl[i + 9] * (float) (w & 0xF000);
    }
    return acc[0] + acc[1] + acc[2] + acc[3];
}

// The same with the fifth bits of q5_0 and q5_1 (bit j of qh for value j) put in place.
inline float tezo_q5_words(device const uint16_t * qs, uint32_t qh, int il, thread const float * yl) {
    float acc[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
    for (short i = 0; i < 8; i += 2) {
        const uint32_t w = qs[i/2];
        const int j = il + i;
        acc[0] += yl[i + 0] * (float) ((w & 0x000F) | (((qh >> (j +  0)) << 4)  & 0x00010));
        acc[1] += yl[i + 1] * (float) ((w & 0x0F00) | (((qh >> (j +  1)) << 12) & 0x01000));
        acc[2] += yl[i + 8] * (float) ((w & 0x00F0) | (((qh >> (j + 16)) << 8)  & 0x00100));
        acc[3] += yl[i + 9] * (float) ((w & 0xF000) | (((qh >> (j + 17)) << 16) & 0x10000));
    }
    return acc[0] + acc[1] + acc[2] + acc[3];
}

inline float tezo_block_dot(device const block_q4_0 * qb, float sumy, thread const float * yl, int il) {
    const float d = qb->d;
    float acc[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
    const float q = tezo_q_n_words((device const uint16_t *) qb + 1 + il/2, yl, acc);
    return d * (sumy * -8.0f + q);
}

inline float tezo_block_dot(device const block_q4_1 * qb, float sumy, thread const float * yl, int il) {
    const float d = qb->d;
    const float m = qb->m;
    float acc[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
    const float q = tezo_q_n_words((device const uint16_t *) qb + 2 + il/2, yl, acc);
    return d * q + m * sumy;
}

inline float tezo_block_dot(device const block_q5_0 * qb, float sumy, thread const float * yl, int il) {
    const float d = qb->d;
    const uint32_t qh = tezo_u32(qb->qh);
    const float q = tezo_q5_words((device const uint16_t *) qb + 3 + il/2, qh, il, yl);
    return d * (sumy * -16.0f + q);
}

inline float tezo_block_dot(device const block_q5_1 * qb, float sumy, thread const float * yl, int il) {
    const float d = qb->d;
    const float m = qb->m;
    const uint32_t qh = tezo_u32(qb->qh);
    const float q = tezo_q5_words((device const uint16_t *) qb + 4 + il/2, qh, il, yl);
    return d * q + m * sumy;
}

#define N_DST 4        // rows per SIMD group of the 32-value formats and q2_K
#define N_SIMDGROUP 2  // SIMD groups per threadgroup

template <typename block_q>
struct tezo_mv_q_n {
    static int first(ushort tiisg) { return tiisg/2; }
    static int step() { return 16; }
    static void load(device const float * y, ushort tiisg, thread float * yl, thread float * sumy) {
        device const float * yb = y + 8*(tiisg % 2);
        sumy[0] = 0.0f;
        for (short i = 0; i < 8; i += 2) {
            sumy[0] += yb[i] + yb[i + 1] + yb[i + 16] + yb[i + 17];
            yl[i + 0] = yb[i +  0];
            yl[i + 1] = yb[i +  1] * (1.0f/256.0f);
            yl[i + 8] = yb[i + 16] * (1.0f/16.0f);
            yl[i + 9] = yb[i + 17] * (1.0f/4096.0f);
        }
    }
    static float dot(device const block_q * xb, ushort tiisg, thread const float * yl, thread const float * sumy) {
        return tezo_block_dot(xb, sumy[0], yl, 8*(tiisg % 2));
    }
};

// q8_0: four lanes per block, 8 quants each, 8 blocks in flight.
struct tezo_mv_q8_0 {
    static int first(ushort tiisg) { return tiisg/4; }
    static int step() { return 8; }
    static void load(device const float * y, ushort tiisg, thread float * yl, thread float * sumy) {
        for (short i = 0; i < 8; i++) {
            yl[i] = y[8*(tiisg % 4) + i];
        }
    }
    static float dot(device const block_q8_0 * xb, ushort tiisg, thread const float * yl, thread const float * sumy) {
        const int il = 8*(tiisg % 4);
        const float d = xb->d;
        float acc = 0.0f;
        for (short i = 0; i < 8; i++) {
            acc += yl[i] * (float) xb->qs[il + i];
        }
        return d * acc;
    }
};

// ---- the K-quants: a group of lanes shares each super-block, each lane a fixed set of its
// values, and adds the exact dot product of those dequantized values with src1.

// q2_K and q3_K: 8 lanes per super-block (4 in flight); lane it = l % 8 takes the half
// iq = it / 4 and bytes 8 ir .. 8 ir + 7 (ir = it % 4) of its 32 quant bytes, that is the values
// 128 iq + 32 k + 8 ir + (0..7) for k = 0..3, each run of 8 in one 16-value scale group. The
// lane loads those runs as yl[8 k ..] and their sums as sumy[k].
struct tezo_mv_q23_K {
    static int first(ushort tiisg) { return tiisg/8; }
    static int step() { return 4; }
    static void load(device const float * y, ushort tiisg, thread float * yl, thread float * sumy) {
        const int it = tiisg % 8;
        device const float * y4 = y + 128*(it / 4) + 8*(it % 4);
        for (short k = 0; k < 4; k++) {
            sumy[k] = 0.0f;
            for (short i = 0; i < 8; i++) {
                yl[8*k + i] = y4[32*k + i];
                sumy[k] += yl[8*k + i];
            }
        }
    }
    static float dot(device const block_q2_K * xb, ushort tiisg, thread const float * yl, thread const float * sumy) {
        const int iq = (tiisg % 8) / 4;
        const int ir = (tiisg % 8) % 4;
        device const uint8_t * q = xb->qs + 32*iq + 8*ir;
        const float d    = xb->d;
        const float dmin = xb->dmin;
        float scaled = 0.0f;
        float mins   = 0.0f;
        for (short k = 0; k < 4; k++) {
            const uint8_t sc = xb->scales[8*iq + 2*k + ir/2];
            float acc = 0.0f;
            for (short i = 0; i < 8; i++) {
                acc += yl[8*k + i] * (float) ((q[i] >> (2*k)) & 3);
            }
            scaled += acc * (float) (sc & 15);
            mins   += sumy[k] * (float) (sc >> 4);
        }
        return d * scaled - dmin * mins;
    }
    static float dot(device const block_q3_K * xb, ushort tiisg, thread const float * yl, thread const float * sumy) {
        const int iq = (tiisg % 8) / 4;
        const int ir = (tiisg % 8) % 4;
        device const uint8_t * q = xb->qs + 32*iq + 8*ir;
        device const uint8_t * h = xb->hmask + 8*ir;
        const float d = xb->d;
        float sum = 0.0f;
        for (short k = 0; k < 4; k++) {
            const int sc = tezo_q3_K_scale(xb->scales, 8*iq + 2*k + ir/2) - 32;
            const int hbit = 4*iq + k;
            float acc = 0.0f;
            for (short i = 0; i < 8; i++) {
                const int v = ((q[i] >> (2*k)) & 3) - (((h[i] >> hbit) & 1) ? 0 : 4);
                acc += yl[8*k + i] * (float) v;
            }
            sum += acc * (float) sc;
        }
        return d * sum;
    }
};

// q4_K and q5_K: 8 lanes per super-block (4 in flight); lane it = l % 8 takes the 8 values
// 8 ir .. 8 ir + 7 (ir = it % 4) of the sub-blocks 2 iq, 2 iq + 1, 2 iq + 4 and 2 iq + 5
// (iq = it / 4), at offsets 64 iq + 8 ir + {0, 32, 128, 160}.
// The fifth bits of q5_K (bit g of byte l for value 32 g + l); q4_K has none.
inline device const uint8_t * tezo_fifth_bits(device const block_q4_K * xb) { return xb->qs; }
inline device const uint8_t * tezo_fifth_bits(device const block_q5_K * xb) { return xb->qh; }

// The sub-block of run k of lane it.
inline int tezo_q45_K_group(int it, int k) { return 2*(it / 4) + (k % 2) + 4*(k / 2); }

template <typename block_q, bool fifth_bit>
struct tezo_mv_q45_K {
    static int first(ushort tiisg) { return tiisg/8; }
    static int step() { return 4; }
    static void load(device const float * y, ushort tiisg, thread float * yl, thread float * sumy) {
        const int ir = (tiisg % 8) % 4;
        for (short k = 0; k < 4; k++) {
            device const float * yg = y + 32*tezo_q45_K_group(tiisg % 8, k) + 8*ir;
            sumy[k] = 0.0f;
            for (short i = 0; i < 8; i++) {
                yl[8*k + i] = yg[i];
                sumy[k] += yg[i];
            }
        }
    }
    static float dot(device const block_q * xb, ushort tiisg, thread const float * yl, thread const float * sumy) {
        const int ir = (tiisg % 8) % 4;
        const float d    = xb->d;
        const float dmin = xb->dmin;
        float scaled = 0.0f;
        float mins   = 0.0f;
        for (short k = 0; k < 4; k++) {
            const int g = tezo_q45_K_group(tiisg % 8, k);
            int sc, m;
            tezo_k_scale_min(g, xb->scales, sc, m);
            device const uint8_t * q = xb->qs + 32*(g/2) + 8*ir;
            float acc = 0.0f;
            for (short i = 0; i < 8; i++) {
                int v = (q[i] >> (4*(g % 2))) & 15;
                if (fifth_bit) {
                    v |= ((tezo_fifth_bits(xb)[8*ir + i] >> g) & 1) << 4;
                }
                acc += yl[8*k + i] * (float) v;
            }
            scaled += acc * (float) sc;
            mins   += sumy[k] * (float) m;
        }
        return d * scaled - dmin * mins;
    }
};

// q6_K: one row per SIMD group; lane l takes the super-blocks l % 2, l % 2 + 2, ..., and in each
// the 4 values at offsets 128 ip + 4 il + {0, 32, 64, 96} (t = l / 2, ip = t / 8, il = t % 8),
// loaded as yl[4 k ..].
struct tezo_mv_q6_K {
    static int first(ushort tiisg) { return tiisg % 2; }
    static int step() { return 2; }
    static void load(device const float * y, ushort tiisg, thread float * yl, thread float * sumy) {
        const int t = tiisg / 2;
        device const float * yb = y + 128*(t / 8) + 4*(t % 8);
        for (short k = 0; k < 4; k++) {
            for (short i = 0; i < 4; i++) {
                yl[4*k + i] = yb[32*k + i];
            }
        }
    }
    static float dot(device const block_q6_K * xb, ushort tiisg, thread const float * yl, thread const float * sumy) {
        const int t  = tiisg / 2;
        const int ip = t / 8;
        const int il = t % 8;
        device const uint8_t * ql = xb->ql + 64*ip + 4*il;
        device const uint8_t * qh = xb->qh + 32*ip + 4*il;
        device const int8_t  * sc = xb->scales + 8*ip + il/4;
        const float d = xb->d;
        float sum = 0.0f;
        for (short k = 0; k < 4; k++) {
            float acc = 0.0f;
            for (short i = 0; i < 4; i++) {
                const int low  = (ql[i + 32*(k % 2)] >> (k < 2 ? 0 : 4)) & 15;
                const int high = (qh[i] >> (2*k)) & 3;
                acc += yl[4*k + i] * (float) ((low | (high << 4)) - 32);
            }
            sum += acc * (float) sc[2*k];
        }
        return d * sum;
    }
};

// ---- the i-quants with grids: lane l takes the 32-value sub-blocks l, l + 32, ... of the row
// (sub-block b in super-block b / 8); per row it decodes the sub-block's indices, signs and
// scale and adds scale * sum(y * grid * sign). The grids and the sign table are read from
// grid and signs: threadgroup copies where the kernel makes them, else constant memory.

template <typename G, typename S>
float tezo_iq_dot(device const block_iq2_xxs * xb, int ib, thread const float * yl, G grid, S signs) {
    device const uint8_t * q8 = (device const uint8_t *) (xb->qs + 4*ib);
    const uint32_t w = tezo_u32(q8 + 4);
    float sum = 0.0f;
    for (short l = 0; l < 4; l++) {
        const uint64_t g = grid[q8[l]];
        const uint32_t sb = signs[(w >> (7*l)) & 127];
        for (short j = 0; j < 8; j++) {
            sum += yl[8*l + j] * tezo_grid8(g, j) * tezo_sign(sb, j);
        }
    }
    const float d = xb->d;
    return d * (0.5f + (float) (w >> 28)) * 0.25f * sum;
}

template <typename G, typename S>
float tezo_iq_dot(device const block_iq2_xs * xb, int ib, thread const float * yl, G grid, S signs) {
    float sum[2] = { 0.0f, 0.0f };
    for (short l = 0; l < 4; l++) {
        const uint32_t q = xb->qs[4*ib + l];
        const uint64_t g = grid[q & 511];
        const uint32_t sb = signs[q >> 9];
        for (short j = 0; j < 8; j++) {
            sum[l/2] += yl[8*l + j] * tezo_grid8(g, j) * tezo_sign(sb, j);
        }
    }
    const float d = xb->d;
    const float db0 = d * (0.5f + (float) (xb->scales[ib] & 15)) * 0.25f;
    const float db1 = d * (0.5f + (float) (xb->scales[ib] >> 4)) * 0.25f;
    return db0 * sum[0] + db1 * sum[1];
}

template <typename G, typename S>
float tezo_iq_dot(device const block_iq2_s * xb, int ib, thread const float * yl, G grid, S signs) {
    float sum[2] = { 0.0f, 0.0f };
    for (short l = 0; l < 4; l++) {
        const int index = xb->qs[4*ib + l] | (((xb->qh[ib] >> (2*l)) & 3) << 8);
        const uint64_t g = grid[index];
        const uint32_t sb = xb->qs[QK_K/8 + 4*ib + l];
        for (short j = 0; j < 8; j++) {
            sum[l/2] += yl[8*l + j] * tezo_grid8(g, j) * tezo_sign(sb, j);
        }
    }
    const float d = xb->d;
    const float db0 = d * (0.5f + (float) (xb->scales[ib] & 15)) * 0.25f;
    const float db1 = d * (0.5f + (float) (xb->scales[ib] >> 4)) * 0.25f;
    return db0 * sum[0] + db1 * sum[1];
}

template <typename G, typename S>
float tezo_iq_dot(device const block_iq3_xxs * xb, int ib, thread const float * yl, G grid, S signs) {
    device const uint8_t * q3 = xb->qs + 8*ib;
    const uint32_t w = tezo_u32(xb->qs + QK_K/4 + 4*ib);
    float sum = 0.0f;
    for (short l = 0; l < 4; l++) {
        const uint32_t sb = signs[(w >> (7*l)) & 127];
        const uint32_t g1 = grid[q3[2*l + 0]];
        const uint32_t g2 = grid[q3[2*l + 1]];
        for (short j = 0; j < 4; j++) {
            sum += yl[8*l + j]     * tezo_grid4(g1, j) * tezo_sign(sb, j);
            sum += yl[8*l + 4 + j] * tezo_grid4(g2, j) * tezo_sign(sb, j + 4);
        }
    }
    const float d = xb->d;
    return d * (0.5f + (float) (w >> 28)) * 0.5f * sum;
}

template <typename G, typename S>
float tezo_iq_dot(device const block_iq3_s * xb, int ib, thread const float * yl, G grid, S signs) {
    float sum = 0.0f;
    for (short k = 0; k < 8; k++) {
        const int index = xb->qs[8*ib + k] | (((xb->qh[ib] >> k) & 1) << 8);
        const uint32_t g = grid[index];
        const uint32_t sb = xb->signs[4*ib + k/2] >> (4*(k % 2));
        for (short j = 0; j < 4; j++) {
            sum += yl[4*k + j] * tezo_grid4(g, j) * tezo_sign(sb, j);
        }
    }
    const float d = xb->d;
    const int s = ib % 2 == 0 ? (xb->scales[ib/2] & 15) : (xb->scales[ib/2] >> 4);
    return d * (float) (1 + 2*s) * sum;
}

template <typename G, typename S>
float tezo_iq_dot(device const block_iq1_s * xb, int ib, thread const float * yl, G grid, S signs) {
    const uint32_t h = xb->qh[ib];
    const float delta = (h & 0x8000) ? -IQ1S_DELTA : IQ1S_DELTA;
    float sum = 0.0f;
    for (short l = 0; l < 4; l++) {
        const int index = xb->qs[4*ib + l] | (int) (((h >> (3*l)) & 7) << 8);
        const uint32_t e = grid[index];
        for (short j = 0; j < 8; j++) {
            sum += yl[8*l + j] * (tezo_iq1_value(e, j) + delta);
        }
    }
    const float d = xb->d;
    return d * (float) (2*((h >> 12) & 7) + 1) * sum;
}

template <typename G, typename S>
float tezo_iq_dot(device const block_iq1_m * xb, int ib, thread const float * yl, G grid, S signs) {
    const float d = tezo_iq1_m_scale(xb);
    const uint32_t sw = tezo_u16(xb->scales + 2*(ib/2));
    float total = 0.0f;
    for (short half_ = 0; half_ < 2; half_++) {
        const uint32_t qh = xb->qh[2*ib + half_];
        float sum = 0.0f;
        for (short g = 0; g < 2; g++) {
            const uint32_t bits = qh >> (4*g);
            const int index = xb->qs[4*ib + 2*half_ + g] | (int) ((bits & 7) << 8);
            const float delta = (bits & 8) ? -IQ1M_DELTA : IQ1M_DELTA;
            const uint32_t e = grid[index];
            for (short j = 0; j < 8; j++) {
                sum += yl[16*half_ + 8*g + j] * (tezo_iq1_value(e, j) + delta);
            }
        }
        total += d * (float) (2*((sw >> (6*(ib % 2) + 3*half_)) & 7) + 1) * sum;
    }
    return total;
}

template <typename block_q, typename G, typename S>
void tezo_mv_iq_rows(device const block_q * src0, device const float * src1, device float * dst,
                     thread const tezo_mv_shape & s, G grid, S signs, uint3 tgpig, ushort tiisg, ushort sgitg) {
    const int64_t nb = s.ne00 / QK_K;
    const int64_t r1 = tgpig.y;
    const int64_t im = tgpig.z;
    const int64_t first_row = ((int64_t) tgpig.x * N_SIMDGROUP + sgitg) * N_DST;
    device const block_q * x = src0 + first_row*nb + tezo_mv_plane_blocks(s, im, nb);
    device const float   * y = src1 + r1*s.ne10 + im*s.ne00*s.ne1;

    float yl[32];
    float sumf[N_DST] = { 0.0f, 0.0f, 0.0f, 0.0f };
    for (int64_t ib32 = tiisg; ib32 < nb*(QK_K/32); ib32 += N_SIMDWIDTH) {
        for (short i = 0; i < 32; i++) {
            yl[i] = y[32*ib32 + i];
        }
        for (short row = 0; row < N_DST; row++) {
            if (first_row + row < s.ne01) {
                sumf[row] += tezo_iq_dot(x + ib32/8 + row*nb, (int) (ib32 % 8), yl, grid, signs);
            }
        }
    }
    for (short row = 0; row < N_DST; row++) {
        const float tot = simd_sum(sumf[row]);
        if (tiisg == 0 && first_row + row < s.ne01) {
            dst[im*s.ne1*s.ne0 + r1*s.ne0 + first_row + row] = tot;
        }
    }
}

// The non-linear formats, 4 rows per threadgroup (2 per SIMD group), with the 16 values copied
// twice into 32 threadgroup floats. iq4_nl: two lanes per block, the half of its bytes
// 8 (l % 2) .. + 7; iq4_xs: sixteen lanes per super-block, lane it = l % 16 taking bytes
// 8 (it % 2) .. + 7 of sub-block it / 2.
void tezo_mv_iq4_nl_rows(device const block_iq4_nl * src0, device const float * src1, device float * dst,
                         thread const tezo_mv_shape & s, threadgroup const float * values, uint3 tgpig,
                         ushort tiisg, ushort sgitg) {
    const int64_t nb = s.ne00 / QK4_NL;
    const int64_t r1 = tgpig.y;
    const int64_t im = tgpig.z;
    const int64_t first_row = ((int64_t) tgpig.x * N_SIMDGROUP + sgitg) * 2;
    device const block_iq4_nl * x = src0 + first_row*nb + tezo_mv_plane_blocks(s, im, nb);
    device const float        * y = src1 + r1*s.ne10 + im*s.ne00*s.ne1;

    const int h = 8*(tiisg % 2);
    float sumf[2] = { 0.0f, 0.0f };
    for (int64_t ib = tiisg/2; ib < nb; ib += 16) {
        device const float * yb = y + ib*QK4_NL + h;
        for (short row = 0; row < 2; row++) {
            if (first_row + row >= s.ne01) {
                continue;
            }
            device const block_iq4_nl * xb = x + ib + row*nb;
            float acc = 0.0f;
            for (short j = 0; j < 8; j++) {
                const uint8_t q = xb->qs[h + j];
                acc += yb[j] * values[q & 15] + yb[j + 16] * values[q >> 4];
            }
            const float d = xb->d;
            sumf[row] += d * acc;
        }
    }
    for (short row = 0; row < 2; row++) {
        const float tot = simd_sum(sumf[row]);
        if (tiisg == 0 && first_row + row < s.ne01) {
            dst[im*s.ne1*s.ne0 + r1*s.ne0 + first_row + row] = tot;
        }
    }
}

void tezo_mv_iq4_xs_rows(device const block_iq4_xs * src0, device const float * src1, device float * dst,
                         thread const tezo_mv_shape & s, threadgroup const float * values, uint3 tgpig,
                         ushort tiisg, ushort sgitg) {
    const int64_t nb = s.ne00 / QK_K;
    const int64_t r1 = tgpig.y;
    const int64_t im = tgpig.z;
    const int64_t first_row = ((int64_t) tgpig.x * N_SIMDGROUP + sgitg) * 2;
    device const block_iq4_xs * x = src0 + first_row*nb + tezo_mv_plane_blocks(s, im, nb);
    device const float        * y = src1 + r1*s.ne10 + im*s.ne00*s.ne1;

    const int it = tiisg % 16;
    const int ib = it / 2;
    const int h  = 8*(it % 2);
    float sumf[2] = { 0.0f, 0.0f };
    for (int64_t ibl = tiisg/16; ibl < nb; ibl += 2) {
        device const float * yb = y + ibl*QK_K + 32*ib + h;
        for (short row = 0; row < 2; row++) {
            if (first_row + row >= s.ne01) {
                continue;
            }
            device const block_iq4_xs * xb = x + ibl + row*nb;
            device const uint8_t * q = xb->qs + 16*ib + h;
            float acc = 0.0f;
            for (short j = 0; j < 8; j++) {
                acc += yb[j] * values[q[j] & 15] + yb[j + 16] * values[q[j] >> 4];
            }
            const float d = xb->d;
            sumf[row] += d * (float) (tezo_iq4_xs_scale(xb, ib) - 32) * acc;
        }
    }
    for (short row = 0; row < 2; row++) {
        const float tot = simd_sum(sumf[row]);
        if (tiisg == 0 && first_row + row < s.ne01) {
            dst[im*s.ne1*s.ne0 + r1*s.ne0 + first_row + row] = tot;
        }
    }
}

// The row kernel of each format, by its block type.

inline void tezo_mv_rows(device const block_q4_0 * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_block_rows<block_q4_0, tezo_mv_q_n<block_q4_0>, 32, N_DST, N_SIMDGROUP>(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q4_1 * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_block_rows<block_q4_1, tezo_mv_q_n<block_q4_1>, 32, N_DST, N_SIMDGROUP>(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q5_0 * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_block_rows<block_q5_0, tezo_mv_q_n<block_q5_0>, 32, N_DST, N_SIMDGROUP>(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q5_1 * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_block_rows<block_q5_1, tezo_mv_q_n<block_q5_1>, 32, N_DST, N_SIMDGROUP>(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q8_0 * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_block_rows<block_q8_0, tezo_mv_q8_0, QK8_0, N_DST, N_SIMDGROUP>(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q2_K * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_block_rows<block_q2_K, tezo_mv_q23_K, QK_K, N_DST, N_SIMDGROUP>(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q3_K * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_block_rows<block_q3_K, tezo_mv_q23_K, QK_K, 2, N_SIMDGROUP>(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q4_K * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_block_rows<block_q4_K, tezo_mv_q45_K<block_q4_K, false>, QK_K, 4, 1>(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q5_K * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_block_rows<block_q5_K, tezo_mv_q45_K<block_q5_K, true>, QK_K, 2, 2>(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q6_K * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_block_rows<block_q6_K, tezo_mv_q6_K, QK_K, 1, N_SIMDGROUP>(x, y, dst, s, tgpig, tiisg, sgitg);
}

// The formats with tables in threadgroup memory: the 64 threads first copy them (thread t
// taking every 64th entry from t on), then meet at a barrier.

inline void tezo_mv_rows(device const block_iq2_xxs * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, threadgroup int8_t * shared_values, uint3 tgpig,
                         ushort tiisg, ushort sgitg) {
    threadgroup uint64_t * grid  = (threadgroup uint64_t *) shared_values;
    threadgroup uint8_t  * signs = (threadgroup uint8_t *) (grid + 256);
    const int t = 32*sgitg + tiisg;
    for (int i = t; i < 256; i += 64) grid[i] = iq2xxs_grid[i];
    for (int i = t; i < 128; i += 64) signs[i] = ksigns_iq2xs[i];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    tezo_mv_iq_rows(x, y, dst, s, (threadgroup const uint64_t *) grid, (threadgroup const uint8_t *) signs, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_iq2_xs * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, threadgroup int8_t * shared_values, uint3 tgpig,
                         ushort tiisg, ushort sgitg) {
    threadgroup uint64_t * grid  = (threadgroup uint64_t *) shared_values;
    threadgroup uint8_t  * signs = (threadgroup uint8_t *) (grid + 512);
    const int t = 32*sgitg + tiisg;
    for (int i = t; i < 512; i += 64) grid[i] = iq2xs_grid[i];
    for (int i = t; i < 128; i += 64) signs[i] = ksigns_iq2xs[i];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    tezo_mv_iq_rows(x, y, dst, s, (threadgroup const uint64_t *) grid, (threadgroup const uint8_t *) signs, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_iq3_xxs * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, threadgroup int8_t * shared_values, uint3 tgpig,
                         ushort tiisg, ushort sgitg) {
    threadgroup uint32_t * grid  = (threadgroup uint32_t *) shared_values;
    threadgroup uint8_t  * signs = (threadgroup uint8_t *) (grid + 256);
    const int t = 32*sgitg + tiisg;
    for (int i = t; i < 256; i += 64) grid[i] = iq3xxs_grid[i];
    for (int i = t; i < 128; i += 64) signs[i] = ksigns_iq2xs[i];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    tezo_mv_iq_rows(x, y, dst, s, (threadgroup const uint32_t *) grid, (threadgroup const uint8_t *) signs, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_iq3_s * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, threadgroup int8_t * shared_values, uint3 tgpig,
                         ushort tiisg, ushort sgitg) {
    threadgroup uint32_t * grid = (threadgroup uint32_t *) shared_values;
    const int t = 32*sgitg + tiisg;
    for (int i = t; i < 512; i += 64) grid[i] = iq3s_grid[i];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    tezo_mv_iq_rows(x, y, dst, s, (threadgroup const uint32_t *) grid, ksigns_iq2xs, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_iq4_nl * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, threadgroup int8_t * shared_values, uint3 tgpig,
                         ushort tiisg, ushort sgitg) {
    threadgroup float * values = (threadgroup float *) shared_values;
    if (sgitg == 0) {
        values[tiisg] = kvalues_iq4nl_f[tiisg % 16];
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    tezo_mv_iq4_nl_rows(x, y, dst, s, (threadgroup const float *) values, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_iq4_xs * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, threadgroup int8_t * shared_values, uint3 tgpig,
                         ushort tiisg, ushort sgitg) {
    threadgroup float * values = (threadgroup float *) shared_values;
    if (sgitg == 0) {
        values[tiisg] = kvalues_iq4nl_f[tiisg % 16];
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    tezo_mv_iq4_xs_rows(x, y, dst, s, (threadgroup const float *) values, tgpig, tiisg, sgitg);
}

// iq2_s and the iq1 formats read their grids from constant memory.
inline void tezo_mv_rows(device const block_iq2_s * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_iq_rows(x, y, dst, s, iq2s_grid, ksigns_iq2xs, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_iq1_s * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_iq_rows(x, y, dst, s, iq1s_grid_gpu, ksigns_iq2xs, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_iq1_m * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_iq_rows(x, y, dst, s, iq1s_grid_gpu, ksigns_iq2xs, tgpig, tiisg, sgitg);
}

// ---- the kernels ----------------------------------------------------------------------------

template <typename T0, typename T1, short nrows>
kernel void kernel_mul_mv_float(
        device const  char * src0,
        device const  char * src1,
        device       float * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant  uint64_t & nb00,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant   int64_t & ne10,
        constant   int64_t & ne11,
        constant   int64_t & ne12,
        constant  uint64_t & nb10,
        constant  uint64_t & nb11,
        constant  uint64_t & nb12,
        constant   int64_t & ne0,
        constant   int64_t & ne1,
        constant      uint & r2,
        constant      uint & r3,
        uint3  tgpig[[threadgroup_position_in_grid]],
        ushort tiisg[[thread_index_in_simdgroup]]) {
    const tezo_mv_shape s = { ne00, ne01, ne02, nb01, nb02, ne10, ne11, ne12, nb11, nb12, ne0, ne1, r2, r3 };
    // nrows 0: every src1 row in one threadgroup.
    tezo_mv_float_rows<T0, T1>(src0, src1, dst, s, nrows > 0 ? (int64_t) nrows : ne11, tgpig, tiisg);
}

typedef decltype(kernel_mul_mv_float<float, float, N_MV_T_T>) kernel_mul_mv_float_t;

TEZO_HOST_NAME(kernel_mul_mv_f32_f32,      kernel_mul_mv_float_t, kernel_mul_mv_float<float, float, N_MV_T_T>)
TEZO_HOST_NAME(kernel_mul_mv_f16_f16,      kernel_mul_mv_float_t, kernel_mul_mv_float<half,  half,  N_MV_T_T>)
TEZO_HOST_NAME(kernel_mul_mv_f16_f32,      kernel_mul_mv_float_t, kernel_mul_mv_float<half,  float, N_MV_T_T>)
TEZO_HOST_NAME(kernel_mul_mv_f16_f32_1row, kernel_mul_mv_float_t, kernel_mul_mv_float<half,  float, 1>)
TEZO_HOST_NAME(kernel_mul_mv_f16_f32_l4,   kernel_mul_mv_float_t, kernel_mul_mv_float<half,  float, 0>)

template <typename block_q>
kernel void kernel_mul_mv_q(
        device const  char * src0,
        device const float * src1,
        device       float * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant  uint64_t & nb00,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant   int64_t & ne10,
        constant   int64_t & ne11,
        constant   int64_t & ne12,
        constant  uint64_t & nb10,
        constant  uint64_t & nb11,
        constant  uint64_t & nb12,
        constant   int64_t & ne0,
        constant   int64_t & ne1,
        constant      uint & r2,
        constant      uint & r3,
        uint3  tgpig[[threadgroup_position_in_grid]],
        ushort tiisg[[thread_index_in_simdgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]]) {
    const tezo_mv_shape s = { ne00, ne01, ne02, nb01, nb02, ne10, ne11, ne12, nb11, nb12, ne0, ne1, r2, r3 };
    tezo_mv_rows((device const block_q *) src0, src1, dst, s, tgpig, tiisg, sgitg);
}

typedef decltype(kernel_mul_mv_q<block_q4_0>) kernel_mul_mv_q_t;

TEZO_HOST_NAME(kernel_mul_mv_q4_0_f32,    kernel_mul_mv_q_t, kernel_mul_mv_q<block_q4_0>)
TEZO_HOST_NAME(kernel_mul_mv_q4_1_f32,    kernel_mul_mv_q_t, kernel_mul_mv_q<block_q4_1>)
TEZO_HOST_NAME(kernel_mul_mv_q5_0_f32,    kernel_mul_mv_q_t, kernel_mul_mv_q<block_q5_0>)
TEZO_HOST_NAME(kernel_mul_mv_q5_1_f32,    kernel_mul_mv_q_t, kernel_mul_mv_q<block_q5_1>)
TEZO_HOST_NAME(kernel_mul_mv_q8_0_f32,    kernel_mul_mv_q_t, kernel_mul_mv_q<block_q8_0>)
TEZO_HOST_NAME(kernel_mul_mv_q2_K_f32,    kernel_mul_mv_q_t, kernel_mul_mv_q<block_q2_K>)
TEZO_HOST_NAME(kernel_mul_mv_q3_K_f32,    kernel_mul_mv_q_t, kernel_mul_mv_q<block_q3_K>)
TEZO_HOST_NAME(kernel_mul_mv_q4_K_f32,    kernel_mul_mv_q_t, kernel_mul_mv_q<block_q4_K>)
TEZO_HOST_NAME(kernel_mul_mv_q5_K_f32,    kernel_mul_mv_q_t, kernel_mul_mv_q<block_q5_K>)
TEZO_HOST_NAME(kernel_mul_mv_q6_K_f32,    kernel_mul_mv_q_t, kernel_mul_mv_q<block_q6_K>)
TEZO_HOST_NAME(kernel_mul_mv_iq2_s_f32,   kernel_mul_mv_q_t, kernel_mul_mv_q<block_iq2_s>)
TEZO_HOST_NAME(kernel_mul_mv_iq1_s_f32,   kernel_mul_mv_q_t, kernel_mul_mv_q<block_iq1_s>)
TEZO_HOST_NAME(kernel_mul_mv_iq1_m_f32,   kernel_mul_mv_q_t, kernel_mul_mv_q<block_iq1_m>)

// The formats whose tables the threadgroup copies into shared_values.
template <typename block_q>
kernel void kernel_mul_mv_q_tg(
        device const  char * src0,
        device const float * src1,
        device       float * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant  uint64_t & nb00,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant   int64_t & ne10,
        constant   int64_t & ne11,
        constant   int64_t & ne12,
        constant  uint64_t & nb10,
        constant  uint64_t & nb11,
        constant  uint64_t & nb12,
        constant   int64_t & ne0,
        constant   int64_t & ne1,
        constant      uint & r2,
        constant      uint & r3,
        threadgroup int8_t * shared_values,
        uint3  tgpig[[threadgroup_position_in_grid]],
        ushort tiisg[[thread_index_in_simdgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]]) {
    const tezo_mv_shape s = { ne00, ne01, ne02, nb01, nb02, ne10, ne11, ne12, nb11, nb12, ne0, ne1, r2, r3 };
    tezo_mv_rows((device const block_q *) src0, src1, dst, s, shared_values, tgpig, tiisg, sgitg);
}

typedef decltype(kernel_mul_mv_q_tg<block_iq2_xxs>) kernel_mul_mv_q_tg_t;

TEZO_HOST_NAME(kernel_mul_mv_iq2_xxs_f32, kernel_mul_mv_q_tg_t, kernel_mul_mv_q_tg<block_iq2_xxs>)
TEZO_HOST_NAME(kernel_mul_mv_iq2_xs_f32,  kernel_mul_mv_q_tg_t, kernel_mul_mv_q_tg<block_iq2_xs>)
TEZO_HOST_NAME(kernel_mul_mv_iq3_xxs_f32, kernel_mul_mv_q_tg_t, kernel_mul_mv_q_tg<block_iq3_xxs>)
TEZO_HOST_NAME(kernel_mul_mv_iq3_s_f32,   kernel_mul_mv_q_tg_t, kernel_mul_mv_q_tg<block_iq3_s>)
TEZO_HOST_NAME(kernel_mul_mv_iq4_nl_f32,  kernel_mul_mv_q_tg_t, kernel_mul_mv_q_tg<block_iq4_nl>)
TEZO_HOST_NAME(kernel_mul_mv_iq4_xs_f32,  kernel_mul_mv_q_tg_t, kernel_mul_mv_q_tg<block_iq4_xs>)

// ---- expert products ------------------------------------------------------------------------
//
// Grid z counts the (token, slot) pairs: g = tgpig.z names slot idx = g % nei0 of token
// iid1 = g / nei0, whose expert e = ids[iid1][idx] (an i32, rows nbi1 bytes apart). The row
// kernel runs on expert e's matrix with src1 row (idx % ne11, plane iid1) as its one src1 row,
// into destination row dst + idx ne0 + iid1 ne1 ne0. An expert id outside [0, ne02) reads
// nothing and faults the dispatch.

// The expert of a pair, or -1 (after a fault) for an id outside the stack.
inline int32_t tezo_expert_of(device const char * ids, uint64_t nbi1, int64_t iid1, int64_t idx, int64_t ne02) {
    const int32_t e = *((device const int32_t *) (ids + iid1*nbi1 + idx*4));
    if (e < 0 || e >= ne02) {
        TEZO_KERNEL_FAULT("an expert id outside the stack of matrices");
        return -1;
    }
    return e;
}

template <typename T0>
kernel void kernel_mul_mv_id_float(
        device const  char * src0s,
        device const  char * src1,
        device       float * dst,
        device const  char * ids,
        constant   int64_t & nei0,
        constant   int64_t & nei1,
        constant  uint64_t & nbi1,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant  uint64_t & nb00,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant   int64_t & ne10,
        constant   int64_t & ne11,
        constant   int64_t & ne12,
        constant   int64_t & ne13,
        constant  uint64_t & nb10,
        constant  uint64_t & nb11,
        constant  uint64_t & nb12,
        constant   int64_t & ne0,
        constant   int64_t & ne1,
        constant  uint64_t & nb1,
        uint3  tgpig[[threadgroup_position_in_grid]],
        ushort tiisg[[thread_index_in_simdgroup]]) {
    const int64_t iid1 = tgpig.z / nei0;
    const int64_t idx  = tgpig.z % nei0;
    const int32_t e = tezo_expert_of(ids, nbi1, iid1, idx, ne02);
    if (e < 0) {
        return;
    }
    const tezo_mv_shape s = { ne00, ne01, 1, nb01, nb02, ne10, 1, 1, nb11, nb12, ne0, 1, 1, 1 };
    tezo_mv_float_rows<T0, float>(src0s + e*nb02, src1 + (idx % ne11)*nb11 + iid1*nb12, dst + idx*ne0 + iid1*ne1*ne0,
                                  s, 1, uint3(tgpig.x, 0, 0), tiisg);
}

typedef decltype(kernel_mul_mv_id_float<float>) kernel_mul_mv_id_float_t;

TEZO_HOST_NAME(kernel_mul_mv_id_f32_f32, kernel_mul_mv_id_float_t, kernel_mul_mv_id_float<float>)
TEZO_HOST_NAME(kernel_mul_mv_id_f16_f32, kernel_mul_mv_id_float_t, kernel_mul_mv_id_float<half>)

template <typename block_q>
kernel void kernel_mul_mv_id_q(
        device const  char * src0s,
        device const  char * src1,
        device       float * dst,
        device const  char * ids,
        constant   int64_t & nei0,
        constant   int64_t & nei1,
        constant  uint64_t & nbi1,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant  uint64_t & nb00,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant   int64_t & ne10,
        constant   int64_t & ne11,
        constant   int64_t & ne12,
        constant   int64_t & ne13,
        constant  uint64_t & nb10,
        constant  uint64_t & nb11,
        constant  uint64_t & nb12,
        constant   int64_t & ne0,
        constant   int64_t & ne1,
        constant  uint64_t & nb1,
        uint3  tgpig[[threadgroup_position_in_grid]],
        ushort tiisg[[thread_index_in_simdgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]]) {
    const int64_t iid1 = tgpig.z / nei0;
    const int64_t idx  = tgpig.z % nei0;
    const int32_t e = tezo_expert_of(ids, nbi1, iid1, idx, ne02);
    if (e < 0) {
        return;
    }
    const tezo_mv_shape s = { ne00, ne01, 1, nb01, nb02, ne10, 1, 1, nb11, nb12, ne0, 1, 1, 1 };
    tezo_mv_rows((device const block_q *) (src0s + e*nb02),
                 (device const float *) (src1 + (idx % ne11)*nb11 + iid1*nb12),
                 dst + idx*ne0 + iid1*ne1*ne0, s, uint3(tgpig.x, 0, 0), tiisg, sgitg);
}

typedef decltype(kernel_mul_mv_id_q<block_q4_0>) kernel_mul_mv_id_q_t;

TEZO_HOST_NAME(kernel_mul_mv_id_q4_0_f32,  kernel_mul_mv_id_q_t, kernel_mul_mv_id_q<block_q4_0>)
TEZO_HOST_NAME(kernel_mul_mv_id_q4_1_f32,  kernel_mul_mv_id_q_t, kernel_mul_mv_id_q<block_q4_1>)
TEZO_HOST_NAME(kernel_mul_mv_id_q5_0_f32,  kernel_mul_mv_id_q_t, kernel_mul_mv_id_q<block_q5_0>)
TEZO_HOST_NAME(kernel_mul_mv_id_q5_1_f32,  kernel_mul_mv_id_q_t, kernel_mul_mv_id_q<block_q5_1>)
TEZO_HOST_NAME(kernel_mul_mv_id_q8_0_f32,  kernel_mul_mv_id_q_t, kernel_mul_mv_id_q<block_q8_0>)
TEZO_HOST_NAME(kernel_mul_mv_id_q2_K_f32,  kernel_mul_mv_id_q_t, kernel_mul_mv_id_q<block_q2_K>)
TEZO_HOST_NAME(kernel_mul_mv_id_q3_K_f32,  kernel_mul_mv_id_q_t, kernel_mul_mv_id_q<block_q3_K>)
TEZO_HOST_NAME(kernel_mul_mv_id_q4_K_f32,  kernel_mul_mv_id_q_t, kernel_mul_mv_id_q<block_q4_K>)
TEZO_HOST_NAME(kernel_mul_mv_id_q5_K_f32,  kernel_mul_mv_id_q_t, kernel_mul_mv_id_q<block_q5_K>)
TEZO_HOST_NAME(kernel_mul_mv_id_q6_K_f32,  kernel_mul_mv_id_q_t, kernel_mul_mv_id_q<block_q6_K>)
TEZO_HOST_NAME(kernel_mul_mv_id_iq2_s_f32, kernel_mul_mv_id_q_t, kernel_mul_mv_id_q<block_iq2_s>)
TEZO_HOST_NAME(kernel_mul_mv_id_iq1_s_f32, kernel_mul_mv_id_q_t, kernel_mul_mv_id_q<block_iq1_s>)
TEZO_HOST_NAME(kernel_mul_mv_id_iq1_m_f32, kernel_mul_mv_id_q_t, kernel_mul_mv_id_q<block_iq1_m>)

template <typename block_q>
kernel void kernel_mul_mv_id_q_tg(
        device const  char * src0s,
        device const  char * src1,
        device       float * dst,
        device const  char * ids,
        constant   int64_t & nei0,
        constant   int64_t & nei1,
        constant  uint64_t & nbi1,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant  uint64_t & nb00,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant   int64_t & ne10,
        constant   int64_t & ne11,
        constant   int64_t & ne12,
        constant   int64_t & ne13,
        constant  uint64_t & nb10,
        constant  uint64_t & nb11,
        constant  uint64_t & nb12,
        constant   int64_t & ne0,
        constant   int64_t & ne1,
        constant  uint64_t & nb1,
        threadgroup int8_t * shared_values,
        uint3  tgpig[[threadgroup_position_in_grid]],
        ushort tiisg[[thread_index_in_simdgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]]) {
    const int64_t iid1 = tgpig.z / nei0;
    const int64_t idx  = tgpig.z % nei0;
    const int32_t e = tezo_expert_of(ids, nbi1, iid1, idx, ne02);
    if (e < 0) {
        return;
    }
    const tezo_mv_shape s = { ne00, ne01, 1, nb01, nb02, ne10, 1, 1, nb11, nb12, ne0, 1, 1, 1 };
    tezo_mv_rows((device const block_q *) (src0s + e*nb02),
                 (device const float *) (src1 + (idx % ne11)*nb11 + iid1*nb12),
                 dst + idx*ne0 + iid1*ne1*ne0, s, shared_values, uint3(tgpig.x, 0, 0), tiisg, sgitg);
}

typedef decltype(kernel_mul_mv_id_q_tg<block_iq2_xxs>) kernel_mul_mv_id_q_tg_t;

TEZO_HOST_NAME(kernel_mul_mv_id_iq2_xxs_f32, kernel_mul_mv_id_q_tg_t, kernel_mul_mv_id_q_tg<block_iq2_xxs>)
TEZO_HOST_NAME(kernel_mul_mv_id_iq2_xs_f32,  kernel_mul_mv_id_q_tg_t, kernel_mul_mv_id_q_tg<block_iq2_xs>)
TEZO_HOST_NAME(kernel_mul_mv_id_iq3_xxs_f32, kernel_mul_mv_id_q_tg_t, kernel_mul_mv_id_q_tg<block_iq3_xxs>)
TEZO_HOST_NAME(kernel_mul_mv_id_iq3_s_f32,   kernel_mul_mv_id_q_tg_t, kernel_mul_mv_id_q_tg<block_iq3_s>)
TEZO_HOST_NAME(kernel_mul_mv_id_iq4_nl_f32,  kernel_mul_mv_id_q_tg_t, kernel_mul_mv_id_q_tg<block_iq4_nl>)
TEZO_HOST_NAME(kernel_mul_mv_id_iq4_xs_f32,  kernel_mul_mv_id_q_tg_t, kernel_mul_mv_id_q_tg<block_iq4_xs>)

// ---- matrix-matrix products -----------------------------------------------------------------
//
// Tiles of 64 src0 rows (output rows) by 32 src1 rows (output columns), in steps of 32 values
// along the rows, on SIMD-group 8 x 8 matrices: 4 SIMD groups, each owning 4 x 2 of the tile's
// 8 x 8 blocks of results. Per step every thread decodes 16 src0 values into sa (halves, in
// 8 x 8 blocks: block (m / 8, k / 8) holds element (m, k) at (k % 8) 8 + m % 8, the transposed
// block) and copies 8 src1 values into sb (floats, block (n / 8, k / 8) holding (n, k) at
// (n % 8) 8 + k % 8); then each SIMD group multiplies its blocks: result block (n, m) is the sum
// over k of sb block (n, k) times sa block (k, m), accumulated in float. A result element
// (output row m, column n) is stored at n ne0 + m, the destination's layout.

#define BLOCK_SIZE_M 64
#define BLOCK_SIZE_N 32
#define BLOCK_SIZE_K 32
#define THREAD_MAT_M 4
#define THREAD_MAT_N 2
#define THREAD_PER_ROW 2
#define THREAD_PER_COL 4
#define THREAD_PER_BLOCK 128
#define SG_MAT_SIZE 64

inline int tezo_sa_index(int m, int k) { return ((m/8)*4 + k/8)*SG_MAT_SIZE + (k%8)*8 + m%8; }
inline int tezo_sb_index(int n, int k) { return ((n/8)*4 + k/8)*SG_MAT_SIZE + (n%8)*8 + k%8; }

// The product of one tile over the whole row length: x is the src0 row this thread loads, y
// its src1 row (both already clamped into the matrices), c the SIMD group's 8 accumulators,
// c[i + 4 j] for the src0 block i and src1 block j of the group.
template <typename block_q, short nl, void (*dequantize)(device const block_q *, short, thread half4x4 &)>
void tezo_mm_tile(device const char * x, device const float * y, int64_t ne00, threadgroup char * shared_memory,
                  thread simdgroup_float8x8 * c, ushort tiitg, ushort sgitg) {
    threadgroup half  * sa = (threadgroup half  *) shared_memory;
    threadgroup float * sb = (threadgroup float *) (shared_memory + 4096);
    const short m   = tiitg / THREAD_PER_ROW;  // the tile row this thread decodes
    const short il0 = tiitg % THREAD_PER_ROW;  // which 16 of a step's 32 values
    const short n   = tiitg / THREAD_PER_COL;  // the tile column it copies
    const short k8  = tiitg % THREAD_PER_COL;  // which 8 of a step's 32 values
    device const block_q * xb = (device const block_q *) x;
    for (short i = 0; i < 8; i++) {
        c[i] = make_filled_simdgroup_matrix<float, 8>(0.0f);
    }
    for (int64_t k0 = 0; k0 < ne00; k0 += BLOCK_SIZE_K) {
        // The tiles of the previous step are used up.
        threadgroup_barrier(mem_flags::mem_threadgroup);
        const int64_t chunk = k0/16 + il0;  // 16-value chunk of the row
        half4x4 v;
        dequantize(xb + chunk/nl, (short) (chunk % nl), v);
        for (short i = 0; i < 16; i++) {
            sa[tezo_sa_index(m, 16*il0 + i)] = v[i/4][i%4];
        }
        for (short i = 0; i < 8; i++) {
            sb[tezo_sb_index(n, 8*k8 + i)] = y[k0 + 8*k8 + i];
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        // SIMD group s: rows 32 (s % 2) .. + 31 and columns 16 (s / 2) .. + 15 of the tile.
        threadgroup const half  * lsa = sa + 4*(sgitg % 2)*4*SG_MAT_SIZE;
        threadgroup const float * lsb = sb + 2*(sgitg / 2)*4*SG_MAT_SIZE;
        for (short ik = 0; ik < BLOCK_SIZE_K/8; ik++) {
            simdgroup_half8x8  ma[THREAD_MAT_M];
            simdgroup_float8x8 mb[THREAD_MAT_N];
            for (short i = 0; i < THREAD_MAT_M; i++) {
                simdgroup_load(ma[i], lsa + (4*i + ik)*SG_MAT_SIZE, 8);
            }
            for (short j = 0; j < THREAD_MAT_N; j++) {
                simdgroup_load(mb[j], lsb + (4*j + ik)*SG_MAT_SIZE, 8);
            }
            for (short j = 0; j < THREAD_MAT_N; j++) {
                for (short i = 0; i < THREAD_MAT_M; i++) {
                    simdgroup_multiply_accumulate(c[i + 4*j], mb[j], ma[i], c[i + 4*j]);
                }
            }
        }
    }
}

// The accumulators of every SIMD group into threadgroup memory as 32 rows (columns of the
// tile) of 64 floats, after a barrier so that no group still reads the tiles.
inline void tezo_mm_stage(threadgroup char * shared_memory, thread const simdgroup_float8x8 * c, ushort sgitg) {
    threadgroup float * temp = (threadgroup float *) shared_memory;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (short j = 0; j < THREAD_MAT_N; j++) {
        for (short i = 0; i < THREAD_MAT_M; i++) {
            simdgroup_store(c[i + 4*j], temp + (16*(sgitg / 2) + 8*j)*BLOCK_SIZE_M + 32*(sgitg % 2) + 8*i, BLOCK_SIZE_M);
        }
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
}

// Threadgroup (r1, r0, im): output rows r0 64 .. + 63, columns r1 32 .. + 31 of plane im.
template <typename block_q, short nl, void (*dequantize)(device const block_q *, short, thread half4x4 &)>
kernel void kernel_mul_mm(
        device const  char * src0,
        device const  char * src1,
        device       float * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne02,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant   int64_t & ne12,
        constant  uint64_t & nb10,
        constant  uint64_t & nb11,
        constant  uint64_t & nb12,
        constant   int64_t & ne0,
        constant   int64_t & ne1,
        constant      uint & r2,
        constant      uint & r3,
        threadgroup   char * shared_memory,
        uint3  tgpig[[threadgroup_position_in_grid]],
        ushort tiitg[[thread_index_in_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]]) {
    const int64_t r0 = tgpig.y;
    const int64_t r1 = tgpig.x;
    const int64_t im = tgpig.z;
    const int64_t n_rows = MIN(BLOCK_SIZE_M, ne0 - r0*BLOCK_SIZE_M);
    const int64_t n_cols = MIN(BLOCK_SIZE_N, ne1 - r1*BLOCK_SIZE_N);
    const int64_t i12 = im % ne12;
    const int64_t i13 = im / ne12;
    const int64_t row = MIN((int64_t) (tiitg / THREAD_PER_ROW), n_rows - 1);
    const int64_t col = MIN((int64_t) (tiitg / THREAD_PER_COL), n_cols - 1);
    device const char  * x = src0 + (i12/r2)*nb02 + (i13/r3)*nb02*ne02 + (r0*BLOCK_SIZE_M + row)*nb01;
    device const float * y = (device const float *) (src1 + im*nb12 + (r1*BLOCK_SIZE_N + col)*nb11);

    simdgroup_float8x8 c[8];
    tezo_mm_tile<block_q, nl, dequantize>(x, y, ne00, shared_memory, c, tiitg, sgitg);

    device float * out = dst + im*ne1*ne0 + r1*BLOCK_SIZE_N*ne0 + r0*BLOCK_SIZE_M;
    if (n_rows == BLOCK_SIZE_M && n_cols == BLOCK_SIZE_N) {
        for (short j = 0; j < THREAD_MAT_N; j++) {
            for (short i = 0; i < THREAD_MAT_M; i++) {
                simdgroup_store(c[i + 4*j], out + (16*(sgitg / 2) + 8*j)*ne0 + 32*(sgitg % 2) + 8*i, (ulong) ne0);
            }
        }
        return;
    }
    // An edge tile: only its valid part reaches the destination.
    tezo_mm_stage(shared_memory, c, sgitg);
    if (sgitg == 0) {
        threadgroup const float * temp = (threadgroup const float *) shared_memory;
        for (int64_t j = 0; j < n_cols; j++) {
            for (int64_t i = tiisg; i < n_rows; i += N_SIMDWIDTH) {
                out[j*ne0 + i] = temp[j*BLOCK_SIZE_M + i];
            }
        }
    }
}

typedef decltype(kernel_mul_mm<block_q4_0, 2, dequantize_q4_0>) kernel_mul_mm_t;

TEZO_HOST_NAME(kernel_mul_mm_f32_f32,     kernel_mul_mm_t, kernel_mul_mm<block_f32_16,  1,     dequantize_f32>)
TEZO_HOST_NAME(kernel_mul_mm_f16_f32,     kernel_mul_mm_t, kernel_mul_mm<block_f16_16,  1,     dequantize_f16>)
TEZO_HOST_NAME(kernel_mul_mm_q4_0_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q4_0,    2,     dequantize_q4_0>)
TEZO_HOST_NAME(kernel_mul_mm_q4_1_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q4_1,    2,     dequantize_q4_1>)
TEZO_HOST_NAME(kernel_mul_mm_q5_0_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q5_0,    2,     dequantize_q5_0>)
TEZO_HOST_NAME(kernel_mul_mm_q5_1_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q5_1,    2,     dequantize_q5_1>)
TEZO_HOST_NAME(kernel_mul_mm_q8_0_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q8_0,    2,     dequantize_q8_0>)
TEZO_HOST_NAME(kernel_mul_mm_q2_K_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q2_K,    QK_NL, dequantize_q2_K>)
TEZO_HOST_NAME(kernel_mul_mm_q3_K_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q3_K,    QK_NL, dequantize_q3_K>)
TEZO_HOST_NAME(kernel_mul_mm_q4_K_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q4_K,    QK_NL, dequantize_q4_K>)
TEZO_HOST_NAME(kernel_mul_mm_q5_K_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q5_K,    QK_NL, dequantize_q5_K>)
TEZO_HOST_NAME(kernel_mul_mm_q6_K_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q6_K,    QK_NL, dequantize_q6_K>)
TEZO_HOST_NAME(kernel_mul_mm_iq2_xxs_f32, kernel_mul_mm_t, kernel_mul_mm<block_iq2_xxs, QK_NL, dequantize_iq2_xxs>)
TEZO_HOST_NAME(kernel_mul_mm_iq2_xs_f32,  kernel_mul_mm_t, kernel_mul_mm<block_iq2_xs,  QK_NL, dequantize_iq2_xs>)
TEZO_HOST_NAME(kernel_mul_mm_iq3_xxs_f32, kernel_mul_mm_t, kernel_mul_mm<block_iq3_xxs, QK_NL, dequantize_iq3_xxs>)
TEZO_HOST_NAME(kernel_mul_mm_iq3_s_f32,   kernel_mul_mm_t, kernel_mul_mm<block_iq3_s,   QK_NL, dequantize_iq3_s>)
TEZO_HOST_NAME(kernel_mul_mm_iq2_s_f32,   kernel_mul_mm_t, kernel_mul_mm<block_iq2_s,   QK_NL, dequantize_iq2_s>)
TEZO_HOST_NAME(kernel_mul_mm_iq1_s_f32,   kernel_mul_mm_t, kernel_mul_mm<block_iq1_s,   QK_NL, dequantize_iq1_s>)
TEZO_HOST_NAME(kernel_mul_mm_iq1_m_f32,   kernel_mul_mm_t, kernel_mul_mm<block_iq1_m,   QK_NL, dequantize_iq1_m>)
TEZO_HOST_NAME(kernel_mul_mm_iq4_nl_f32,  kernel_mul_mm_t, kernel_mul_mm<block_iq4_nl,  2,     dequantize_iq4_nl>)
TEZO_HOST_NAME(kernel_mul_mm_iq4_xs_f32,  kernel_mul_mm_t, kernel_mul_mm<block_iq4_xs,  QK_NL, dequantize_iq4_xs>)

// Experts: threadgroup z = expert e. Every thread counts the (slot, token) pairs whose id is e,
// in row-major order; thread 0 also lists them as (ii0, ii1) pairs of u16 after the first 8192
// bytes of threadgroup memory. Column j of tile r1 is the src1 row (ii0 % ne11, plane ii1) of
// list entry 32 r1 + j, and its results go to destination row (ii0, ii1). An id outside
// [0, ne02) faults the dispatch.
template <typename block_q, short nl, void (*dequantize)(device const block_q *, short, thread half4x4 &)>
kernel void kernel_mul_mm_id(
        device const  char * src0s,
        device const  char * src1,
        device       float * dst,
        device const  char * ids,
        constant   int64_t & nei0,
        constant   int64_t & nei1,
        constant  uint64_t & nbi1,
        constant   int64_t & ne00,
        constant   int64_t & ne02,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant   int64_t & ne11,
        constant   int64_t & ne12,
        constant   int64_t & ne13,
        constant  uint64_t & nb10,
        constant  uint64_t & nb11,
        constant  uint64_t & nb12,
        constant   int64_t & ne0,
        constant   int64_t & ne1,
        constant  uint64_t & nb1,
        threadgroup   char * shared_memory,
        uint3  tgpig[[threadgroup_position_in_grid]],
        ushort tiitg[[thread_index_in_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]]) {
    const int64_t r0 = tgpig.y;
    const int64_t r1 = tgpig.x;
    const int32_t e  = tgpig.z;
    threadgroup ushort2 * rowids = (threadgroup ushort2 *) (shared_memory + 8192);

    int64_t n = 0;
    for (int64_t ii1 = 0; ii1 < nei1; ii1++) {
        for (int64_t ii0 = 0; ii0 < nei0; ii0++) {
            const int32_t id = *((device const int32_t *) (ids + ii1*nbi1 + ii0*4));
            if (id == e) {
                if (tiitg == 0) {
                    rowids[n] = ushort2((ushort) ii0, (ushort) ii1);
                }
                n++;
            } else if (tiitg == 0 && e == 0 && (id < 0 || id >= ne02)) {
                TEZO_KERNEL_FAULT("an expert id outside the stack of matrices");
            }
        }
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (r1*BLOCK_SIZE_N >= n) {
        return;
    }
    const int64_t n_rows = MIN(BLOCK_SIZE_M, ne0 - r0*BLOCK_SIZE_M);
    const int64_t n_cols = MIN(BLOCK_SIZE_N, n - r1*BLOCK_SIZE_N);
    const int64_t row = MIN((int64_t) (tiitg / THREAD_PER_ROW), n_rows - 1);
    const int64_t col = MIN((int64_t) (tiitg / THREAD_PER_COL), n_cols - 1);
    const ushort2 pair = rowids[r1*BLOCK_SIZE_N + col];
    device const char  * x = src0s + e*nb02 + (r0*BLOCK_SIZE_M + row)*nb01;
    device const float * y = (device const float *) (src1 + pair[1]*nb12 + (pair[0] % ne11)*nb11);

    simdgroup_float8x8 c[8];
    tezo_mm_tile<block_q, nl, dequantize>(x, y, ne00, shared_memory, c, tiitg, sgitg);

    tezo_mm_stage(shared_memory, c, sgitg);
    if (sgitg == 0) {
        threadgroup const float * temp = (threadgroup const float *) shared_memory;
        for (int64_t j = 0; j < n_cols; j++) {
            const ushort2 p = rowids[r1*BLOCK_SIZE_N + j];
            device float * out = dst + r0*BLOCK_SIZE_M + p[0]*ne0 + p[1]*ne0*ne1;
            for (int64_t i = tiisg; i < n_rows; i += N_SIMDWIDTH) {
                out[i] = temp[j*BLOCK_SIZE_M + i];
            }
        }
    }
}

typedef decltype(kernel_mul_mm_id<block_q4_0, 2, dequantize_q4_0>) kernel_mul_mm_id_t;

TEZO_HOST_NAME(kernel_mul_mm_id_f32_f32,     kernel_mul_mm_id_t, kernel_mul_mm_id<block_f32_16,  1,     dequantize_f32>)
TEZO_HOST_NAME(kernel_mul_mm_id_f16_f32,     kernel_mul_mm_id_t, kernel_mul_mm_id<block_f16_16,  1,     dequantize_f16>)
TEZO_HOST_NAME(kernel_mul_mm_id_q4_0_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q4_0,    2,     dequantize_q4_0>)
TEZO_HOST_NAME(kernel_mul_mm_id_q4_1_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q4_1,    2,     dequantize_q4_1>)
TEZO_HOST_NAME(kernel_mul_mm_id_q5_0_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q5_0,    2,     dequantize_q5_0>)
TEZO_HOST_NAME(kernel_mul_mm_id_q5_1_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q5_1,    2,     dequantize_q5_1>)
TEZO_HOST_NAME(kernel_mul_mm_id_q8_0_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q8_0,    2,     dequantize_q8_0>)
TEZO_HOST_NAME(kernel_mul_mm_id_q2_K_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q2_K,    QK_NL, dequantize_q2_K>)
TEZO_HOST_NAME(kernel_mul_mm_id_q3_K_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q3_K,    QK_NL, dequantize_q3_K>)
TEZO_HOST_NAME(kernel_mul_mm_id_q4_K_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q4_K,    QK_NL, dequantize_q4_K>)
TEZO_HOST_NAME(kernel_mul_mm_id_q5_K_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q5_K,    QK_NL, dequantize_q5_K>)
TEZO_HOST_NAME(kernel_mul_mm_id_q6_K_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q6_K,    QK_NL, dequantize_q6_K>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq2_xxs_f32, kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq2_xxs, QK_NL, dequantize_iq2_xxs>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq2_xs_f32,  kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq2_xs,  QK_NL, dequantize_iq2_xs>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq3_xxs_f32, kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq3_xxs, QK_NL, dequantize_iq3_xxs>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq3_s_f32,   kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq3_s,   QK_NL, dequantize_iq3_s>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq2_s_f32,   kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq2_s,   QK_NL, dequantize_iq2_s>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq1_s_f32,   kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq1_s,   QK_NL, dequantize_iq1_s>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq1_m_f32,   kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq1_m,   QK_NL, dequantize_iq1_m>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq4_nl_f32,  kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq4_nl,  2,     dequantize_iq4_nl>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq4_xs_f32,  kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq4_xs,  QK_NL, dequantize_iq4_xs>)
