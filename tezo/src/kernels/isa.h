// CPU features, detected once, and the choice of kernels made from them (kernels/kernels.h). This
// pair of files is the only place that names an instruction set at run time.
#pragma once

struct tezo_isa_features {
    bool sse3, ssse3, avx, avx2, fma, f16c, avx512f, avx512vbmi, avx512vnni, avx512bf16, avx_vnni;
    // arm64: Advanced SIMD, its fused multiply-add, half-precision vector arithmetic, the 8-bit
    // dot product and the 8-bit matrix multiply, as the operating system reports them.
    bool neon, arm_fma, fp16_va, dotprod, i8mm;
};

// The real features of the processor, whatever is forced.
const tezo_isa_features & tezo_isa_detected(void);

// True when this build has AVX2 kernels and the processor can run them (AVX2, FMA and F16C, the
// flags those kernels are built with), whatever is forced.
bool tezo_isa_avx2_runs(void);

// True when this build has the arm64 Advanced SIMD kernels and the processor runs them; the
// second, when it also runs the forms with the 8-bit dot-product instructions. Whatever is forced.
bool tezo_isa_arm_runs(void);
bool tezo_isa_arm_dotprod_runs(void);

// Test-only: while on, every kernel takes its portable scalar form; off again, the chosen forms
// come back. Flip it between computations, not during one.
void tezo_isa_force_scalar(bool on);

// One turn of a busy wait: the processor's spin-wait hint where it has one.
void tezo_isa_pause(void);
