// CPU features, detected once. Kernels with an AVX2 form ask tezo_isa_use_avx2() before taking
// it; tests flip tezo_isa_force_scalar() so both forms run on one machine.
#pragma once

struct tezo_isa_features {
    bool sse3, ssse3, avx, avx2, fma, f16c, avx512f, avx512vnni, avx512bf16, avx_vnni;
};

// The real features of the processor, whatever is forced.
const tezo_isa_features & tezo_isa_detected(void);

// AVX2 with FMA and F16C, and not forced off: the x86-64 SIMD kernels may run.
bool tezo_isa_use_avx2(void);
// F16C alone, and not forced off: the f16 row converters may use it.
bool tezo_isa_use_f16c(void);

// Test-only: while on, every kernel takes its portable scalar form.
void tezo_isa_force_scalar(bool on);
