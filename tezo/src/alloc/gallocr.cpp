// The graph allocator: simulates a graph in execution order over offset planners, one per
// compute buffer, records where every tensor goes, and later places graphs of the same shape
// at those offsets.
#include "alloc/gallocr_impl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Planning state of one tensor, parallel to the hash set's slots.
struct hash_node {
    // Counts source slots, not distinct readers: a node that multiplies a tensor by itself adds 2,
    // and its release loop takes both off again.
    int    n_children;  // nodes still to run that read it
    int    n_views;     // views of it still to be released
    int    buffer_id;
    // Outlives the block: free_node and in-place reuse clear only the allocated flag, because
    // record_plan reads the offset after the whole graph has been simulated.
    size_t offset;
    bool   allocated;   // holds a block of this planning
};

// Where a tensor was planned; offset SIZE_MAX when this allocator does not place it.
struct tensor_alloc {
    int    buffer_id;
    size_t offset;
    // Bytes the buffer type asked for at reservation. A later tensor in this position fits the
    // plan as long as it needs no more than this.
    size_t size_max;
};

// The plan for one node and its sources, found by the node's index in the graph and not by its
// address, so a rebuilt graph with new tensor objects can use it.
struct node_alloc {
    // The buffer requested for the node. place_tensor uses it for views; other tensors go by the
    // buffer_id in their own record, which in-place reuse can make different.
    int          buffer_id;
    tensor_alloc dst;
    tensor_alloc src[TEZO_MAX_SRC];
};

struct leaf_alloc {
    int          buffer_id;
    tensor_alloc leaf;
};

} // namespace

// Owns the arrays, the planners and the compute buffers, but not the buffer types. bufts, buffers
// and buf_tallocs share one index, the buffer_id used throughout.
struct tezo_gallocr {
    tezo_backend_buffer_type ** bufts;
    tezo_backend_buffer **      buffers;
    tezo_dyn_tallocr **         buf_tallocs;
    int                         n_buffers;

    // A tensor's slot in the set is also its index in hash_values, so the two arrays must be sized
    // and cleared together.
    tezo_hash_set hash_set;
    hash_node *   hash_values;

    node_alloc * node_allocs;
    // Length of the last recorded plan. needs_new_plan compares it with the new graph, and
    // record_plan reallocates when a graph has more nodes than this.
    int          n_nodes;
    leaf_alloc * leaf_allocs;
    int          n_leafs;
};

