/*
 * Implements a buffer type on heap memory that the framework can reach only through function
 * tables. The device_buffer_type constructor fills the type's table and points its context at the
 * object; buft_alloc and wrap then give each buffer its own table and a device_memory record.
 * Callbacks go from the buffer to its type to the owning object, so the buffers of one type share
 * its options and its call counts. The object must therefore outlive its buffers.
 */
#include "support/device_buffer.h"

#include <cstdlib>
#include <cstring>

namespace vk_test {
namespace {

device_buffer_type & owner(tezo_backend_buffer_type * buft) {
    return *static_cast<device_buffer_type *>(buft->context);
}

device_buffer_type & owner(tezo_backend_buffer * buffer) {
    return owner(buffer->buft);
}

// The context of one buffer: its memory (also the clear target), from the heap unless wrapped.
struct device_memory {
    void * block;
    size_t size;
    bool   wrapped;
};

const char * buffer_name(tezo_backend_buffer * buffer) {
    return owner(buffer).options.name;
}

void buffer_free(tezo_backend_buffer * buffer) {
    auto * mem = static_cast<device_memory *>(buffer->context);
    if (!mem->wrapped) {
        owner(buffer).calls.frees++;
        free(mem->block);
    }
    delete mem;
}

void * buffer_base(tezo_backend_buffer * buffer) {
    auto * mem = static_cast<device_memory *>(buffer->context);
    // Heap blocks start base_offset bytes before the reported base; wrapped memory is reported
    // exactly as the caller passed it.
    return static_cast<char *>(mem->block) + (mem->wrapped ? 0 : owner(buffer).options.base_offset);
}

void buffer_init_tensor(tezo_backend_buffer * buffer, tezo_tensor *) {
    owner(buffer).calls.init_tensors++;
}

void buffer_set(tezo_backend_buffer * buffer, tezo_tensor * tensor, const void * data, size_t offset, size_t size) {
    device_calls & calls = owner(buffer).calls;
    calls.sets++;
    calls.last_set_data = data;
    calls.last_set_offset = offset;
    calls.last_set_size = size;
    memcpy(static_cast<char *>(tensor->data) + offset, data, size);
}

void buffer_get(tezo_backend_buffer * buffer, const tezo_tensor * tensor, void * data, size_t offset, size_t size) {
    device_calls & calls = owner(buffer).calls;
    calls.gets++;
    calls.last_get_data = data;
    calls.last_get_offset = offset;
    calls.last_get_size = size;
    memcpy(data, static_cast<const char *>(tensor->data) + offset, size);
}

bool buffer_cpy(tezo_backend_buffer * buffer, const tezo_tensor * src, tezo_tensor * dst) {
    owner(buffer).calls.copies++;
    // A view is judged by the tensor it looks into, since that is where the buffer is looked up.
    const tezo_tensor * holder = src->view_src != nullptr ? src->view_src : src;
    // The test compares types, not buffers, so two buffers of the same device_buffer_type copy
    // directly. For another source the answer is false and dst is left untouched, though the call
    // is already counted.
    if (holder->buffer == nullptr || holder->buffer->buft != buffer->buft) {
        return false;
    }
    memcpy(dst->data, src->data, tezo_nbytes(src));
    return true;
}

void buffer_clear(tezo_backend_buffer * buffer, uint8_t value) {
    device_calls & calls = owner(buffer).calls;
    calls.clears++;
    calls.last_clear_value = value;
    auto * mem = static_cast<device_memory *>(buffer->context);
    // For a heap block the size includes the base_offset bytes, so those in front of the base are
    // cleared too.
    memset(mem->block, value, mem->size);
}

void buffer_reset(tezo_backend_buffer * buffer) {
    owner(buffer).calls.resets++;
}

const char * buft_name(tezo_backend_buffer_type * buft) {
    return owner(buft).options.name;
}

tezo_backend_buffer_i buffer_iface(const device_options & options) {
    tezo_backend_buffer_i iface = {};
    iface.get_name = buffer_name;
    iface.free_buffer = buffer_free;
    iface.get_base = buffer_base;
    iface.set_tensor = buffer_set;
    iface.get_tensor = buffer_get;
    iface.clear = buffer_clear;
    if (options.direct_copy) {
        iface.cpy_tensor = buffer_cpy;
    }
    if (options.hooks) {
        iface.init_tensor = buffer_init_tensor;
        iface.reset = buffer_reset;
    }
    return iface;
}

tezo_backend_buffer * buft_alloc(tezo_backend_buffer_type * buft, size_t size) {
    device_buffer_type & type = owner(buft);
    // The index is the count before this attempt: fail_alloc_at = 0 fails the first call, and the
    // default of -1 matches none.
    const int index = type.calls.allocs++;
    type.calls.alloc_sizes.push_back(size);
    if (index == type.options.fail_alloc_at) {
        return nullptr;
    }

    const size_t total = size + type.options.base_offset;
    void * block = nullptr;
    // The 64-byte alignment makes base_offset exact: an offset of 32 gives a base that is 32 past
    // a multiple of 64. A total of 0 asks for 1 byte, because posix_memalign may give a null
    // pointer for size 0.
    if (posix_memalign(&block, 64, total > 0 ? total : 1) != 0) {
        return nullptr;
    }
    // The framework is told the requested size, while the record keeps the total with the offset.
    return tezo_backend_buffer_init(buft, buffer_iface(type.options), new device_memory{ block, total, false }, size);
}

size_t buft_alignment(tezo_backend_buffer_type * buft) {
    return owner(buft).options.alignment;
}

size_t buft_max_size(tezo_backend_buffer_type * buft) {
    return owner(buft).options.max_size;
}

size_t buft_alloc_size(tezo_backend_buffer_type * buft, const tezo_tensor * tensor) {
    return tezo_nbytes(tensor) + owner(buft).options.alloc_pad;
}

bool buft_supports_backend(tezo_backend_buffer_type *, tezo_backend *) {
    return false;
}

} // namespace

device_buffer_type::device_buffer_type(device_options opts) : options(opts), buft_{} {
    buft_.iface.get_name = buft_name;
    buft_.iface.alloc_buffer = buft_alloc;
    buft_.iface.get_alignment = buft_alignment;
    buft_.iface.supports_backend = buft_supports_backend;
    // An operation that is not switched on stays null from buft_{}. This choice is made once,
    // here, so a later change from 0 to a positive max_size or alloc_pad has no effect;
    // direct_copy and hooks are read anew for each buffer.
    if (options.max_size > 0) {
        buft_.iface.get_max_size = buft_max_size;
    }
    if (options.alloc_pad > 0) {
        buft_.iface.get_alloc_size = buft_alloc_size;
    }
    buft_.context = this;
}

tezo_backend_buffer * device_buffer_type::wrap(void * data, size_t size) {
    return tezo_backend_buffer_init(&buft_, buffer_iface(options), new device_memory{ data, size, true }, size);
}

} // namespace vk_test
