// What the stand-in's source compiler reads from a kernel source text: every kernel function
// by its host name, the address space or index attribute of each parameter, and whether the
// kernel meets its other threads (a barrier or SIMD-group operation in its body or in a
// function it calls), which decides between loops and fibers.
//
// Kernels are written as `kernel void NAME(...) { ... }`, instantiated from a template kernel
// by TEZO_HOST_NAME(NAME, TYPE, FUNCTION<ARGS>). Parameters carry an address space (device,
// constant, threadgroup) or one index attribute; argument slots follow the order of
// declaration.
#pragma once

#include "metal/mtl/standin/simt.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tezo::mtl {

struct scanned_param {
    enum space_t : uint8_t { device, constant, threadgroup, index } space;
    sim::index_attr attr;  // index parameters
};

struct scanned_kernel {
    std::string name;
    std::vector<scanned_param> params;
    bool fibers;  // meets other threads
};

// Reads every kernel of the len bytes at text. False with a message in error when a kernel's
// declaration cannot be read.
bool scan_kernel_source(const char * text, size_t len, std::vector<scanned_kernel> & kernels, std::string & error);

} // namespace tezo::mtl
