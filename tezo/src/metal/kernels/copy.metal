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
