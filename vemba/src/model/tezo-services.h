// Tensor-library services the model library reaches through one function each (backend buffers,
// NUMA set-up, the quantization tables), so that the work that builds a service the tensor
// library does not offer yet replaces one body and nothing else.
#pragma once

#include <cstdint>

struct tezo_backend_buffer;

// Releases a backend buffer the model owns (tezo_backend_buffer_free).
void vemba_tezo_buffer_free(tezo_backend_buffer * buffer);

// Hands a non-zero NUMA strategy to the tensor library (tezo_numa_init).
void vemba_tezo_numa_init(int32_t strategy);

// Releases the quantization lookup tables (tezo_quantize_free).
void vemba_tezo_quantize_free(void);
