// A second backend for tests: it computes through the CPU engine but has its own identity, a
// buffer type of its own that says it is not host memory, operations it may refuse or ask to
// take over, and events; every call it receives is counted. So the scheduler's splitting, copying
// and pipelining paths run on a machine with only the CPU.
#pragma once

#include "tezo-backend.h"

#include <functional>
#include <string>
#include <vector>

namespace vk_test {

struct test_backend_options {
    const char * name = "ALT";
    size_t alignment = 64;
    std::function<bool(const tezo_tensor *)> supports_op;  // empty: every operation
    std::function<bool(const tezo_tensor *)> offload_op;   // empty: the backend has no offload_op
    bool events = false;                                   // the backend makes events
    int  fail_alloc_at = -1;    // the buffer allocation with this index (from 0) fails
    int  fail_compute_at = -1;  // the graph computation with this index (from 0) fails
};

struct test_backend_calls {
    std::vector<int> compute_nodes;  // nodes per graph computation, in order
    std::vector<std::string> computed;  // names of the computed nodes, in order
    int synchronizes = 0;
    int allocs = 0;
    std::vector<size_t> alloc_sizes;
    int events_made = 0;
    int event_records = 0;
    int event_waits = 0;
    int event_synchronizes = 0;
    int sets = 0;  // writes into its buffers
    int gets = 0;  // reads from its buffers
};

class test_backend {
public:
    explicit test_backend(test_backend_options options = {});
    ~test_backend();
    test_backend(const test_backend &) = delete;
    test_backend & operator=(const test_backend &) = delete;

    tezo_backend * get() { return backend_; }
    tezo_backend_buffer_type * buft() { return &buft_; }
    tezo_backend * engine() { return cpu_; }  // the CPU backend that does the work

    test_backend_options options;
    test_backend_calls calls;

private:
    tezo_backend_buffer_type buft_;
    tezo_backend * backend_;
    tezo_backend * cpu_;  // the engine that does the work
    tezo_guid guid_;
};

} // namespace vk_test
