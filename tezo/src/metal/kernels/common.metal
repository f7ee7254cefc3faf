// The GPU kernels of the tezo Metal backend: this common header, then one file per kernel
// family, each named for the host code that encodes its kernels (elementwise.metal for
// encode_elementwise.cpp, ...) and the block decoders of the quantized formats
// (dequantize.metal). The build joins them, in the order tezo/src/metal/sources.cmake lists
// them, into the one source text the program embeds.
//
// Written in the part of the Metal Shading Language that is also C++: the Metal compiler builds
// that text as it stands, and the C++ compiler builds the same text for the stand-in device
// through kernel_compat.h. scripts/check-kernel-subset.py keeps every file inside that common
// part.
//
// Conventions: a kernel's parameters take the argument slots 0, 1, 2, ... in the order they are
// declared (buffers and constants share the slots; a kernel may declare fewer than the host
// binds); shapes are passed as ne (int64_t extents) and nb (uint64_t byte strides), source k
// as nek0..nek3 / nbk0..nbk3 and the destination as ne0..ne3 / nb0..nb3. Index attributes keep
// the same names everywhere: tgpig (threadgroup position in the grid), tpitg (thread position
// in the threadgroup), ntg (threads per threadgroup), tpig (thread position in the grid), tiitg
// (thread index in the threadgroup), tiisg (thread index in the SIMD group), sgitg (SIMD-group
// index in the threadgroup).

#if defined(__METAL_VERSION__)
#include <metal_stdlib>
using namespace metal;
// A kernel function under its host name, instantiated from a template kernel.
#define TEZO_HOST_NAME(name, type, ...) template [[host_name(#name)]] kernel type __VA_ARGS__;
// Input a kernel must not act on (an index outside its table): the kernel writes zeros in its
// place. The stand-in device also fails the command buffer with the message.
#define TEZO_KERNEL_FAULT(message) ((void) 0)
#else
#include "kernel_compat.h"
#endif

// ---- common header --------------------------------------------------------------------------

typedef half  tezo_half;
typedef half2 tezo_half2;

#define QK_K 256
#define K_SCALE_SIZE 12

#define QK4_0 32
#define QK4_1 32
#define QK5_0 32
#define QK5_1 32
#define QK8_0 32
#define QK8_1 32
#define QK4_NL 32
#define QK_NL 16  // 16-value chunks of a 256-value super-block

#define IQ1S_DELTA 0.125f
#define IQ1M_DELTA 0.125f

#define N_SIMDWIDTH 32  // threads per SIMD group, assumed by the kernels

#define MAX(x, y) ((x) > (y) ? (x) : (y))
#define MIN(x, y) ((x) < (y) ? (x) : (y))
#define SWAP(x, y) { auto tmp = (x); (x) = (y); (y) = tmp; }

enum tezo_sort_order {
    TEZO_SORT_ORDER_ASC,
    TEZO_SORT_ORDER_DESC,
};

// Lookup tables live in constant memory.
#define TEZO_TABLE_BEGIN(type, name, size) constant type name[size] = {
#define TEZO_TABLE_END() };

// The block formats, field by field in storage order.

typedef struct {
    half    d;
    uint8_t qs[QK4_0 / 2];  // value j in the low nibble of byte j, value j + 16 in its high nibble
} block_q4_0;
static_assert(sizeof(block_q4_0) == 18, "block_q4_0 layout");

typedef struct {
    half    d;
    half    m;
    uint8_t qs[QK4_1 / 2];
} block_q4_1;
static_assert(sizeof(block_q4_1) == 20, "block_q4_1 layout");

typedef struct {
    half    d;
    uint8_t qh[4];  // a little-endian word: bit j is the fifth bit of value j
    uint8_t qs[QK5_0 / 2];
} block_q5_0;
static_assert(sizeof(block_q5_0) == 22, "block_q5_0 layout");

typedef struct {
    half    d;
    half    m;
    uint8_t qh[4];
    uint8_t qs[QK5_1 / 2];
} block_q5_1;
static_assert(sizeof(block_q5_1) == 24, "block_q5_1 layout");

typedef struct {
    half   d;
    int8_t qs[QK8_0];
} block_q8_0;
static_assert(sizeof(block_q8_0) == 34, "block_q8_0 layout");

typedef struct {
    half   d;
    half   s;  // d times the sum of the quants
    int8_t qs[QK8_1];
} block_q8_1;
static_assert(sizeof(block_q8_1) == 36, "block_q8_1 layout");

