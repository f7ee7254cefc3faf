// Convolution kernels: CONV_TRANSPOSE_1D (y[i*s + k, o] += sum_c x[i, c] * w[k, o, c]),
// CONV_TRANSPOSE_2D (the same over two axes, every batch) and IM2COL (the patches of a
// convolution, one row of C*Ky*Kx taps per output position, zeros outside the image).
#include "cpu/ops/image_kernels.h"
#include "kernels/kernels.h"
#include "ops/ops_impl.h"

#include <cstring>

using tezo::cpu::kernels;

namespace {

// The f16 form regroups into f16 (the kernel as stored, the input rounded), the f32 form into f32.
template <typename T>
T to_elem(float v);
// T appears only in the return type, so callers must name it, as in to_elem<T>(v).
template <>
inline tezo_fp16_t to_elem<tezo_fp16_t>(float v) { return tezo_compute_fp32_to_fp16(v); }
template <>
inline float to_elem<float>(float v) { return v; }

// The two overloads let the templated kernel call dot without knowing its element type; the
// pointer type picks the matching vector routine.
inline float dot(int n, const tezo_fp16_t * x, const tezo_fp16_t * y) {
    float s;
    kernels().vec_dot_f16(n, &s, x, y);
    return s;
}
inline float dot(int n, const float * x, const float * y) {
    float s;
    kernels().vec_dot_f32(n, &s, x, y);
    return s;
}

// Works in two steps that share params->wdata. In INIT, task 0 regroups the kernel and the input
// so that the Cin values to be multiplied lie side by side, and clears dst. The compute phase then
// only reads the work buffer and adds dot products into dst, so INIT must have finished before any
// task starts computing.
template <typename T>
void conv_transpose_1d(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    TEZO_BINARY_LOCALS;
    TEZO_ASSERT(nb00 == sizeof(T));
    TEZO_ASSERT(nb10 == sizeof(float));
    const int64_t K = ne00, Cout = ne01, Cin = ne02, L = ne10;
    // The stride spreads the input positions over the output: with L = 4, s0 = 2 and K = 3, the
    // last tap lands on index 3 * 2 + 2 = 8, so ne0 must be at least 9.
    const int32_t s0 = tezo_get_op_params_i32(dst, 0);
    // The regrouped kernel and input, and every output position the loops reach.
    TEZO_ASSERT(ne11 == Cin && ne1 == Cout && ne0 >= (L - 1) * s0 + K && nb0 == sizeof(float));
    const int64_t nker = K * Cout * Cin;
    T * wk = (T *) params->wdata;
    // The input follows the kernel directly in the work buffer. Both phases derive this offset
    // from the same shapes, so a layout change has to serve both.
    T * wx = wk + nker;
    if (params->type == TEZO_TASK_TYPE_INIT) {
        if (params->ith != 0) {
            return;
        }
        TEZO_ASSERT(params->wsize >= sizeof(T) * (size_t) (nker + L * Cin));
        memset(params->wdata, 0, params->wsize);
        // The Cin values of one (output channel, tap) pair side by side.
        for (int64_t i02 = 0; i02 < Cin; i02++) {
            for (int64_t i01 = 0; i01 < Cout; i01++) {
                const T * w = (const T *) ((const char *) src0->data + i02 * nb02 + i01 * nb01);
                for (int64_t i00 = 0; i00 < K; i00++) {
                    // Channel varies fastest, then tap, then output channel: with K = 3 and Cin =
                    // 2, tap 2 of output channel 1 and input channel 1 goes to 1 * 6 + 2 * 2 + 1 =
                    // 11.
                    wk[i01 * K * Cin + i00 * Cin + i02] = w[i00];
                }
            }
        }
        // The Cin values of one input position side by side.
        for (int64_t i11 = 0; i11 < Cin; i11++) {
            const float * x = (const float *) ((const char *) src1->data + i11 * nb11);
            for (int64_t i10 = 0; i10 < L; i10++) {
                wx[i10 * Cin + i11] = to_elem<T>(x[i10]);
            }
        }
        // The compute phase only ever adds to dst, so stale values would end up in the result.
        memset(dst->data, 0, tezo_nbytes(dst));
        return;
    }
    if (params->type == TEZO_TASK_TYPE_FINALIZE) {
        return;
    }
    // The split is by output channel because neighbouring input positions write overlapping
    // outputs; a whole row per task keeps those additions free of races.
    const tezo_row_block rows = tezo_rows_of_task((int32_t) Cout, params->ith, params->nth);
    for (int64_t i1 = rows.ir0; i1 < rows.ir1; i1++) {
        float * y = (float *) ((char *) dst->data + i1 * nb1);
        const T * wrow = wk + i1 * K * Cin;
        for (int64_t i10 = 0; i10 < L; i10++) {
            const T * xrow = wx + i10 * Cin;
            for (int64_t i00 = 0; i00 < K; i00++) {
                // With s0 = 2 and K = 3, y[2] receives tap 2 of input position 0 and tap 0 of
                // input position 1, hence the +=.
                y[i10 * s0 + i00] += dot((int) Cin, xrow, wrow + i00 * Cin);
            }
        }
    }
}

} // namespace

