// Internal to the tensor library: process-wide state shared by the core, the CPU engine and the
// quantization tables.
#pragma once

#include "tezo.h"
#include "core/fp16.h"

// The process-wide spin lock. Guards the context slots, the one-time table construction and the
// building and freeing of the quantization grids. Sections under it are short.
void tezo_critical_section_start(void);
void tezo_critical_section_end(void);

// Built by the first tezo_init, read-only afterwards.
extern tezo_fp16_t tezo_table_gelu_f16[1 << 16];
extern tezo_fp16_t tezo_table_gelu_quick_f16[1 << 16];
extern bool TEZO_OP_HAS_INIT[TEZO_OP_COUNT];
extern bool TEZO_OP_HAS_FINALIZE[TEZO_OP_COUNT];

// NUMA nodes known to the process. Nothing on this platform sets it; zeroed at first init.
extern uint32_t tezo_numa_n_nodes;

// The sizes a pool pays for its own headers.
inline constexpr size_t TEZO_OBJECT_SIZE = sizeof(tezo_object);

// A context of mem_size bytes (0 is taken as 16) that owns its pool, or null when the pool cannot
// be allocated or no context slot is free: for pools whose size a file gives. Prints nothing; pair
// with tezo_free.
tezo_context * tezo_init_or_null(uint64_t mem_size, bool no_alloc);

// Stops the process after a failed pool allocation, in the manner of a failed assertion.
[[noreturn]] void tezo_out_of_pool(const char * what);

