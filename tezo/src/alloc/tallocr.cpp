// The linear allocator: fills one buffer front to back at the buffer's alignment.
#include "tezo-alloc.h"

#include <cstdint>
#include <cstdio>

tezo_tallocr tezo_tallocr_new(tezo_backend_buffer * buffer) {
    void * base = tezo_backend_buffer_get_base(buffer);
    const size_t align = tezo_backend_buffer_get_alignment(buffer);

    // Start at the first aligned address at or after the base.
    const size_t offset = (align - (uintptr_t) base % align) % align;
    return tezo_tallocr{ buffer, base, align, offset };
}

void tezo_tallocr_alloc(tezo_tallocr * talloc, tezo_tensor * tensor) {
    const size_t size = TEZO_PAD(tezo_backend_buffer_get_alloc_size(talloc->buffer, tensor), talloc->alignment);
    const size_t buffer_size = tezo_backend_buffer_get_size(talloc->buffer);
    // Compared without forming offset + size, which could wrap for a huge tensor.
    if (talloc->offset > buffer_size || size > buffer_size - talloc->offset) {
        const size_t available = talloc->offset <= buffer_size ? buffer_size - talloc->offset : 0;
        fprintf(stderr, "%s: not enough space in the buffer to allocate %s (needed %zu, available %zu)\n",
                "tezo_tallocr_alloc", tensor->name, size, available);
        TEZO_ASSERT(!"not enough space in the buffer");
    }

    void * addr = (char *) talloc->base + talloc->offset;
    talloc->offset += size;
    tezo_backend_tensor_alloc(talloc->buffer, tensor, addr);
}
