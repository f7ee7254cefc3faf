// Shared pieces of the backend-framework tests.
#pragma once

#include "support/device_buffer.h"
#include "tezo-alloc.h"
#include "tezo-backend.h"

#include <regex>
#include <string>

namespace backend_test {

using vk_test::device_buffer_type;
using vk_test::device_options;

// The death-test pattern of a failed check whose condition text is exactly cond.
inline std::string assert_regex(const std::string & cond) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return "TEZO_ASSERT: [^\n]*:[0-9]+: " + std::regex_replace(cond, special, R"(\$&)") + "\n";
}

// A context of tensor headers only, freed with the object.
struct header_ctx {
    tezo_context * ctx;

    explicit header_ctx(size_t n_tensors = 16)
        : ctx(tezo_init({ n_tensors * tezo_tensor_overhead() + tezo_graph_overhead(), nullptr, true })) {}
    ~header_ctx() { tezo_free(ctx); }
    header_ctx(const header_ctx &) = delete;
    header_ctx & operator=(const header_ctx &) = delete;

    tezo_tensor * f32(int64_t n, const char * name = "t") {
        return tezo_set_name(tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, n), name);
    }
};

// Owns a buffer for the length of a test.
struct buffer_holder {
    tezo_backend_buffer * buffer;
    explicit buffer_holder(tezo_backend_buffer * b) : buffer(b) {}
    ~buffer_holder() { tezo_backend_buffer_free(buffer); }
    buffer_holder(const buffer_holder &) = delete;
    buffer_holder & operator=(const buffer_holder &) = delete;
};

// Places an unplaced tensor at the base of buffer.
inline void place_at_base(tezo_backend_buffer * buffer, tezo_tensor * t) {
    tezo_backend_tensor_alloc(buffer, t, tezo_backend_buffer_get_base(buffer));
}

} // namespace backend_test
