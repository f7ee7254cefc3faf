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