namespace {

bool is_view(const tezo_tensor * t) {
    return t->view_src != nullptr;
}

bool is_output(const tezo_tensor * t) {
    return (t->flags & TEZO_TENSOR_FLAG_OUTPUT) != 0;
}

// Operations whose result may overwrite a source. allocate_node tries all sources in order, so an
// operation belongs here only if it stays correct when any source of the same layout shares its
// memory: a SUB whose first source is still needed may take the second. Leaving an operation out
// costs memory, not correctness.
bool op_can_inplace(tezo_op op) {
    switch (op) {
        case TEZO_OP_ADD:
        case TEZO_OP_ADD1:
        case TEZO_OP_SUB:
        case TEZO_OP_MUL:
        case TEZO_OP_DIV:
        case TEZO_OP_SQR:
        case TEZO_OP_SQRT:
        case TEZO_OP_LOG:
        case TEZO_OP_RMS_NORM:
        case TEZO_OP_SCALE:
        case TEZO_OP_DIAG_MASK_INF:
        case TEZO_OP_DIAG_MASK_ZERO:
        case TEZO_OP_SOFT_MAX:
        case TEZO_OP_ROPE:
        case TEZO_OP_UNARY:
            return true;
        default:
            return false;
    }
}

// A tensor seen for the first time gets a slot that reserve_n has zeroed, which means no readers,
// no views and no block. The table is not resized during planning, so the returned pointers stay
// valid.
hash_node * get_hash_node(tezo_gallocr * galloc, tezo_tensor * t) {
    return &galloc->hash_values[tezo_hash_find_or_insert(galloc->hash_set, t)];
}

// Taking and returning a block must both use this size with the same buffer type, or the planner
// would get back a different range than it gave out.
size_t alloc_size(tezo_gallocr * galloc, int buffer_id, const tezo_tensor * t) {
    return tezo_backend_buft_get_alloc_size(galloc->bufts[buffer_id], t);
}

// Gives node a block unless it has memory already. Calls may repeat for the same tensor, which
// plan_graph relies on when it asks for inputs and sources again and again.
void allocate_node(tezo_gallocr * galloc, tezo_tensor * node, int buffer_id) {
    hash_node * hn = get_hash_node(galloc, node);
    // Views return before allocated is set. They own no block, so the tests on that flag below
    // also keep them from being overwritten in place or freed as blocks.
    if (node->data != nullptr || is_view(node) || hn->allocated) {
        return;
    }
    hn->allocated = true;

    if (op_can_inplace(node->op)) {
        for (int i = 0; i < TEZO_MAX_SRC; ++i) {
            tezo_tensor * parent = node->src[i];
            if (parent == nullptr) {
                continue;
            }
            // The reader count still includes node itself, so 1 means that node is the last
            // reader. For a MUL of a tensor with itself the count is 2, and the result gets a
            // block of its own.
            hash_node * p_hn = get_hash_node(galloc, parent);
            // Only a source this planning placed, that nobody reads after this node and that the
            // caller will not read after the graph, can be overwritten.
            if (!p_hn->allocated || is_output(parent) || (parent->view_src != nullptr && is_output(parent->view_src)) ||
                !tezo_are_same_layout(node, parent) || p_hn->n_children != 1 || p_hn->n_views != 0) {
                continue;
            }
            // Taking over the block also takes over its buffer, whatever buffer_id was requested.
            // With the parent's flag cleared, the release loop in plan_graph will not free the
            // memory under node.
            hn->buffer_id = p_hn->buffer_id;
            hn->offset = p_hn->offset;
            p_hn->allocated = false;  // the block now belongs to node
            return;
        }
    }

    hn->buffer_id = buffer_id;
    hn->offset = tezo_dyn_tallocr_alloc(galloc->buf_tallocs[buffer_id], alloc_size(galloc, buffer_id, node), node);
}

void free_node(tezo_gallocr * galloc, tezo_tensor * node) {
    // Outputs stay valid after the computation, so their memory is never handed on.
    if (is_output(node)) {
        return;
    }
    // The block goes back to the planner it came from, which after in-place reuse need not be that
    // of the buffer requested for the node.
    hash_node * hn = get_hash_node(galloc, node);
    tezo_dyn_tallocr_free(galloc->buf_tallocs[hn->buffer_id], hn->offset, alloc_size(galloc, hn->buffer_id, node));
    hn->allocated = false;
}

// Without an id array everything goes to buffer 0, the case of an allocator with a single buffer.
int buffer_id_of(const int * ids, int i) {
    return ids != nullptr ? ids[i] : 0;
}

// Simulates one run and leaves final offsets in hash_values and peak sizes in the planners. Both
// must have been cleared before, since counts and blocks left from an earlier plan would distort
// this one.
void plan_graph(tezo_gallocr * galloc, tezo_cgraph * graph, const int * node_buffer_ids,
                const int * leaf_buffer_ids) {
    // Leafs get their blocks first but are released after their last reader like other tensors.
    // Unless flagged as output, their contents may be overwritten later in the run.
    for (int i = 0; i < graph->n_leafs; ++i) {
        allocate_node(galloc, graph->leafs[i], buffer_id_of(leaf_buffer_ids, i));
    }

    // Count readers and views first; graph inputs get memory before any intermediate result so
    // that none can land on them.
    for (int i = 0; i < graph->n_nodes; ++i) {
        tezo_tensor * node = graph->nodes[i];
        // Views of operation NONE only order the graph (the scheduler's dependencies): they keep
        // their sources alive up to their place without counting as views.
        if (is_view(node) && node->op != TEZO_OP_NONE) {
            // Counted on the tensor that owns the memory, so that it survives its own last reader
            // for as long as a view of it is still to be read.
            get_hash_node(galloc, node->view_src)->n_views += 1;
        }
        if (node->flags & TEZO_TENSOR_FLAG_INPUT) {
            allocate_node(galloc, node, buffer_id_of(node_buffer_ids, i));
        }
        for (int j = 0; j < TEZO_MAX_SRC; ++j) {
            tezo_tensor * src = node->src[j];
            if (src == nullptr) {
                continue;
            }
            get_hash_node(galloc, src)->n_children += 1;
            if (src->flags & TEZO_TENSOR_FLAG_INPUT) {
                allocate_node(galloc, src, buffer_id_of(node_buffer_ids, i));
            }
        }
    }

    for (int i = 0; i < graph->n_nodes; ++i) {
        tezo_tensor * node = graph->nodes[i];
        const int buffer_id = buffer_id_of(node_buffer_ids, i);
        // Catches sources that are neither leafs nor earlier nodes. For those already holding a
        // block the call does nothing.
        for (int j = 0; j < TEZO_MAX_SRC; ++j) {
            if (node->src[j] != nullptr) {
                allocate_node(galloc, node->src[j], buffer_id);
            }
        }
        allocate_node(galloc, node, buffer_id);

        // Sources are released only after node has its block. In the other order the planner could
        // hand a source's memory to the result that is computed from it, even for operations that
        // cannot work in place.
        for (int j = 0; j < TEZO_MAX_SRC; ++j) {
            tezo_tensor * parent = node->src[j];
            if (parent == nullptr) {
                continue;
            }
            // Counts fall only when a reader runs, so a tensor that nothing reads or views never
            // gets here and keeps its block to the end, as a final result must.
            hash_node * p_hn = get_hash_node(galloc, parent);
            p_hn->n_children -= 1;
            if (p_hn->n_children != 0 || p_hn->n_views != 0) {
                continue;
            }
            // A view has no block to free; its end only lowers the count on its source. If nodes 5
            // and 8 read the view, the source stays until node 8 has run, even if its own last
            // reader was node 3.
            if (is_view(parent)) {
                tezo_tensor * view_src = parent->view_src;
                hash_node * vs_hn = get_hash_node(galloc, view_src);
                vs_hn->n_views -= 1;
                // The flag is false for a source that came with its own data or whose block was
                // passed on in place; neither has anything to return to the planner.
                if (vs_hn->n_views == 0 && vs_hn->n_children == 0 && vs_hn->allocated) {
                    free_node(galloc, view_src);
                }
            } else if (p_hn->allocated) {
                free_node(galloc, parent);
            }
        }
    }
}

// Offset SIZE_MAX marks tensors that need no memory from this allocator. The test looks at data,
// so the record has to be taken before the graph's tensors are placed.
tensor_alloc record_of(tezo_gallocr * galloc, tezo_tensor * t) {
    if (t == nullptr || t->data != nullptr || is_view(t)) {
        return { 0, SIZE_MAX, 0 };
    }
    hash_node * hn = get_hash_node(galloc, t);
    return { hn->buffer_id, hn->offset, alloc_size(galloc, hn->buffer_id, t) };
}

// Copies the plan out of the hash table, which is keyed by tensor address and cleared by the next
// reservation, into arrays ordered like the graph.
void record_plan(tezo_gallocr * galloc, tezo_cgraph * graph, const int * node_buffer_ids) {
    if (galloc->n_nodes < graph->n_nodes) {
        free(galloc->node_allocs);
        galloc->node_allocs = (node_alloc *) calloc((size_t) graph->n_nodes, sizeof(node_alloc));
        TEZO_ASSERT(galloc->node_allocs != NULL);
    }
    galloc->n_nodes = graph->n_nodes;
    for (int i = 0; i < graph->n_nodes; ++i) {
        tezo_tensor * node = graph->nodes[i];
        node_alloc & na = galloc->node_allocs[i];
        na.buffer_id = buffer_id_of(node_buffer_ids, i);
        na.dst = record_of(galloc, node);
        for (int j = 0; j < TEZO_MAX_SRC; ++j) {
            na.src[j] = record_of(galloc, node->src[j]);
        }
    }

    if (galloc->n_leafs < graph->n_leafs) {
        free(galloc->leaf_allocs);
        galloc->leaf_allocs = (leaf_alloc *) calloc((size_t) graph->n_leafs, sizeof(leaf_alloc));
        TEZO_ASSERT(galloc->leaf_allocs != NULL);
    }
    galloc->n_leafs = graph->n_leafs;
    for (int i = 0; i < graph->n_leafs; ++i) {
        tezo_tensor * leaf = graph->leafs[i];
        leaf_alloc & la = galloc->leaf_allocs[i];
        la.buffer_id = get_hash_node(galloc, leaf)->buffer_id;
        la.leaf = record_of(galloc, leaf);
    }
}

// A tensor slot the recorded plan cannot hold: it needs memory from us but was planned smaller
// (or not at all).
bool outgrows(tezo_gallocr * galloc, const tezo_tensor * t, const tensor_alloc & ta) {
    if (t == nullptr || t->data != nullptr || is_view(t)) {
        return false;
    }
    // A smaller tensor keeps the planned offset: with 4096 bytes recorded, one of 1024 fits and
    // one of 5000 forces a new plan. The SIZE_MAX test comes first because such a record has no
    // real buffer or size.
    return ta.offset == SIZE_MAX || alloc_size(galloc, ta.buffer_id, t) > ta.size_max;
}

// Compares counts and sizes, not operations or links. The offsets rest on the lifetimes of the
// reserved graph, so a graph placed without a new plan must have the same structure.
bool needs_new_plan(tezo_gallocr * galloc, tezo_cgraph * graph) {
    for (int i = 0; i < galloc->n_buffers; ++i) {
        if (galloc->buffers[i] == nullptr) {
            return true;  // never reserved, or its last reservation failed
        }
    }
    // Also guards the loops below, which index the recorded arrays with the new graph's positions.
    if (galloc->n_nodes != graph->n_nodes || galloc->n_leafs != graph->n_leafs) {
        return true;
    }
    for (int i = 0; i < graph->n_nodes; ++i) {
        tezo_tensor * node = graph->nodes[i];
        const node_alloc & na = galloc->node_allocs[i];
        if (outgrows(galloc, node, na.dst)) {
            return true;
        }
        for (int j = 0; j < TEZO_MAX_SRC; ++j) {
            if (outgrows(galloc, node->src[j], na.src[j])) {
                return true;
            }
        }
    }
    // Leafs too: placing one that had data at reservation would have no recorded offset.
    for (int i = 0; i < graph->n_leafs; ++i) {
        if (outgrows(galloc, graph->leafs[i], galloc->leaf_allocs[i].leaf)) {
            return true;
        }
    }
    return false;
}

// Does nothing for a tensor already placed, so one that is a leaf and the source of several nodes
// can be passed in each time it appears.
void place_tensor(tezo_gallocr * galloc, tezo_tensor * t, int buffer_id, const tensor_alloc & ta) {
    if (is_view(t)) {
        // A view takes its place from its source, so the source must have been placed before.
        if (t->buffer == nullptr && t->view_src->buffer != nullptr) {
            tezo_backend_view_init(galloc->buffers[buffer_id], t);
        }
        return;
    }
    if (t->data == nullptr) {
        // Holds because needs_new_plan asks for a new plan when a tensor without data has no
        // recorded offset.
        TEZO_ASSERT(ta.offset != SIZE_MAX);
        tezo_backend_buffer * buffer = galloc->buffers[ta.buffer_id];
        void * base = tezo_backend_buffer_get_base(buffer);
        tezo_backend_tensor_alloc(buffer, t, (char *) base + ta.offset);
    }
}

} // namespace

