/*
 * Probes the processor on first use, keeps the result for the life of the process, and decides
 * from it whether SIMD kernels may run. The use queries combine that fixed result with one shared
 * atomic switch, so forcing scalar code takes effect without a new probe.
 */
#include "cpu/isa.h"

#include <atomic>

namespace {

tezo_isa_features detect() {
    // Every flag starts false, so a build without x86 returns an empty set.
    tezo_isa_features f{};
#if TEZO_HAVE_X86
    __builtin_cpu_init();
    f.sse3 = __builtin_cpu_supports("sse3");
    f.ssse3 = __builtin_cpu_supports("ssse3");
    f.avx = __builtin_cpu_supports("avx");
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    f.avx512f = __builtin_cpu_supports("avx512f");
    f.avx512vnni = __builtin_cpu_supports("avx512vnni");
    f.avx512bf16 = __builtin_cpu_supports("avx512bf16");
    // GCC's builtin does not know F16C: read CPUID leaf 1, ECX bit 29.
    unsigned eax, ebx, ecx, edx;
    // CPUID overwrites all four registers, so each is listed as an output though only ECX is used.
    __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
    f.f16c = (ecx >> 29) & 1;
    // Nor does clang 14's know AVX-VNNI: CPUID leaf 7, sub-leaf 1, EAX bit 4 (when leaf 7 exists).
    __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0), "c"(0));
    if (eax >= 7) {
        __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(7), "c"(1));
        f.avx_vnni = (eax >> 4) & 1;
    }
#endif
    return f;
}

std::atomic<bool> g_force_scalar{false};

} // namespace

const tezo_isa_features & tezo_isa_detected(void) {
    static const tezo_isa_features features = detect();
    return features;
}

bool tezo_isa_use_avx2(void) {
    // Only the hardware half is cached; the switch is read on each call so it can still change.
    static const bool ok = tezo_isa_detected().avx2 && tezo_isa_detected().fma && tezo_isa_detected().f16c;
    return ok && !g_force_scalar.load(std::memory_order_relaxed);
}

bool tezo_isa_use_f16c(void) {
    static const bool ok = tezo_isa_detected().f16c;
    return ok && !g_force_scalar.load(std::memory_order_relaxed);
}

void tezo_isa_force_scalar(bool on) {
    g_force_scalar.store(on, std::memory_order_relaxed);
}
