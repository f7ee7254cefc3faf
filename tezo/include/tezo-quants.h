// tezo-quants: the block-quantized element formats, their quantizers and dequantizers, the
// quantized dot products, and the validation of stored rows.
//
// Block layouts are a file format: they are stored as they stand in model files and tensor
// memory, little-endian, without padding. Never reorder a field.
//
// Row functions take a length k in values and work in whole blocks: (k / block size) blocks are
// processed and a remainder is ignored. They report nothing, allocate nothing, keep no state,
// and may run on any number of threads at once as long as their outputs do not overlap. Inputs
// are not checked: NaN and infinities flow through the arithmetic.
#pragma once

#include "tezo.h"

#define QK4_0 32
#define QK4_1 32
#define QK5_0 32
#define QK5_1 32
#define QK8_0 32
#define QK8_1 32
#define QK_K 256
#define K_SCALE_SIZE 12
#define QK4_NL 32
#define NGRID_IQ1S 2048
#define IQ1S_DELTA 0.125f
#define IQ1M_DELTA 0.125f

// ---------------------------------------------------------------------------------------------
// Block layouts

// x = d * (q - 8); qs[j] holds value j in its low nibble and value j + 16 in its high nibble.
struct block_q4_0 {
    tezo_fp16_t d;
    uint8_t     qs[QK4_0 / 2];
};
// x = d * q + m.
struct block_q4_1 {
    tezo_fp16_t d;
    tezo_fp16_t m;
    uint8_t     qs[QK4_1 / 2];
};
// x = d * (q - 16); bit i of the little-endian word qh is bit 4 of value i.
struct block_q5_0 {
    tezo_fp16_t d;
    uint8_t     qh[4];
    uint8_t     qs[QK5_0 / 2];
};
// x = d * q + m, 5-bit q as in block_q5_0.
struct block_q5_1 {
    tezo_fp16_t d;
    tezo_fp16_t m;
    uint8_t     qh[4];
    uint8_t     qs[QK5_1 / 2];
};
// x = d * q.
struct block_q8_0 {
    tezo_fp16_t d;
    int8_t      qs[QK8_0];
};
// x = d * q; s = d * (sum of the 32 codes), the offset term of the q4_1 and q5_1 products.
struct block_q8_1 {
    tezo_fp16_t d;
    tezo_fp16_t s;
    int8_t      qs[QK8_1];
};

// Group g of 16 values: low nibble of scales[g] the scale code, high nibble the min code.
struct block_q2_K {
    uint8_t     scales[QK_K / 16];
    uint8_t     qs[QK_K / 4];
    tezo_fp16_t d;
    tezo_fp16_t dmin;
};
// Codes -4..3: two low bits in qs, the high bit in hmask (clear: subtract 4); 6-bit scales.
struct block_q3_K {
    uint8_t     hmask[QK_K / 8];
    uint8_t     qs[QK_K / 4];
    uint8_t     scales[12];
    tezo_fp16_t d;
};
// Eight groups of 32 with 6-bit scale and min codes packed into scales.
struct block_q4_K {
    tezo_fp16_t d;
    tezo_fp16_t dmin;
    uint8_t     scales[K_SCALE_SIZE];
    uint8_t     qs[QK_K / 2];
};
// As block_q4_K with a fifth bit per code in qh.
struct block_q5_K {
    tezo_fp16_t d;
    tezo_fp16_t dmin;
    uint8_t     scales[K_SCALE_SIZE];
    uint8_t     qh[QK_K / 8];
    uint8_t     qs[QK_K / 2];
};
// x = d * scales[g] * (q - 32), q of 6 bits: low four in ql, high two in qh.
struct block_q6_K {
    uint8_t     ql[QK_K / 2];
    uint8_t     qh[QK_K / 4];
    int8_t      scales[QK_K / 16];
    tezo_fp16_t d;
};
// The activation partner of the 256-value formats; bsums[g] is the sum of codes 16g..16g+15.
struct block_q8_K {
    float   d;
    int8_t  qs[QK_K];
    int16_t bsums[QK_K / 16];
};

