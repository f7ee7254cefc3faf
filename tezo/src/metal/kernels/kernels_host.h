// The embedded kernel source and its C++ build.
#pragma once

#include "metal/mtl/standin/simt.h"

#include <cstddef>

// The kernel source text, embedded whole: tezo_metallib_end - tezo_metallib_start bytes, not
// terminated.
extern "C" const char tezo_metallib_start[];
extern "C" const char * const tezo_metallib_end;

// Every kernel function of that source as the C++ build has it, in pipeline-slot order; *n
// receives the count.
const tezo::mtl::sim::kernel_entry * tezo_metal_kernel_entries(size_t * n);
