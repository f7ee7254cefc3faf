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
  src/metal/mtl/standin.cpp
  src/metal/mtl/command.cpp
  src/metal/mtl/source_scan.cpp
  src/metal/mtl/simt.cpp
  src/metal/mtl/fiber.cpp
  src/metal/mtl/task_pool.cpp
  src/metal/kernels/kernels_host.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/metal_kernels_embed.cpp
)

vk_embed_text(${CMAKE_CURRENT_BINARY_DIR}/metal_kernels_embed.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/src/metal/kernels/kernels.metal tezo_metallib)