// The grid i-quant formats store each group of 8 weights (4 in the 3-bit formats) as an index
// into a fixed codebook of sign-free level vectors, the grid, with signs and small sub-block
// scales under one half-precision scale per 256 values.

// Sub-block ib (32 values) is qs[4 ib .. 4 ib + 3]: bytes 0..3 the grid indices of its four
// groups, bytes 4..7 a word with four 7-bit sign indices (bits 7 l..7 l + 6) and the 4-bit scale
// s in bits 28..31; x = d * (0.5 + s) / 4 * grid * sign.
struct block_iq2_xxs {
    tezo_fp16_t d;
    uint16_t    qs[QK_K / 8];
};
// qs[g]: bits 0..8 the grid index of group g, bits 9..15 its sign index; scales[ib] holds the
// 4-bit scales of the two halves of sub-block ib (low nibble first).
struct block_iq2_xs {
    tezo_fp16_t d;
    uint16_t    qs[QK_K / 8];
    uint8_t     scales[QK_K / 32];
};
// qs[g] the low 8 bits of group g's 10-bit grid index, qs[32 + g] its 8 sign bits; qh[ib] the
// high index bits of the four groups of sub-block ib (2 bits each); scales as in block_iq2_xs.
struct block_iq2_s {
    tezo_fp16_t d;
    uint8_t     qs[QK_K / 4];
    uint8_t     qh[QK_K / 32];
    uint8_t     scales[QK_K / 32];
};
// qs[0..63] one grid index per group of 4; qs[64..95] eight words (not 4-aligned) of four 7-bit
// sign indices and a 4-bit scale, as in block_iq2_xxs; x = d * (0.5 + s) / 2 * grid * sign.
struct block_iq3_xxs {
    tezo_fp16_t d;
    uint8_t     qs[3 * QK_K / 8];
};
// qs the low 8 bits of each group's 9-bit grid index, bit k of qh[ib] the ninth bit of group
// 8 ib + k; signs bit j of byte m the sign of weight 8 m + j; 4-bit scales, two per byte;
// x = d * (1 + 2 s) * grid * sign.
struct block_iq3_s {
    tezo_fp16_t d;
    uint8_t     qs[QK_K / 4];
    uint8_t     qh[QK_K / 32];
    uint8_t     signs[QK_K / 8];
    uint8_t     scales[QK_K / 64];
};
// qs the low 8 bits of each group's 11-bit grid index; qh[ib]: bits 3 l..3 l + 2 the high index
// bits of group 4 ib + l, bits 12..14 the scale s, bit 15 the delta sign;
// x = d * (2 s + 1) * (grid + delta), grid values -1, 0, 1.
struct block_iq1_s {
    tezo_fp16_t d;
    uint8_t     qs[QK_K / 8];
    uint16_t    qh[QK_K / 32];
};
// As block_iq1_s with a delta sign and 3-bit scale per 8 and 16 values; the half-precision
// scale is spread over the top nibbles of the four scale words (iq1m_scale_t puts it together).
struct block_iq1_m {
    uint8_t qs[QK_K / 8];
    uint8_t qh[QK_K / 16];
    uint8_t scales[QK_K / 32];
};
union iq1m_scale_t {
    tezo_fp16_t f16;
    uint16_t    u16;
};
// The non-linear 4-bit formats: each code indexes 16 fixed values. 32 values per block, codes
// as in block_q4_0; x = d * value[code].
struct block_iq4_nl {
    tezo_fp16_t d;
    uint8_t     qs[QK4_NL / 2];
};
// Eight sub-blocks of 32 with 6-bit scales ls (low 4 bits in scales_l, high 2 in scales_h);
// x = d * (ls - 32) * value[code].
struct block_iq4_xs {
    tezo_fp16_t d;
    uint16_t    scales_h;
    uint8_t     scales_l[QK_K / 64];
    uint8_t     qs[QK_K / 2];
};