tezo_gallocr_t tezo_gallocr_new_n(tezo_backend_buffer_type ** bufts, int n_bufs) {
    auto * galloc = (tezo_gallocr *) calloc(1, sizeof(tezo_gallocr));
    TEZO_ASSERT(galloc != NULL);

    galloc->bufts = (tezo_backend_buffer_type **) calloc((size_t) n_bufs, sizeof(tezo_backend_buffer_type *));
    TEZO_ASSERT(galloc->bufts != NULL);
    // The array is copied, so the caller's may be temporary; tezo_gallocr_new passes the address
    // of its own parameter. The buffer types themselves must outlive the allocator.
    memcpy(galloc->bufts, bufts, sizeof(tezo_backend_buffer_type *) * (size_t) n_bufs);

    // Entries start out null, which needs_new_plan takes as never reserved. No compute memory is
    // allocated until the first reservation.
    galloc->buffers = (tezo_backend_buffer **) calloc((size_t) n_bufs, sizeof(tezo_backend_buffer *));
    TEZO_ASSERT(galloc->buffers != NULL);

    galloc->buf_tallocs = (tezo_dyn_tallocr **) calloc((size_t) n_bufs, sizeof(tezo_dyn_tallocr *));
    TEZO_ASSERT(galloc->buf_tallocs != NULL);
    for (int i = 0; i < n_bufs; ++i) {
        galloc->buf_tallocs[i] = (tezo_dyn_tallocr *) malloc(sizeof(tezo_dyn_tallocr));
        TEZO_ASSERT(galloc->buf_tallocs[i] != NULL);
        tezo_dyn_tallocr_init(galloc->buf_tallocs[i], tezo_backend_buft_get_alignment(bufts[i]));
    }
    galloc->n_buffers = n_bufs;
    return galloc;
}

