/*
 * Makes the inline conversion rules of fp16.h available as ordinary functions, for single values
 * and for rows. The single-value functions and the scalar row loops apply those rules directly,
 * while the public row functions forward to whichever implementation the table from
 * tezo::cpu::kernels() holds.
 */
#include "core/fp16.h"
#include "core/tezo_impl.h"
#include "kernels/kernels.h"

float tezo_fp16_to_fp32(tezo_fp16_t h) { return tezo_compute_fp16_to_fp32(h); }
tezo_fp16_t tezo_fp32_to_fp16(float f) { return tezo_compute_fp32_to_fp16(f); }
float tezo_bf16_to_fp32(tezo_bf16_t h) { return tezo_compute_bf16_to_fp32(h); }
tezo_bf16_t tezo_fp32_to_bf16(float f) { return tezo_compute_fp32_to_bf16(f); }

namespace tezo::cpu::scalar {

// x and y must not overlap: writing y[0] covers the bytes of both x[0] and x[1], the second of
// which is still to be read. An n of 0 converts nothing.
void fp16_to_fp32_row(const tezo_fp16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = tezo_compute_fp16_to_fp32(x[i]);
    }
}

void fp32_to_fp16_row(const float * x, tezo_fp16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = tezo_compute_fp32_to_fp16(x[i]);
    }
}

void bf16_to_fp32_row(const tezo_bf16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = tezo_compute_bf16_to_fp32(x[i]);
    }
}

void fp32_to_bf16_row(const float * x, tezo_bf16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = tezo_compute_fp32_to_bf16(x[i]);
    }
}

} // namespace tezo::cpu::scalar

void tezo_fp16_to_fp32_row(const tezo_fp16_t * x, float * y, int64_t n) { tezo::cpu::kernels().fp16_to_fp32_row(x, y, n); }
void tezo_fp32_to_fp16_row(const float * x, tezo_fp16_t * y, int64_t n) { tezo::cpu::kernels().fp32_to_fp16_row(x, y, n); }
void tezo_bf16_to_fp32_row(const tezo_bf16_t * x, float * y, int64_t n) { tezo::cpu::kernels().bf16_to_fp32_row(x, y, n); }
void tezo_fp32_to_bf16_row(const float * x, tezo_bf16_t * y, int64_t n) { tezo::cpu::kernels().fp32_to_bf16_row(x, y, n); }
