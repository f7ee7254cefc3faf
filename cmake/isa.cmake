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


# vk_static_library(name SOURCES ... AVX2_SOURCES ...): a library of this project with its
# public headers in include/ and private ones in src/. The AVX2 sources get their flags on x86-64
# and are left out elsewhere, where the portable forms serve alone.
function(vk_static_library name)
  cmake_parse_arguments(L "" "" "SOURCES;AVX2_SOURCES" ${ARGN})
  if(VK_X86)
    set_source_files_properties(${L_AVX2_SOURCES} PROPERTIES COMPILE_OPTIONS "${VK_AVX2_FLAGS}")
  else()
    set(L_AVX2_SOURCES)
  endif()
  add_library(${name} STATIC ${L_SOURCES} ${L_AVX2_SOURCES})
  target_include_directories(${name} PUBLIC include PRIVATE src)
  vk_warnings(${name})
endfunction()