tezo_gallocr_t tezo_gallocr_new(tezo_backend_buffer_type * buft) {
    return tezo_gallocr_new_n(&buft, 1);
}

// Frees the compute buffers too, so tensors placed by this allocator must not be used afterwards.
void tezo_gallocr_free(tezo_gallocr_t galloc) {
    if (galloc == nullptr) {
        return;
    }
    for (int i = 0; i < galloc->n_buffers; ++i) {
        tezo_backend_buffer_free(galloc->buffers[i]);
        free(galloc->buf_tallocs[i]);
    }
    free(galloc->hash_set.keys);
    free(galloc->hash_values);
    free(galloc->bufts);
    free(galloc->buffers);
    free(galloc->buf_tallocs);
    free(galloc->node_allocs);
    free(galloc->leaf_allocs);
    free(galloc);
}

// Plans graph and makes the buffers large enough, without placing its tensors. The id arrays hold
// one entry per node and per leaf, each below n_buffers, which is not checked.
bool tezo_gallocr_reserve_n(tezo_gallocr_t galloc, tezo_cgraph * graph, const int * node_buffer_ids,
                            const int * leaf_buffer_ids) {
    size_t hash_size = graph->visited_hash_table.size;
    if (hash_size == 0) {
        // A graph view carries no visited set; size the table for its tensors instead.
        hash_size = tezo_hash_size(2 * (size_t) (graph->n_nodes + graph->n_leafs) + 1);
    }
    if (galloc->hash_set.size < hash_size) {
        free(galloc->hash_set.keys);
        free(galloc->hash_values);
        galloc->hash_set.size = hash_size;
        galloc->hash_set.keys = (tezo_tensor **) calloc(hash_size, sizeof(tezo_tensor *));
        TEZO_ASSERT(galloc->hash_set.keys != NULL);
        galloc->hash_values = (hash_node *) calloc(hash_size, sizeof(hash_node));
        TEZO_ASSERT(galloc->hash_values != NULL);
    } else {
        // A larger table from an earlier graph is kept, but cleared over its full size, since
        // stale keys would bring back old counts and offsets.
        memset((void *) galloc->hash_set.keys, 0, galloc->hash_set.size * sizeof(tezo_tensor *));
        memset((void *) galloc->hash_values, 0, galloc->hash_set.size * sizeof(hash_node));
    }

    for (int i = 0; i < galloc->n_buffers; ++i) {
        tezo_dyn_tallocr_reset(galloc->buf_tallocs[i]);
    }

    plan_graph(galloc, graph, node_buffer_ids, leaf_buffer_ids);
    record_plan(galloc, graph, node_buffer_ids);

    for (int i = 0; i < galloc->n_buffers; ++i) {
        const size_t cur_size = galloc->buffers[i] != nullptr ? tezo_backend_buffer_get_size(galloc->buffers[i]) : 0;
        const size_t new_size = galloc->buf_tallocs[i]->max_size;
        // A buffer of size 0 is still made, so that views can be placed in it.
        if (galloc->buffers[i] == nullptr || new_size > cur_size) {
            // The old buffer goes before the new one is requested, so the two never take up memory
            // together. Tensors of an earlier graph placed in it lose their memory here.
            tezo_backend_buffer_free(galloc->buffers[i]);
            galloc->buffers[i] = tezo_backend_buft_alloc_buffer(galloc->bufts[i], new_size);
            if (galloc->buffers[i] == nullptr) {
                fprintf(stderr, "%s: failed to allocate %s buffer of size %zu\n", "tezo_gallocr_reserve_n",
                        tezo_backend_buft_name(galloc->bufts[i]), new_size);
                // The slot is left null, so the next tezo_gallocr_alloc_graph sees that a new plan
                // is needed.
                return false;
            }
        }
    }
    return true;
}

