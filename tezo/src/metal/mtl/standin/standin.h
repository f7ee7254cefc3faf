// The stand-in device behind the mtl interface (mtl.h): it runs the kernels compiled into this
// program (the kernel source is also C++) on a SIMT simulator (simt.h). This header holds what
// its users set: the GPU family it reports, switches for tests, an observer of its dispatches,
// and the C++ build of each kernel source its source compiler accepts.
#pragma once

#include "metal/mtl/mtl.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tezo::mtl {

struct standin_config {
    int  apple_family = 7;     // the highest Apple family (0: none)
    bool metal3 = true;        // the Metal 3 family
    uint64_t max_buffer_length = 4ull << 30;
    uint64_t recommended_max_working_set_size = 16ull << 30;
    uint64_t max_threadgroup_memory_length = 32768;
    uint32_t max_threads_per_threadgroup = 1024;
    // Test switches: the source compiler refuses every source; pipeline creation fails for the
    // functions named here.
    bool fail_library = false;
    std::vector<std::string> fail_pipelines;
};

constexpr const char * standin_env_name = "TEZO_METAL_STANDIN";

// Reads the family named by value ("appleN" for N from 1 to 9, with Metal 3 from Apple7 on;
// "metal3"; "none") into config, keeping the other fields. False for any other value.
bool standin_parse_family(const char * value, standin_config * config);

// The configuration a device created now gets: the one set by standin_set_config, else the
// environment's. False when there is no device (the variable is not set or names no family; a
// value that names none is reported on standard error once).
bool standin_current_config(standin_config * config);

// Overrides the environment for devices created from now on; null goes back to it. For tests.
void standin_set_config(const standin_config * config);

// One dispatch as the stand-in runs it: the kernel, the grid of threadgroups, the threadgroup
// size and the threadgroup memory of all slots together.
struct dispatch_record {
    std::string kernel;
    size3 grid;
    size3 threads;
    uint64_t threadgroup_memory;
};

// Hands every dispatch run from now on to observer before it runs (on the command queues'
// threads, each queue's dispatches in the order they run); an empty observer stops. For tests.
void standin_set_dispatch_observer(std::function<void(const dispatch_record &)> observer);

namespace sim {
struct kernel_entry;  // simt.h
}

// Makes the C++ build of a kernel source known to the stand-in's source compiler: a source
// text of len bytes compiles to the entries whose names it defines. The text and the entries
// must live as long as the process. Registering the same text again does nothing.
void register_compiled_source(const char * text, size_t len, const sim::kernel_entry * entries, size_t n_entries);

} // namespace tezo::mtl
