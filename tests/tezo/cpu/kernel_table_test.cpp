// The kernel table: every kernel of the two lists is filled, the forms listed for AVX2 are the
// ones chosen on a machine that has it, and the test switch puts back every portable form.
#include "support/op_harness.h"

#include "cpu/kernels.h"

namespace {

namespace cpu = tezo::cpu;

// Calls f(name, chosen, portable, avx2) for every entry of the table; avx2 is null where the
// list gives no AVX2 form (or the build has none).
template <typename F>
void each_kernel(const cpu::kernel_table & k, F f) {
#if TEZO_HAVE_X86
#define TEZO_AVX2_FORM(flag, name) (const void *) TEZO_PICK_##flag(&cpu::avx2::name, nullptr)
#else
#define TEZO_AVX2_FORM(flag, name) (const void *) nullptr
#endif
#define TEZO_ROW_KERNEL(name, ret, params, on_avx2) \
    f(#name, (const void *) k.name, (const void *) &cpu::scalar::name, TEZO_AVX2_FORM(on_avx2, name));
#define TEZO_KERNEL_SET(name, type, on_avx2) \
    f(#name, (const void *) k.name, (const void *) &cpu::scalar::name, TEZO_AVX2_FORM(on_avx2, name));
#include "cpu/ops/row_kernels.inc"
#define TEZO_QUANT_FORMAT(T, name, blck, A, act, f16, rows, avx2_dot, avx2_deq)                                        \
    f("vec_dot_" #name, (const void *) k.vec_dot_##name##_##act, (const void *) &cpu::scalar::vec_dot_##name##_##act, \
      TEZO_AVX2_FORM(avx2_dot, vec_dot_##name##_##act));                                                           \
    f("dequantize_row_" #name, (const void *) k.dequantize_row_##name,                                               \
      (const void *) &cpu::scalar::dequantize_row_##name, TEZO_AVX2_FORM(avx2_deq, dequantize_row_##name));
#define TEZO_QUANT_ACTIVATION(T, name, avx2_q)                                                      \
    f("quantize_row_" #name, (const void *) k.quantize_row_##name,                                    \
      (const void *) &cpu::scalar::quantize_row_##name, TEZO_AVX2_FORM(avx2_q, quantize_row_##name));
#include "quants/formats.inc"
#undef TEZO_AVX2_FORM
}

TEST(KernelTable, TheBestFormsRunWhereTheMachineHasThem) {
    vk_test::scalar_scope path(false);
    int with_avx2 = 0;
    each_kernel(cpu::kernels(), [&](const char * name, const void * chosen, const void * portable, const void * avx2) {
        ASSERT_NE(chosen, nullptr) << name;
        const void * want = avx2 != nullptr && vk_test::have_avx2() ? avx2 : portable;
        EXPECT_EQ(chosen, want) << name;
        with_avx2 += avx2 != nullptr;
    });
#if TEZO_HAVE_X86
    EXPECT_GT(with_avx2, 0) << "an x86-64 build lists AVX2 forms";
#endif
}

TEST(KernelTable, TheTestSwitchPutsBackEveryPortableForm) {
    for (int round = 0; round < 2; round++) {
        {
            vk_test::scalar_scope path(true);
            each_kernel(cpu::kernels(), [&](const char * name, const void * chosen, const void * portable, const void *) {
                EXPECT_EQ(chosen, portable) << name;
            });
        }
        // Off again: the chosen forms come back.
        each_kernel(cpu::kernels(), [&](const char * name, const void * chosen, const void * portable, const void * avx2) {
            EXPECT_EQ(chosen, avx2 != nullptr && vk_test::have_avx2() ? avx2 : portable) << name;
        });
    }
}

} // namespace
