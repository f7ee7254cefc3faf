// Tensor-library services the model library reaches through one function each (backend buffers,
// NUMA set-up, the quantization tables), so that the work that builds a service the tensor
// library does not offer yet replaces one body and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

struct tezo_backend_buffer;
struct tezo_tensor;

// Releases a backend buffer the model owns (tezo_backend_buffer_free).
void vemba_tezo_buffer_free(tezo_backend_buffer * buffer);

// Hands a non-zero NUMA strategy to the tensor library (tezo_numa_init).
void vemba_tezo_numa_init(int32_t strategy);

// Releases the quantization lookup tables (tezo_quantize_free).
void vemba_tezo_quantize_free(void);

// True when the tensor library knows more than one NUMA node (tezo_is_numa).
bool vemba_tezo_is_numa(void);

// The model loader's view of backend buffers. Callers handle tensors without a buffer (plain host
// memory) themselves and pass only real buffers here.

// Whether the buffer is host memory the loader may read into (tezo_backend_buffer_is_host).
bool   vemba_tezo_buffer_is_host(const tezo_backend_buffer * buffer);
// The alignment the buffer needs for tensor data (tezo_backend_buffer_get_alignment).
size_t vemba_tezo_buffer_alignment(const tezo_backend_buffer * buffer);
// Places an unplaced tensor at addr inside the buffer (tezo_backend_tensor_alloc).
void   vemba_tezo_tensor_alloc(tezo_backend_buffer * buffer, tezo_tensor * tensor, void * addr);
// Copies size bytes into the tensor's data at offset, wherever its buffer lives
// (tezo_backend_tensor_set).
void   vemba_tezo_tensor_set(tezo_tensor * tensor, const void * data, size_t offset, size_t size);
