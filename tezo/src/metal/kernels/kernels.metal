// The GPU kernels of the tezo Metal backend.
//
// Written in the part of the Metal Shading Language that is also C++: the Metal compiler builds
// this text as it stands (the program embeds it), and the C++ compiler builds it for the
// stand-in device through kernel_compat.h. scripts/check-kernel-subset.py keeps it inside that
// common part.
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

// ---- element-wise kernels -------------------------------------------------------------------

struct tezo_op_add {
    static float  apply(float a, float b) { return a + b; }
    static float4 apply(float4 a, float4 b) { return a + b; }
};

struct tezo_op_mul {
    static float  apply(float a, float b) { return a * b; }
    static float4 apply(float4 a, float4 b) { return a * b; }
};

struct tezo_op_div {
    static float  apply(float a, float b) { return a / b; }
    static float4 apply(float4 a, float4 b) { return a / b; }
};

// dst = src0 op src1, src1 broadcast in every dimension. One threadgroup per destination row;
// offs (bytes) moves the src0 and dst rows, for accumulating into a window.
template <typename op>
kernel void kernel_binary(
        device const char * src0,
        device const char * src1,
        device       char * dst,
        constant  int64_t & ne00,
        constant  int64_t & ne01,
        constant  int64_t & ne02,
        constant  int64_t & ne03,
        constant uint64_t & nb00,
        constant uint64_t & nb01,
        constant uint64_t & nb02,
        constant uint64_t & nb03,
        constant  int64_t & ne10,
        constant  int64_t & ne11,
        constant  int64_t & ne12,
        constant  int64_t & ne13,
        constant uint64_t & nb10,
        constant uint64_t & nb11,
        constant uint64_t & nb12,
        constant uint64_t & nb13,
        constant  int64_t & ne0,
        constant  int64_t & ne1,
        constant  int64_t & ne2,
        constant  int64_t & ne3,
        constant uint64_t & nb0,
        constant uint64_t & nb1,
        constant uint64_t & nb2,
        constant uint64_t & nb3,
        constant  int64_t & offs,
        uint3 tgpig[[threadgroup_position_in_grid]],
        uint3 tpitg[[thread_position_in_threadgroup]],
        uint3   ntg[[threads_per_threadgroup]]) {
    const int64_t i03 = tgpig.z;
    const int64_t i02 = tgpig.y;
    const int64_t i01 = tgpig.x;

    const int64_t i13 = i03 % ne13;
    const int64_t i12 = i02 % ne12;
    const int64_t i11 = i01 % ne11;

    device const char * src0_row = src0 + i03*nb03 + i02*nb02 + i01*nb01 + offs;
    device const char * src1_row = src1 + i13*nb13 + i12*nb12 + i11*nb11;
    device       char * dst_row  = dst  + i03*nb3  + i02*nb2  + i01*nb1  + offs;

    for (int64_t i0 = tpitg.x; i0 < ne0; i0 += ntg.x) {
        const int64_t i10 = i0 % ne10;
        const float a = *((device const float *) (src0_row + i0*nb00));
        const float b = *((device const float *) (src1_row + i10*nb10));
        *((device float *) (dst_row + i0*nb0)) = op::apply(a, b);
    }
}

typedef decltype(kernel_binary<tezo_op_add>) kernel_binary_t;

TEZO_HOST_NAME(kernel_add, kernel_binary_t, kernel_binary<tezo_op_add>)
TEZO_HOST_NAME(kernel_mul, kernel_binary_t, kernel_binary<tezo_op_mul>)
TEZO_HOST_NAME(kernel_div, kernel_binary_t, kernel_binary<tezo_op_div>)

// The same for contiguous rows of a multiple of 4 values and a single src1 row of nb float4.
// The shapes only keep the slots of the general kernel: nb comes at slot 28.
template <typename op>
kernel void kernel_binary_row(
        device const float4 * src0,
        device const float4 * src1,
        device       float4 * dst,
        constant  int64_t & ne00,
        constant  int64_t & ne01,
        constant  int64_t & ne02,
        constant  int64_t & ne03,
        constant uint64_t & nb00,
        constant uint64_t & nb01,
        constant uint64_t & nb02,
        constant uint64_t & nb03,
        constant  int64_t & ne10,
        constant  int64_t & ne11,
        constant  int64_t & ne12,
        constant  int64_t & ne13,
        constant uint64_t & nb10,
        constant uint64_t & nb11,
        constant uint64_t & nb12,
        constant uint64_t & nb13,
        constant  int64_t & ne0,
        constant  int64_t & ne1,
        constant  int64_t & ne2,
        constant  int64_t & ne3,
        constant uint64_t & nb0,
        constant uint64_t & nb1,
        constant uint64_t & nb2,
        constant uint64_t & nb3,
        constant  int64_t & offs,
        constant uint64_t & nb,
        uint tpig[[thread_position_in_grid]]) {
    dst[tpig] = op::apply(src0[tpig], src1[tpig % nb]);
}

typedef decltype(kernel_binary_row<tezo_op_add>) kernel_binary_row_t;

TEZO_HOST_NAME(kernel_add_row, kernel_binary_row_t, kernel_binary_row<tezo_op_add>)
TEZO_HOST_NAME(kernel_mul_row, kernel_binary_row_t, kernel_binary_row<tezo_op_mul>)
TEZO_HOST_NAME(kernel_div_row, kernel_binary_row_t, kernel_binary_row<tezo_op_div>)

// The kernels below take one element (or one float4) per thread of a flat grid.

kernel void kernel_scale(
        device const float * src0,
        device       float * dst,
        constant     float & scale,
        uint tpig[[thread_position_in_grid]]) {
    dst[tpig] = src0[tpig] * scale;
}

kernel void kernel_scale_4(
        device const float4 * src0,
        device       float4 * dst,
        constant      float & scale,
        uint tpig[[thread_position_in_grid]]) {
    dst[tpig] = src0[tpig] * scale;
}

// NaN is neither below min nor above max and passes through.
kernel void kernel_clamp(
        device const float * src0,
        device       float * dst,
        constant     float & min,
        constant     float & max,
        uint tpig[[thread_position_in_grid]]) {
    const float x = src0[tpig];
    dst[tpig] = x < min ? min : (x > max ? max : x);
}

kernel void kernel_relu(
        device const float * src0,
        device       float * dst,
        uint tpig[[thread_position_in_grid]]) {
    dst[tpig] = max(0.0f, src0[tpig]);
}

kernel void kernel_sigmoid(
        device const float * src0,
        device       float * dst,
        uint tpig[[thread_position_in_grid]]) {
    dst[tpig] = 1.0f / (1.0f + exp(-src0[tpig]));
}

kernel void kernel_tanh(
        device const float * src0,
        device       float * dst,
        uint tpig[[thread_position_in_grid]]) {
    dst[tpig] = precise::tanh(src0[tpig]);
}

// The fast tanh gives NaN for some inputs: GELU uses the precise one.
kernel void kernel_gelu(
        device const float * src0,
        device       float * dst,
        uint tpig[[thread_position_in_grid]]) {
    const float x = src0[tpig];
    dst[tpig] = 0.5f*x*(1.0f + precise::tanh(SQRT_2_OVER_PI*x*(1.0f + GELU_COEF_A*x*x)));
}

kernel void kernel_gelu_4(
        device const float4 * src0,
        device       float4 * dst,
        uint tpig[[thread_position_in_grid]]) {
    const float4 x = src0[tpig];
    dst[tpig] = 0.5f*x*(1.0f + precise::tanh(SQRT_2_OVER_PI*x*(1.0f + GELU_COEF_A*x*x)));
}

kernel void kernel_gelu_quick(
        device const float * src0,
        device       float * dst,
        uint tpig[[thread_position_in_grid]]) {
    const float x = src0[tpig];
    dst[tpig] = x*(1.0f/(1.0f + exp(GELU_QUICK_COEF*x)));
}

kernel void kernel_gelu_quick_4(
        device const float4 * src0,
        device       float4 * dst,
        uint tpig[[thread_position_in_grid]]) {
    const float4 x = src0[tpig];
    dst[tpig] = x*(1.0f/(1.0f + exp(GELU_QUICK_COEF*x)));
}

kernel void kernel_silu(
        device const float * src0,
        device       float * dst,
        uint tpig[[thread_position_in_grid]]) {
    const float x = src0[tpig];
    dst[tpig] = x / (1.0f + exp(-x));
}

kernel void kernel_silu_4(
        device const float4 * src0,
        device       float4 * dst,
        uint tpig[[thread_position_in_grid]]) {
    const float4 x = src0[tpig];
    dst[tpig] = x / (1.0f + exp(-x));
}

kernel void kernel_sqr(
        device const float * src0,
        device       float * dst,
        uint tpig[[thread_position_in_grid]]) {
    dst[tpig] = src0[tpig] * src0[tpig];
}

kernel void kernel_leaky_relu_f32(
        device const float * src0,
        device       float * dst,
        constant     float & slope,
        uint tpig[[thread_position_in_grid]]) {
    const float x = src0[tpig];
    dst[tpig] = x > 0.0f ? x : x * slope;
}

// One thread per row: element 0 of the destination row gets the sum of the source row.
kernel void kernel_sum_rows(
        device const float * src0,
        device       float * dst,
        constant  int64_t & ne00,
        constant  int64_t & ne01,
        constant  int64_t & ne02,
        constant  int64_t & ne03,
        constant uint64_t & nb00,
        constant uint64_t & nb01,
        constant uint64_t & nb02,
        constant uint64_t & nb03,
        constant  int64_t & ne10,
        constant  int64_t & ne11,
        constant  int64_t & ne12,
        constant  int64_t & ne13,
        constant uint64_t & nb10,
        constant uint64_t & nb11,
        constant uint64_t & nb12,
        constant uint64_t & nb13,
        constant  int64_t & ne0,
        constant  int64_t & ne1,
        constant  int64_t & ne2,
        constant  int64_t & ne3,
        constant uint64_t & nb0,
        constant uint64_t & nb1,
        constant uint64_t & nb2,
        constant uint64_t & nb3,
        uint3 tpig[[thread_position_in_grid]]) {
    const int64_t i3 = tpig.z;
    const int64_t i2 = tpig.y;
    const int64_t i1 = tpig.x;

    if (i3 >= ne03 || i2 >= ne02 || i1 >= ne01) {
        return;
    }

    device const float * src_row = (device const float *) ((device const char *) src0 + i1*nb01 + i2*nb02 + i3*nb03);
    device       float * dst_row = (device       float *) ((device       char *) dst  + i1*nb1  + i2*nb2  + i3*nb3);

    float row_sum = 0.0f;
    for (int64_t i0 = 0; i0 < ne00; i0++) {
        row_sum += src_row[i0];
    }
    dst_row[0] = row_sum;
}

// ---- copies ---------------------------------------------------------------------------------

// The threadgroup at (i01, i02, i03) copies that source row. Element k of the source, counted
// in row-major order, becomes element k of the destination, wherever its strides put it.

inline void tezo_cpy_value(float x, device float * y) { y[0] = x; }
inline void tezo_cpy_value(half  x, device half  * y) { y[0] = x; }
inline void tezo_cpy_value(half  x, device float * y) { y[0] = (float) x; }
// Minus infinity becomes the lowest finite half.
inline void tezo_cpy_value(float x, device half  * y) { y[0] = x == -INFINITY ? (half) -65504.0f : (half) x; }

template <typename T0, typename T1>
kernel void kernel_cpy(
        device const void * src0,
        device       void * dst,
        constant  int64_t & ne00,
        constant  int64_t & ne01,
        constant  int64_t & ne02,
        constant  int64_t & ne03,
        constant uint64_t & nb00,
        constant uint64_t & nb01,
        constant uint64_t & nb02,
        constant uint64_t & nb03,
        constant  int64_t & ne0,
        constant  int64_t & ne1,
        constant  int64_t & ne2,
        constant  int64_t & ne3,
        constant uint64_t & nb0,
        constant uint64_t & nb1,
        constant uint64_t & nb2,
        constant uint64_t & nb3,
        uint3 tgpig[[threadgroup_position_in_grid]],
        uint3 tpitg[[thread_position_in_threadgroup]],
        uint3   ntg[[threads_per_threadgroup]]) {
    const int64_t i03 = tgpig.z;
    const int64_t i02 = tgpig.y;
    const int64_t i01 = tgpig.x;

    const int64_t n = ((i03*ne02 + i02)*ne01 + i01)*ne00;
    device const char * src_row = (device const char *) src0 + i03*nb03 + i02*nb02 + i01*nb01;

    for (int64_t i00 = tpitg.x; i00 < ne00; i00 += ntg.x) {
        const int64_t k  = n + i00;
        const int64_t i3 = k / (ne2*ne1*ne0);
        const int64_t i2 = (k - i3*ne2*ne1*ne0) / (ne1*ne0);
        const int64_t i1 = (k - i3*ne2*ne1*ne0 - i2*ne1*ne0) / ne0;
        const int64_t i0 = (k - i3*ne2*ne1*ne0 - i2*ne1*ne0 - i1*ne0);

        device const T0 * x = (device const T0 *) (src_row + i00*nb00);
        device       T1 * y = (device       T1 *) ((device char *) dst + i3*nb3 + i2*nb2 + i1*nb1 + i0*nb0);
        tezo_cpy_value(x[0], y);
    }
}

typedef decltype(kernel_cpy<float, float>) kernel_cpy_t;

