// Multi-buffers: one handle that owns several buffers of one type, so that a context placed
// over several buffers is still held, used and freed as one.
#include "tezo-backend.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct tezo_backend_multi_buffer_context {
    tezo_backend_buffer ** buffers;
    size_t                 n_buffers;
};

tezo_backend_multi_buffer_context * multi_context(tezo_backend_buffer * buffer) {
    return static_cast<tezo_backend_multi_buffer_context *>(buffer->context);
}

const char * multi_buffer_get_name(tezo_backend_buffer * buffer) {
    return tezo_backend_buffer_name(multi_context(buffer)->buffers[0]);
}

void multi_buffer_free_buffer(tezo_backend_buffer * buffer) {
    tezo_backend_multi_buffer_context * ctx = multi_context(buffer);
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        tezo_backend_buffer_free(ctx->buffers[i]);
    }
    free(ctx->buffers);
    delete ctx;
}

void multi_buffer_clear(tezo_backend_buffer * buffer, uint8_t value) {
    tezo_backend_multi_buffer_context * ctx = multi_context(buffer);
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        tezo_backend_buffer_clear(ctx->buffers[i], value);
    }
}

// No base and no transfers: tensors lie in the combined buffers, never in this one.
constexpr tezo_backend_buffer_i multi_buffer_i = {
    /* .get_name    = */ multi_buffer_get_name,
    /* .free_buffer = */ multi_buffer_free_buffer,
    /* .get_base    = */ nullptr,
    /* .init_tensor = */ nullptr,
    /* .set_tensor  = */ nullptr,
    /* .get_tensor  = */ nullptr,
    /* .cpy_tensor  = */ nullptr,
    /* .clear       = */ multi_buffer_clear,
    /* .reset       = */ nullptr,
};

} // namespace

tezo_backend_buffer * tezo_backend_multi_buffer_alloc_buffer(tezo_backend_buffer ** buffers, size_t n_buffers) {
    // The record takes its type and its name from the first buffer.
    TEZO_ASSERT(n_buffers > 0);
    auto * ctx = new tezo_backend_multi_buffer_context;
    ctx->n_buffers = n_buffers;
    ctx->buffers = static_cast<tezo_backend_buffer **>(malloc(n_buffers * sizeof(tezo_backend_buffer *)));
    TEZO_ASSERT(ctx->buffers != NULL);

    size_t total_size = 0;
    for (size_t i = 0; i < n_buffers; i++) {
        ctx->buffers[i] = buffers[i];
        total_size += tezo_backend_buffer_get_size(buffers[i]);
    }
    tezo_backend_buffer * buffer = tezo_backend_buffer_init(buffers[0]->buft, multi_buffer_i, ctx, total_size);
    TEZO_ASSERT(buffer != NULL);
    return buffer;
}

bool tezo_backend_buffer_is_multi_buffer(tezo_backend_buffer * buffer) {
    return buffer->iface.get_name == multi_buffer_get_name;
}

void tezo_backend_multi_buffer_set_usage(tezo_backend_buffer * buffer, tezo_backend_buffer_usage usage) {
    TEZO_ASSERT(tezo_backend_buffer_is_multi_buffer(buffer));
    tezo_backend_multi_buffer_context * ctx = multi_context(buffer);
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        tezo_backend_buffer_set_usage(ctx->buffers[i], usage);
    }
}
