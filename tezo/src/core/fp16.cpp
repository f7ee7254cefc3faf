#include "core/fp16.h"
#include "core/tezo-impl.h"
#include "cpu/isa.h"

float tezo_fp16_to_fp32(tezo_fp16_t h) { return tezo_compute_fp16_to_fp32(h); }
tezo_fp16_t tezo_fp32_to_fp16(float f) { return tezo_compute_fp32_to_fp16(f); }
float tezo_bf16_to_fp32(tezo_bf16_t h) { return tezo_compute_bf16_to_fp32(h); }
tezo_bf16_t tezo_fp32_to_bf16(float f) { return tezo_compute_fp32_to_bf16(f); }

void tezo_fp16_to_fp32_row(const tezo_fp16_t * x, float * y, int64_t n) {
#if TEZO_HAVE_X86
    if (tezo_isa_use_f16c()) { tezo::cpu::avx2::fp16_to_fp32_row(x, y, n); return; }
#endif
    for (int64_t i = 0; i < n; i++) {
        y[i] = tezo_compute_fp16_to_fp32(x[i]);
    }
}

void tezo_fp32_to_fp16_row(const float * x, tezo_fp16_t * y, int64_t n) {
#if TEZO_HAVE_X86
    if (tezo_isa_use_f16c()) { tezo::cpu::avx2::fp32_to_fp16_row(x, y, n); return; }
#endif
    for (int64_t i = 0; i < n; i++) {
        y[i] = tezo_compute_fp32_to_fp16(x[i]);
    }
}

void tezo_bf16_to_fp32_row(const tezo_bf16_t * x, float * y, int64_t n) {
#if TEZO_HAVE_X86
    if (tezo_isa_use_avx2()) { tezo::cpu::avx2::bf16_to_fp32_row(x, y, n); return; }
#endif
    for (int64_t i = 0; i < n; i++) {
        y[i] = tezo_compute_bf16_to_fp32(x[i]);
    }
}

void tezo_fp32_to_bf16_row(const float * x, tezo_bf16_t * y, int64_t n) {
#if TEZO_HAVE_X86
    if (tezo_isa_use_avx2()) { tezo::cpu::avx2::fp32_to_bf16_row(x, y, n); return; }
#endif
    for (int64_t i = 0; i < n; i++) {
        y[i] = tezo_compute_fp32_to_bf16(x[i]);
    }
}