static_assert(sizeof(block_q4_0) == 18, "block_q4_0 is a file format");
static_assert(sizeof(block_q4_1) == 20, "block_q4_1 is a file format");
static_assert(sizeof(block_q5_0) == 22, "block_q5_0 is a file format");
static_assert(sizeof(block_q5_1) == 24, "block_q5_1 is a file format");
static_assert(sizeof(block_q8_0) == 34, "block_q8_0 is a file format");
static_assert(sizeof(block_q8_1) == 36, "block_q8_1 is a file format");
static_assert(sizeof(block_q2_K) == 84, "block_q2_K is a file format");
static_assert(sizeof(block_q3_K) == 110, "block_q3_K is a file format");
static_assert(sizeof(block_q4_K) == 144, "block_q4_K is a file format");
static_assert(sizeof(block_q5_K) == 176, "block_q5_K is a file format");
static_assert(sizeof(block_q6_K) == 210, "block_q6_K is a file format");
static_assert(sizeof(block_q8_K) == 292, "block_q8_K is a file format");
static_assert(sizeof(block_iq2_xxs) == 66, "block_iq2_xxs is a file format");
static_assert(sizeof(block_iq2_xs) == 74, "block_iq2_xs is a file format");
static_assert(sizeof(block_iq2_s) == 82, "block_iq2_s is a file format");
static_assert(sizeof(block_iq3_xxs) == 98, "block_iq3_xxs is a file format");
static_assert(sizeof(block_iq3_s) == 110, "block_iq3_s is a file format");
static_assert(sizeof(block_iq1_s) == 50, "block_iq1_s is a file format");
static_assert(sizeof(block_iq1_m) == 56, "block_iq1_m is a file format");
static_assert(sizeof(block_iq4_nl) == 18, "block_iq4_nl is a file format");
static_assert(sizeof(block_iq4_xs) == 136, "block_iq4_xs is a file format");

// ---------------------------------------------------------------------------------------------
// Row quantizers and dequantizers of the 32-value formats

void quantize_row_q4_0_reference(const float * x, block_q4_0 * y, int64_t k);
void quantize_row_q4_1_reference(const float * x, block_q4_1 * y, int64_t k);
void quantize_row_q5_0_reference(const float * x, block_q5_0 * y, int64_t k);
void quantize_row_q5_1_reference(const float * x, block_q5_1 * y, int64_t k);
void quantize_row_q8_0_reference(const float * x, block_q8_0 * y, int64_t k);
void quantize_row_q8_1_reference(const float * x, block_q8_1 * y, int64_t k);

// The type-traits from_float entries. q4_0 .. q5_1 forward to their reference quantizers; the
// 8-bit activation quantizers round ties to even (the references round them away from zero).
void quantize_row_q4_0(const float * x, void * y, int64_t k);
void quantize_row_q4_1(const float * x, void * y, int64_t k);
void quantize_row_q5_0(const float * x, void * y, int64_t k);
void quantize_row_q5_1(const float * x, void * y, int64_t k);
void quantize_row_q8_0(const float * x, void * y, int64_t k);
void quantize_row_q8_1(const float * x, void * y, int64_t k);

void dequantize_row_q4_0(const block_q4_0 * x, float * y, int64_t k);
void dequantize_row_q4_1(const block_q4_1 * x, float * y, int64_t k);
void dequantize_row_q5_0(const block_q5_0 * x, float * y, int64_t k);
void dequantize_row_q5_1(const block_q5_1 * x, float * y, int64_t k);
void dequantize_row_q8_0(const block_q8_0 * x, float * y, int64_t k);

// ---------------------------------------------------------------------------------------------
// q8_K and the K-quant formats

