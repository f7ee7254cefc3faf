// The simulator's test kernels: their source text and their C++ build.
#pragma once

#include "metal/mtl/standin/simt.h"

#include <cstddef>

extern "C" const char tezo_test_sim_kernels_start[];
extern "C" const char * const tezo_test_sim_kernels_end;

const tezo::mtl::sim::kernel_entry * sim_test_entries(size_t * n);
