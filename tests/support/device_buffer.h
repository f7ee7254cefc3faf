// A buffer type of non-host memory for tests: it says it is not host memory (no is_host), so the
// framework must reach its data through the buffer's operations, which copy plainly and count
// every call. Options switch the optional operations on and make allocations fail on demand.
#pragma once

#include "tezo-backend.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vk_test {

struct device_options {
    const char * name = "DEVICE";
    size_t alignment = 32;
    size_t max_size = 0;        // 0: the type has no get_max_size
    size_t alloc_pad = 0;       // above 0: get_alloc_size answers tezo_nbytes + alloc_pad
    size_t base_offset = 0;     // the base lies this many bytes past an aligned address
    bool   direct_copy = false; // buffers copy directly from other buffers of this type
    bool   hooks = false;       // buffers have init_tensor and reset
    int    fail_alloc_at = -1;  // the allocation with this index (from 0) fails
};

// What the type and its buffers were asked to do.
struct device_calls {
    int allocs = 0;                  // attempts, failed ones included
    std::vector<size_t> alloc_sizes; // sizes requested, failed ones included
    int frees = 0;
    int sets = 0;
    int gets = 0;
    int copies = 0;                  // cpy_tensor calls, answered true or false
    int clears = 0;
    int init_tensors = 0;
    int resets = 0;
    const void * last_set_data = nullptr;
    size_t last_set_offset = 0;
    size_t last_set_size = 0;
    void * last_get_data = nullptr;
    size_t last_get_offset = 0;
    size_t last_get_size = 0;
    uint8_t last_clear_value = 0;
};

class device_buffer_type {
public:
    explicit device_buffer_type(device_options options = {});
    device_buffer_type(const device_buffer_type &) = delete;
    device_buffer_type & operator=(const device_buffer_type &) = delete;

    tezo_backend_buffer_type * get() { return &buft_; }
    // A buffer of this type over size bytes at data that the caller keeps owning (its base is
    // data); freeing it leaves the memory alone. Counted neither as an allocation nor as a free.
    tezo_backend_buffer * wrap(void * data, size_t size);

    device_options options;
    device_calls calls;

private:
    tezo_backend_buffer_type buft_;
};

} // namespace vk_test
