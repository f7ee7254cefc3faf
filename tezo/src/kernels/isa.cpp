// CPU detection and the one choice of kernels: two tables filled from the lists of row kernels
// and quantized formats, the portable one and the one of this machine's best instruction set.
#include "kernels/isa.h"
#include "kernels/kernels.h"

#include <atomic>

#if TEZO_HAVE_ARM
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace tezo::cpu {
std::atomic<const kernel_table *> g_kernels{nullptr};
}

namespace {

tezo_isa_features detect() {
    tezo_isa_features f{};
#if TEZO_HAVE_X86
    __builtin_cpu_init();
    f.sse3 = __builtin_cpu_supports("sse3");
    f.ssse3 = __builtin_cpu_supports("ssse3");
    f.avx = __builtin_cpu_supports("avx");
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    f.avx512f = __builtin_cpu_supports("avx512f");
    f.avx512vbmi = __builtin_cpu_supports("avx512vbmi");
    f.avx512vnni = __builtin_cpu_supports("avx512vnni");
    f.avx512bf16 = __builtin_cpu_supports("avx512bf16");
    // GCC's builtin does not know F16C: read CPUID leaf 1, ECX bit 29.
    unsigned eax, ebx, ecx, edx;
    __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
    f.f16c = (ecx >> 29) & 1;
    // Nor does clang 14's know AVX-VNNI: CPUID leaf 7, sub-leaf 1, EAX bit 4 (when leaf 7 exists).
    __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0), "c"(0));
    if (eax >= 7) {
        __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(7), "c"(1));
        f.avx_vnni = (eax >> 4) & 1;
    }
#endif
#if TEZO_HAVE_ARM
    // The kernel's word of what this core runs: feature registers are not readable from user
    // space on every kernel, the auxiliary vector is.
    const unsigned long hw = getauxval(AT_HWCAP);
    const unsigned long hw2 = getauxval(AT_HWCAP2);
    f.neon = (hw & HWCAP_ASIMD) != 0;
    f.arm_fma = (hw & HWCAP_FP) != 0 && f.neon;   // fused multiply-add is part of both units
    f.fp16_va = (hw & HWCAP_ASIMDHP) != 0;
    f.dotprod = (hw & HWCAP_ASIMDDP) != 0;
    f.i8mm = (hw2 & HWCAP2_I8MM) != 0;
#endif
    return f;
}

using tezo::cpu::kernel_table;
namespace scalar = tezo::cpu::scalar;

kernel_table portable_kernels() {
    kernel_table k{};
#define TEZO_ROW_KERNEL(name, ret, params, on_avx2, on_arm) k.name = scalar::name;
#define TEZO_KERNEL_SET(name, type, on_avx2, on_arm) k.name = &scalar::name;
#include "kernels/row_kernels.inc"
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq) \
    k.vec_dot_##name##_##act = scalar::vec_dot_##name##_##act;           \
    k.dequantize_row_##name = scalar::dequantize_row_##name;
#define TEZO_QUANT_ACTIVATION(T, name, avx2_q, arm_q) k.quantize_row_##name = scalar::quantize_row_##name;
#include "kernels/formats.inc"
    return k;
}

#if TEZO_HAVE_X86
// Every kernel whose list row has an AVX2 form takes it; the others keep the portable form.
kernel_table avx2_kernels() {
    namespace avx2 = tezo::cpu::avx2;
    kernel_table k{};
#define TEZO_ROW_KERNEL(name, ret, params, on_avx2, on_arm) k.name = TEZO_PICK_##on_avx2(avx2::name, scalar::name);
#define TEZO_KERNEL_SET(name, type, on_avx2, on_arm) k.name = TEZO_PICK_##on_avx2(&avx2::name, &scalar::name);
#include "kernels/row_kernels.inc"
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq)                    \
    k.vec_dot_##name##_##act = TEZO_PICK_##avx2_dot(avx2::vec_dot_##name##_##act, scalar::vec_dot_##name##_##act); \
    k.dequantize_row_##name = TEZO_PICK_##avx2_deq(avx2::dequantize_row_##name, scalar::dequantize_row_##name);
#define TEZO_QUANT_ACTIVATION(T, name, avx2_q, arm_q) \
    k.quantize_row_##name = TEZO_PICK_##avx2_q(avx2::quantize_row_##name, scalar::quantize_row_##name);
