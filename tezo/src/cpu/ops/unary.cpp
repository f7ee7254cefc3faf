// One-operand element-wise kernels on f32: SQR, SQRT, LOG, the thirteen UNARY kinds, CLAMP,
// LEAKY_RELU and SILU_BACK. Every row function has a portable form here; the AVX2 forms give
// the same bits.
#include "cpu/cpu_impl.h"
#include "kernels/kernels.h"

#include <cmath>
#include <cstring>

namespace tezo::cpu::scalar {

namespace {

// max(x, 0) and min(x, 0) with a NaN taken as missing, as the vector max and min give them.
inline float max0(float x) { return x > 0.0f ? x : 0.0f; }
inline float min0(float x) { return x < 0.0f ? x : 0.0f; }
inline float min1(float x) { return x < 1.0f ? x : 1.0f; }

inline float hardsigmoid(float x) { return min1(max0((x + 3.0f) / 6.0f)); }

inline float gelu(float x) {
    if (x <= -10.0f) {
        return 0.0f;
    }
    if (x >= 10.0f) {
        return x;
    }
    return tezo_compute_fp16_to_fp32(tezo_table_gelu_f16[tezo_compute_fp32_to_fp16(x)]);
}

inline float gelu_quick(float x) {
    return tezo_compute_fp16_to_fp32(tezo_table_gelu_quick_f16[tezo_compute_fp32_to_fp16(x)]);
}

// y = x / (1 + exp(-x)): whole groups of four take the lane exponential, the rest expf.
void silu_row(int64_t n, float * y, const float * x) {
    const int64_t np = n & ~(int64_t) 3;
    for (int64_t i = 0; i < np; i++) {
        y[i] = x[i] / (silu_lane_denominator(x[i]) + 1.0f);
    }
    for (int64_t i = np; i < n; i++) {
        y[i] = x[i] / (expf(-x[i]) + 1.0f);
    }
}

} // namespace

float silu_lane_denominator(float x) {
    const float t = 0.0f - x;
    const float z = std::fmaf(t, tezo_bits_f32(0x3FB8AA3B), tezo_bits_f32(0x4B400000));
    const float n = z - tezo_bits_f32(0x4B400000);
    float b = std::fmaf(tezo_bits_f32(0xBF317200), n, t);
    b = std::fmaf(tezo_bits_f32(0xB5BFBE8E), n, b);
    const uint32_t e = tezo_f32_bits(z) << 23;
    const float k = tezo_bits_f32(e + 0x3F800000);
    const float u = b * b;
    const float j = std::fmaf(u,
                              std::fmaf(u, std::fmaf(b, tezo_bits_f32(0x3C072010), tezo_bits_f32(0x3D2B9F17)),
                                        std::fmaf(b, tezo_bits_f32(0x3E2AAF33), tezo_bits_f32(0x3EFFFEDB))),
                              b * tezo_bits_f32(0x3F7FFFF6));
    const float an = fabsf(n);
    if (!(an > 126.0f)) {
        return std::fmaf(k, j, k);
    }
    // Outside the exponent range the scale is split in two factors so that the result
    // overflows or underflows as the true exponential does.
    const uint32_t d = n <= 0.0f ? 0x82000000u : 0u;
    const float s1 = tezo_bits_f32(d + 0x7F000000u);
    const float s2 = tezo_bits_f32(e - d);
    return an > 192.0f ? s1 * s1 : std::fmaf(s2, j, s2) * s1;
}

void ew_row(int32_t kind, int64_t n, float * y, const float * x, const tezo_ew_args & args) {
    switch (kind) {
        case TEZO_UNARY_OP_ABS:
            for (int64_t i = 0; i < n; i++) y[i] = fabsf(x[i]);
            break;
        case TEZO_UNARY_OP_SGN:
            for (int64_t i = 0; i < n; i++) y[i] = x[i] > 0.0f ? 1.0f : (x[i] < 0.0f ? -1.0f : 0.0f);
            break;
        case TEZO_UNARY_OP_NEG:
            for (int64_t i = 0; i < n; i++) y[i] = -x[i];
            break;
        case TEZO_UNARY_OP_STEP:
            for (int64_t i = 0; i < n; i++) y[i] = x[i] > 0.0f ? 1.0f : 0.0f;
            break;
        case TEZO_UNARY_OP_TANH:
            for (int64_t i = 0; i < n; i++) y[i] = tanhf(x[i]);
            break;
        case TEZO_UNARY_OP_ELU:
            for (int64_t i = 0; i < n; i++) y[i] = x[i] > 0.0f ? x[i] : expf(x[i]) - 1.0f;
            break;
        case TEZO_UNARY_OP_RELU:
            for (int64_t i = 0; i < n; i++) y[i] = max0(x[i]);
            break;
        case TEZO_UNARY_OP_SIGMOID:
            for (int64_t i = 0; i < n; i++) y[i] = 1.0f / (1.0f + expf(-x[i]));
            break;
        case TEZO_UNARY_OP_GELU:
            for (int64_t i = 0; i < n; i++) y[i] = gelu(x[i]);
            break;
        case TEZO_UNARY_OP_GELU_QUICK:
            for (int64_t i = 0; i < n; i++) y[i] = gelu_quick(x[i]);
            break;
        case TEZO_UNARY_OP_SILU:
            silu_row(n, y, x);
            break;
        case TEZO_UNARY_OP_HARDSWISH:
            for (int64_t i = 0; i < n; i++) y[i] = x[i] * hardsigmoid(x[i]);
            break;
        case TEZO_UNARY_OP_HARDSIGMOID:
            for (int64_t i = 0; i < n; i++) y[i] = hardsigmoid(x[i]);
            break;
        case TEZO_EW_SQR:
            for (int64_t i = 0; i < n; i++) y[i] = x[i] * x[i];
            break;
        case TEZO_EW_SQRT:
            for (int64_t i = 0; i < n; i++) y[i] = sqrtf(x[i]);
            break;
        case TEZO_EW_LOG:
            for (int64_t i = 0; i < n; i++) y[i] = logf(x[i]);
            break;
        case TEZO_EW_CLAMP:
            for (int64_t i = 0; i < n; i++) {
                const float m = x[i] < args.max ? x[i] : args.max;
                y[i] = args.min < m ? m : args.min;
            }
            break;
        case TEZO_EW_LEAKY_RELU:
            for (int64_t i = 0; i < n; i++) y[i] = std::fmaf(args.negative_slope, min0(x[i]), max0(x[i]));
            break;
        default:
            TEZO_ASSERT(false);
    }
}

} // namespace tezo::cpu::scalar

