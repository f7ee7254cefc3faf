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
// A kernel name whose body comes later.
#define TEZO_PENDING_KERNEL(name) kernel void name() {}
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

// The sixteen non-linear values of iq4_nl and iq4_xs.
TEZO_TABLE_BEGIN(float, kvalues_iq4nl_f, 16)
    -127.0f, -104.0f, -83.0f, -65.0f, -49.0f, -35.0f, -22.0f, -10.0f,
       1.0f,   13.0f,  25.0f,  38.0f,  53.0f,  69.0f,  89.0f, 113.0f,
TEZO_TABLE_END()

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

// ---- kernels still to be written --------------------------------------------------------------

TEZO_PENDING_KERNEL(kernel_get_rows_f32)
TEZO_PENDING_KERNEL(kernel_get_rows_f16)
TEZO_PENDING_KERNEL(kernel_get_rows_q4_0)
TEZO_PENDING_KERNEL(kernel_get_rows_q4_1)
TEZO_PENDING_KERNEL(kernel_get_rows_q5_0)
TEZO_PENDING_KERNEL(kernel_get_rows_q5_1)
TEZO_PENDING_KERNEL(kernel_get_rows_q8_0)
TEZO_PENDING_KERNEL(kernel_get_rows_q2_K)
TEZO_PENDING_KERNEL(kernel_get_rows_q3_K)
TEZO_PENDING_KERNEL(kernel_get_rows_q4_K)
TEZO_PENDING_KERNEL(kernel_get_rows_q5_K)
TEZO_PENDING_KERNEL(kernel_get_rows_q6_K)
TEZO_PENDING_KERNEL(kernel_get_rows_iq2_xxs)
TEZO_PENDING_KERNEL(kernel_get_rows_iq2_xs)
TEZO_PENDING_KERNEL(kernel_get_rows_iq3_xxs)
TEZO_PENDING_KERNEL(kernel_get_rows_iq3_s)
TEZO_PENDING_KERNEL(kernel_get_rows_iq2_s)
TEZO_PENDING_KERNEL(kernel_get_rows_iq1_s)
TEZO_PENDING_KERNEL(kernel_get_rows_iq1_m)
TEZO_PENDING_KERNEL(kernel_get_rows_iq4_nl)
TEZO_PENDING_KERNEL(kernel_get_rows_iq4_xs)
TEZO_PENDING_KERNEL(kernel_get_rows_i32)
TEZO_PENDING_KERNEL(kernel_mul_mv_f32_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_f16_f16)
TEZO_PENDING_KERNEL(kernel_mul_mv_f16_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_f16_f32_1row)
TEZO_PENDING_KERNEL(kernel_mul_mv_f16_f32_l4)
TEZO_PENDING_KERNEL(kernel_mul_mv_q4_0_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_q4_1_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_q5_0_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_q5_1_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_q8_0_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_q2_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_q3_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_q4_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_q5_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_q6_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_iq2_xxs_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_iq2_xs_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_iq3_xxs_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_iq3_s_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_iq2_s_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_iq1_s_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_iq1_m_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_iq4_nl_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_iq4_xs_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_f32_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_f16_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_q4_0_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_q4_1_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_q5_0_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_q5_1_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_q8_0_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_q2_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_q3_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_q4_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_q5_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_q6_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_iq2_xxs_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_iq2_xs_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_iq3_xxs_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_iq3_s_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_iq2_s_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_iq1_s_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_iq1_m_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_iq4_nl_f32)
TEZO_PENDING_KERNEL(kernel_mul_mv_id_iq4_xs_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_f32_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_f16_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_q4_0_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_q4_1_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_q5_0_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_q5_1_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_q8_0_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_q2_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_q3_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_q4_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_q5_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_q6_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_iq2_xxs_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_iq2_xs_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_iq3_xxs_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_iq3_s_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_iq2_s_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_iq1_s_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_iq1_m_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_iq4_nl_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_iq4_xs_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_f32_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_f16_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_q4_0_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_q4_1_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_q5_0_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_q5_1_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_q8_0_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_q2_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_q3_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_q4_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_q5_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_q6_K_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_iq2_xxs_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_iq2_xs_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_iq3_xxs_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_iq3_s_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_iq2_s_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_iq1_s_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_iq1_m_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_iq4_nl_f32)
TEZO_PENDING_KERNEL(kernel_mul_mm_id_iq4_xs_f32)
TEZO_PENDING_KERNEL(kernel_flash_attn_ext_f16_h64)
TEZO_PENDING_KERNEL(kernel_flash_attn_ext_f16_h80)
TEZO_PENDING_KERNEL(kernel_flash_attn_ext_f16_h96)
TEZO_PENDING_KERNEL(kernel_flash_attn_ext_f16_h112)
TEZO_PENDING_KERNEL(kernel_flash_attn_ext_f16_h128)
TEZO_PENDING_KERNEL(kernel_flash_attn_ext_f16_h256)
TEZO_PENDING_KERNEL(kernel_flash_attn_ext_vec_f16_h128)
TEZO_PENDING_KERNEL(kernel_flash_attn_ext_vec_f16_h256)
