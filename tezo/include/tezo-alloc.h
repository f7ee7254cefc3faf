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

// ---------------------------------------------------------------------------------------------
// The graph allocator: the intermediate tensors of a graph in one compute buffer per buffer
// type, memory reused as soon as no later node reads a tensor, and a result written over a
// source that dies with it for the element-wise operations that allow it. Reserving plans a
// graph and grows the compute buffers to the plan; allocating places a graph of the same shape
// at the planned offsets without planning again. Tensors that already have data are left alone,
// views share their source's memory, and tensors flagged OUTPUT are never reused. One thread
// uses an allocator at a time.

typedef struct tezo_gallocr * tezo_gallocr_t;

// A graph allocator over n_bufs buffer types (the list is copied) or one; no compute buffer is
// made before the first reservation. The caller owns the result: free it with tezo_gallocr_free,
// which also frees the compute buffers.
tezo_gallocr_t tezo_gallocr_new(tezo_backend_buffer_type * buft);
tezo_gallocr_t tezo_gallocr_new_n(tezo_backend_buffer_type ** bufts, int n_bufs);
void           tezo_gallocr_free(tezo_gallocr_t galloc);  // null is ignored

// Plans graph and grows the compute buffers to the plan (they never shrink). Entry i of
// node_buffer_ids (leaf_buffer_ids) is the buffer of node (leaf) i; a null array means buffer 0
// for all. False, with a message naming the buffer type, when a compute buffer cannot be
// allocated; the buffers allocated before it stay.
bool tezo_gallocr_reserve_n(tezo_gallocr_t galloc, tezo_cgraph * graph, const int * node_buffer_ids,
                            const int * leaf_buffer_ids);
bool tezo_gallocr_reserve(tezo_gallocr_t galloc, tezo_cgraph * graph);
// Places the graph's tensors at the reserved offsets. A graph that no longer fits the plan is
// planned again when the allocator has one buffer; with several it returns false (the caller
// reserves again with its buffer indices).
bool tezo_gallocr_alloc_graph(tezo_gallocr_t galloc, tezo_cgraph * graph);
// Bytes of compute buffer buffer_id (fatal outside 0 .. n_bufs - 1); 0 while it has none.
size_t tezo_gallocr_get_buffer_size(tezo_gallocr_t galloc, int buffer_id);