// An all-zero block gets d = 0, zero codes and zero bsums.
void quantize_row_q8_K_reference(const float * x, block_q8_K * y, int64_t k);
void quantize_row_q8_K(const float * x, void * y, int64_t k);
void dequantize_row_q8_K(const block_q8_K * x, float * y, int64_t k);

void quantize_row_q2_K_reference(const float * x, block_q2_K * y, int64_t k);
void quantize_row_q3_K_reference(const float * x, block_q3_K * y, int64_t k);
void quantize_row_q4_K_reference(const float * x, block_q4_K * y, int64_t k);
void quantize_row_q5_K_reference(const float * x, block_q5_K * y, int64_t k);
void quantize_row_q6_K_reference(const float * x, block_q6_K * y, int64_t k);

// The type-traits from_float entries; each does exactly what its reference quantizer does.
void quantize_row_q2_K(const float * x, void * y, int64_t k);
void quantize_row_q3_K(const float * x, void * y, int64_t k);
void quantize_row_q4_K(const float * x, void * y, int64_t k);
void quantize_row_q5_K(const float * x, void * y, int64_t k);
void quantize_row_q6_K(const float * x, void * y, int64_t k);

void dequantize_row_q2_K(const block_q2_K * x, float * y, int64_t k);
void dequantize_row_q3_K(const block_q3_K * x, float * y, int64_t k);
void dequantize_row_q4_K(const block_q4_K * x, float * y, int64_t k);
void dequantize_row_q5_K(const block_q5_K * x, float * y, int64_t k);
void dequantize_row_q6_K(const block_q6_K * x, float * y, int64_t k);

// ---------------------------------------------------------------------------------------------
// Whole-chunk quantizers: nrows rows of n_per_row values (a multiple of the block size) from
// src into dst, row r at byte r * tezo_row_size(type, n_per_row). quant_weights, when not null,
// holds n_per_row importance values shared by every row. Returns the bytes written,
// nrows * tezo_row_size(type, n_per_row). Reentrant; rows may be split over threads.

size_t quantize_q4_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
size_t quantize_q4_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
size_t quantize_q5_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
size_t quantize_q5_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
// Ignores quant_weights.
size_t quantize_q8_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
size_t quantize_q2_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
size_t quantize_q3_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
size_t quantize_q4_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
size_t quantize_q5_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
size_t quantize_q6_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);

// Fits x[i] ~ scale * L[i] - *neg_min with levels L[i] in 0..nmax and a minimum that is never
// positive, minimising the weighted squared error (weights null: weight x[i]^2) over 37 trial
// scales. Writes n levels to L, uses n bytes of scratch in Laux, returns the scale. Pure.
float make_qkx3_quants(int n, int nmax, const float * x, const float * weights, uint8_t * L,
                       float * neg_min, uint8_t * Laux);

// ---------------------------------------------------------------------------------------------
// The i-quant formats

// Every bit pattern decodes (each index field is exactly as wide as its table).
void dequantize_row_iq2_xxs(const block_iq2_xxs * x, float * y, int64_t k);
void dequantize_row_iq2_xs(const block_iq2_xs * x, float * y, int64_t k);
void dequantize_row_iq2_s(const block_iq2_s * x, float * y, int64_t k);
void dequantize_row_iq3_xxs(const block_iq3_xxs * x, float * y, int64_t k);
void dequantize_row_iq3_s(const block_iq3_s * x, float * y, int64_t k);
void dequantize_row_iq1_s(const block_iq1_s * x, float * y, int64_t k);
void dequantize_row_iq1_m(const block_iq1_m * x, float * y, int64_t k);
void dequantize_row_iq4_nl(const block_iq4_nl * x, float * y, int64_t k);
void dequantize_row_iq4_xs(const block_iq4_xs * x, float * y, int64_t k);