namespace {

constexpr int64_t CHUNK = 256;

void ew_row(int32_t kind, int64_t n, float * y, const float * x, const tezo_ew_args & args) {
    tezo::cpu::kernels().ew_row(kind, n, y, x, args);
}

// Applies kind to rows [ir0, ir1) of src0 into dst (same shape). Rows are found through all
// four indices, so permuted and transposed views are read and written where they lie; rows
// whose elements are not adjacent go through a chunk on the stack.
void ew_rows(int32_t kind, const tezo_tensor * src0, tezo_tensor * dst, int64_t ir0, int64_t ir1,
             const tezo_ew_args & args) {
    TEZO_UNARY_LOCALS;
    for (int64_t ir = ir0; ir < ir1; ir++) {
        const int64_t i3 = ir / (ne02 * ne01);
        const int64_t i2 = (ir - i3 * ne02 * ne01) / ne01;
        const int64_t i1 = ir - i3 * ne02 * ne01 - i2 * ne01;
        const char * x = (const char *) src0->data + i1 * nb01 + i2 * nb02 + i3 * nb03;
        char * y = (char *) dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3;
        if (nb00 == sizeof(float) && nb0 == sizeof(float)) {
            ew_row(kind, ne00, (float *) y, (const float *) x, args);
            continue;
        }
        float buf[CHUNK];
        for (int64_t i = 0; i < ne00; i += CHUNK) {
            const int64_t m = ne00 - i < CHUNK ? ne00 - i : CHUNK;
            for (int64_t k = 0; k < m; k++) {
                memcpy(&buf[k], x + (i + k) * nb00, sizeof(float));
            }
            // SILU's groups of four count from the row start: keep chunks a multiple of 4.
            ew_row(kind, m, buf, buf, args);
            for (int64_t k = 0; k < m; k++) {
                memcpy(y + (i + k) * nb0, &buf[k], sizeof(float));
            }
        }
    }
}

int64_t n_rows(const tezo_tensor * t) { return t->ne[1] * t->ne[2] * t->ne[3]; }

// A single-task element-wise kernel: the one task does every row.
void ew_single(int32_t kind, const tezo_compute_params * params, tezo_tensor * dst, const tezo_ew_args & args) {
    const tezo_tensor * src0 = dst->src[0];
    if (params->ith != 0) {
        return;
    }
    ew_rows(kind, src0, dst, 0, n_rows(src0), args);
}

// A multi-task element-wise kernel: rows in contiguous blocks.
void ew_blocks(int32_t kind, const tezo_compute_params * params, tezo_tensor * dst, const tezo_ew_args & args) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_row_block b = tezo_rows_of_task((int32_t) n_rows(src0), params->ith, params->nth);
    ew_rows(kind, src0, dst, b.ir0, b.ir1, args);
}

void require_f32(const tezo_tensor * t) {
    if (t->type != TEZO_TYPE_F32) {
        TEZO_ASSERT(false);
    }
}

// Results must have their operand's shape: the kernels walk the operand's rows.
void require_same_shape(const tezo_tensor * src0, const tezo_tensor * dst) {
    TEZO_ASSERT(tezo_are_same_shape(src0, dst));
}

} // namespace