bool tezo_gallocr_reserve(tezo_gallocr_t galloc, tezo_cgraph * graph) {
    return tezo_gallocr_reserve_n(galloc, graph, nullptr, nullptr);
}

bool tezo_gallocr_alloc_graph(tezo_gallocr_t galloc, tezo_cgraph * graph) {
    if (needs_new_plan(galloc, graph)) {
        // Planning for several buffers needs the id arrays, which this function does not receive.
        // The caller must then call tezo_gallocr_reserve_n with them and try again.
        if (galloc->n_buffers != 1) {
            return false;
        }
        if (!tezo_gallocr_reserve(galloc, graph)) {
            return false;
        }
    }
    // A plan whose buffer could not be obtained has nowhere to place anything.
    for (int i = 0; i < galloc->n_buffers; ++i) {
        if (galloc->buffers[i] == nullptr) {
            return false;
        }
    }

    for (int i = 0; i < galloc->n_buffers; ++i) {
        tezo_backend_buffer_reset(galloc->buffers[i]);
    }

    // Leafs come before nodes, and a node's sources before the node, so that a view finds its
    // source already in a buffer.
    for (int i = 0; i < graph->n_leafs; ++i) {
        const leaf_alloc & la = galloc->leaf_allocs[i];
        place_tensor(galloc, graph->leafs[i], la.buffer_id, la.leaf);
    }
    for (int i = 0; i < graph->n_nodes; ++i) {
        tezo_tensor * node = graph->nodes[i];
        const node_alloc & na = galloc->node_allocs[i];
        for (int j = 0; j < TEZO_MAX_SRC; ++j) {
            if (node->src[j] != nullptr) {
                place_tensor(galloc, node->src[j], na.buffer_id, na.src[j]);
            }
        }
        place_tensor(galloc, node, na.buffer_id, na.dst);
    }
    return true;
}

size_t tezo_gallocr_get_buffer_size(tezo_gallocr_t galloc, int buffer_id) {
    TEZO_ASSERT(buffer_id >= 0 && buffer_id < galloc->n_buffers);
    // Null before the first reservation and after a failed one.
    if (galloc->buffers[buffer_id] == nullptr) {
        return 0;
    }
    return tezo_backend_buffer_get_size(galloc->buffers[buffer_id]);
}