TEZO_HOST_NAME(kernel_cpy_f32_f32, kernel_cpy_t, kernel_cpy<float, float>)
TEZO_HOST_NAME(kernel_cpy_f32_f16, kernel_cpy_t, kernel_cpy<float, half>)
TEZO_HOST_NAME(kernel_cpy_f16_f16, kernel_cpy_t, kernel_cpy<half, half>)
TEZO_HOST_NAME(kernel_cpy_f16_f32, kernel_cpy_t, kernel_cpy<half, float>)

// Quantizers of one block of 32 values; an all-zero block gets the scale 0 and an inverse
// scale of 0, so that it decodes to zeros.

struct tezo_quantize_q8_0 {
    static void quantize(thread const float * x, device block_q8_0 & y) {
        float amax = 0.0f;
        for (int j = 0; j < QK8_0; j++) {
            amax = MAX(amax, fabs(x[j]));
        }
        const float d  = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f/d : 0.0f;
        y.d = d;
        for (int j = 0; j < QK8_0; j++) {
            y.qs[j] = round(x[j]*id);
        }
    }
};

struct tezo_quantize_q4_0 {
    static void quantize(thread const float * x, device block_q4_0 & y) {
        float amax = 0.0f;  // the largest magnitude
        float max  = 0.0f;  // the value that has it, the first one on ties
        for (int j = 0; j < QK4_0; j++) {
            const float v = x[j];
            if (amax < fabs(v)) {
                amax = fabs(v);
                max  = v;
            }
        }
        const float d  = max / -8.0f;
        const float id = d != 0.0f ? 1.0f/d : 0.0f;
        y.d = d;
        for (int j = 0; j < QK4_0/2; j++) {
            const float x0 = x[j]*id;
            const float x1 = x[QK4_0/2 + j]*id;
            const uint8_t xi0 = MIN(15, (int) (x0 + 8.5f));
            const uint8_t xi1 = MIN(15, (int) (x1 + 8.5f));
            y.qs[j] = xi0 | (xi1 << 4);
        }
    }
};

struct tezo_quantize_q4_1 {
    static void quantize(thread const float * x, device block_q4_1 & y) {
        float min = x[0];
        float max = x[0];
        for (int j = 1; j < QK4_1; j++) {
            const float v = x[j];
            if (v < min) min = v;
            if (v > max) max = v;
        }
        const float d  = (max - min) / 15.0f;
        const float id = d != 0.0f ? 1.0f/d : 0.0f;
        y.d = d;
        y.m = min;
        for (int j = 0; j < QK4_1/2; j++) {
            const float x0 = (x[j] - min)*id;
            const float x1 = (x[QK4_1/2 + j] - min)*id;
            const uint8_t xi0 = MIN(15, (int) (x0 + 0.5f));
            const uint8_t xi1 = MIN(15, (int) (x1 + 0.5f));
            y.qs[j] = xi0 | (xi1 << 4);
        }
    }
};

struct tezo_quantize_q5_0 {
    static void quantize(thread const float * x, device block_q5_0 & y) {
        float amax = 0.0f;
        float max  = 0.0f;
        for (int j = 0; j < QK5_0; j++) {
            const float v = x[j];
            if (amax < fabs(v)) {
                amax = fabs(v);
                max  = v;
            }
        }
        const float d  = max / -16.0f;
        const float id = d != 0.0f ? 1.0f/d : 0.0f;
        y.d = d;
        uint32_t qh = 0;
        for (int j = 0; j < QK5_0/2; j++) {
            const float x0 = x[j]*id;
            const float x1 = x[QK5_0/2 + j]*id;
            const uint8_t xi0 = MIN(31, (int) (x0 + 16.5f));
            const uint8_t xi1 = MIN(31, (int) (x1 + 16.5f));
            y.qs[j] = (xi0 & 0xf) | ((xi1 & 0xf) << 4);
            qh |= ((xi0 & 0x10u) >> 4) << (j + 0);
            qh |= ((xi1 & 0x10u) >> 4) << (j + QK5_0/2);
        }
        for (int j = 0; j < 4; j++) {
            y.qh[j] = (qh >> (8*j)) & 0xff;
        }
    }
};

struct tezo_quantize_q5_1 {
    static void quantize(thread const float * x, device block_q5_1 & y) {
        float min = x[0];
        float max = x[0];
        for (int j = 1; j < QK5_1; j++) {
            const float v = x[j];
            if (v < min) min = v;
            if (v > max) max = v;
        }
        const float d  = (max - min) / 31.0f;
        const float id = d != 0.0f ? 1.0f/d : 0.0f;
        y.d = d;
        y.m = min;
        uint32_t qh = 0;
        for (int j = 0; j < QK5_1/2; j++) {
            const float x0 = (x[j] - min)*id;
            const float x1 = (x[QK5_1/2 + j] - min)*id;
            const uint8_t xi0 = MIN(31, (int) (x0 + 0.5f));
            const uint8_t xi1 = MIN(31, (int) (x1 + 0.5f));
            y.qs[j] = (xi0 & 0xf) | ((xi1 & 0xf) << 4);
            qh |= ((xi0 & 0x10u) >> 4) << (j + 0);
            qh |= ((xi1 & 0x10u) >> 4) << (j + QK5_1/2);
        }
        for (int j = 0; j < 4; j++) {
            y.qh[j] = (qh >> (8*j)) & 0xff;
        }
    }
};

// The index of the table value nearest to x: the ends outside the table, else the nearer of
// the bracketing pair (the lower one only when strictly nearer).
inline int best_index_int8(int n, constant float * val, float x) {
    if (x <= val[0]) return 0;
    if (x >= val[n-1]) return n-1;
    int ml = 0;
    int mu = n-1;
    while (mu-ml > 1) {
        const int mav = (ml+mu)/2;
        if (x < val[mav]) mu = mav; else ml = mav;
    }
    return x - val[mu-1] < val[mu] - x ? mu-1 : mu;
}

// Codes from the scale of the largest magnitude, then the scale refitted to them by least
// squares with the weights x^2.
struct tezo_quantize_iq4_nl {
    static void quantize(thread const float * x, device block_iq4_nl & y) {
        float amax = 0.0f;
        float max  = 0.0f;
        for (int j = 0; j < QK4_NL; j++) {
            const float v = x[j];
            if (amax < fabs(v)) {
                amax = fabs(v);
                max  = v;
            }
        }
        const float d  = max / kvalues_iq4nl_f[0];
        const float id = d != 0.0f ? 1.0f/d : 0.0f;
        float sumqx = 0.0f;
        float sumq2 = 0.0f;
        for (int j = 0; j < QK4_NL/2; j++) {
            const float x0 = x[j]*id;
            const float x1 = x[QK4_NL/2 + j]*id;
            const uint8_t xi0 = best_index_int8(16, kvalues_iq4nl_f, x0);
            const uint8_t xi1 = best_index_int8(16, kvalues_iq4nl_f, x1);
            y.qs[j] = xi0 | (xi1 << 4);
            const float v0 = kvalues_iq4nl_f[xi0];
            const float v1 = kvalues_iq4nl_f[xi1];
            const float w0 = x[j]*x[j];
            const float w1 = x[QK4_NL/2 + j]*x[QK4_NL/2 + j];
            sumqx += w0*v0*x[j] + w1*v1*x[QK4_NL/2 + j];
            sumq2 += w0*v0*v0 + w1*v1*v1;
        }
        y.d = sumq2 > 0.0f ? sumqx/sumq2 : d;
    }
};

// Quantizing copies: rows of whole blocks; thread t quantizes blocks t, t + ntg, ... of its
// row, each into the destination block that holds the block's first element.
template <typename block_q, typename quantizer>
kernel void kernel_cpy_q(
        device const void * src0,
        device       void * dst,
        constant  int64_t & ne00,
        constant  int64_t & ne01,
        constant  int64_t & ne02,
        constant  int64_t & ne03,
        constant uint64_t & nb00,
        constant uint64_t & nb01,
        constant uint64_t & nb02,
        constant uint64_t & nb03,
        constant  int64_t & ne0,
        constant  int64_t & ne1,
        constant  int64_t & ne2,
        constant  int64_t & ne3,
        constant uint64_t & nb0,
        constant uint64_t & nb1,
        constant uint64_t & nb2,
        constant uint64_t & nb3,
        uint3 tgpig[[threadgroup_position_in_grid]],
        uint3 tpitg[[thread_position_in_threadgroup]],
        uint3   ntg[[threads_per_threadgroup]]) {
    const int64_t i03 = tgpig.z;
    const int64_t i02 = tgpig.y;
    const int64_t i01 = tgpig.x;

    const int64_t n = ((i03*ne02 + i02)*ne01 + i01)*ne00;
    device const char * src_row = (device const char *) src0 + i03*nb03 + i02*nb02 + i01*nb01;

    for (int64_t ib = tpitg.x; ib < ne00/32; ib += ntg.x) {
        const int64_t k  = n + ib*32;
        const int64_t i3 = k / (ne2*ne1*ne0);
        const int64_t i2 = (k - i3*ne2*ne1*ne0) / (ne1*ne0);
        const int64_t i1 = (k - i3*ne2*ne1*ne0 - i2*ne1*ne0) / ne0;
        const int64_t i0 = (k - i3*ne2*ne1*ne0 - i2*ne1*ne0 - i1*ne0);

        float v[32];
        for (int j = 0; j < 32; j++) {
            v[j] = *((device const float *) (src_row + (ib*32 + j)*nb00));
        }
        device block_q * y = (device block_q *) ((device char *) dst + i3*nb3 + i2*nb2 + i1*nb1 + (i0/32)*nb0);
        quantizer::quantize(v, y[0]);
    }
}

typedef decltype(kernel_cpy_q<block_q8_0, tezo_quantize_q8_0>) kernel_cpy_q_t;

TEZO_HOST_NAME(kernel_cpy_f32_q8_0,   kernel_cpy_q_t, kernel_cpy_q<block_q8_0,   tezo_quantize_q8_0>)
TEZO_HOST_NAME(kernel_cpy_f32_q4_0,   kernel_cpy_q_t, kernel_cpy_q<block_q4_0,   tezo_quantize_q4_0>)
TEZO_HOST_NAME(kernel_cpy_f32_q4_1,   kernel_cpy_q_t, kernel_cpy_q<block_q4_1,   tezo_quantize_q4_1>)
TEZO_HOST_NAME(kernel_cpy_f32_q5_0,   kernel_cpy_q_t, kernel_cpy_q<block_q5_0,   tezo_quantize_q5_0>)
TEZO_HOST_NAME(kernel_cpy_f32_q5_1,   kernel_cpy_q_t, kernel_cpy_q<block_q5_1,   tezo_quantize_q5_1>)
TEZO_HOST_NAME(kernel_cpy_f32_iq4_nl, kernel_cpy_q_t, kernel_cpy_q<block_iq4_nl, tezo_quantize_iq4_nl>)

// ---- row reductions: normalisation and soft-max ------------------------------------------------

