// What the processor offers, as the system-information text reports it: the real x86-64 or
// arm64 features of this machine (those of the other architecture are 0); the GPU and
// other-platform flags are 0 here.
#include "cpu/cpu_impl.h"
#include "kernels/isa.h"

namespace {

// Yields exactly 1 or 0, so callers in C can print or compare the result directly.
int has(bool flag) { return flag ? 1 : 0; }

} // namespace

// The first query to reach tezo_isa_detected() pays for the probe; later ones only read a field of
// the same record. Because it reads the detected record and not the tezo_isa_use_ queries, forcing
// scalar kernels leaves the reported value unchanged.
int tezo_cpu_has_avx(void) { return has(tezo_isa_detected().avx); }
int tezo_cpu_has_avx_vnni(void) { return has(tezo_isa_detected().avx_vnni); }
int tezo_cpu_has_avx2(void) { return has(tezo_isa_detected().avx2); }
// Answers for the AVX-512 foundation subset alone. A 1 here does not imply VBMI, VNNI or BF16,
// which have their own bits and queries.
int tezo_cpu_has_avx512(void) { return has(tezo_isa_detected().avx512f); }
int tezo_cpu_has_avx512_vbmi(void) { return has(tezo_isa_detected().avx512vbmi); }
int tezo_cpu_has_avx512_vnni(void) { return has(tezo_isa_detected().avx512vnni); }
int tezo_cpu_has_avx512_bf16(void) { return has(tezo_isa_detected().avx512bf16); }
int tezo_cpu_has_fma(void) { return has(tezo_isa_detected().fma); }
int tezo_cpu_has_neon(void) { return has(tezo_isa_detected().neon); }
int tezo_cpu_has_arm_fma(void) { return has(tezo_isa_detected().arm_fma); }
int tezo_cpu_has_metal(void) { return 0; }
int tezo_cpu_has_f16c(void) { return has(tezo_isa_detected().f16c); }
int tezo_cpu_has_fp16_va(void) { return has(tezo_isa_detected().fp16_va); }
int tezo_cpu_has_wasm_simd(void) { return 0; }
// Depends on the build setting, not on the detected record; any nonzero setting is reported as 1.
int tezo_cpu_has_blas(void) { return TEZO_HAVE_BLAS ? 1 : 0; }
int tezo_cpu_has_cuda(void) { return 0; }
int tezo_cpu_has_clblast(void) { return 0; }
int tezo_cpu_has_vulkan(void) { return 0; }
int tezo_cpu_has_kompute(void) { return 0; }
int tezo_cpu_has_gpublas(void) { return 0; }
int tezo_cpu_has_sse3(void) { return has(tezo_isa_detected().sse3); }
int tezo_cpu_has_ssse3(void) { return has(tezo_isa_detected().ssse3); }
int tezo_cpu_has_sycl(void) { return 0; }
int tezo_cpu_has_vsx(void) { return 0; }
// Reads the i8mm bit, the Arm extension for int8 matrix multiplication.
int tezo_cpu_has_matmul_int8(void) { return has(tezo_isa_detected().i8mm); }