typedef struct {
    uint8_t scales[QK_K / 16];  // low nibble a scale, high nibble a minimum, per 16 values
    uint8_t qs[QK_K / 4];
    half    d;
    half    dmin;
} block_q2_K;
static_assert(sizeof(block_q2_K) == 84, "block_q2_K layout");

typedef struct {
    uint8_t hmask[QK_K / 8];
    uint8_t qs[QK_K / 4];
    uint8_t scales[12];
    half    d;
} block_q3_K;
static_assert(sizeof(block_q3_K) == 110, "block_q3_K layout");

typedef struct {
    half    d;
    half    dmin;
    uint8_t scales[K_SCALE_SIZE];
    uint8_t qs[QK_K / 2];
} block_q4_K;
static_assert(sizeof(block_q4_K) == 144, "block_q4_K layout");

typedef struct {
    half    d;
    half    dmin;
    uint8_t scales[K_SCALE_SIZE];
    uint8_t qh[QK_K / 8];
    uint8_t qs[QK_K / 2];
} block_q5_K;
static_assert(sizeof(block_q5_K) == 176, "block_q5_K layout");

typedef struct {
    uint8_t ql[QK_K / 2];
    uint8_t qh[QK_K / 4];
    int8_t  scales[QK_K / 16];
    half    d;
} block_q6_K;
static_assert(sizeof(block_q6_K) == 210, "block_q6_K layout");

typedef struct {
    float   d;
    int8_t  qs[QK_K];
    int16_t bsums[QK_K / 16];
} block_q8_K;
static_assert(sizeof(block_q8_K) == 292, "block_q8_K layout");

typedef struct {
    half     d;
    uint16_t qs[QK_K / 8];
} block_iq2_xxs;
static_assert(sizeof(block_iq2_xxs) == 66, "block_iq2_xxs layout");

typedef struct {
    half     d;
    uint16_t qs[QK_K / 8];
    uint8_t  scales[QK_K / 32];
} block_iq2_xs;
static_assert(sizeof(block_iq2_xs) == 74, "block_iq2_xs layout");

typedef struct {
    half    d;
    uint8_t qs[QK_K / 4];  // 32 grid-index bytes, then 32 sign bytes
    uint8_t qh[QK_K / 32];
    uint8_t scales[QK_K / 32];
} block_iq2_s;
static_assert(sizeof(block_iq2_s) == 82, "block_iq2_s layout");

typedef struct {
    half    d;
    uint8_t qs[3 * QK_K / 8];  // 64 grid-index bytes, then 8 words of signs and scales
} block_iq3_xxs;
static_assert(sizeof(block_iq3_xxs) == 98, "block_iq3_xxs layout");

typedef struct {
    half    d;
    uint8_t qs[QK_K / 4];
    uint8_t qh[QK_K / 32];
    uint8_t signs[QK_K / 8];
    uint8_t scales[QK_K / 64];
} block_iq3_s;
static_assert(sizeof(block_iq3_s) == 110, "block_iq3_s layout");

typedef struct {
    half     d;
    uint8_t  qs[QK_K / 8];
    uint16_t qh[QK_K / 32];
} block_iq1_s;
static_assert(sizeof(block_iq1_s) == 50, "block_iq1_s layout");

// The super-block scale of iq1_m, spread over the top nibbles of its four scale words.
typedef union {
    half     f16;
    uint16_t u16;
} iq1m_scale_t;

typedef struct {
    uint8_t qs[QK_K / 8];
    uint8_t qh[QK_K / 16];
    uint8_t scales[QK_K / 32];
} block_iq1_m;
static_assert(sizeof(block_iq1_m) == 56, "block_iq1_m layout");

typedef struct {
    half    d;
    uint8_t qs[QK4_NL / 2];  // indices into kvalues_iq4nl_f
} block_iq4_nl;
static_assert(sizeof(block_iq4_nl) == 18, "block_iq4_nl layout");

typedef struct {
    half     d;
    uint16_t scales_h;
    uint8_t  scales_l[QK_K / 64];
    uint8_t  qs[QK_K / 2];
} block_iq4_xs;
static_assert(sizeof(block_iq4_xs) == 136, "block_iq4_xs layout");

// The lookup tables of the i-quant formats: the non-linear values of iq4_nl and iq4_xs, the
// sign tables and the grids. The build writes them from the tensor library's own tables and
// puts them in place of this line in the embedded source.
#include "kernel_tables.inc"

constant float GELU_COEF_A     = 0.044715f;
constant float GELU_QUICK_COEF = -1.702f;
constant float SQRT_2_OVER_PI  = 0.79788456080286535587989211986876f;