#include "kernels/formats.inc"
    return k;
}
#endif

#if TEZO_HAVE_ARM
// Every kernel whose list row has an arm64 form takes it, the dot-product form where the row has
// one and the processor runs it; the others keep the portable form.
#define TEZO_ARM_PICK_0(arm_form, dot_form, portable) portable
#define TEZO_ARM_PICK_1(arm_form, dot_form, portable) arm_form
#define TEZO_ARM_PICK_2(arm_form, dot_form, portable) (dot ? dot_form : arm_form)
kernel_table arm_kernels(bool dot) {
    namespace arm = tezo::cpu::arm;
    namespace arm_dotprod = tezo::cpu::arm_dotprod;
    kernel_table k{};
#define TEZO_ROW_KERNEL(name, ret, params, on_avx2, on_arm) \
    k.name = TEZO_ARM_PICK_##on_arm(arm::name, arm_dotprod::name, scalar::name);
#define TEZO_KERNEL_SET(name, type, on_avx2, on_arm) \
    k.name = TEZO_ARM_PICK_##on_arm(&arm::name, &arm_dotprod::name, &scalar::name);
#include "kernels/row_kernels.inc"
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq)               \
    k.vec_dot_##name##_##act = TEZO_ARM_PICK_##arm_dot(arm::vec_dot_##name##_##act,                    \
                                                       arm_dotprod::vec_dot_##name##_##act,            \
                                                       scalar::vec_dot_##name##_##act);                \
    k.dequantize_row_##name = TEZO_ARM_PICK_##arm_deq(arm::dequantize_row_##name,                       \
                                                      arm_dotprod::dequantize_row_##name,               \
                                                      scalar::dequantize_row_##name);
#define TEZO_QUANT_ACTIVATION(T, name, avx2_q, arm_q)                                                   \
    k.quantize_row_##name = TEZO_ARM_PICK_##arm_q(arm::quantize_row_##name, arm_dotprod::quantize_row_##name, \
                                                  scalar::quantize_row_##name);
#include "kernels/formats.inc"
    return k;
}
#undef TEZO_ARM_PICK_0
#undef TEZO_ARM_PICK_1
#undef TEZO_ARM_PICK_2
#endif

struct kernel_tables {
    kernel_table portable;
    kernel_table best;
};

const kernel_tables & tables() {
    static const kernel_tables t = [] {
        kernel_tables r{ portable_kernels(), portable_kernels() };
#if TEZO_HAVE_X86
        if (tezo_isa_avx2_runs()) {
            r.best = avx2_kernels();
        }
#endif
#if TEZO_HAVE_ARM
        if (tezo_isa_arm_runs()) {
            r.best = arm_kernels(tezo_isa_arm_dotprod_runs());
        }
#endif
        return r;
    }();
    return t;
}

std::atomic<bool> g_force_scalar{false};

} // namespace

const tezo::cpu::kernel_table * tezo::cpu::select_kernels() {
    const kernel_table * k = g_force_scalar.load(std::memory_order_relaxed) ? &tables().portable : &tables().best;
    g_kernels.store(k, std::memory_order_release);
    return k;
}

const tezo_isa_features & tezo_isa_detected(void) {
    static const tezo_isa_features features = detect();
    return features;
}

bool tezo_isa_avx2_runs(void) {
#if TEZO_HAVE_X86
    // The AVX2 files are compiled with -mavx2 -mfma -mf16c: any of the three may be emitted.
    static const bool ok = tezo_isa_detected().avx2 && tezo_isa_detected().fma && tezo_isa_detected().f16c;
    return ok;
#else
    return false;
#endif
}

bool tezo_isa_arm_runs(void) {
#if TEZO_HAVE_ARM
    // Advanced SIMD with its fused multiply-add: every arm64 core a general-purpose system runs on.
    return tezo_isa_detected().neon && tezo_isa_detected().arm_fma;
#else
    return false;
#endif
}

bool tezo_isa_arm_dotprod_runs(void) { return tezo_isa_arm_runs() && tezo_isa_detected().dotprod; }

void tezo_isa_force_scalar(bool on) {
    g_force_scalar.store(on, std::memory_order_relaxed);
    tezo::cpu::select_kernels();
}

void tezo_isa_pause(void) {
#if TEZO_HAVE_X86
    __builtin_ia32_pause();
#elif TEZO_HAVE_ARM
    __asm__ volatile("yield");
#endif
}