namespace {

// SQR, SQRT and LEAKY_RELU: the type check, the gate, then one task over every row.
void simple_ew(int32_t kind, const tezo_compute_params * params, tezo_tensor * dst, const tezo_ew_args & args) {
    require_f32(dst->src[0]);
    if (tezo_is_side_phase(params)) {
        return;
    }
    require_same_shape(dst->src[0], dst);
    ew_single(kind, params, dst, args);
}

} // namespace

void tezo_compute_forward_sqr(const tezo_compute_params * params, tezo_tensor * dst) {
    simple_ew(TEZO_EW_SQR, params, dst, {});
}

void tezo_compute_forward_sqrt(const tezo_compute_params * params, tezo_tensor * dst) {
    simple_ew(TEZO_EW_SQRT, params, dst, {});
}

void tezo_compute_forward_log(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    require_f32(src0);
    TEZO_ASSERT(params->ith == 0);
    TEZO_ASSERT(tezo_are_same_shape(src0, dst));
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_ASSERT(dst->nb[0] == sizeof(float));
    TEZO_ASSERT(src0->nb[0] == sizeof(float));
    ew_single(TEZO_EW_LOG, params, dst, {});
}

void tezo_compute_forward_unary(const tezo_compute_params * params, tezo_tensor * tensor) {
    TEZO_ASSERT(tensor->op == TEZO_OP_UNARY);
    const int32_t kind = tensor->op_params[0];
    if (kind < 0 || kind >= TEZO_UNARY_OP_COUNT) {
        TEZO_ASSERT(false);
    }
    const tezo_tensor * src0 = tensor->src[0];
    require_f32(src0);
    const bool split = kind == TEZO_UNARY_OP_GELU || kind == TEZO_UNARY_OP_GELU_QUICK || kind == TEZO_UNARY_OP_SILU;
    if (split) {
        TEZO_ASSERT(tezo_is_contiguous_except_dim_1(src0));
        TEZO_ASSERT(tezo_is_contiguous_except_dim_1(tensor));
        TEZO_ASSERT(tezo_are_same_shape(src0, tensor));
    }
    if (tezo_is_side_phase(params)) {
        return;
    }
    require_same_shape(src0, tensor);
    if (split) {
        ew_blocks(kind, params, tensor, {});
    } else {
        ew_single(kind, params, tensor, {});
    }
}

void tezo_compute_forward_clamp(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    require_f32(src0);
    if (tezo_is_side_phase(params)) {
        return;
    }
    TEZO_UNARY_LOCALS;
    TEZO_ASSERT(nb0 == sizeof(float));
    TEZO_ASSERT(nb00 == sizeof(float));
    require_same_shape(src0, dst);
    tezo_ew_args args{};
    memcpy(&args.min, &dst->op_params[0], sizeof(float));
    memcpy(&args.max, &dst->op_params[1], sizeof(float));
    // Rows interleaved over the tasks; the planner gives CLAMP one task.
    const int64_t nr = n_rows(src0);
    for (int64_t ir = params->ith; ir < nr; ir += params->nth) {
        ew_rows(TEZO_EW_CLAMP, src0, dst, ir, ir + 1, args);
    }
}

void tezo_compute_forward_leaky_relu(const tezo_compute_params * params, tezo_tensor * dst) {
    tezo_ew_args args{};
    memcpy(&args.negative_slope, &dst->op_params[0], sizeof(float));
    simple_ew(TEZO_EW_LEAKY_RELU, params, dst, args);
}

void tezo_compute_forward_silu_back(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * grad = dst->src[1];
    require_f32(src0);
    TEZO_ASSERT(tezo_is_contiguous_except_dim_1(grad));
    TEZO_ASSERT(tezo_is_contiguous_except_dim_1(src0));
    TEZO_ASSERT(tezo_is_contiguous_except_dim_1(dst));
    TEZO_ASSERT(tezo_are_same_shape(src0, dst));
    TEZO_ASSERT(tezo_are_same_shape(src0, grad));
    // The gradient is read as f32 (and the checks above measured it by its own type).
    TEZO_ASSERT(grad->type == TEZO_TYPE_F32 && dst->type == TEZO_TYPE_F32);
    if (tezo_is_side_phase(params)) {
        return;
    }
    const int32_t nc = (int32_t) src0->ne[0];
    const tezo_row_block b = tezo_rows_of_task((int32_t) n_rows(src0), params->ith, params->nth);
    for (int32_t i = b.ir0; i < b.ir1; i++) {
        const float * x = (const float *) ((const char *) src0->data + i * src0->nb[1]);
        const float * dy = (const float *) ((const char *) grad->data + i * grad->nb[1]);
        float * dx = (float *) ((char *) dst->data + i * dst->nb[1]);
        for (int32_t k = 0; k < nc; k++) {
            const float s = 1.0f / (1.0f + expf(-x[k]));
            dx[k] = (dy[k] * s) * std::fmaf(x[k], 1.0f - s, 1.0f);
        }
    }
}
