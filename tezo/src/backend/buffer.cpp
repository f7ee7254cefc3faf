// Buffer types and buffers: the wrappers that every caller goes through, each supplying the
// default of an operation the implementation leaves out.
#include "tezo-backend.h"

#include <cstdint>
#include <cstdlib>

const char * tezo_backend_buft_name(tezo_backend_buffer_type * buft) {
    return buft->iface.get_name(buft);
}

// A null result means failure, and the CPU type returns it for a size that would wrap as well as
// for lack of memory.
tezo_backend_buffer * tezo_backend_buft_alloc_buffer(tezo_backend_buffer_type * buft, size_t size) {
    return buft->iface.alloc_buffer(buft, size);
}

size_t tezo_backend_buft_get_alignment(tezo_backend_buffer_type * buft) {
    return buft->iface.get_alignment(buft);
}

// Without the operation the limit is SIZE_MAX, meaning the type sets none.
size_t tezo_backend_buft_get_max_size(tezo_backend_buffer_type * buft) {
    if (buft->iface.get_max_size != nullptr) {
        return buft->iface.get_max_size(buft);
    }
    return SIZE_MAX;
}

// The default is the tensor's plain byte count, before padding. The linear allocator rounds it up
// itself: 100 bytes at an alignment of 32 advance its offset by 128.
size_t tezo_backend_buft_get_alloc_size(tezo_backend_buffer_type * buft, const tezo_tensor * tensor) {
    if (buft->iface.get_alloc_size != nullptr) {
        return buft->iface.get_alloc_size(buft, tensor);
    }
    return tezo_nbytes(tensor);
}

bool tezo_backend_buft_supports_backend(tezo_backend_buffer_type * buft, tezo_backend * backend) {
    return buft->iface.supports_backend(buft, backend);
}

bool tezo_backend_buft_is_host(tezo_backend_buffer_type * buft) {
    if (buft->iface.is_host != nullptr) {
        return buft->iface.is_host(buft);
    }
    return false;
}

// The table is copied into the record. On a null return the context still belongs to the caller,
// which must release it, as cpu_buft_alloc_buffer does.
tezo_backend_buffer * tezo_backend_buffer_init(tezo_backend_buffer_type * buft, tezo_backend_buffer_i iface,
                                               void * context, size_t size) {
    auto * buffer = static_cast<tezo_backend_buffer *>(malloc(sizeof(tezo_backend_buffer)));
    if (buffer == nullptr) {
        return nullptr;
    }
    *buffer = tezo_backend_buffer{ iface, buft, context, size, TEZO_BACKEND_BUFFER_USAGE_ANY };
    return buffer;
}

void tezo_backend_buffer_free(tezo_backend_buffer * buffer) {
    if (buffer == nullptr) {
        return;
    }
    // The hook runs before the record is freed because it reads the context from it. Buffers over
    // caller memory have no hook, so only their record goes.
    if (buffer->iface.free_buffer != nullptr) {
        buffer->iface.free_buffer(buffer);
    }
    free(buffer);
}

const char * tezo_backend_buffer_name(tezo_backend_buffer * buffer) {
    return buffer->iface.get_name(buffer);
}

// This can exceed the size asked for: the CPU type adds one alignment to each request, and a
// multi-buffer reports the sum of its parts.
size_t tezo_backend_buffer_get_size(tezo_backend_buffer * buffer) {
    return buffer->size;
}

// Not for multi-buffers, whose table has no get_base; ask the buffers they combine.
void * tezo_backend_buffer_get_base(tezo_backend_buffer * buffer) {
    void * base = buffer->iface.get_base(buffer);
    // Placement measures every address from the base, so a buffer without one is unusable.
    TEZO_ASSERT(base != NULL && "backend buffer base cannot be NULL");
    return base;
}

tezo_backend_buffer_type * tezo_backend_buffer_get_type(tezo_backend_buffer * buffer) {
    return buffer->buft;
}

size_t tezo_backend_buffer_get_alignment(tezo_backend_buffer * buffer) {
    return tezo_backend_buft_get_alignment(buffer->buft);
}

// The limit of the type for one buffer, not the space left in this one.
size_t tezo_backend_buffer_get_max_size(tezo_backend_buffer * buffer) {
    return tezo_backend_buft_get_max_size(buffer->buft);
}

size_t tezo_backend_buffer_get_alloc_size(tezo_backend_buffer * buffer, const tezo_tensor * tensor) {
    return tezo_backend_buft_get_alloc_size(buffer->buft, tensor);
}

bool tezo_backend_buffer_is_host(tezo_backend_buffer * buffer) {
    return tezo_backend_buft_is_host(buffer->buft);
}

void tezo_backend_buffer_init_tensor(tezo_backend_buffer * buffer, tezo_tensor * tensor) {
    if (buffer->iface.init_tensor != nullptr) {
        buffer->iface.init_tensor(buffer, tensor);
    }
}

// There is no default here, so each implementation that may be cleared must supply the operation.
// A multi-buffer passes the value on to its parts.
void tezo_backend_buffer_clear(tezo_backend_buffer * buffer, uint8_t value) {
    buffer->iface.clear(buffer, value);
}

void tezo_backend_buffer_reset(tezo_backend_buffer * buffer) {
    if (buffer->iface.reset != nullptr) {
        buffer->iface.reset(buffer);
    }
}

void tezo_backend_buffer_set_usage(tezo_backend_buffer * buffer, tezo_backend_buffer_usage usage) {
    buffer->usage = usage;
    // The scheduler looks at the buffer each tensor names, which for a multi-buffer's tensors is
    // one of the combined buffers.
    if (tezo_backend_buffer_is_multi_buffer(buffer)) {
        // This calls tezo_backend_buffer_set_usage on each part, so a multi-buffer nested in
        // another is reached too.
        tezo_backend_multi_buffer_set_usage(buffer, usage);
    }
}

bool tezo_backend_buffer_copy_tensor(const tezo_tensor * src, tezo_tensor * dst) {
    // A view's bytes lie in its source's buffer, so that buffer's implementation is the one to
    // ask.
    tezo_backend_buffer * dst_buf = dst->view_src != nullptr ? dst->view_src->buffer : dst->buffer;
    if (dst_buf->iface.cpy_tensor != nullptr) {
        return dst_buf->iface.cpy_tensor(dst_buf, src, dst);
    }
    // False means nothing was copied and the caller must move the bytes another way. The CPU
    // operation also returns it when the source is not in host memory.
    return false;
}
