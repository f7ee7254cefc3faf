# Instruction-set flags. The library as a whole is built for baseline x86-64 so the binaries run
# on any x86-64 machine; AVX2 kernels are compiled per file and picked at run time from CPU
# detection. Contraction is off everywhere: reference kernels must keep the rounding of each
# separate multiply and add, and SIMD kernels ask for fused multiply-adds explicitly.
set(VK_FP_FLAGS -ffp-contract=off -fno-math-errno)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  set(VK_X86 ON)
  set(VK_AVX2_FLAGS -mavx2 -mfma -mf16c)
else()
  set(VK_X86 OFF)
  set(VK_AVX2_FLAGS "")
endif()