// The kernel's type selects the arithmetic: an F16 kernel makes the F32 input be rounded to f16 as
// well, an F32 kernel keeps both in f32. The result is F32 in either case.
void tezo_compute_forward_conv_transpose_1d(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    TEZO_ASSERT(dst->src[1]->type == TEZO_TYPE_F32);
    TEZO_ASSERT(dst->type == TEZO_TYPE_F32);
    switch (src0->type) {
        case TEZO_TYPE_F16: conv_transpose_1d<tezo_fp16_t>(params, dst); break;
        case TEZO_TYPE_F32: conv_transpose_1d<float>(params, dst); break;
        default: TEZO_ASSERT(false);
    }
}

// Follows the same INIT and compute steps as the 1D form, but only for F16 kernels, and with a
// batch dimension. The regrouped kernel is stored once and used for every batch, while each batch
// has its own regrouped image.
void tezo_compute_forward_conv_transpose_2d(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    TEZO_ASSERT(src0->type == TEZO_TYPE_F16);
    TEZO_ASSERT(src1->type == TEZO_TYPE_F32);
    TEZO_ASSERT(dst->type == TEZO_TYPE_F32);
    TEZO_BINARY_LOCALS;
    TEZO_ASSERT(nb00 == sizeof(tezo_fp16_t));
    TEZO_ASSERT(nb10 == sizeof(float));
    const int64_t Kw = ne00, Kh = ne01, Cout = ne02, Cin = ne03;
    const int64_t W = ne10, H = ne11, B = ne13;
    // One stride serves both axes.
    const int32_t s = tezo_get_op_params_i32(dst, 0);
    // Planes are written densely; every output position the loops reach exists.
    TEZO_ASSERT(ne12 == Cin && ne2 == Cout && ne3 == B && nb0 == sizeof(float) && nb1 == nb0 * (size_t) ne0);
    TEZO_ASSERT(ne0 >= (W - 1) * s + Kw && ne1 >= (H - 1) * s + Kh);
    const int64_t nker = Kw * Kh * Cout * Cin;
    const int64_t nimg = W * H * Cin;   // regrouped values of one batch
    tezo_fp16_t * wk = (tezo_fp16_t *) params->wdata;
    tezo_fp16_t * wx = wk + nker;
    if (params->type == TEZO_TASK_TYPE_INIT) {
        if (params->ith != 0) {
            return;
        }
        // Every batch is regrouped, so that every batch is computed.
        TEZO_ASSERT(params->wsize >= sizeof(tezo_fp16_t) * (size_t) (nker + nimg * B));
        memset(params->wdata, 0, params->wsize);
        for (int64_t i03 = 0; i03 < Cin; i03++) {
            for (int64_t i02 = 0; i02 < Cout; i02++) {
                for (int64_t i01 = 0; i01 < Kh; i01++) {
                    const tezo_fp16_t * w =
                        (const tezo_fp16_t *) ((const char *) src0->data + i03 * nb03 + i02 * nb02 + i01 * nb01);
                    for (int64_t i00 = 0; i00 < Kw; i00++) {
                        // The Cin values of one tap end up adjacent, with taps ordered by column,
                        // then row, then output channel. The compute loops index wk in this same
                        // order.
                        wk[i02 * Kh * Kw * Cin + i01 * Kw * Cin + i00 * Cin + i03] = w[i00];
                    }
                }
            }
        }
        for (int64_t i13 = 0; i13 < B; i13++) {
            for (int64_t i12 = 0; i12 < Cin; i12++) {
                for (int64_t i11 = 0; i11 < H; i11++) {
                    const float * x = (const float *) ((const char *) src1->data + i13 * nb13 + i12 * nb12 + i11 * nb11);
                    for (int64_t i10 = 0; i10 < W; i10++) {
                        // Each batch starts nimg values after the previous one, and the Cin values
                        // of one pixel are adjacent, so that xrow can be passed to dot directly.
                        wx[i13 * nimg + i11 * W * Cin + i10 * Cin + i12] = tezo_compute_fp32_to_fp16(x[i10]);
                    }
                }
            }
        }
        memset(dst->data, 0, tezo_nbytes(dst));
        return;
    }
    if (params->type == TEZO_TASK_TYPE_FINALIZE) {
        return;
    }
    // Tasks own whole output planes, in every batch, so the overlapping patches added below never
    // meet between two tasks.
    const tezo_row_block planes = tezo_rows_of_task((int32_t) Cout, params->ith, params->nth);
    for (int64_t i3 = 0; i3 < B; i3++) {
        const tezo_fp16_t * xb = wx + i3 * nimg;
        for (int64_t i2 = planes.ir0; i2 < planes.ir1; i2++) {
            float * y = (float *) ((char *) dst->data + i2 * nb2 + i3 * nb3);
            const tezo_fp16_t * wplane = wk + i2 * Kh * Kw * Cin;
            for (int64_t i11 = 0; i11 < H; i11++) {
                for (int64_t i10 = 0; i10 < W; i10++) {
                    const tezo_fp16_t * xrow = xb + i11 * W * Cin + i10 * Cin;
                    for (int64_t i01 = 0; i01 < Kh; i01++) {
                        for (int64_t i00 = 0; i00 < Kw; i00++) {
                            const float v = dot((int) Cin, xrow, wplane + i01 * Kw * Cin + i00 * Cin);
                            // The patch of input pixel (i10, i11) starts at column i10 * s and row
                            // i11 * s. With s = 2 and ne0 = 9, pixel (1, 1) and tap (0, 0) add to
                            // y[2 * 9 + 2] = y[20].
                            y[(i11 * s + i01) * ne0 + i10 * s + i00] += v;
                        }
                    }
                }
            }
        }
    }
}

