// The kernel table: every kernel of the two lists is filled, the forms listed for the machine's
// instruction set are the ones chosen where the processor runs them (on arm64 the dot-product
// forms exactly where it has the 8-bit dot product), and the test switch puts back every
// portable form.
#include "support/op_harness.h"

#include "kernels/isa.h"
#include "kernels/kernels.h"

namespace {

namespace cpu = tezo::cpu;

// The form the list says this machine runs: the AVX2 one, the arm64 one (the dot-product one
// where the row has it and the processor runs it), or the portable one; forms the build lacks
// are null.
#if TEZO_HAVE_X86
#define TEZO_SIMD_FORM(avx2_flag, arm_flag, name) \
    (const void *) (tezo_isa_avx2_runs() ? TEZO_PICK_##avx2_flag(&cpu::avx2::name, nullptr) : nullptr)
#elif TEZO_HAVE_ARM
#define TEZO_ARM_EXPECT_0(name) nullptr
#define TEZO_ARM_EXPECT_1(name) &cpu::arm::name
#define TEZO_ARM_EXPECT_2(name) (tezo_isa_arm_dotprod_runs() ? &cpu::arm_dotprod::name : &cpu::arm::name)
#define TEZO_SIMD_FORM(avx2_flag, arm_flag, name) \
    (const void *) (tezo_isa_arm_runs() ? TEZO_ARM_EXPECT_##arm_flag(name) : nullptr)
#else
#define TEZO_SIMD_FORM(avx2_flag, arm_flag, name) (const void *) nullptr
#endif

// Calls f(name, chosen, portable, simd) for every entry of the table; simd is the form this
// machine should run, null where that is the portable one.
template <typename F>
void each_kernel(const cpu::kernel_table & k, F f) {
#define TEZO_ROW_KERNEL(name, ret, params, on_avx2, on_arm) \
    f(#name, (const void *) k.name, (const void *) &cpu::scalar::name, TEZO_SIMD_FORM(on_avx2, on_arm, name));
#define TEZO_KERNEL_SET(name, type, on_avx2, on_arm) \
    f(#name, (const void *) k.name, (const void *) &cpu::scalar::name, TEZO_SIMD_FORM(on_avx2, on_arm, name));
#include "kernels/row_kernels.inc"
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq, arm_dot, arm_deq)                      \
    f("vec_dot_" #name, (const void *) k.vec_dot_##name##_##act, (const void *) &cpu::scalar::vec_dot_##name##_##act, \
      TEZO_SIMD_FORM(avx2_dot, arm_dot, vec_dot_##name##_##act));                                                 \
    f("dequantize_row_" #name, (const void *) k.dequantize_row_##name,                                               \
      (const void *) &cpu::scalar::dequantize_row_##name, TEZO_SIMD_FORM(avx2_deq, arm_deq, dequantize_row_##name));
#define TEZO_QUANT_ACTIVATION(T, name, avx2_q, arm_q)                                               \
    f("quantize_row_" #name, (const void *) k.quantize_row_##name,                                    \
      (const void *) &cpu::scalar::quantize_row_##name, TEZO_SIMD_FORM(avx2_q, arm_q, quantize_row_##name));
#include "kernels/formats.inc"
}

TEST(KernelTable, TheBestFormsRunWhereTheMachineHasThem) {
    vk_test::scalar_scope path(false);
    int with_simd = 0;
    each_kernel(cpu::kernels(), [&](const char * name, const void * chosen, const void * portable, const void * simd) {
        ASSERT_NE(chosen, nullptr) << name;
        EXPECT_EQ(chosen, simd != nullptr ? simd : portable) << name;
        with_simd += simd != nullptr;
    });
    if (vk_test::have_simd()) {
        EXPECT_GT(with_simd, 0) << "a machine with an instruction set of the build runs some of its forms";
    }
}

#if TEZO_HAVE_ARM
// Both arm64 levels: the dot-product forms are chosen exactly where the processor has them.
TEST(KernelTable, DotProductFormsFollowTheProcessor) {
    vk_test::scalar_scope path(false);
    const bool dot = tezo_isa_arm_dotprod_runs();
    EXPECT_EQ(dot, tezo_isa_detected().dotprod && tezo_isa_arm_runs());
    EXPECT_EQ(cpu::kernels().vec_dot_q4_0_q8_0, dot ? &cpu::arm_dotprod::vec_dot_q4_0_q8_0 : &cpu::arm::vec_dot_q4_0_q8_0);
    EXPECT_EQ(cpu::kernels().sgemm_tiles, dot ? &cpu::arm_dotprod::sgemm_tiles : &cpu::arm::sgemm_tiles);
    // kernels without a dot-product form keep the plain Advanced SIMD one either way
    EXPECT_EQ(cpu::kernels().vec_dot_f32, &cpu::arm::vec_dot_f32);
}
#endif

TEST(KernelTable, TheTestSwitchPutsBackEveryPortableForm) {
    for (int round = 0; round < 2; round++) {
        {
            vk_test::scalar_scope path(true);
            each_kernel(cpu::kernels(), [&](const char * name, const void * chosen, const void * portable, const void *) {
                EXPECT_EQ(chosen, portable) << name;
            });
        }
        // Off again: the chosen forms come back.
        each_kernel(cpu::kernels(), [&](const char * name, const void * chosen, const void * portable, const void * simd) {
            EXPECT_EQ(chosen, simd != nullptr ? simd : portable) << name;
        });
    }
}

} // namespace