// The row entries of the type-traits table (iq2_xxs, iq2_xs, iq1_s and iq1_m have none: they
// are made only by the whole-chunk quantizers). Those of iq3_xxs, iq3_s and iq2_s build their
// format's search tables on first use (under the process-wide lock) and hold them while they run,
// so that tezo_quantize_free waits for them. Without importance weights.
void quantize_row_iq3_xxs_reference(const float * x, block_iq3_xxs * y, int64_t k);
void quantize_row_iq3_xxs(const float * x, void * y, int64_t k);
void quantize_row_iq3_s_reference(const float * x, block_iq3_s * y, int64_t k);
void quantize_row_iq3_s(const float * x, void * y, int64_t k);
void quantize_row_iq2_s_reference(const float * x, block_iq2_s * y, int64_t k);
void quantize_row_iq2_s(const float * x, void * y, int64_t k);
// Fits each block's scale by one weighted least-squares step (no scale search): not the blocks
// quantize_iq4_nl writes for the same row.
void quantize_row_iq4_nl_reference(const float * x, block_iq4_nl * y, int64_t k);
void quantize_row_iq4_nl(const float * x, void * y, int64_t k);
void quantize_row_iq4_xs_reference(const float * x, block_iq4_xs * y, int64_t k);
void quantize_row_iq4_xs(const float * x, void * y, int64_t k);

// Whole-chunk quantizers of the i-quant formats (the contract above). iq2_xxs, iq2_xs and iq1_s
// require quant_weights. The grid formats need their search tables built first
// (tezo_quantize_init, or tezo_quantize_chunk, which builds them itself); without them, or with
// a row length that is not a multiple of the block size, they stop with a fatal assertion.
size_t quantize_iq2_xxs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
size_t quantize_iq2_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
size_t quantize_iq2_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
// One row of n values of iq3_xxs (quant_weights may be null); the tables must be built.
void quantize_row_iq3_xxs_impl(const float * x, void * y, int64_t n, const float * quant_weights);
size_t quantize_iq3_xxs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
size_t quantize_iq3_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
size_t quantize_iq1_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
size_t quantize_iq1_m(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
// The fitter of the non-linear formats: one block of 32 (super_block_size 32; scales_h and
// scales_l null) or one super-block of 256 (iq4_xs). weight and L are scratch of
// super_block_size values, scales of super_block_size / 32; ntry trial scales on each side of
// the start fit (none when ntry < 1). quant_weights may be null.
void quantize_row_iq4_nl_impl(int super_block_size, const float * x, tezo_fp16_t * dh, uint8_t * q4, uint16_t * scales_h,
                              uint8_t * scales_l, float * scales, float * weight, uint8_t * L,
                              const float * quant_weights, int ntry);
size_t quantize_iq4_nl(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);
size_t quantize_iq4_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights);

// ---------------------------------------------------------------------------------------------
// Quantized dot products: s[0] = the dot product of n values of a weight row x with n values of
// its activation row y (the weight type's vec_dot_type). Whole blocks only; bs, bx, by and nrc
// are not read. Pure; any number of threads may call them on shared rows.

void tezo_vec_dot_q4_0_q8_0(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_q4_1_q8_1(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_q5_0_q8_0(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_q5_1_q8_1(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_q8_0_q8_0(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_q2_K_q8_K(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_q3_K_q8_K(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_q4_K_q8_K(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_q5_K_q8_K(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_q6_K_q8_K(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_iq4_nl_q8_0(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_iq2_xxs_q8_K(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_iq2_xs_q8_K(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_iq2_s_q8_K(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_iq3_xxs_q8_K(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_iq3_s_q8_K(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_iq1_s_q8_K(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_iq1_m_q8_K(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void tezo_vec_dot_iq4_xs_q8_K(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);

// ---------------------------------------------------------------------------------------------
// Row validation

// True when nbytes is a whole number of blocks of type and no value stored in the clear (plain
// elements, block scales and minimums) is infinite or NaN. On false, exactly one line naming
// the problem has gone to standard error. Reads data only; any thread may call it.
bool tezo_validate_row_data(tezo_type type, const void * data, size_t nbytes);