namespace {

// Gathers patches straight from the image into dst, without work memory. The kernel tensor
// supplies only its shape; its weights are not read here. Values are converted to T as they are
// written.
template <typename T>
void im2col(const tezo_compute_params * params, tezo_tensor * dst) {
    const tezo_tensor * src0 = dst->src[0];
    const tezo_tensor * src1 = dst->src[1];
    TEZO_ASSERT(src0->type == TEZO_TYPE_F16);
    TEZO_ASSERT(src1->type == TEZO_TYPE_F32);
    TEZO_BINARY_LOCALS;
    TEZO_ASSERT(nb00 == sizeof(tezo_fp16_t));
    TEZO_ASSERT(nb10 == sizeof(float));
    if (tezo_is_side_phase(params)) {
        return;
    }
    const int32_t s0 = tezo_get_op_params_i32(dst, 0), s1 = tezo_get_op_params_i32(dst, 1);
    const int32_t p0 = tezo_get_op_params_i32(dst, 2), p1 = tezo_get_op_params_i32(dst, 3);
    const int32_t d0 = tezo_get_op_params_i32(dst, 4), d1 = tezo_get_op_params_i32(dst, 5);
    // In the 1D form the height-like sizes collapse to 1, and channels and batches each sit one
    // dimension lower in the image.
    const bool is_2D = tezo_get_op_params_i32(dst, 6) == 1;
    const int64_t Kx = ne00, Ky = is_2D ? ne01 : 1;
    const int64_t IW = ne10, IH = is_2D ? ne11 : 1;
    const int64_t C = is_2D ? ne12 : ne11;
    const int64_t B = is_2D ? ne13 : ne12;
    const int64_t Wo = ne1, Ho = is_2D ? ne2 : 1;
    // The image's strides between images and between channels, kept at full width.
    const size_t ofs_b = is_2D ? nb13 : nb12;
    // In 1D, nb11 is the channel stride, yet the pixel address below also uses it for rows. That
    // does no harm, as IH is 1 and only iih = 0 passes the bounds test.
    const size_t ofs_c = is_2D ? nb12 : nb11;
    // The result is written densely, one row of C * Ky * Kx taps per output position.
    TEZO_ASSERT(ne0 == C * Ky * Kx && (is_2D ? ne3 : ne2) == B && tezo_is_contiguous(dst));
    T * y = (T *) dst->data;
    const int64_t ckk = C * Ky * Kx;
    for (int64_t b = 0; b < B; b++) {
        for (int64_t oy = 0; oy < Ho; oy++) {
            for (int64_t ox = 0; ox < Wo; ox++) {
                T * row = y + (b * Ho * Wo + oy * Wo + ox) * ckk;
                // Tasks divide the channels, not the rows: each one visits every output row but
                // fills only the Ky * Kx taps of its own channels, so writes stay disjoint.
                for (int64_t c = params->ith; c < C; c += params->nth) {
                    const char * img = (const char *) src1->data + b * ofs_b + c * ofs_c;
                    for (int64_t ky = 0; ky < Ky; ky++) {
                        const int64_t iih = oy * s1 + ky * d1 - p1;
                        for (int64_t kx = 0; kx < Kx; kx++) {
                            // Output position times stride, plus tap times dilation, minus
                            // padding: ox = 2, s0 = 2, kx = 1, d0 = 2 and p0 = 1 give column 5,
                            // while ox = 0 and kx = 0 give -1, which is padding.
                            const int64_t iiw = ox * s0 + kx * d0 - p0;
                            float v = 0.0f;
                            // The test must come before the load, since padded positions have no
                            // address in the image. They still store a zero, because dst is not
                            // cleared beforehand.
                            if (iih >= 0 && iih < IH && iiw >= 0 && iiw < IW) {
                                v = *(const float *) (img + iih * nb11 + iiw * nb10);
                            }
                            row[c * Ky * Kx + ky * Kx + kx] = to_elem<T>(v);
                        }
                    }
                }
            }
        }
    }
}

} // namespace

// The result's type picks the element form here, not the kernel's, which im2col requires to be F16
// in both cases.
void tezo_compute_forward_im2col(const tezo_compute_params * params, tezo_tensor * dst) {
    switch (dst->type) {
        case TEZO_TYPE_F16: im2col<tezo_fp16_t>(params, dst); break;
        case TEZO_TYPE_F32: im2col<float>(params, dst); break;
        default: TEZO_ASSERT(false);
    }
}
