// mtl: the GPU object model that the Metal backend's host code calls, written from what that
// code needs: a device with its GPU families and limits, page-aligned buffers over host memory,
// a library of kernel functions made from a kernel source text, compute pipelines, a command
// queue whose command buffers run in the order they were enqueued, compute encoders that bind
// argument slots and dispatch grids of threadgroups, a concurrent dispatch queue and a capture
// manager.
//
// On this machine one implementation stands behind it, in standin/: a stand-in device that runs
// the kernels compiled into this program (the kernel source is also C++) on a SIMT simulator.
// The stand-in exists only when asked for: the environment variable TEZO_METAL_STANDIN names
// its GPU family ("apple7" and the other "appleN", "metal3" or "none"); without it there is no
// device at all (standin/standin.h has its settings). An implementation over a real GPU would
// stand beside it, in a folder of its own; writing one needs a machine with a GPU.
//
// Ownership: every object is reference-counted. A function named new_... or create_... returns
// one reference that the caller gives back with release(); retain() adds one. Getters return
// borrowed pointers. Devices, libraries, pipelines and buffers may be used from any thread;
// one encoder or command buffer is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tezo::mtl {

class object {
public:
    object() = default;
    object(const object &) = delete;
    object & operator=(const object &) = delete;

    void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Deletes the object with its last reference. Null-safe through mtl::release.
    void release();

protected:
    virtual ~object() = default;

private:
    std::atomic<int> refs_{ 1 };
};

// Drops a reference; null is ignored.
inline void release(object * o) {
    if (o != nullptr) {
        o->release();
    }
}

struct size3 {
    uint64_t x, y, z;
};

// GPU family numbers as the platform numbers them: Apple N is 1000 + N, Common N 3000 + N,
// Metal 3 is 5001.
constexpr int family_apple(int n) { return 1000 + n; }
constexpr int family_common(int n) { return 3000 + n; }
constexpr int family_metal3 = 5001;

// An error object: what failed, in words.
class error : public object {
public:
    explicit error(std::string description) : description_(std::move(description)) {}
    const char * description() const { return description_.c_str(); }
    const char * localized_description() const { return description_.c_str(); }

private:
    std::string description_;
};

class buffer;
class function;
class library;
class compute_pipeline_state;
class command_queue;
class command_buffer;
class compute_command_encoder;

// Preprocessor macros handed to the source compiler (name, value).
struct compile_options {
    std::vector<std::pair<std::string, std::string>> preprocessor_macros;
};

class device : public object {
public:
    virtual const char * name() const = 0;
    virtual bool supports_family(int family) const = 0;
    virtual bool has_unified_memory() const = 0;
    virtual uint64_t recommended_max_working_set_size() const = 0;
    // The largest length of one buffer.
    virtual uint64_t max_buffer_length() const = 0;
    virtual uint64_t max_threadgroup_memory_length() const = 0;
    // Bytes of all buffers alive on the GPU now.
    virtual uint64_t current_allocated_size() const = 0;

    virtual command_queue * new_command_queue() = 0;
    // A buffer over length bytes of host memory at ptr, without copying, shared by CPU and GPU;
    // the memory stays the caller's. Null when ptr or length is not a multiple of the page
    // size, length is 0 or above max_buffer_length.
    virtual buffer * new_buffer_no_copy(void * ptr, uint64_t length) = 0;
    // Compiles a kernel source text (len bytes, UTF-8). Null with *err set (when err is not
    // null; the caller releases it) when the source does not compile.
    virtual library * new_library_with_source(const char * source, size_t len, const compile_options & options,
                                              error ** err) = 0;
    // Null with *err set when fn is null or its pipeline cannot be made.
    virtual compute_pipeline_state * new_compute_pipeline_state(function * fn, error ** err) = 0;
};

// The device the system uses, or null when there is none.
device * create_system_default_device();
// Every device of the system (the caller releases each).
std::vector<device *> copy_all_devices();

class buffer : public object {
public:
    virtual void * contents() const = 0;
    virtual uint64_t length() const = 0;
};

class function : public object {
public:
    virtual const char * name() const = 0;
};

class library : public object {
public:
    // The kernel function of that name, or null when the source defines none.
    virtual function * new_function(const char * name) = 0;
};

class compute_pipeline_state : public object {
public:
    virtual const char * name() const = 0;
    virtual uint32_t max_total_threads_per_threadgroup() const = 0;
    virtual uint32_t thread_execution_width() const = 0;
};

enum class command_buffer_status : unsigned long {
    not_enqueued = 0,
    enqueued = 1,
    committed = 2,
    scheduled = 3,
    completed = 4,
    error = 5,
};

// Serial: each dispatch of an encoder sees the results of the ones before it.
enum class dispatch_type { serial, concurrent };

// A queue must outlive the work of its command buffers: release it after they completed.
class command_queue : public object {
public:
    // A new command buffer of this queue; it does not keep the objects it is given alive.
    virtual command_buffer * command_buffer_with_unretained_references() = 0;
};

// Command buffers of one queue run one after the other in the order they were enqueued
// (a commit enqueues a buffer not yet enqueued), each as soon as it is committed and the ones
// before it have completed.
class command_buffer : public object {
public:
    virtual void enqueue() = 0;
    // One encoder at a time; the buffer keeps what it records.
    virtual compute_command_encoder * compute_command_encoder_with_descriptor(dispatch_type type) = 0;
    virtual void commit() = 0;
    virtual void wait_until_completed() = 0;
    virtual command_buffer_status status() const = 0;
    // Why the buffer ended in the error status (borrowed), or null.
    virtual const error * get_error() const = 0;
};

// Argument slots: 31 buffer slots (buffers and inline bytes share them) and 31 threadgroup
// memory slots. A kernel's buffer arguments take the slots in their order of declaration.
constexpr uint32_t max_buffer_slots = 31;
constexpr uint32_t max_threadgroup_slots = 31;

class compute_command_encoder : public object {
public:
    virtual void set_compute_pipeline_state(compute_pipeline_state * pipeline) = 0;
    // A null buffer leaves the slot unbound.
    virtual void set_buffer(buffer * buf, uint64_t offset, uint32_t index) = 0;
    // Copies length bytes into the command buffer.
    virtual void set_bytes(const void * bytes, size_t length, uint32_t index) = 0;
    virtual void set_threadgroup_memory_length(size_t length, uint32_t index) = 0;
    virtual void dispatch_threadgroups(size3 threadgroups, size3 threads_per_threadgroup) = 0;
    virtual void push_debug_group(const char * name) = 0;
    virtual void pop_debug_group() = 0;
    virtual void end_encoding() = 0;
};

// A concurrent dispatch queue over a pool of worker threads.
class dispatch_queue : public object {
public:
    // Runs fn(0) .. fn(n - 1), possibly at the same time, and returns when all have returned.
    virtual void apply(size_t n, const std::function<void(size_t)> & fn) = 0;
};

dispatch_queue * dispatch_queue_create_concurrent(const char * label);

// Captures of GPU work for a debugger. Nothing is recorded here; a capture only starts and stops.
class capture_manager {
public:
    static capture_manager & shared();
    // False with *err set when a capture is already running.
    bool start_capture(object * capture_object, error ** err);
    void stop_capture();
    bool is_capturing() const;

private:
    std::atomic<bool> capturing_{ false };
};

// Page-granular, zero-filled memory from the virtual-memory system; null on failure.
void * vm_allocate(size_t size);
void   vm_deallocate(void * ptr, size_t size);
size_t page_size();

} // namespace tezo::mtl
