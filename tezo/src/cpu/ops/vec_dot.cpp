// Dot products of two f32, f16 or bf16 rows into one f32 value. The summation orders are part of
// the result: the AVX2 forms reproduce them bit for bit.
#include "cpu/cpu_impl.h"
#include "kernels/kernels.h"

#include <cmath>

namespace tezo::cpu::scalar {

// sum = fold of 16 fused-multiply-add lanes (4 accumulators of 4), then a sequential fused tail.
void vec_dot_f32(int n, float * s, const float * x, const float * y) {
    const int np = n & ~15;
    float acc[16] = {};
    for (int i = 0; i < np; i += 16) {
        for (int l = 0; l < 16; l++) {
            acc[l] = std::fmaf(x[i + l], y[i + l], acc[l]);
        }
    }
    float t[4];
    for (int j = 0; j < 4; j++) {
        t[j] = (acc[j] + acc[8 + j]) + (acc[4 + j] + acc[12 + j]);
    }
    float sum = (t[0] + t[1]) + (t[2] + t[3]);
    for (int i = np; i < n; i++) {
        sum = std::fmaf(x[i], y[i], sum);
    }
    *s = sum;
}

// 32 lanes (4 accumulators of 8) summed in f32 rather than f16: half-precision running sums
// overflow on ordinary rows. The product of two f16 values is exact in f32, so a plain multiply
// and add equals the fused form. The tail goes on in double.
void vec_dot_f16(int n, float * s, const tezo_fp16_t * x, const tezo_fp16_t * y) {
    const int np = n & ~31;
    float acc[32] = {};
    for (int i = 0; i < np; i += 32) {
        for (int l = 0; l < 32; l++) {
            acc[l] += tezo_compute_fp16_to_fp32(x[i + l]) * tezo_compute_fp16_to_fp32(y[i + l]);
        }
    }
    float t[8];
    for (int j = 0; j < 8; j++) {
        t[j] = (acc[j] + acc[16 + j]) + (acc[8 + j] + acc[24 + j]);
    }
    float u[4];
    for (int j = 0; j < 4; j++) {
        u[j] = t[j] + t[j + 4];
    }
    double sum = (double) ((u[0] + u[1]) + (u[2] + u[3]));
    for (int i = np; i < n; i++) {
        sum += (double) (tezo_compute_fp16_to_fp32(x[i]) * tezo_compute_fp16_to_fp32(y[i]));
    }
    *s = (float) sum;
}

void vec_dot_f16_rows(int n, float * s, const tezo_fp16_t * x, const tezo_fp16_t * const * y, int nrows) {
    for (int r = 0; r < nrows; r++) {
        vec_dot_f16(n, &s[r], x, y[r]);
    }
}

} // namespace tezo::cpu::scalar

void tezo_vec_dot_f32(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    tezo::cpu::kernels().vec_dot_f32(n, s, (const float *) x, (const float *) y);
}

void tezo_vec_dot_f16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    tezo::cpu::kernels().vec_dot_f16(n, s, (const tezo_fp16_t *) x, (const tezo_fp16_t *) y);
}

// The exact double sum of the f32 products, in element order, rounded once. The order leaves
// nothing for vector lanes to gain, so there is one form.
void tezo_vec_dot_bf16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    const tezo_bf16_t * bx16 = (const tezo_bf16_t *) x;
    const tezo_bf16_t * by16 = (const tezo_bf16_t *) y;
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        sum += (double) (tezo_compute_bf16_to_fp32(bx16[i]) * tezo_compute_bf16_to_fp32(by16[i]));
    }
    *s = (float) sum;
}
