# The bottom of the library: the lists of kernels (row kernels, quantized formats), their
# declarations in every instruction set, and CPU detection with the one choice of kernels made
# from it. Nothing here includes anything but itself and the public headers.
list(APPEND TEZO_SOURCES
  src/kernels/isa.cpp
)
