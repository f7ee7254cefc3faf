// Tensor data in buffers: placing a tensor or a view, and moving bytes between host memory,
// buffers and other tensors.
#include "tezo-backend.h"

#include <cstdlib>

namespace {

// A view's data lives in its source's buffer, whether or not the view was given a buffer.
tezo_backend_buffer * data_buffer(const tezo_tensor * tensor) {
    return tensor->view_src != nullptr ? tensor->view_src->buffer : tensor->buffer;
}

// The buffer whose type says whether the tensor's memory is host memory: its own when placed,
// else the one holding its data (a view nobody placed yet).
tezo_backend_buffer * placed_buffer(const tezo_tensor * tensor) {
    return tensor->buffer != nullptr ? tensor->buffer : data_buffer(tensor);
}

} // namespace

void tezo_backend_tensor_alloc(tezo_backend_buffer * buffer, tezo_tensor * tensor, void * addr) {
    TEZO_ASSERT(tensor->buffer == NULL);
    TEZO_ASSERT(tensor->data == NULL);
    TEZO_ASSERT(tensor->view_src == NULL);
    TEZO_ASSERT(addr >= tezo_backend_buffer_get_base(buffer));
    // Measured as distances from the base so that no sum can wrap around.
    const size_t offs = (size_t) ((char *) addr - (char *) tezo_backend_buffer_get_base(buffer));
    TEZO_ASSERT(offs <= tezo_backend_buffer_get_size(buffer) &&
                tezo_backend_buffer_get_alloc_size(buffer, tensor) <= tezo_backend_buffer_get_size(buffer) - offs);

    tensor->buffer = buffer;
    tensor->data = addr;
    tezo_backend_buffer_init_tensor(buffer, tensor);
}

void tezo_backend_view_init(tezo_backend_buffer * buffer, tezo_tensor * tensor) {
    TEZO_ASSERT(tensor->buffer == NULL);
    TEZO_ASSERT(tensor->view_src != NULL);
    TEZO_ASSERT(tensor->view_src->buffer != NULL);
    TEZO_ASSERT(tensor->view_src->data != NULL);

    tensor->buffer = buffer;
    tensor->data = (char *) tensor->view_src->data + tensor->view_offs;
    tezo_backend_buffer_init_tensor(buffer, tensor);
}

// The range checks compare size and offset with the tensor's size separately, so that an offset
// near SIZE_MAX cannot wrap the sum back into range.

void tezo_backend_tensor_set(tezo_tensor * tensor, const void * data, size_t offset, size_t size) {
    tezo_backend_buffer * buf = data_buffer(tensor);
    TEZO_ASSERT(buf != NULL && "tensor buffer not set");
    TEZO_ASSERT(tensor->data != NULL && "tensor not allocated");
    TEZO_ASSERT(size <= tezo_nbytes(tensor) && offset <= tezo_nbytes(tensor) - size && "tensor write out of bounds");
    if (size == 0) {
        return;
    }
    buf->iface.set_tensor(buf, tensor, data, offset, size);
}

void tezo_backend_tensor_get(const tezo_tensor * tensor, void * data, size_t offset, size_t size) {
    tezo_backend_buffer * buf = data_buffer(tensor);
    TEZO_ASSERT(buf != NULL && "tensor buffer not set");
    TEZO_ASSERT(tensor->data != NULL && "tensor not allocated");
    TEZO_ASSERT(size <= tezo_nbytes(tensor) && offset <= tezo_nbytes(tensor) - size && "tensor read out of bounds");
    if (size == 0) {
        return;
    }
    buf->iface.get_tensor(buf, tensor, data, offset, size);
}

void tezo_backend_tensor_set_async(tezo_backend * backend, tezo_tensor * tensor, const void * data, size_t offset,
                                   size_t size) {
    TEZO_ASSERT(tensor->data != NULL && "tensor not allocated");
    TEZO_ASSERT(size <= tezo_nbytes(tensor) && offset <= tezo_nbytes(tensor) - size && "tensor write out of bounds");
    if (backend->iface.set_tensor_async == nullptr) {
        tezo_backend_tensor_set(tensor, data, offset, size);
        return;
    }
    backend->iface.set_tensor_async(backend, tensor, data, offset, size);
}

void tezo_backend_tensor_get_async(tezo_backend * backend, const tezo_tensor * tensor, void * data, size_t offset,
                                   size_t size) {
    TEZO_ASSERT(tensor->data != NULL && "tensor not allocated");
    TEZO_ASSERT(size <= tezo_nbytes(tensor) && offset <= tezo_nbytes(tensor) - size && "tensor read out of bounds");
    if (backend->iface.get_tensor_async == nullptr) {
        tezo_backend_tensor_get(tensor, data, offset, size);
        return;
    }
    backend->iface.get_tensor_async(backend, tensor, data, offset, size);
}

void tezo_backend_tensor_copy(tezo_tensor * src, tezo_tensor * dst) {
    TEZO_ASSERT(tezo_are_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) {
        return;
    }
    if (tezo_backend_buffer_is_host(placed_buffer(src))) {
        tezo_backend_tensor_set(dst, src->data, 0, tezo_nbytes(src));
    } else if (tezo_backend_buffer_is_host(placed_buffer(dst))) {
        tezo_backend_tensor_get(src, dst->data, 0, tezo_nbytes(src));
    } else if (!tezo_backend_buffer_copy_tensor(src, dst)) {
        // Neither side is host memory and the destination cannot read the source: go through
        // one host block.
        const size_t nbytes = tezo_nbytes(src);
        void * data = malloc(nbytes > 0 ? nbytes : 1);  // an empty tensor still gets a valid block
        TEZO_ASSERT(data != NULL && "no host memory for the tensor copy");
        tezo_backend_tensor_get(src, data, 0, nbytes);
        tezo_backend_tensor_set(dst, data, 0, nbytes);
        free(data);
    }
}

void tezo_backend_tensor_copy_async(tezo_backend * backend_src, tezo_backend * backend_dst, tezo_tensor * src,
                                    tezo_tensor * dst) {
    TEZO_ASSERT(tezo_are_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) {
        return;
    }
    if (backend_dst->iface.cpy_tensor_async != nullptr &&
        backend_dst->iface.cpy_tensor_async(backend_src, backend_dst, src, dst)) {
        return;
    }
    // Work queued on the source backend may still be producing src.
    if (tezo_backend_buffer_is_host(placed_buffer(src))) {
        tezo_backend_synchronize(backend_src);
        tezo_backend_tensor_set_async(backend_dst, dst, src->data, 0, tezo_nbytes(src));
    } else {
        tezo_backend_synchronize(backend_src);
        tezo_backend_tensor_copy(src, dst);
        tezo_backend_synchronize(backend_dst);
    }
}
