// Shared pieces of the model-loader tests: a small model in every element layout the loader
// cares about, and exception-message matching.
#pragma once

#include "load/model_loader.h"
#include "support/model_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace vk_test {

// Six weights of four types, sizes that are not multiples of the alignment, and a little
// metadata.
inline model_fixture small_model() {
    model_fixture f;
    f.set_str("general.architecture", "vemba")
        .set_str("general.name", "tiny")
        .set_u32("vemba.context_length", 128)
        .add("token_embd.weight", { 64, 10 }, TEZO_TYPE_F16)
        .add("blk.0.attn_norm.weight", { 64 }, TEZO_TYPE_F32)
        .add("blk.0.attn_q.weight", { 64, 64 }, TEZO_TYPE_Q8_0)
        .add("blk.0.ffn_up.weight", { 64, 3 }, TEZO_TYPE_Q4_0)
        .add("output.weight", { 64, 10 }, TEZO_TYPE_F16)
        .add("output_norm.weight", { 5 }, TEZO_TYPE_F32);
    return f;
}

// The message of the runtime error fn throws; fails the test when it throws none.
inline std::string error_of(const std::function<void()> & fn) {
    try {
        fn();
    } catch (const std::exception & e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return "";
}

struct context_deleter {
    void operator()(tezo_context * ctx) const { tezo_free(ctx); }
};
using context_ptr = std::unique_ptr<tezo_context, context_deleter>;

// A context for n tensor headers, with room for their data unless no_alloc.
inline context_ptr make_context(size_t n, size_t data_bytes, bool no_alloc) {
    const size_t size = (n + 1) * tezo_tensor_overhead() + (no_alloc ? 0 : data_bytes + n * 64);
    return context_ptr(tezo_init({ size, nullptr, no_alloc }));
}

} // namespace vk_test