// The sum of every thread's partial over the whole threadgroup, for every thread: a SIMD-group
// sum, then (with more than one SIMD group) the groups' sums through buf between two barriers
// and a second SIMD-group sum. buf holds 32 floats.
inline float tezo_threadgroup_sum(float partial, threadgroup float * buf, uint ntg, ushort tiisg, ushort sgitg) {
    float sum = simd_sum(partial);
    if (ntg > N_SIMDWIDTH) {
        if (sgitg == 0) {
            buf[tiisg] = 0.0f;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        if (tiisg == 0) {
            buf[sgitg] = sum;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        sum = simd_sum(buf[tiisg]);
    }
    return sum;
}

// The same for the maximum, with minus infinity where a SIMD group is missing.
inline float tezo_threadgroup_max(float partial, threadgroup float * buf, uint ntg, ushort tiisg, ushort sgitg) {
    float m = simd_max(partial);
    if (ntg > N_SIMDWIDTH) {
        if (sgitg == 0) {
            buf[tiisg] = -INFINITY;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        if (tiisg == 0) {
            buf[sgitg] = m;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        m = simd_max(buf[tiisg]);
    }
    return m;
}

// The sum of the ntg partials in sum[0 .. ntg) into sum[0], for any ntg: each step folds the
// upper half (rounded down) onto the lower one.
inline void tezo_tree_sum(threadgroup float * sum, uint tpitg, uint ntg) {
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint n = ntg; n > 1; ) {
        const uint half_n = (n + 1)/2;
        if (tpitg < n - half_n) {
            sum[tpitg] += sum[tpitg + half_n];
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        n = half_n;
    }
}

// y = (x - mean) / sqrt(var + eps) over one row per threadgroup; the row at tgpig*nb01, the
// destination rows dense.
kernel void kernel_norm(
        device const void * src0,
        device      float * dst,
        constant  int64_t & ne00,
        constant uint64_t & nb01,
        constant    float & eps,
        threadgroup float * sum,
        uint tgpig[[threadgroup_position_in_grid]],
        uint tpitg[[thread_position_in_threadgroup]],
        uint   ntg[[threads_per_threadgroup]]) {
    device const float * x = (device const float *) ((device const char *) src0 + tgpig*nb01);
    device       float * y = dst + tgpig*ne00;

    sum[tpitg] = 0.0f;
    for (int64_t i00 = tpitg; i00 < ne00; i00 += ntg) {
        sum[tpitg] += x[i00];
    }
    tezo_tree_sum(sum, tpitg, ntg);
    const float mean = sum[0] / (float) ne00;
    // Everyone has read the mean before the partials start over.
    threadgroup_barrier(mem_flags::mem_threadgroup);

    sum[tpitg] = 0.0f;
    for (int64_t i00 = tpitg; i00 < ne00; i00 += ntg) {
        const float d = x[i00] - mean;
        y[i00] = d;
        sum[tpitg] += d*d;
    }
    tezo_tree_sum(sum, tpitg, ntg);
    const float variance = sum[0] / (float) ne00;
    const float scale = 1.0f/sqrt(variance + eps);
    for (int64_t i00 = tpitg; i00 < ne00; i00 += ntg) {
        y[i00] = y[i00] * scale;
    }
}

// y = x / sqrt(mean(x^2) + eps), four values at a time.
kernel void kernel_rms_norm(
        device const  void * src0,
        device       float * dst,
        constant   int64_t & ne00,
        constant  uint64_t & nb01,
        constant     float & eps,
        threadgroup  float * buf,
        uint   tgpig[[threadgroup_position_in_grid]],
        uint   tpitg[[thread_position_in_threadgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        uint     ntg[[threads_per_threadgroup]]) {
    device const float4 * x = (device const float4 *) ((device const char *) src0 + tgpig*nb01);
    device       float4 * y = (device       float4 *) (dst + tgpig*ne00);

    float partial = 0.0f;
    for (int64_t i00 = tpitg; i00 < ne00/4; i00 += ntg) {
        partial += dot(x[i00], x[i00]);
    }
    const float sum = tezo_threadgroup_sum(partial, buf, ntg, tiisg, sgitg);
    const float scale = 1.0f/sqrt(sum/(float) ne00 + eps);
    for (int64_t i00 = tpitg; i00 < ne00/4; i00 += ntg) {
        y[i00] = x[i00] * scale;
    }
}

// The source as one dense array of ne00*ne01*ne02 values in groups of whole planes, one group
// per threadgroup; the last group may hold fewer planes.
kernel void kernel_group_norm(
        device const float * src0,
        device       float * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant  uint64_t & nb00,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant   int32_t & n_groups,
        constant     float & eps,
        threadgroup  float * buf,
        uint   tgpig[[threadgroup_position_in_grid]],
        uint   tpitg[[thread_position_in_threadgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        uint     ntg[[threads_per_threadgroup]]) {
    const int64_t ne = ne00*ne01*ne02;
    const int64_t gs = ne00*ne01*((ne02 + n_groups - 1) / n_groups);

    const int64_t start = tgpig*gs;
    const int64_t end   = MIN(start + gs, ne);
    const float   count = (float) (end - start);

    float partial = 0.0f;
    for (int64_t j = start + tpitg; j < end; j += ntg) {
        partial += src0[j];
    }
    const float mean = tezo_threadgroup_sum(partial, buf, ntg, tiisg, sgitg) / count;
    // buf is filled again below: every thread has its sum first.
    threadgroup_barrier(mem_flags::mem_threadgroup);

    partial = 0.0f;
    for (int64_t j = start + tpitg; j < end; j += ntg) {
        const float d = src0[j] - mean;
        dst[j] = d;
        partial += d*d;
    }
    const float variance = tezo_threadgroup_sum(partial, buf, ntg, tiisg, sgitg) / count;
    const float scale = 1.0f/sqrt(variance + eps);
    for (int64_t j = start + tpitg; j < end; j += ntg) {
        dst[j] = dst[j] * scale;
    }
}

// The ALiBi slope of head h: m0^(h + 1) for the first n_head_log2 heads, m1^(2 (h - n_head_log2) + 1)
// after them; 1 without a bias.
inline float tezo_alibi_slope(float max_bias, uint h, uint n_head_log2, float m0, float m1) {
    if (max_bias <= 0.0f) {
        return 1.0f;
    }
    const float base = h < n_head_log2 ? m0 : m1;
    const int   e    = h < n_head_log2 ? (int) h + 1 : 2*((int) h - (int) n_head_log2) + 1;
    return pow(base, (float) e);
}

// y = exp(x*scale + slope*mask - max) / sum over one row per threadgroup (rows dense). The mask
// row is row i01 of src1, shared by every plane; a src1 bound at src0 means no mask. A row
// masked everywhere gets no weight anywhere (zeros) instead of the NaNs of 0/0.
template <typename T>
kernel void kernel_soft_max(
        device const  char * src0,
        device const  char * src1,
        device       float * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant     float & scale,
        constant     float & max_bias,
        constant     float & m0,
        constant     float & m1,
        constant  uint32_t & n_head_log2,
        threadgroup  float * buf,
        uint   tgpig[[threadgroup_position_in_grid]],
        uint   tpitg[[thread_position_in_threadgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        uint     ntg[[threads_per_threadgroup]]) {
    const int64_t i03 = (tgpig) / (ne02*ne01);
    const int64_t i02 = (tgpig - i03*ne02*ne01) / ne01;
    const int64_t i01 = (tgpig - i03*ne02*ne01 - i02*ne01);
    const int64_t row = (i03*ne02 + i02)*ne01 + i01;

    device const float * x    = (device const float *) src0 + row*ne00;
    device const T     * pmask = src1 != src0 ? (device const T *) src1 + i01*ne00 : (device const T *) src0;
    const bool           masked = src1 != src0;
    device       float * y    = dst + row*ne00;

    const float slope = tezo_alibi_slope(max_bias, (uint) i02, n_head_log2, m0, m1);

    float lmax = -INFINITY;
    for (int64_t i00 = tpitg; i00 < ne00; i00 += ntg) {
        const float v = x[i00]*scale + (masked ? slope*(float) pmask[i00] : 0.0f);
        lmax = MAX(lmax, v);
    }
    const float max_val = tezo_threadgroup_max(lmax, buf, ntg, tiisg, sgitg);
    if (max_val == -INFINITY) {
        for (int64_t i00 = tpitg; i00 < ne00; i00 += ntg) {
            y[i00] = 0.0f;
        }
        return;
    }

    float lsum = 0.0f;
    for (int64_t i00 = tpitg; i00 < ne00; i00 += ntg) {
        const float e = exp((x[i00]*scale + (masked ? slope*(float) pmask[i00] : 0.0f)) - max_val);
        lsum += e;
        y[i00] = e;
    }
    // Every thread has read the maximum from buf before the sum takes buf over.
    threadgroup_barrier(mem_flags::mem_none);
    const float sum = tezo_threadgroup_sum(lsum, buf, ntg, tiisg, sgitg);

    const float inv_sum = 1.0f/sum;
    for (int64_t i00 = tpitg; i00 < ne00; i00 += ntg) {
        y[i00] = y[i00] * inv_sum;
    }
}

// The same on rows of ne00/4 float4 values (mask rows of the 4-wide mask type).
template <typename T4>
kernel void kernel_soft_max_4(
        device const  char * src0,
        device const  char * src1,
        device       float * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant     float & scale,
        constant     float & max_bias,
        constant     float & m0,
        constant     float & m1,
        constant  uint32_t & n_head_log2,
        threadgroup  float * buf,
        uint   tgpig[[threadgroup_position_in_grid]],
        uint   tpitg[[thread_position_in_threadgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        uint     ntg[[threads_per_threadgroup]]) {
    const int64_t i03 = (tgpig) / (ne02*ne01);
    const int64_t i02 = (tgpig - i03*ne02*ne01) / ne01;
    const int64_t i01 = (tgpig - i03*ne02*ne01 - i02*ne01);
    const int64_t row = (i03*ne02 + i02)*ne01 + i01;

    device const float4 * x     = (device const float4 *) src0 + row*ne00/4;
    device const T4     * pmask = src1 != src0 ? (device const T4 *) src1 + i01*ne00/4 : (device const T4 *) src0;
    const bool            masked = src1 != src0;
    device       float4 * y     = (device float4 *) dst + row*ne00/4;

    const float slope = tezo_alibi_slope(max_bias, (uint) i02, n_head_log2, m0, m1);

    float4 lmax4 = float4(-INFINITY);
    for (int64_t i00 = tpitg; i00 < ne00/4; i00 += ntg) {
        const float4 v = x[i00]*scale + (masked ? float4(pmask[i00])*slope : float4(0.0f));
        lmax4 = max(lmax4, v);
    }
    const float lmax = MAX(MAX(lmax4[0], lmax4[1]), MAX(lmax4[2], lmax4[3]));
    const float max_val = tezo_threadgroup_max(lmax, buf, ntg, tiisg, sgitg);
    if (max_val == -INFINITY) {
        for (int64_t i00 = tpitg; i00 < ne00/4; i00 += ntg) {
            y[i00] = float4(0.0f);
        }
        return;
    }

    float4 lsum4 = float4(0.0f);
    for (int64_t i00 = tpitg; i00 < ne00/4; i00 += ntg) {
        const float4 e = exp((x[i00]*scale + (masked ? float4(pmask[i00])*slope : float4(0.0f))) - max_val);
        lsum4 += e;
        y[i00] = e;
    }
    const float lsum = lsum4[0] + lsum4[1] + lsum4[2] + lsum4[3];
    // Every thread has read the maximum from buf before the sum takes buf over.
    threadgroup_barrier(mem_flags::mem_none);
    const float sum = tezo_threadgroup_sum(lsum, buf, ntg, tiisg, sgitg);

    const float inv_sum = 1.0f/sum;
    for (int64_t i00 = tpitg; i00 < ne00/4; i00 += ntg) {
        y[i00] = y[i00] * inv_sum;
    }
}

typedef decltype(kernel_soft_max<float>)    kernel_soft_max_t;
typedef decltype(kernel_soft_max_4<float4>) kernel_soft_max_4_t;

TEZO_HOST_NAME(kernel_soft_max_f16,   kernel_soft_max_t,   kernel_soft_max<half>)
TEZO_HOST_NAME(kernel_soft_max_f32,   kernel_soft_max_t,   kernel_soft_max<float>)
TEZO_HOST_NAME(kernel_soft_max_f16_4, kernel_soft_max_4_t, kernel_soft_max_4<half4>)
TEZO_HOST_NAME(kernel_soft_max_f32_4, kernel_soft_max_4_t, kernel_soft_max_4<float4>)

// The causal mask: minus infinity where column i00 lies past n_past + row i01, else the
// source. Dense tensors, one element per thread.
kernel void kernel_diag_mask_inf(
        device const float * src0,
        device       float * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int32_t & n_past,
        uint3 tpig[[thread_position_in_grid]]) {
    const int64_t i02 = tpig.z;
    const int64_t i01 = tpig.y;
    const int64_t i00 = tpig.x;
    const int64_t i = i02*ne01*ne00 + i01*ne00 + i00;
    dst[i] = i00 > n_past + i01 ? -INFINITY : src0[i];
}

// The same for 8 consecutive elements of one row per thread (rows of a multiple of 8).
kernel void kernel_diag_mask_inf_8(
        device const float * src0,
        device       float * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int32_t & n_past,
        uint tpig[[thread_position_in_grid]]) {
    const int64_t i = 8*(int64_t) tpig;
    const int64_t i02 = i/(ne00*ne01);
    const int64_t i01 = (i - i02*ne00*ne01)/ne00;
    const int64_t i00 = i - i02*ne00*ne01 - i01*ne00;
    for (int64_t k = 0; k < 8; k++) {
        dst[i + k] = i00 + k > n_past + i01 ? -INFINITY : src0[i + k];
    }
}

// ---- rotary position embedding --------------------------------------------------------------

// The rotary dimension at which a wavelength of 2 pi n_orig_ctx / n_rot turns over.
inline float tezo_rope_yarn_corr_factor(int n_dims, int n_orig_ctx, float n_rot, float base) {
    return (float) n_dims * log((float) n_orig_ctx / (n_rot * 2.0f * M_PI_F)) / (2.0f * log(base));
}

// [low, high]: the range in which YaRN blends interpolated and extrapolated angles.
inline void tezo_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow,
                                     thread float * dims) {
    dims[0] = max(0.0f, floor(tezo_rope_yarn_corr_factor(n_dims, n_orig_ctx, beta_fast, freq_base)));
    dims[1] = min((float) (n_dims - 1), ceil(tezo_rope_yarn_corr_factor(n_dims, n_orig_ctx, beta_slow, freq_base)));
}

inline float tezo_rope_yarn_ramp(float low, float high, int i0) {
    const float y = ((float) (i0 / 2) - low) / max(0.001f, high - low);
    return 1.0f - min(1.0f, max(0.0f, y));
}

// cos and sin of the angle of column i0: the interpolated angle, blended towards the
// extrapolated one inside the correction range, both scaled by the magnitude correction.
inline void tezo_rope_yarn(float theta_extrap, float freq_scale, thread const float * corr_dims, int i0,
                           float ext_factor, float mscale, thread float * cos_theta, thread float * sin_theta) {
    const float theta_interp = freq_scale * theta_extrap;
    float theta = theta_interp;
    if (ext_factor != 0.0f) {
        const float ramp_mix = tezo_rope_yarn_ramp(corr_dims[0], corr_dims[1], i0) * ext_factor;
        theta = theta_interp * (1.0f - ramp_mix) + theta_extrap * ramp_mix;
        mscale *= 1.0f + 0.1f * log(1.0f / freq_scale);
    }
    *cos_theta = cos(theta) * mscale;
    *sin_theta = sin(theta) * mscale;
}

// One row (i1, i2, i3) per threadgroup; the position of plane i2 is src1[i2]. The normal form
// turns adjacent pairs of the whole row; the NeoX form (mode & 2) turns x[i] with
// x[i + n_dims/2] for i < n_dims/2 and copies the columns from n_dims on.
template <typename T>
kernel void kernel_rope(
        device const    void * src0,
        device const int32_t * src1,
        device         void * dst,
        constant     int64_t & ne00,
        constant     int64_t & ne01,
        constant     int64_t & ne02,
        constant     int64_t & ne03,
        constant    uint64_t & nb00,
        constant    uint64_t & nb01,
        constant    uint64_t & nb02,
        constant    uint64_t & nb03,
        constant     int64_t & ne0,
        constant     int64_t & ne1,
        constant     int64_t & ne2,
        constant     int64_t & ne3,
        constant    uint64_t & nb0,
        constant    uint64_t & nb1,
        constant    uint64_t & nb2,
        constant    uint64_t & nb3,
        constant     int32_t & n_past,
        constant     int32_t & n_dims,
        constant     int32_t & mode,
        constant     int32_t & n_orig_ctx,
        constant       float & freq_base,
        constant       float & freq_scale,
        constant       float & ext_factor,
        constant       float & attn_factor,
        constant       float & beta_fast,
        constant       float & beta_slow,
        uint  tiitg[[thread_index_in_threadgroup]],
        uint3  tptg[[threads_per_threadgroup]],
        uint3 tgpig[[threadgroup_position_in_grid]]) {
    const int64_t i3 = tgpig[2];
    const int64_t i2 = tgpig[1];
    const int64_t i1 = tgpig[0];

    const bool is_neox = (mode & 2) != 0;

    float corr_dims[2];
    tezo_rope_yarn_corr_dims(n_dims, n_orig_ctx, freq_base, beta_fast, beta_slow, corr_dims);

    const float theta_base = (float) src1[i2];
    const float inv_ndims = -1.0f/(float) n_dims;

    device const char * src_row = (device const char *) src0 + i3*nb03 + i2*nb02 + i1*nb01;
    device       char * dst_row = (device       char *) dst  + i3*nb3  + i2*nb2  + i1*nb1;

    if (!is_neox) {
        for (int64_t i0 = 2*tiitg; i0 < ne0; i0 += 2*tptg[0]) {
            const float theta = theta_base * pow(freq_base, inv_ndims*(float) i0);
            float cos_theta;
            float sin_theta;
            tezo_rope_yarn(theta, freq_scale, corr_dims, (int) i0, ext_factor, attn_factor, &cos_theta, &sin_theta);

            device const T * x0 = (device const T *) (src_row + i0*nb00);
            device const T * x1 = (device const T *) (src_row + (i0 + 1)*nb00);
            device       T * y0 = (device       T *) (dst_row + i0*nb0);
            device       T * y1 = (device       T *) (dst_row + (i0 + 1)*nb0);

            const float a = (float) x0[0];
            const float b = (float) x1[0];
            y0[0] = (T) (a*cos_theta - b*sin_theta);
            y1[0] = (T) (a*sin_theta + b*cos_theta);
        }
    } else {
        for (int64_t ic = 2*tiitg; ic < ne0; ic += 2*tptg[0]) {
            if (ic < n_dims) {
                const int64_t i0 = ic/2;
                const float theta = theta_base * pow(freq_base, inv_ndims*(float) ic);
                // The ramp of every pair is the one of column 0.
                float cos_theta;
                float sin_theta;
                tezo_rope_yarn(theta, freq_scale, corr_dims, 0, ext_factor, attn_factor, &cos_theta, &sin_theta);

                device const T * x0 = (device const T *) (src_row + i0*nb00);
                device const T * x1 = (device const T *) (src_row + (i0 + n_dims/2)*nb00);
                device       T * y0 = (device       T *) (dst_row + i0*nb0);
                device       T * y1 = (device       T *) (dst_row + (i0 + n_dims/2)*nb0);

                const float a = (float) x0[0];
                const float b = (float) x1[0];
                y0[0] = (T) (a*cos_theta - b*sin_theta);
                y1[0] = (T) (a*sin_theta + b*cos_theta);
            } else {
                device const T * x0 = (device const T *) (src_row + ic*nb00);
                device const T * x1 = (device const T *) (src_row + (ic + 1)*nb00);
                device       T * y0 = (device       T *) (dst_row + ic*nb0);
                device       T * y1 = (device       T *) (dst_row + (ic + 1)*nb0);
                y0[0] = x0[0];
                y1[0] = x1[0];
            }
        }
    }
}

typedef decltype(kernel_rope<float>) kernel_rope_t;

TEZO_HOST_NAME(kernel_rope_f32, kernel_rope_t, kernel_rope<float>)
TEZO_HOST_NAME(kernel_rope_f16, kernel_rope_t, kernel_rope<half>)

// ---- shape kernels --------------------------------------------------------------------------

// Image to columns: the threadgroup (ic, oh, ow) with thread (n, kh, kw) writes one value of
// the kernel patch of output (oh, ow) of image n, 0 where the patch reaches past the image.
template <typename T>
kernel void kernel_im2col(
        device const float * x,
        device         T * dst,
        constant   int32_t & ofs0,
        constant   int32_t & ofs1,
        constant   int32_t & IW,
        constant   int32_t & IH,
        constant   int32_t & CHW,
        constant   int32_t & s0,
        constant   int32_t & s1,
        constant   int32_t & p0,
        constant   int32_t & p1,
        constant   int32_t & d0,
        constant   int32_t & d1,
        uint3 tgpig[[threadgroup_position_in_grid]],
        uint3  tgpg[[threadgroups_per_grid]],
        uint3 tpitg[[thread_position_in_threadgroup]],
        uint3   ntg[[threads_per_threadgroup]]) {
    const int32_t ic = (int32_t) tgpig[0];
    const int32_t oh = (int32_t) tgpig[1];
    const int32_t ow = (int32_t) tgpig[2];
    const int32_t n  = (int32_t) tpitg[0];
    const int32_t kh = (int32_t) tpitg[1];
    const int32_t kw = (int32_t) tpitg[2];
    const int32_t OH = (int32_t) tgpg[1];
    const int32_t OW = (int32_t) tgpg[2];
    const int32_t KH = (int32_t) ntg[1];
    const int32_t KW = (int32_t) ntg[2];

    const int32_t iiw = ow*s0 + kw*d0 - p0;
    const int32_t iih = oh*s1 + kh*d1 - p1;

    const int64_t offset_dst = ((int64_t) n*OH*OW + (int64_t) oh*OW + ow)*CHW + ((int64_t) ic*KH*KW + kh*KW + kw);

    if (iih < 0 || iih >= IH || iiw < 0 || iiw >= IW) {
        dst[offset_dst] = (T) 0.0f;
    } else {
        const int64_t offset_src = (int64_t) n*ofs0 + (int64_t) ic*ofs1;
        dst[offset_dst] = (T) x[offset_src + (int64_t) iih*IW + iiw];
    }
}

typedef decltype(kernel_im2col<float>) kernel_im2col_f32_t;
typedef decltype(kernel_im2col<half>)  kernel_im2col_f16_t;

TEZO_HOST_NAME(kernel_im2col_f32, kernel_im2col_f32_t, kernel_im2col<float>)
TEZO_HOST_NAME(kernel_im2col_f16, kernel_im2col_f16_t, kernel_im2col<half>)

// Nearest-neighbour upscaling: destination element (i0, i1, i2, i3) takes the source element
// at (i0/sf0, i1/sf1, i2/sf2, i3/sf3), the quotients in f32 and truncated.
kernel void kernel_upscale_f32(
        device const  char * src0,
        device        char * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant   int64_t & ne03,
        constant  uint64_t & nb00,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant  uint64_t & nb03,
        constant   int64_t & ne0,
        constant   int64_t & ne1,
        constant   int64_t & ne2,
        constant   int64_t & ne3,
        constant  uint64_t & nb0,
        constant  uint64_t & nb1,
        constant  uint64_t & nb2,
        constant  uint64_t & nb3,
        constant     float & sf0,
        constant     float & sf1,
        constant     float & sf2,
        constant     float & sf3,
        uint3 tgpig[[threadgroup_position_in_grid]],
        uint3 tpitg[[thread_position_in_threadgroup]],
        uint3   ntg[[threads_per_threadgroup]]) {
    const int64_t i3 = tgpig.z;
    const int64_t i2 = tgpig.y;
    const int64_t i1 = tgpig.x;

    const int64_t i03 = (int64_t) ((float) i3/sf3);
    const int64_t i02 = (int64_t) ((float) i2/sf2);
    const int64_t i01 = (int64_t) ((float) i1/sf1);

    for (int64_t i0 = tpitg.x; i0 < ne0; i0 += ntg.x) {
        const int64_t i00 = (int64_t) ((float) i0/sf0);
        device const float * x = (device const float *) (src0 + i03*nb03 + i02*nb02 + i01*nb01 + i00*nb00);
        device       float * y = (device       float *) (dst  + i3*nb3   + i2*nb2   + i1*nb1   + i0*nb0);
        y[0] = x[0];
    }
}

// Zero padding at the ends of every dimension: destination rows inside the source extents
// copy the source row and are 0 past it; all other rows are 0.
kernel void kernel_pad_f32(
        device const  char * src0,
        device        char * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant   int64_t & ne03,
        constant  uint64_t & nb00,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant  uint64_t & nb03,
        constant   int64_t & ne0,
        constant   int64_t & ne1,
        constant   int64_t & ne2,
        constant   int64_t & ne3,
        constant  uint64_t & nb0,
        constant  uint64_t & nb1,
        constant  uint64_t & nb2,
        constant  uint64_t & nb3,
        uint3 tgpig[[threadgroup_position_in_grid]],
        uint3 tpitg[[thread_position_in_threadgroup]],
        uint3   ntg[[threads_per_threadgroup]]) {
    const int64_t i3 = tgpig.z;
    const int64_t i2 = tgpig.y;
    const int64_t i1 = tgpig.x;

    device char * dst_row = dst + i3*nb3 + i2*nb2 + i1*nb1;

    if (i1 < ne01 && i2 < ne02 && i3 < ne03) {
        device const char * src_row = src0 + i3*nb03 + i2*nb02 + i1*nb01;
        for (int64_t i0 = tpitg.x; i0 < ne0; i0 += ntg.x) {
            device float * y = (device float *) (dst_row + i0*nb0);
            y[0] = i0 < ne00 ? *((device const float *) (src_row + i0*nb00)) : 0.0f;
        }
    } else {
        for (int64_t i0 = tpitg.x; i0 < ne0; i0 += ntg.x) {
            device float * y = (device float *) (dst_row + i0*nb0);
            y[0] = 0.0f;
        }
    }
}

// dst[i] = start + step*i.
kernel void kernel_arange_f32(
        device      float * dst,
        constant  int64_t & ne0,
        constant    float & start,
        constant    float & step,
        uint3 tpitg[[thread_position_in_threadgroup]],
        uint3   ntg[[threads_per_threadgroup]]) {
    for (int64_t i0 = tpitg.x; i0 < ne0; i0 += ntg.x) {
        dst[i0] = start + step * (float) i0;
    }
}

// Sinusoidal embedding of timestep t = src0[i] in the row at dst + i*nb1: cos(t*f_j) at j and
// sin(t*f_j) at j + dim/2 with f_j = exp(-ln(max_period) j / (dim/2)). An odd dim leaves two
// columns, dim - 1 and dim, which get 0.
kernel void kernel_timestep_embedding_f32(
        device const float * src0,
        device       float * dst,
        constant  uint64_t & nb1,
        constant   int32_t & dim,
        constant   int32_t & max_period,
        uint tgpig[[threadgroup_position_in_grid]],
        uint tpitg[[thread_position_in_threadgroup]],
        uint   ntg[[threads_per_threadgroup]]) {
    const int i = tgpig;
    device float * embed_data = (device float *) ((device char *) dst + i*nb1);

    const int half_ = dim / 2;
    for (int j = tpitg; j < half_; j += ntg) {
        const float timestep = src0[i];
        const float freq = exp(-log((float) max_period) * (float) j / (float) half_);
        const float arg = timestep * freq;
        embed_data[j        ] = cos(arg);
        embed_data[j + half_] = sin(arg);
    }

    if (dim % 2 != 0 && tpitg == 0) {
        embed_data[2*half_] = 0.0f;
        embed_data[dim] = 0.0f;
    }
}

// The order of each row by a bitonic sort over ncols_pad slots, one thread per slot, the
// indices in threadgroup memory. Slots from ncols on (the padding) count as larger than every
// value, so they end behind the row's own indices, which alone are written.
template <tezo_sort_order order>
kernel void kernel_argsort_f32_i32(
        device const   float * x,
        device       int32_t * dst,
        constant     int64_t & ncols,
        constant     int64_t & ncols_pad,
        threadgroup  int32_t * shared_values,
        uint3 tgpig[[threadgroup_position_in_grid]],
        uint3 tpitg[[thread_position_in_threadgroup]]) {
    const int col = tpitg[0];
    const int row = tgpig[1];

    if (col >= ncols_pad) {
        return;
    }

    device const float   * x_row   = x + (int64_t) row*ncols;
    threadgroup  int32_t * dst_row = shared_values;

    dst_row[col] = col;
    threadgroup_barrier(mem_flags::mem_threadgroup);

    for (int k = 2; k <= ncols_pad; k *= 2) {
        for (int j = k / 2; j > 0; j /= 2) {
            const int ixj = col ^ j;
            if (ixj > col) {
                const int a = dst_row[col];
                const int b = dst_row[ixj];
                bool swap;
                if ((col & k) == 0) {
                    swap = a >= ncols ||
                           (b < ncols && (order == TEZO_SORT_ORDER_ASC ? x_row[a] > x_row[b] : x_row[a] < x_row[b]));
                } else {
                    swap = b >= ncols ||
                           (a < ncols && (order == TEZO_SORT_ORDER_ASC ? x_row[a] < x_row[b] : x_row[a] > x_row[b]));
                }
                if (swap) {
                    SWAP(dst_row[col], dst_row[ixj]);
                }
            }
            threadgroup_barrier(mem_flags::mem_threadgroup);
        }
    }

    if (col < ncols) {
        dst[(int64_t) row*ncols + col] = dst_row[col];
    }
}

typedef decltype(kernel_argsort_f32_i32<TEZO_SORT_ORDER_ASC>) kernel_argsort_t;

TEZO_HOST_NAME(kernel_argsort_f32_i32_asc,  kernel_argsort_t, kernel_argsort_f32_i32<TEZO_SORT_ORDER_ASC>)
TEZO_HOST_NAME(kernel_argsort_f32_i32_desc, kernel_argsort_t, kernel_argsort_f32_i32<TEZO_SORT_ORDER_DESC>)

// Concatenation along dimension 2: destination row (i1, i2, i3) is source-0 row (i1, i2, i3)
// for i2 < ne02, else source-1 row (i1 mod ne11, i2 - ne02, i3 mod ne13).
kernel void kernel_concat(
        device const  char * src0,
        device const  char * src1,
        device        char * dst,
        constant   int64_t & ne00,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant   int64_t & ne03,
        constant  uint64_t & nb00,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant  uint64_t & nb03,
        constant   int64_t & ne10,
        constant   int64_t & ne11,
        constant   int64_t & ne12,
        constant   int64_t & ne13,
        constant  uint64_t & nb10,
        constant  uint64_t & nb11,
        constant  uint64_t & nb12,
        constant  uint64_t & nb13,
        constant   int64_t & ne0,
        constant   int64_t & ne1,
        constant   int64_t & ne2,
        constant   int64_t & ne3,
        constant  uint64_t & nb0,
        constant  uint64_t & nb1,
        constant  uint64_t & nb2,
        constant  uint64_t & nb3,
        uint3 tgpig[[threadgroup_position_in_grid]],
        uint3 tpitg[[thread_position_in_threadgroup]],
        uint3   ntg[[threads_per_threadgroup]]) {
    const int64_t i3 = tgpig.z;
    const int64_t i2 = tgpig.y;
    const int64_t i1 = tgpig.x;

    const bool first = i2 < ne02;
    device const char * src_row = first ? src0 + i3*nb03 + i2*nb02 + i1*nb01
                                        : src1 + (i3 % ne13)*nb13 + (i2 - ne02)*nb12 + (i1 % ne11)*nb11;
    const uint64_t      src_nb0 = first ? nb00 : nb10;
    device       char * dst_row = dst + i3*nb3 + i2*nb2 + i1*nb1;

    for (int64_t i0 = tpitg.x; i0 < ne0; i0 += ntg.x) {
        *((device float *) (dst_row + i0*nb0)) = *((device const float *) (src_row + i0*src_nb0));
    }
}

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

struct tezo_decode_f32 {
    template <typename type4x4>
    static void dequantize(device const block_f32_16 * xb, short il, thread type4x4 & reg) {
        for (short i = 0; i < 16; i++) {
            reg[i/4][i%4] = xb->v[i];
        }
    }
};

struct tezo_decode_f16 {
    template <typename type4x4>
    static void dequantize(device const block_f16_16 * xb, short il, thread type4x4 & reg) {
        for (short i = 0; i < 16; i++) {
            reg[i/4][i%4] = (float) xb->v[i];
        }
    }
};

// Chunk il = 0 holds the low nibbles of the 16 bytes (values 0..15), il = 1 the high ones.
struct tezo_decode_q4_0 {
    template <typename type4x4>
    static void dequantize(device const block_q4_0 * xb, short il, thread type4x4 & reg) {
        const float d = xb->d;
        for (short i = 0; i < 16; i++) {
            const int q = il == 0 ? (xb->qs[i] & 15) : (xb->qs[i] >> 4);
            reg[i/4][i%4] = (float) (q - 8) * d;
        }
    }
};

struct tezo_decode_q4_1 {
    template <typename type4x4>
    static void dequantize(device const block_q4_1 * xb, short il, thread type4x4 & reg) {
        const float d = xb->d;
        const float m = xb->m;
        for (short i = 0; i < 16; i++) {
            const int q = il == 0 ? (xb->qs[i] & 15) : (xb->qs[i] >> 4);
            reg[i/4][i%4] = fma((float) q, d, m);
        }
    }
};

struct tezo_decode_q5_0 {
    template <typename type4x4>
    static void dequantize(device const block_q5_0 * xb, short il, thread type4x4 & reg) {
        const float d = xb->d;
        const uint32_t qh = tezo_u32(xb->qh);
        for (short i = 0; i < 16; i++) {
            const int j = 16*il + i;
            const int q = (il == 0 ? (xb->qs[i] & 15) : (xb->qs[i] >> 4)) | (int) (((qh >> j) & 1) << 4);
            reg[i/4][i%4] = (float) (q - 16) * d;
        }
    }
};

struct tezo_decode_q5_1 {
    template <typename type4x4>
    static void dequantize(device const block_q5_1 * xb, short il, thread type4x4 & reg) {
        const float d = xb->d;
        const float m = xb->m;
        const uint32_t qh = tezo_u32(xb->qh);
        for (short i = 0; i < 16; i++) {
            const int j = 16*il + i;
            const int q = (il == 0 ? (xb->qs[i] & 15) : (xb->qs[i] >> 4)) | (int) (((qh >> j) & 1) << 4);
            reg[i/4][i%4] = fma((float) q, d, m);
        }
    }
};

struct tezo_decode_q8_0 {
    template <typename type4x4>
    static void dequantize(device const block_q8_0 * xb, short il, thread type4x4 & reg) {
        const float d = xb->d;
        for (short i = 0; i < 16; i++) {
            reg[i/4][i%4] = (float) xb->qs[16*il + i] * d;
        }
    }
};

// In the K-quants value v of a super-block lies in the 128-value half v / 128; its 2-bit (q2_K,
// q3_K) or 4-bit (q4_K, q5_K) field and the scale that applies follow from v.

struct tezo_decode_q2_K {
    template <typename type4x4>
    static void dequantize(device const block_q2_K * xb, short il, thread type4x4 & reg) {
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
};

// The 6-bit scale code of group g (16 values) of a q3_K block.
inline int tezo_q3_K_scale(device const uint8_t * scales, int g) {
    const int low  = g < 8 ? (scales[g] & 15) : (scales[g - 8] >> 4);
    const int high = (scales[8 + g % 4] >> (2*(g/4))) & 3;
    return low | (high << 4);
}

struct tezo_decode_q3_K {
    template <typename type4x4>
    static void dequantize(device const block_q3_K * xb, short il, thread type4x4 & reg) {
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
};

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

struct tezo_decode_q4_K {
    template <typename type4x4>
    static void dequantize(device const block_q4_K * xb, short il, thread type4x4 & reg) {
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
};

struct tezo_decode_q5_K {
    template <typename type4x4>
    static void dequantize(device const block_q5_K * xb, short il, thread type4x4 & reg) {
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
};

struct tezo_decode_q6_K {
    template <typename type4x4>
    static void dequantize(device const block_q6_K * xb, short il, thread type4x4 & reg) {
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
};

// The i-quants: chunk il is the first (il even) or second half of the 32-value sub-block il / 2.
// Grid byte j of an entry is the magnitude of weight j of its group.

inline float tezo_grid8(uint64_t entry, int j) { return (float) ((entry >> (8*j)) & 0xff); }
inline float tezo_grid4(uint32_t entry, int j) { return (float) ((entry >> (8*j)) & 0xff); }
inline float tezo_sign(uint32_t bits, int j) { return ((bits >> j) & 1) ? -1.0f : 1.0f; }

struct tezo_decode_iq2_xxs {
    template <typename type4x4>
    static void dequantize(device const block_iq2_xxs * xb, short il, thread type4x4 & reg) {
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
};

struct tezo_decode_iq2_xs {
    template <typename type4x4>
    static void dequantize(device const block_iq2_xs * xb, short il, thread type4x4 & reg) {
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
};

struct tezo_decode_iq2_s {
    template <typename type4x4>
    static void dequantize(device const block_iq2_s * xb, short il, thread type4x4 & reg) {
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
};

struct tezo_decode_iq3_xxs {
    template <typename type4x4>
    static void dequantize(device const block_iq3_xxs * xb, short il, thread type4x4 & reg) {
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
};

struct tezo_decode_iq3_s {
    template <typename type4x4>
    static void dequantize(device const block_iq3_s * xb, short il, thread type4x4 & reg) {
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
};

// Value j of an iq1 group: the GPU grid keeps v + 1 in the low (j < 4) or high nibble of byte j mod 4.
inline float tezo_iq1_value(uint32_t entry, int j) {
    const uint32_t b = entry >> (8*(j % 4));
    return (float) ((int) ((j < 4 ? b : b >> 4) & 15) - 1);
}

struct tezo_decode_iq1_s {
    template <typename type4x4>
    static void dequantize(device const block_iq1_s * xb, short il, thread type4x4 & reg) {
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
};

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

struct tezo_decode_iq1_m {
    template <typename type4x4>
    static void dequantize(device const block_iq1_m * xb, short il, thread type4x4 & reg) {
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
};

struct tezo_decode_iq4_nl {
    template <typename type4x4>
    static void dequantize(device const block_iq4_nl * xb, short il, thread type4x4 & reg) {
        const float d = xb->d;
        for (short i = 0; i < 16; i++) {
            const int q = il == 0 ? (xb->qs[i] & 15) : (xb->qs[i] >> 4);
            reg[i/4][i%4] = d * kvalues_iq4nl_f[q];
        }
    }
};

// The 6-bit scale of sub-block ib of an iq4_xs block.
inline int tezo_iq4_xs_scale(device const block_iq4_xs * xb, int ib) {
    return ((xb->scales_l[ib/2] >> (4*(ib%2))) & 15) | (((xb->scales_h >> (2*ib)) & 3) << 4);
}

struct tezo_decode_iq4_xs {
    template <typename type4x4>
    static void dequantize(device const block_iq4_xs * xb, short il, thread type4x4 & reg) {
        const int ib = il/2;
        const float d  = xb->d;
        const float dl = d * (float) (tezo_iq4_xs_scale(xb, ib) - 32);
        device const uint8_t * q = xb->qs + 16*ib;
        for (short i = 0; i < 16; i++) {
            const int v = il % 2 == 0 ? (q[i] & 15) : (q[i] >> 4);
            reg[i/4][i%4] = dl * kvalues_iq4nl_f[v];
        }
    }
};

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
template <typename block_q, short nl, typename decoder>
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
        decoder::dequantize(x + c/nl, (short) (c % nl), temp);
        for (short i = 0; i < 16; i++) {
            y[16*c + i] = temp[i/4][i%4];
        }
    }
}

typedef decltype(kernel_get_rows_q<block_q4_0, 2, tezo_decode_q4_0>) kernel_get_rows_q_t;

TEZO_HOST_NAME(kernel_get_rows_q4_0,    kernel_get_rows_q_t, kernel_get_rows_q<block_q4_0,    2,     tezo_decode_q4_0>)
TEZO_HOST_NAME(kernel_get_rows_q4_1,    kernel_get_rows_q_t, kernel_get_rows_q<block_q4_1,    2,     tezo_decode_q4_1>)
TEZO_HOST_NAME(kernel_get_rows_q5_0,    kernel_get_rows_q_t, kernel_get_rows_q<block_q5_0,    2,     tezo_decode_q5_0>)
TEZO_HOST_NAME(kernel_get_rows_q5_1,    kernel_get_rows_q_t, kernel_get_rows_q<block_q5_1,    2,     tezo_decode_q5_1>)
TEZO_HOST_NAME(kernel_get_rows_q8_0,    kernel_get_rows_q_t, kernel_get_rows_q<block_q8_0,    2,     tezo_decode_q8_0>)
TEZO_HOST_NAME(kernel_get_rows_q2_K,    kernel_get_rows_q_t, kernel_get_rows_q<block_q2_K,    QK_NL, tezo_decode_q2_K>)
TEZO_HOST_NAME(kernel_get_rows_q3_K,    kernel_get_rows_q_t, kernel_get_rows_q<block_q3_K,    QK_NL, tezo_decode_q3_K>)
TEZO_HOST_NAME(kernel_get_rows_q4_K,    kernel_get_rows_q_t, kernel_get_rows_q<block_q4_K,    QK_NL, tezo_decode_q4_K>)
TEZO_HOST_NAME(kernel_get_rows_q5_K,    kernel_get_rows_q_t, kernel_get_rows_q<block_q5_K,    QK_NL, tezo_decode_q5_K>)
TEZO_HOST_NAME(kernel_get_rows_q6_K,    kernel_get_rows_q_t, kernel_get_rows_q<block_q6_K,    QK_NL, tezo_decode_q6_K>)
TEZO_HOST_NAME(kernel_get_rows_iq2_xxs, kernel_get_rows_q_t, kernel_get_rows_q<block_iq2_xxs, QK_NL, tezo_decode_iq2_xxs>)
TEZO_HOST_NAME(kernel_get_rows_iq2_xs,  kernel_get_rows_q_t, kernel_get_rows_q<block_iq2_xs,  QK_NL, tezo_decode_iq2_xs>)
TEZO_HOST_NAME(kernel_get_rows_iq3_xxs, kernel_get_rows_q_t, kernel_get_rows_q<block_iq3_xxs, QK_NL, tezo_decode_iq3_xxs>)
TEZO_HOST_NAME(kernel_get_rows_iq3_s,   kernel_get_rows_q_t, kernel_get_rows_q<block_iq3_s,   QK_NL, tezo_decode_iq3_s>)
TEZO_HOST_NAME(kernel_get_rows_iq2_s,   kernel_get_rows_q_t, kernel_get_rows_q<block_iq2_s,   QK_NL, tezo_decode_iq2_s>)
TEZO_HOST_NAME(kernel_get_rows_iq1_s,   kernel_get_rows_q_t, kernel_get_rows_q<block_iq1_s,   QK_NL, tezo_decode_iq1_s>)
TEZO_HOST_NAME(kernel_get_rows_iq1_m,   kernel_get_rows_q_t, kernel_get_rows_q<block_iq1_m,   QK_NL, tezo_decode_iq1_m>)
TEZO_HOST_NAME(kernel_get_rows_iq4_nl,  kernel_get_rows_q_t, kernel_get_rows_q<block_iq4_nl,  2,     tezo_decode_iq4_nl>)
TEZO_HOST_NAME(kernel_get_rows_iq4_xs,  kernel_get_rows_q_t, kernel_get_rows_q<block_iq4_xs,  QK_NL, tezo_decode_iq4_xs>)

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

// ---- the 32-value formats: SIMD group s of the threadgroup takes the nr rows from
// (nsg r0 + s) nr on; lane l takes half il = 8 (l % 2) of the blocks l / 2, l / 2 + 16, ...: the
// values il .. il + 7 (low nibbles of bytes il .. il + 7) and il + 16 .. il + 23 (their high
// nibbles). Its src1 values are kept scaled by the place their quant has in a 16-bit word of
// two bytes (1, 1/256 for the low nibbles, 1/16, 1/4096 for the high ones), so that a masked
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
void tezo_mv_q_n_rows(device const block_q * src0, device const float * src1, device float * dst,
                      thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    const int64_t nb = s.ne00 / 32;
    const int64_t r1 = tgpig.y;
    const int64_t im = tgpig.z;
    const int64_t first_row = ((int64_t) tgpig.x * N_SIMDGROUP + sgitg) * N_DST;
    device const block_q * x = src0 + first_row*nb + tezo_mv_plane_blocks(s, im, nb);
    device const float   * y = src1 + r1*s.ne10 + im*s.ne00*s.ne1;

    float yl[16];
    float sumf[N_DST] = { 0.0f, 0.0f, 0.0f, 0.0f };
    const int il = 8*(tiisg % 2);
    for (int64_t ib = tiisg/2; ib < nb; ib += 16) {
        device const float * yb = y + ib*32 + il;
        float sumy = 0.0f;
        for (short i = 0; i < 8; i += 2) {
            sumy += yb[i] + yb[i + 1] + yb[i + 16] + yb[i + 17];
            yl[i + 0] = yb[i +  0];
            yl[i + 1] = yb[i +  1] * (1.0f/256.0f);
            yl[i + 8] = yb[i + 16] * (1.0f/16.0f);
            yl[i + 9] = yb[i + 17] * (1.0f/4096.0f);
        }
        for (short row = 0; row < N_DST; row++) {
            if (first_row + row < s.ne01) {
                sumf[row] += tezo_block_dot(x + ib + row*nb, sumy, yl, il);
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

// q8_0: four lanes per block, 8 quants each, 8 blocks in flight.
void tezo_mv_q8_0_rows(device const block_q8_0 * src0, device const float * src1, device float * dst,
                       thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    const int64_t nb = s.ne00 / QK8_0;
    const int64_t r1 = tgpig.y;
    const int64_t im = tgpig.z;
    const int64_t first_row = ((int64_t) tgpig.x * N_SIMDGROUP + sgitg) * N_DST;
    device const block_q8_0 * x = src0 + first_row*nb + tezo_mv_plane_blocks(s, im, nb);
    device const float      * y = src1 + r1*s.ne10 + im*s.ne00*s.ne1;

    float yl[8];
    float sumf[N_DST] = { 0.0f, 0.0f, 0.0f, 0.0f };
    const int il = 8*(tiisg % 4);
    for (int64_t ib = tiisg/4; ib < nb; ib += 8) {
        for (short i = 0; i < 8; i++) {
            yl[i] = y[ib*QK8_0 + il + i];
        }
        for (short row = 0; row < N_DST; row++) {
            if (first_row + row < s.ne01) {
                device const block_q8_0 * qb = x + ib + row*nb;
                const float d = qb->d;
                float acc = 0.0f;
                for (short i = 0; i < 8; i++) {
                    acc += yl[i] * (float) qb->qs[il + i];
                }
                sumf[row] += d * acc;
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

// ---- the K-quants: a group of lanes shares each super-block, each lane a fixed set of its
// values, and adds the exact dot product of those dequantized values with src1.

// q2_K and q3_K: 8 lanes per super-block (4 in flight); lane it = l % 8 takes the half
// iq = it / 4 and bytes 8 ir .. 8 ir + 7 (ir = it % 4) of its 32 quant bytes, that is the values
// 128 iq + 32 k + 8 ir + (0..7) for k = 0..3, each run of 8 in one 16-value scale group.
template <short nr>
void tezo_mv_q2_K_rows(device const block_q2_K * src0, device const float * src1, device float * dst,
                       thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    const int64_t nb = s.ne00 / QK_K;
    const int64_t r1 = tgpig.y;
    const int64_t im = tgpig.z;
    const int64_t first_row = ((int64_t) tgpig.x * N_SIMDGROUP + sgitg) * nr;
    device const block_q2_K * x = src0 + first_row*nb + tezo_mv_plane_blocks(s, im, nb);
    device const float      * y = src1 + r1*s.ne10 + im*s.ne00*s.ne1;

    const int it = tiisg % 8;
    const int iq = it / 4;
    const int ir = it % 4;
    float yl[32];
    float sumy[4];
    float sumf[nr];
    for (short row = 0; row < nr; row++) {
        sumf[row] = 0.0f;
    }
    for (int64_t ib = tiisg/8; ib < nb; ib += 4) {
        device const float * y4 = y + ib*QK_K + 128*iq + 8*ir;
        for (short k = 0; k < 4; k++) {
            sumy[k] = 0.0f;
            for (short i = 0; i < 8; i++) {
                yl[8*k + i] = y4[32*k + i];
                sumy[k] += yl[8*k + i];
            }
        }
        for (short row = 0; row < nr; row++) {
            if (first_row + row >= s.ne01) {
                continue;
            }
            device const block_q2_K * xb = x + ib + row*nb;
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
            sumf[row] += d * scaled - dmin * mins;
        }
    }
    for (short row = 0; row < nr; row++) {
        const float tot = simd_sum(sumf[row]);
        if (tiisg == 0 && first_row + row < s.ne01) {
            dst[im*s.ne1*s.ne0 + r1*s.ne0 + first_row + row] = tot;
        }
    }
}

template <short nr>
void tezo_mv_q3_K_rows(device const block_q3_K * src0, device const float * src1, device float * dst,
                       thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    const int64_t nb = s.ne00 / QK_K;
    const int64_t r1 = tgpig.y;
    const int64_t im = tgpig.z;
    const int64_t first_row = ((int64_t) tgpig.x * N_SIMDGROUP + sgitg) * nr;
    device const block_q3_K * x = src0 + first_row*nb + tezo_mv_plane_blocks(s, im, nb);
    device const float      * y = src1 + r1*s.ne10 + im*s.ne00*s.ne1;

    const int it = tiisg % 8;
    const int iq = it / 4;
    const int ir = it % 4;
    float yl[32];
    float sumf[nr];
    for (short row = 0; row < nr; row++) {
        sumf[row] = 0.0f;
    }
    for (int64_t ib = tiisg/8; ib < nb; ib += 4) {
        device const float * y4 = y + ib*QK_K + 128*iq + 8*ir;
        for (short k = 0; k < 4; k++) {
            for (short i = 0; i < 8; i++) {
                yl[8*k + i] = y4[32*k + i];
            }
        }
        for (short row = 0; row < nr; row++) {
            if (first_row + row >= s.ne01) {
                continue;
            }
            device const block_q3_K * xb = x + ib + row*nb;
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
            sumf[row] += d * sum;
        }
    }
    for (short row = 0; row < nr; row++) {
        const float tot = simd_sum(sumf[row]);
        if (tiisg == 0 && first_row + row < s.ne01) {
            dst[im*s.ne1*s.ne0 + r1*s.ne0 + first_row + row] = tot;
        }
    }
}

// q4_K and q5_K: 8 lanes per super-block (4 in flight); lane it = l % 8 takes the 8 values
// 8 ir .. 8 ir + 7 (ir = it % 4) of the sub-blocks 2 iq, 2 iq + 1, 2 iq + 4 and 2 iq + 5
// (iq = it / 4), at offsets 64 iq + 8 ir + {0, 32, 128, 160}.
// The fifth bits of q5_K (bit g of byte l for value 32 g + l); q4_K has none.
inline device const uint8_t * tezo_fifth_bits(device const block_q4_K * xb) { return xb->qs; }
inline device const uint8_t * tezo_fifth_bits(device const block_q5_K * xb) { return xb->qh; }

template <typename block_q, bool fifth_bit, short nr, short nsg>
void tezo_mv_q45_K_rows(device const block_q * src0, device const float * src1, device float * dst,
                        thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    const int64_t nb = s.ne00 / QK_K;
    const int64_t r1 = tgpig.y;
    const int64_t im = tgpig.z;
    const int64_t first_row = ((int64_t) tgpig.x * nsg + sgitg) * nr;
    device const block_q * x = src0 + first_row*nb + tezo_mv_plane_blocks(s, im, nb);
    device const float   * y = src1 + r1*s.ne10 + im*s.ne00*s.ne1;

    const int it = tiisg % 8;
    const int iq = it / 4;
    const int ir = it % 4;
    float yl[32];
    float sumy[4];
    float sumf[nr];
    for (short row = 0; row < nr; row++) {
        sumf[row] = 0.0f;
    }
    for (int64_t ib = tiisg/8; ib < nb; ib += 4) {
        for (short k = 0; k < 4; k++) {
            const int g = 2*iq + (k % 2) + 4*(k / 2);  // the sub-block of run k
            device const float * yg = y + ib*QK_K + 32*g + 8*ir;
            sumy[k] = 0.0f;
            for (short i = 0; i < 8; i++) {
                yl[8*k + i] = yg[i];
                sumy[k] += yg[i];
            }
        }
        for (short row = 0; row < nr; row++) {
            if (first_row + row >= s.ne01) {
                continue;
            }
            device const block_q * xb = x + ib + row*nb;
            const float d    = xb->d;
            const float dmin = xb->dmin;
            float scaled = 0.0f;
            float mins   = 0.0f;
            for (short k = 0; k < 4; k++) {
                const int g = 2*iq + (k % 2) + 4*(k / 2);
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
            sumf[row] += d * scaled - dmin * mins;
        }
    }
    for (short row = 0; row < nr; row++) {
        const float tot = simd_sum(sumf[row]);
        if (tiisg == 0 && first_row + row < s.ne01) {
            dst[im*s.ne1*s.ne0 + r1*s.ne0 + first_row + row] = tot;
        }
    }
}

// q6_K: two SIMD groups of one row each; lane l takes the super-blocks l % 2, l % 2 + 2, ...,
// and in each the 4 values at offsets 128 ip + 4 il + {0, 32, 64, 96} (t = l / 2, ip = t / 8,
// il = t % 8).
void tezo_mv_q6_K_rows(device const block_q6_K * src0, device const float * src1, device float * dst,
                       thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    const int64_t nb = s.ne00 / QK_K;
    const int64_t r1 = tgpig.y;
    const int64_t im = tgpig.z;
    const int64_t row = (int64_t) tgpig.x * N_SIMDGROUP + sgitg;
    if (row >= s.ne01) {
        return;  // the whole SIMD group: it meets no other group
    }
    device const block_q6_K * x = src0 + row*nb + tezo_mv_plane_blocks(s, im, nb);
    device const float      * y = src1 + r1*s.ne10 + im*s.ne00*s.ne1;

    const int t  = tiisg / 2;
    const int ip = t / 8;
    const int il = t % 8;
    float sumf = 0.0f;
    for (int64_t ib = tiisg % 2; ib < nb; ib += 2) {
        device const block_q6_K * xb = x + ib;
        device const float * yb = y + ib*QK_K + 128*ip + 4*il;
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
                acc += yb[32*k + i] * (float) ((low | (high << 4)) - 32);
            }
            sum += acc * (float) sc[2*k];
        }
        sumf += d * sum;
    }
    const float tot = simd_sum(sumf);
    if (tiisg == 0) {
        dst[im*s.ne1*s.ne0 + r1*s.ne0 + row] = tot;
    }
}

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
    tezo_mv_q_n_rows(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q4_1 * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_q_n_rows(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q5_0 * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_q_n_rows(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q5_1 * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_q_n_rows(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q8_0 * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_q8_0_rows(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q2_K * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_q2_K_rows<N_DST>(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q3_K * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_q3_K_rows<2>(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q4_K * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_q45_K_rows<block_q4_K, false, 4, 1>(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q5_K * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_q45_K_rows<block_q5_K, true, 2, 2>(x, y, dst, s, tgpig, tiisg, sgitg);
}
inline void tezo_mv_rows(device const block_q6_K * x, device const float * y, device float * dst,
                         thread const tezo_mv_shape & s, uint3 tgpig, ushort tiisg, ushort sgitg) {
    tezo_mv_q6_K_rows(x, y, dst, s, tgpig, tiisg, sgitg);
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
template <typename block_q, short nl, typename decoder>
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
        decoder::dequantize(xb + chunk/nl, (short) (chunk % nl), v);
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
template <typename block_q, short nl, typename decoder>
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
    tezo_mm_tile<block_q, nl, decoder>(x, y, ne00, shared_memory, c, tiitg, sgitg);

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

typedef decltype(kernel_mul_mm<block_q4_0, 2, tezo_decode_q4_0>) kernel_mul_mm_t;

TEZO_HOST_NAME(kernel_mul_mm_f32_f32,     kernel_mul_mm_t, kernel_mul_mm<block_f32_16,  1,     tezo_decode_f32>)
TEZO_HOST_NAME(kernel_mul_mm_f16_f32,     kernel_mul_mm_t, kernel_mul_mm<block_f16_16,  1,     tezo_decode_f16>)
TEZO_HOST_NAME(kernel_mul_mm_q4_0_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q4_0,    2,     tezo_decode_q4_0>)
TEZO_HOST_NAME(kernel_mul_mm_q4_1_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q4_1,    2,     tezo_decode_q4_1>)
TEZO_HOST_NAME(kernel_mul_mm_q5_0_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q5_0,    2,     tezo_decode_q5_0>)
TEZO_HOST_NAME(kernel_mul_mm_q5_1_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q5_1,    2,     tezo_decode_q5_1>)
TEZO_HOST_NAME(kernel_mul_mm_q8_0_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q8_0,    2,     tezo_decode_q8_0>)
TEZO_HOST_NAME(kernel_mul_mm_q2_K_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q2_K,    QK_NL, tezo_decode_q2_K>)
TEZO_HOST_NAME(kernel_mul_mm_q3_K_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q3_K,    QK_NL, tezo_decode_q3_K>)
TEZO_HOST_NAME(kernel_mul_mm_q4_K_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q4_K,    QK_NL, tezo_decode_q4_K>)
TEZO_HOST_NAME(kernel_mul_mm_q5_K_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q5_K,    QK_NL, tezo_decode_q5_K>)
TEZO_HOST_NAME(kernel_mul_mm_q6_K_f32,    kernel_mul_mm_t, kernel_mul_mm<block_q6_K,    QK_NL, tezo_decode_q6_K>)
TEZO_HOST_NAME(kernel_mul_mm_iq2_xxs_f32, kernel_mul_mm_t, kernel_mul_mm<block_iq2_xxs, QK_NL, tezo_decode_iq2_xxs>)
TEZO_HOST_NAME(kernel_mul_mm_iq2_xs_f32,  kernel_mul_mm_t, kernel_mul_mm<block_iq2_xs,  QK_NL, tezo_decode_iq2_xs>)
TEZO_HOST_NAME(kernel_mul_mm_iq3_xxs_f32, kernel_mul_mm_t, kernel_mul_mm<block_iq3_xxs, QK_NL, tezo_decode_iq3_xxs>)
TEZO_HOST_NAME(kernel_mul_mm_iq3_s_f32,   kernel_mul_mm_t, kernel_mul_mm<block_iq3_s,   QK_NL, tezo_decode_iq3_s>)
TEZO_HOST_NAME(kernel_mul_mm_iq2_s_f32,   kernel_mul_mm_t, kernel_mul_mm<block_iq2_s,   QK_NL, tezo_decode_iq2_s>)
TEZO_HOST_NAME(kernel_mul_mm_iq1_s_f32,   kernel_mul_mm_t, kernel_mul_mm<block_iq1_s,   QK_NL, tezo_decode_iq1_s>)
TEZO_HOST_NAME(kernel_mul_mm_iq1_m_f32,   kernel_mul_mm_t, kernel_mul_mm<block_iq1_m,   QK_NL, tezo_decode_iq1_m>)
TEZO_HOST_NAME(kernel_mul_mm_iq4_nl_f32,  kernel_mul_mm_t, kernel_mul_mm<block_iq4_nl,  2,     tezo_decode_iq4_nl>)
TEZO_HOST_NAME(kernel_mul_mm_iq4_xs_f32,  kernel_mul_mm_t, kernel_mul_mm<block_iq4_xs,  QK_NL, tezo_decode_iq4_xs>)

// Experts: threadgroup z = expert e. Every thread counts the (slot, token) pairs whose id is e,
// in row-major order; thread 0 also lists them as (ii0, ii1) pairs of u16 after the first 8192
// bytes of threadgroup memory. Column j of tile r1 is the src1 row (ii0 % ne11, plane ii1) of
// list entry 32 r1 + j, and its results go to destination row (ii0, ii1). An id outside
// [0, ne02) faults the dispatch.
template <typename block_q, short nl, typename decoder>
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
    tezo_mm_tile<block_q, nl, decoder>(x, y, ne00, shared_memory, c, tiitg, sgitg);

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

typedef decltype(kernel_mul_mm_id<block_q4_0, 2, tezo_decode_q4_0>) kernel_mul_mm_id_t;

TEZO_HOST_NAME(kernel_mul_mm_id_f32_f32,     kernel_mul_mm_id_t, kernel_mul_mm_id<block_f32_16,  1,     tezo_decode_f32>)
TEZO_HOST_NAME(kernel_mul_mm_id_f16_f32,     kernel_mul_mm_id_t, kernel_mul_mm_id<block_f16_16,  1,     tezo_decode_f16>)
TEZO_HOST_NAME(kernel_mul_mm_id_q4_0_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q4_0,    2,     tezo_decode_q4_0>)
TEZO_HOST_NAME(kernel_mul_mm_id_q4_1_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q4_1,    2,     tezo_decode_q4_1>)
TEZO_HOST_NAME(kernel_mul_mm_id_q5_0_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q5_0,    2,     tezo_decode_q5_0>)
TEZO_HOST_NAME(kernel_mul_mm_id_q5_1_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q5_1,    2,     tezo_decode_q5_1>)
TEZO_HOST_NAME(kernel_mul_mm_id_q8_0_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q8_0,    2,     tezo_decode_q8_0>)
TEZO_HOST_NAME(kernel_mul_mm_id_q2_K_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q2_K,    QK_NL, tezo_decode_q2_K>)
TEZO_HOST_NAME(kernel_mul_mm_id_q3_K_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q3_K,    QK_NL, tezo_decode_q3_K>)
TEZO_HOST_NAME(kernel_mul_mm_id_q4_K_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q4_K,    QK_NL, tezo_decode_q4_K>)
TEZO_HOST_NAME(kernel_mul_mm_id_q5_K_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q5_K,    QK_NL, tezo_decode_q5_K>)
TEZO_HOST_NAME(kernel_mul_mm_id_q6_K_f32,    kernel_mul_mm_id_t, kernel_mul_mm_id<block_q6_K,    QK_NL, tezo_decode_q6_K>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq2_xxs_f32, kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq2_xxs, QK_NL, tezo_decode_iq2_xxs>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq2_xs_f32,  kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq2_xs,  QK_NL, tezo_decode_iq2_xs>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq3_xxs_f32, kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq3_xxs, QK_NL, tezo_decode_iq3_xxs>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq3_s_f32,   kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq3_s,   QK_NL, tezo_decode_iq3_s>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq2_s_f32,   kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq2_s,   QK_NL, tezo_decode_iq2_s>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq1_s_f32,   kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq1_s,   QK_NL, tezo_decode_iq1_s>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq1_m_f32,   kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq1_m,   QK_NL, tezo_decode_iq1_m>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq4_nl_f32,  kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq4_nl,  2,     tezo_decode_iq4_nl>)
TEZO_HOST_NAME(kernel_mul_mm_id_iq4_xs_f32,  kernel_mul_mm_id_t, kernel_mul_mm_id<block_iq4_xs,  QK_NL, tezo_decode_iq4_xs>)

// ---- fused attention --------------------------------------------------------------------------
//
// O = softmax(scale q K^T + slope mask) V for every query row over the whole cache in one pass,
// without the attention matrix: the scores come 32 cache entries at a time, each query keeps its
// running maximum M and sum of exponentials S, and its partial output is rescaled by
// exp(M - M') whenever the maximum grows to M'. The SIMD groups of a threadgroup take the cache
// in turns of 32 entries and merge their states at the end. Scores are summed in float; the
// query, the keys, the values and the output accumulator are half precision.
//
// q is f32 (D, ne01 queries, ne02 heads, ne03 sequences); k and v are f16 of the same extents
// (D, ne11 cache entries, ne12 heads, ne13), ne11 a multiple of 32, query head iq2 reading
// key-value head iq2 / (ne02 / ne12) and sequence iq3 reading iq3 / (ne03 / ne13). The mask
// (f16, row i for query i, ne11 columns at least) is absent when it is bound at q. The output
// row of (iq1, iq2, iq3) is the D floats at ((iq3 ne2 + iq1) ne1 + iq2) D. A query that sees no
// entry at all (every score minus infinity) gets zeros instead of the NaNs of 0/0.

#define FA_Q 8   // queries per threadgroup of the block kernel
#define FA_C 32  // cache entries a SIMD group takes per step

// Block kernel, threadgroup (x, iq2, iq3): queries 8 x .. 8 x + 7 of head iq2 with ntg.y SIMD
// groups, on SIMD-group 8 x 8 matrices. Threadgroup memory holds per query a row of T halves:
// the query (D halves; zeros for rows past the last query), then one scratch area of FA_C +
// FA_Q floats per SIMD group: the 32 scores (later the probabilities) and an 8-float stretch
// that, over the 8 rows, forms the 8 x 8 diagonal matrix of the rescaling factors.
template <short D>
kernel void kernel_flash_attn_ext_f16(
        device const  char * q,
        device const  char * k,
        device const  char * v,
        device const  char * mask,
        device       float * dst,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant   int64_t & ne03,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant  uint64_t & nb03,
        constant   int64_t & ne11,
        constant   int64_t & ne12,
        constant   int64_t & ne13,
        constant  uint64_t & nb11,
        constant  uint64_t & nb12,
        constant  uint64_t & nb13,
        constant  uint64_t & nb21,
        constant  uint64_t & nb22,
        constant  uint64_t & nb23,
        constant  uint64_t & nb31,
        constant   int64_t & ne1,
        constant   int64_t & ne2,
        constant     float & scale,
        constant     float & max_bias,
        constant     float & m0,
        constant     float & m1,
        constant  uint32_t & n_head_log2,
        threadgroup   half * shared,
        uint3  tgpig[[threadgroup_position_in_grid]],
        uint3    ntg[[threads_per_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]]) {
    const short nsg = (short) ntg.y;
    const short D8  = D/8;
    const short SH  = FA_C + FA_Q;   // scratch floats per SIMD group and query
    const short T   = D + 2*nsg*SH;  // halves per query row
    const short TF  = T/2;           // the same in floats

    const int64_t iq1 = (int64_t) tgpig.x*FA_Q;
    const int64_t iq2 = tgpig.y;
    const int64_t iq3 = tgpig.z;
    const int64_t ik2 = iq2/(ne02/ne12);
    const int64_t ik3 = iq3/(ne03/ne13);

    threadgroup half  * sq = shared;                                          // query j at sq + j T
    threadgroup float * ss = (threadgroup float *) (shared + D + 2*sgitg*SH); // scratch of query j at ss + j TF

    for (short j = sgitg; j < FA_Q; j += nsg) {
        const bool valid = iq1 + j < ne01;
        device const float * pq = (device const float *) (q + (valid ? iq1 + j : 0)*nb01 + iq2*nb02 + iq3*nb03);
        for (short i = tiisg; i < D; i += N_SIMDWIDTH) {
            sq[j*T + i] = valid ? (half) pq[i] : (half) 0.0f;
        }
    }
    for (short j = 0; j < FA_Q; j++) {
        for (short i = tiisg; i < SH; i += N_SIMDWIDTH) {
            ss[j*TF + i] = 0.0f;
        }
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    simdgroup_half8x8 mq[D8];  // the queries, 8 dimensions per matrix
    simdgroup_half8x8 lo[D8];  // the output, 8 dimensions per matrix
    for (short i = 0; i < D8; i++) {
        simdgroup_load(mq[i], sq + 8*i, T);
        lo[i] = make_filled_simdgroup_matrix<half, 8>((half) 0.0f);
    }

    float M[FA_Q];
    float S[FA_Q];
    for (short j = 0; j < FA_Q; j++) {
        M[j] = -FLT_MAX/2;
        S[j] = 0.0f;
    }

    const bool  masked = mask != q;
    const float slope  = tezo_alibi_slope(max_bias, (uint) iq2, n_head_log2, m0, m1);

    for (int64_t ic0 = 0; ic0 < ne11; ic0 += FA_C*nsg) {
        const int64_t ic = ic0 + FA_C*sgitg;
        if (ic >= ne11) {
            break;
        }
        // The previous step has read the scratch.
        simdgroup_barrier(mem_flags::mem_threadgroup);

        // Scores of the 8 queries and 32 entries: 4 tiles of 8 entries, each the sum over the
        // dimensions of a query matrix times a key tile loaded transposed.
        for (short cc = 0; cc < FA_C/8; cc++) {
            simdgroup_float8x8 mqk = make_filled_simdgroup_matrix<float, 8>(0.0f);
            device const half * pk = (device const half *) (k + (ic + 8*cc)*nb11 + ik2*nb12 + ik3*nb13);
            for (short i = 0; i < D8; i++) {
                simdgroup_half8x8 mk;
                simdgroup_load(mk, pk + 8*i, nb11/2, ulong2(0, 0), true);
                simdgroup_multiply_accumulate(mqk, mq[i], mk, mqk);
            }
            simdgroup_store(mqk, ss + 8*cc, TF);
        }
        simdgroup_barrier(mem_flags::mem_threadgroup);

        // Online soft-max, lane p on entry ic + p: the scratch takes the probabilities and the
        // diagonal the factors by which each query's output shrinks.
        float smax = -INFINITY;
        for (short j = 0; j < FA_Q; j++) {
            float s = -INFINITY;  // a row past the last query sees nothing
            if (iq1 + j < ne01) {
                s = ss[j*TF + tiisg]*scale;
                if (masked) {
                    s += slope*(float) ((device const half *) (mask + (iq1 + j)*nb31))[ic + tiisg];
                }
            }
            smax = max(smax, s);
            const float m = M[j];
            M[j] = simd_max(max(M[j], s));
            const float ms = exp(m - M[j]);
            const float vs = exp(s - M[j]);
            S[j] = S[j]*ms + simd_sum(vs);
            ss[j*TF + tiisg] = vs;
            if (tiisg == j) {
                ss[j*TF + FA_C + j] = ms;
            }
        }
        // A block that no query sees changes nothing.
        if (simd_max(smax) == -INFINITY) {
            continue;
        }
        simdgroup_barrier(mem_flags::mem_threadgroup);

        // O = diag(ms) O + P V.
        {
            simdgroup_float8x8 mm;
            simdgroup_load(mm, ss + FA_C, TF);
            for (short i = 0; i < D8; i++) {
                simdgroup_multiply(lo[i], mm, lo[i]);
            }
        }
        for (short cc = 0; cc < FA_C/8; cc++) {
            simdgroup_float8x8 mp;
            simdgroup_load(mp, ss + 8*cc, TF);
            device const half * pv = (device const half *) (v + (ic + 8*cc)*nb21 + ik2*nb22 + ik3*nb23);
            for (short i = 0; i < D8; i++) {
                simdgroup_half8x8 mv;
                simdgroup_load(mv, pv + 8*i, nb21/2);
                simdgroup_multiply_accumulate(lo[i], mp, mv, lo[i]);
            }
        }
    }

    // Each SIMD group's sums and maxima in the first two floats of its scratch rows.
    simdgroup_barrier(mem_flags::mem_threadgroup);
    if (tiisg == 0) {
        for (short j = 0; j < FA_Q; j++) {
            ss[j*TF + 0] = S[j];
            ss[j*TF + 1] = M[j];
        }
    }

    // SIMD groups 1 .. nsg - 1 merge into group 0 one after the other, through the query rows.
    for (short sg = 1; sg < nsg; sg++) {
        threadgroup_barrier(mem_flags::mem_threadgroup);
        if (sgitg == sg) {
            for (short i = 0; i < D8; i++) {
                simdgroup_store(lo[i], sq + 8*i, T);
            }
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        if (sgitg == 0) {
            threadgroup float * ss1 = (threadgroup float *) (shared + D + 2*sg*SH);
            for (short j = 0; j < FA_Q; j++) {
                const float S1  = ss1[j*TF + 0];
                const float M1  = ss1[j*TF + 1];
                const float Mn  = max(M[j], M1);
                const float ms0 = exp(M[j] - Mn);
                const float ms1 = exp(M1 - Mn);
                S[j] = S[j]*ms0 + S1*ms1;
                M[j] = Mn;
                if (tiisg == j) {
                    ss[j*TF + FA_C + j]  = ms0;
                    ss1[j*TF + FA_C + j] = ms1;
                }
            }
            simdgroup_barrier(mem_flags::mem_threadgroup);
            simdgroup_float8x8 mm0;
            simdgroup_float8x8 mm1;
            simdgroup_load(mm0, ss  + FA_C, TF);
            simdgroup_load(mm1, ss1 + FA_C, TF);
            for (short i = 0; i < D8; i++) {
                simdgroup_half8x8 t;
                simdgroup_load(t, sq + 8*i, T);
                simdgroup_multiply(lo[i], mm0, lo[i]);
                simdgroup_multiply_accumulate(lo[i], mm1, t, lo[i]);
            }
        }
    }

    if (sgitg == 0) {
        simdgroup_barrier(mem_flags::mem_threadgroup);
        for (short i = 0; i < D8; i++) {
            simdgroup_store(lo[i], sq + 8*i, T);
        }
        simdgroup_barrier(mem_flags::mem_threadgroup);
        for (short j = 0; j < FA_Q && iq1 + j < ne01; j++) {
            const float inv = S[j] == 0.0f ? 0.0f : 1.0f/S[j];
            threadgroup const half * row = sq + j*T;
            device float4 * out = (device float4 *) (dst + ((iq3*ne2 + iq1 + j)*ne1 + iq2)*D);
            for (short i = tiisg; i < D/4; i += N_SIMDWIDTH) {
                out[i] = float4((float) row[4*i], (float) row[4*i + 1], (float) row[4*i + 2], (float) row[4*i + 3])*inv;
            }
        }
    }
}

typedef decltype(kernel_flash_attn_ext_f16<64>) kernel_flash_attn_ext_f16_t;

TEZO_HOST_NAME(kernel_flash_attn_ext_f16_h64,  kernel_flash_attn_ext_f16_t, kernel_flash_attn_ext_f16<64>)
TEZO_HOST_NAME(kernel_flash_attn_ext_f16_h80,  kernel_flash_attn_ext_f16_t, kernel_flash_attn_ext_f16<80>)
TEZO_HOST_NAME(kernel_flash_attn_ext_f16_h96,  kernel_flash_attn_ext_f16_t, kernel_flash_attn_ext_f16<96>)
TEZO_HOST_NAME(kernel_flash_attn_ext_f16_h112, kernel_flash_attn_ext_f16_t, kernel_flash_attn_ext_f16<112>)
TEZO_HOST_NAME(kernel_flash_attn_ext_f16_h128, kernel_flash_attn_ext_f16_t, kernel_flash_attn_ext_f16<128>)
TEZO_HOST_NAME(kernel_flash_attn_ext_f16_h256, kernel_flash_attn_ext_f16_t, kernel_flash_attn_ext_f16<256>)

// Vector kernel, threadgroup (iq1, iq2, iq3): one query with ntg.y SIMD groups (a power of two).
// Lane l of a group holds the query's half4 slices l, l + 32, ... and the same slices of its
// output. Threadgroup memory: the query (D halves), one scratch area of FA_C + 1 floats per SIMD
// group (the scores, later the probabilities; at the end its sum and maximum), then one result
// area of D halves per SIMD group for the merge.
template <short D>
kernel void kernel_flash_attn_ext_vec_f16(
        device const  char * q,
        device const  char * k,
        device const  char * v,
        device const  char * mask,
        device       float * dst,
        constant   int64_t & ne01,
        constant   int64_t & ne02,
        constant   int64_t & ne03,
        constant  uint64_t & nb01,
        constant  uint64_t & nb02,
        constant  uint64_t & nb03,
        constant   int64_t & ne11,
        constant   int64_t & ne12,
        constant   int64_t & ne13,
        constant  uint64_t & nb11,
        constant  uint64_t & nb12,
        constant  uint64_t & nb13,
        constant  uint64_t & nb21,
        constant  uint64_t & nb22,
        constant  uint64_t & nb23,
        constant  uint64_t & nb31,
        constant   int64_t & ne1,
        constant   int64_t & ne2,
        constant     float & scale,
        constant     float & max_bias,
        constant     float & m0,
        constant     float & m1,
        constant  uint32_t & n_head_log2,
        threadgroup   half * shared,
        uint3  tgpig[[threadgroup_position_in_grid]],
        uint3    ntg[[threads_per_threadgroup]],
        ushort tiisg[[thread_index_in_simdgroup]],
        ushort sgitg[[simdgroup_index_in_threadgroup]]) {
    const short nsg = (short) ntg.y;
    const short D4  = D/4;
    const short NL  = D4/N_SIMDWIDTH;  // slices per lane
    const short SH  = FA_C + 1;        // scratch floats per SIMD group
    const short T   = D + 2*nsg*SH;    // halves before the result areas

    const int64_t iq1 = tgpig.x;
    const int64_t iq2 = tgpig.y;
    const int64_t iq3 = tgpig.z;
    const int64_t ik2 = iq2/(ne02/ne12);
    const int64_t ik3 = iq3/(ne03/ne13);

    threadgroup half4 * sq4 = (threadgroup half4 *) shared;
    threadgroup float * ss  = (threadgroup float *) (shared + D + 2*sgitg*SH);
    threadgroup half4 * sr4 = (threadgroup half4 *) (shared + T);  // group g's result at sr4 + g D4

    device const float * pq = (device const float *) (q + iq1*nb01 + iq2*nb02 + iq3*nb03);
    for (short i = sgitg*N_SIMDWIDTH + tiisg; i < D4; i += nsg*N_SIMDWIDTH) {
        sq4[i] = half4(pq[4*i], pq[4*i + 1], pq[4*i + 2], pq[4*i + 3]);
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    half4 mq[NL];
    half4 lo[NL];
    for (short ii = 0; ii < NL; ii++) {
        mq[ii] = sq4[ii*N_SIMDWIDTH + tiisg];
        lo[ii] = half4((half) 0.0f);
    }

    float M = -FLT_MAX/2;
    float S = 0.0f;

    const bool  masked = mask != q;
    device const half * pm = (device const half *) (mask + iq1*nb31);
    const float slope = tezo_alibi_slope(max_bias, (uint) iq2, n_head_log2, m0, m1);

    for (int64_t ic0 = 0; ic0 < ne11; ic0 += FA_C*nsg) {
        const int64_t ic = ic0 + FA_C*sgitg;
        if (ic >= ne11) {
            break;
        }
        // The previous step has read the scratch.
        simdgroup_barrier(mem_flags::mem_threadgroup);

        // Scores of 4 entries at a time: each lane's share of the 4 dot products, summed over
        // the group.
        for (short cc = 0; cc < FA_C/4; cc++) {
            float4 mqk = float4(0.0f);
            for (short e = 0; e < 4; e++) {
                device const half4 * pk4 = (device const half4 *) (k + (ic + 4*cc + e)*nb11 + ik2*nb12 + ik3*nb13);
                float sum = 0.0f;
                for (short ii = 0; ii < NL; ii++) {
                    sum += dot(float4(mq[ii]), float4(pk4[ii*N_SIMDWIDTH + tiisg]));
                }
                mqk[e] = sum;
            }
            mqk += simd_shuffle_down(mqk, 16);
            mqk += simd_shuffle_down(mqk, 8);
            mqk += simd_shuffle_down(mqk, 4);
            mqk += simd_shuffle_down(mqk, 2);
            mqk += simd_shuffle_down(mqk, 1);
            if (tiisg == 0) {
                for (short e = 0; e < 4; e++) {
                    const short c = 4*cc + e;
                    ss[c] = mqk[e]*scale + (masked ? slope*(float) pm[ic + c] : 0.0f);
                }
            }
        }
        simdgroup_barrier(mem_flags::mem_threadgroup);

        // Online soft-max, lane p on entry ic + p.
        const float s    = ss[tiisg];
        const float smax = simd_max(s);
        const float m    = M;
        M = max(M, smax);
        const float ms = exp(m - M);
        const float vs = exp(s - M);
        S = S*ms + simd_sum(vs);
        // A block without a visible entry changes nothing.
        if (smax == -INFINITY) {
            continue;
        }
        ss[tiisg] = vs;
        simdgroup_barrier(mem_flags::mem_threadgroup);

        // O = ms O + the 32 probabilities times their value rows.
        float4 acc[NL];
        for (short ii = 0; ii < NL; ii++) {
            acc[ii] = float4(0.0f);
        }
        for (short c = 0; c < FA_C; c++) {
            const float e = ss[c];
            device const half4 * pv4 = (device const half4 *) (v + (ic + c)*nb21 + ik2*nb22 + ik3*nb23);
            for (short ii = 0; ii < NL; ii++) {
                acc[ii] += float4(pv4[ii*N_SIMDWIDTH + tiisg])*e;
            }
        }
        for (short ii = 0; ii < NL; ii++) {
            lo[ii] = half4(float4(lo[ii])*ms + acc[ii]);
        }
    }

    simdgroup_barrier(mem_flags::mem_threadgroup);
    if (tiisg == 0) {
        ss[0] = S;
        ss[1] = M;
    }
    for (short ii = 0; ii < NL; ii++) {
        sr4[sgitg*D4 + ii*N_SIMDWIDTH + tiisg] = lo[ii];
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    // Tree merge: in each round the groups below r take in group + r.
    for (short r = nsg/2; r > 0; r /= 2) {
        if (sgitg < r) {
            threadgroup float * ss1 = ss + r*SH;
            const float S0  = ss[0];
            const float M0  = ss[1];
            const float S1  = ss1[0];
            const float M1  = ss1[1];
            const float Mn  = max(M0, M1);
            const float ms0 = exp(M0 - Mn);
            const float ms1 = exp(M1 - Mn);
            simdgroup_barrier(mem_flags::mem_threadgroup);
            if (tiisg == 0) {
                ss[0] = S0*ms0 + S1*ms1;
                ss[1] = Mn;
            }
            for (short ii = 0; ii < NL; ii++) {
                const short i = sgitg*D4 + ii*N_SIMDWIDTH + tiisg;
                sr4[i] = half4(float4(sr4[i])*ms0 + float4(sr4[i + r*D4])*ms1);
            }
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }

    if (sgitg == 0) {
        const float inv = ss[0] == 0.0f ? 0.0f : 1.0f/ss[0];
        device float4 * out = (device float4 *) (dst + ((iq3*ne2 + iq1)*ne1 + iq2)*D);
        for (short i = tiisg; i < D4; i += N_SIMDWIDTH) {
            out[i] = float4(sr4[i])*inv;
        }
    }
}

typedef decltype(kernel_flash_attn_ext_vec_f16<128>) kernel_flash_attn_ext_vec_f16_t;

TEZO_HOST_NAME(kernel_flash_attn_ext_vec_f16_h128, kernel_flash_attn_ext_vec_f16_t, kernel_flash_attn_ext_vec_f16<128>)
TEZO_HOST_NAME(kernel_flash_attn_ext_vec_f16_h256, kernel_flash_attn_ext_vec_f16_t, kernel_flash_attn_ext_vec_f16<256>)
