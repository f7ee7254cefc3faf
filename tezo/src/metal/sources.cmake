# The GPU backend: host code, the mtl layer (the stand-in device and its SIMT simulator), and
# the kernel source, built as C++ for the stand-in and embedded as text.
include(${PROJECT_SOURCE_DIR}/cmake/embed.cmake)

list(APPEND TEZO_SOURCES
  src/metal/log.cpp
  src/metal/device.cpp
  src/metal/supports_op.cpp
  src/metal/buffer.cpp
  src/metal/backend.cpp
  src/metal/encoder.cpp
  src/metal/encode_elementwise.cpp
  src/metal/encode_copy.cpp
  src/metal/encode_norm.cpp
  src/metal/encode_rope.cpp
  src/metal/encode_shape.cpp
  src/metal/encode_matmul.cpp
  src/metal/encode_attention.cpp
  src/metal/mtl/standin/standin.cpp
  src/metal/mtl/standin/command.cpp
  src/metal/mtl/standin/source_scan.cpp
  src/metal/mtl/standin/simt.cpp
  src/metal/mtl/standin/fiber.cpp
  src/metal/mtl/standin/task_pool.cpp
  src/metal/kernels/kernels_host.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/metal_generated/kernel_tables.inc
  ${CMAKE_CURRENT_BINARY_DIR}/metal_kernels_embed.cpp
)

# The kernels' lookup tables come from the tensor library's own tables: a small program built
# from the library's table header writes them (metal_generated/kernel_tables.inc), and the
# joined kernel source has them spliced in place of its include line.
set(TEZO_METAL_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/metal_generated)
add_executable(tezo_metal_kernel_tables src/metal/kernels/gen_kernel_tables.cpp)
target_include_directories(tezo_metal_kernel_tables PRIVATE ${PROJECT_SOURCE_DIR}/tezo/src
                                                            ${PROJECT_SOURCE_DIR}/tezo/include)
set_target_properties(tezo_metal_kernel_tables PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TEZO_METAL_GENERATED})
add_custom_command(OUTPUT ${TEZO_METAL_GENERATED}/kernel_tables.inc
  COMMAND tezo_metal_kernel_tables ${TEZO_METAL_GENERATED}/kernel_tables.inc
  DEPENDS tezo_metal_kernel_tables
  COMMENT "Writing the GPU kernels' lookup tables"
  VERBATIM)
# The kernel source, one file per kernel family after the common header, joined in this order
# (a kernel uses only what the files before it define) into metal_generated/kernels.metal.
set(TEZO_METAL_KERNEL_SOURCES)
foreach(part common elementwise copy norm rope shape dequantize matmul attention)
  list(APPEND TEZO_METAL_KERNEL_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/metal/kernels/${part}.metal)
endforeach()
add_custom_command(OUTPUT ${TEZO_METAL_GENERATED}/kernels.metal
  COMMAND ${CMAKE_COMMAND} "-DSOURCES=${TEZO_METAL_KERNEL_SOURCES}"
          -DTABLES=${TEZO_METAL_GENERATED}/kernel_tables.inc -DOUTPUT=${TEZO_METAL_GENERATED}/kernels.metal
          -P ${CMAKE_CURRENT_SOURCE_DIR}/src/metal/kernels/splice_tables.cmake
  DEPENDS ${TEZO_METAL_KERNEL_SOURCES} ${TEZO_METAL_GENERATED}/kernel_tables.inc
          ${CMAKE_CURRENT_SOURCE_DIR}/src/metal/kernels/splice_tables.cmake
  COMMENT "Joining the GPU kernel source and splicing its lookup tables in"
  VERBATIM)
# The C++ build compiles the joined text, the one the program embeds; its include of
# kernel_compat.h is found beside the kernel files.
set_source_files_properties(src/metal/kernels/kernels_host.cpp PROPERTIES
  INCLUDE_DIRECTORIES "${TEZO_METAL_GENERATED};${CMAKE_CURRENT_SOURCE_DIR}/src/metal/kernels"
  OBJECT_DEPENDS ${TEZO_METAL_GENERATED}/kernels.metal)

vk_embed_text(${CMAKE_CURRENT_BINARY_DIR}/metal_kernels_embed.cpp ${TEZO_METAL_GENERATED}/kernels.metal tezo_metallib)
