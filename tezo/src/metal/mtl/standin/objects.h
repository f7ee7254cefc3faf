// The stand-in device's own objects, shared by its device and its command execution.
#pragma once

#include "metal/mtl/mtl.h"
#include "metal/mtl/standin/simt.h"
#include "metal/mtl/standin/source_scan.h"
#include "metal/mtl/standin/standin.h"

#include <string>
#include <vector>

namespace tezo::mtl::standin {

// How one kernel parameter is bound.
struct binding {
    enum kind_t : uint8_t { buffer_slot, threadgroup_slot, index } kind;
    uint32_t slot;           // buffer or threadgroup slot
    sim::index_attr attr;    // index parameters
    uint32_t size;           // bytes the kernel reads through a reference (constants)
    uint32_t align;          // of the pointee or referred object
    bool     reference;      // read through a reference: needs size bytes bound
};

class function_impl : public function {
public:
    function_impl(const sim::kernel_entry * entry, scanned_kernel scan) : entry_(entry), scan_(std::move(scan)) {}
    const char * name() const override { return scan_.name.c_str(); }

    const sim::kernel_entry * entry_;
    scanned_kernel scan_;
};

class pipeline_impl : public compute_pipeline_state {
public:
    const char * name() const override { return name_.c_str(); }
    uint32_t max_total_threads_per_threadgroup() const override { return max_threads_; }
    uint32_t thread_execution_width() const override { return sim::simd_width; }

    std::string name_;
    const sim::kernel_entry * entry_ = nullptr;
    std::vector<binding> bindings_;
    std::vector<sim::index_attr> attrs_;  // per parameter, for the simulator
    std::vector<uint32_t> tg_slot_;       // per parameter
    uint32_t n_threadgroup_slots_ = 0;
    bool fibers_ = false;
    uint32_t max_threads_ = 1024;
    uint64_t max_threadgroup_memory_ = 32768;
};

class buffer_impl : public buffer {
public:
    buffer_impl(void * ptr, uint64_t length);
    ~buffer_impl() override;
    void * contents() const override { return ptr_; }
    uint64_t length() const override { return length_; }

private:
    void * ptr_;
    uint64_t length_;
};

// A new command queue with its thread (command.cpp).
command_queue * new_queue();

} // namespace tezo::mtl::standin
