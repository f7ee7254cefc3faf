// Tensor-library services the model library needs that the tensor library does not offer yet
// (backend buffers, NUMA set-up, the quantization tables). Each sits behind one function here so
// the work that builds the service replaces one body and nothing else.
#pragma once

#include <cstdint>

struct tezo_backend_buffer;

// Releases a backend buffer the model owns (tezo_backend_buffer_free).
void vemba_tezo_buffer_free(tezo_backend_buffer * buffer);

// Hands a non-zero NUMA strategy to the tensor library (tezo_numa_init).
void vemba_tezo_numa_init(int32_t strategy);

// Releases the quantization lookup tables (tezo_quantize_free).
void vemba_tezo_quantize_free(void);
