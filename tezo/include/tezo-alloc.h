// tezo-alloc: giving tensors their memory in backend buffers.
//
// The linear allocator fills one buffer front to back. The context placement gives every
// unplaced tensor of a header-only context its memory in new buffers of one type. Neither takes
// locks; one thread uses a context and its buffers at a time.
#pragma once

#include "tezo-backend.h"

// Fills one buffer front to back. A plain value: it owns nothing, the buffer stays the caller's.
struct tezo_tallocr {
    tezo_backend_buffer * buffer;
    void *                base;
    size_t                alignment;  // a power of two
    size_t                offset;     // bytes used from base, starting at the first aligned address
};

tezo_tallocr tezo_tallocr_new(tezo_backend_buffer * buffer);
// Places tensor at the next aligned offset. Running out of room prints a message and is fatal.
void         tezo_tallocr_alloc(tezo_tallocr * talloc, tezo_tensor * tensor);

// Gives every tensor of ctx (which must be header-only, else fatal) that has no data and is not
// a view its memory in new buffers of buft, and points the views without a buffer at their
// sources. A new buffer is opened whenever the type's largest buffer would overflow; several
// buffers come back combined in one multi-buffer. Null when there was nothing to place, when a
// tensor is larger than the type's largest buffer (with a message) or when a buffer cannot be
// allocated; after a failure no tensor of ctx points into the released buffers. The caller owns
// the result and frees it with tezo_backend_buffer_free after it is done with ctx's tensors.
tezo_backend_buffer * tezo_backend_alloc_ctx_tensors_from_buft(tezo_context * ctx, tezo_backend_buffer_type * buft);
// The same with the backend's default buffer type.
tezo_backend_buffer * tezo_backend_alloc_ctx_tensors(tezo_context * ctx, tezo_backend * backend);
