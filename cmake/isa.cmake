# Instruction-set flags. The library as a whole is built for the baseline of its architecture
# (x86-64, or armv8-a with Advanced SIMD) so the binaries run on any machine of it; the kernels of
# an extension are compiled per file and picked at run time from CPU detection. Contraction is
# off everywhere: reference kernels must keep the rounding of each separate multiply and add, and
# SIMD kernels ask for fused multiply-adds explicitly.
set(VK_FP_FLAGS -ffp-contract=off -fno-math-errno)

set(VK_X86 OFF)
set(VK_ARM OFF)
set(VK_AVX2_FLAGS "")
set(VK_ARM_DOT_FLAGS "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  set(VK_X86 ON)
  set(VK_AVX2_FLAGS -mavx2 -mfma -mf16c)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64|ARM64")
  set(VK_ARM ON)
  # Advanced SIMD is part of the baseline; the 8-bit dot product is an extension of armv8.2 (the
  # compiler's intrinsics of it need that level). Those files hold only kernels reached once the
  # processor is found to have it, and helpers of internal linkage, so that nothing built for
  # armv8.2 can stand in for baseline code (the emulated cortex-a53 test run would trap on it).
  set(VK_ARM_DOT_FLAGS -march=armv8.2-a+dotprod)
endif()


# vk_static_library(name SOURCES ... AVX2_SOURCES ... ARM_SOURCES ... ARM_DOT_SOURCES ...): a
# library of this project with its public headers in include/ and private ones in src/. The AVX2
# sources get their flags on x86-64, the arm64 ones are built on arm64 (the dot-product ones with
# that extension), and each set is left out elsewhere, where the portable forms serve alone.
function(vk_static_library name)
  cmake_parse_arguments(L "" "" "SOURCES;AVX2_SOURCES;ARM_SOURCES;ARM_DOT_SOURCES" ${ARGN})
  # Under ThreadSanitizer the vector kernels stay uninstrumented: pure arithmetic over the rows
  # the executor hands each thread, they would only multiply a decode's time; the threads'
  # hand-offs around them are instrumented.
  set(avx2_flags ${VK_AVX2_FLAGS})
  set(arm_dot_flags ${VK_ARM_DOT_FLAGS})
  if(VK_TSAN)
    list(APPEND avx2_flags -fno-sanitize=thread)
    list(APPEND arm_dot_flags -fno-sanitize=thread)
    set_source_files_properties(${L_ARM_SOURCES} PROPERTIES COMPILE_OPTIONS -fno-sanitize=thread)
  endif()
  if(VK_X86)
    set_source_files_properties(${L_AVX2_SOURCES} PROPERTIES COMPILE_OPTIONS "${avx2_flags}")
  else()
    set(L_AVX2_SOURCES)
  endif()
  if(VK_ARM)
    set_source_files_properties(${L_ARM_DOT_SOURCES} PROPERTIES COMPILE_OPTIONS "${arm_dot_flags}")
  else()
    set(L_ARM_SOURCES)
    set(L_ARM_DOT_SOURCES)
  endif()
  add_library(${name} STATIC ${L_SOURCES} ${L_AVX2_SOURCES} ${L_ARM_SOURCES} ${L_ARM_DOT_SOURCES})
  target_include_directories(${name} PUBLIC include PRIVATE src)
  vk_warnings(${name})
endfunction()
