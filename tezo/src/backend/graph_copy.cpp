// Copying an allocated graph to another backend, and running a graph on two backends node by
// node to compare their results.
#include "tezo-alloc.h"
#include "tezo-backend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Working state of one copy. The set maps a source tensor to a slot, and both arrays are indexed
// by that slot, so they must have as many entries as the set. The contexts outlive this record on
// success.
struct copy_state {
    tezo_hash_set   hash_set;
    tezo_tensor **  node_copies;  // per hash slot
    bool *          node_init;    // per hash slot
    tezo_context *  ctx_allocated;
    tezo_context *  ctx_unallocated;
};

// Copies the tensor's record and, by recursion, those of its view source and inputs. A tensor
// reached by several paths is copied once, which keeps the sharing of the original graph.
tezo_tensor * dup_tensor(copy_state & st, tezo_tensor * src) {
    TEZO_ASSERT(src != NULL);
    TEZO_ASSERT(src->data && "graph must be allocated");

    const size_t id = tezo_hash_insert(st.hash_set, src);
    if (id == TEZO_HASHTABLE_ALREADY_EXISTS) {
        return st.node_copies[tezo_hash_find(st.hash_set, src)];
    }

    // The assertion above has settled the data test, so view_src decides. Views go to the other
    // context so that the buffer allocated for ctx_allocated gives them no storage of their own.
    tezo_context * ctx = src->data != nullptr && src->view_src == nullptr ? st.ctx_allocated : st.ctx_unallocated;
    tezo_tensor * dst = tezo_dup_tensor(ctx, src);
    // Taking over the strides keeps the layout of a permuted or otherwise non-contiguous tensor.
    for (int i = 0; i < TEZO_MAX_DIMS; ++i) {
        dst->nb[i] = src->nb[i];
    }
    if (src->view_src != nullptr) {
        dst->view_src = dup_tensor(st, src->view_src);
        dst->view_offs = src->view_offs;
    }
    dst->op = src->op;
    memcpy(dst->op_params, src->op_params, sizeof(dst->op_params));
    tezo_set_name(dst, src->name);
    for (int i = 0; i < TEZO_MAX_SRC; ++i) {
        if (src->src[i] != nullptr) {
            dst->src[i] = dup_tensor(st, src->src[i]);
        }
    }
    // Stored only after the recursion, which is sound because a graph has no cycles: no tensor can
    // meet itself among its own inputs.
    st.node_copies[id] = dst;
    return dst;
}

// Second pass, run once the buffer exists: gives views their place and copies the contents of the
// rest. It follows the same links as dup_tensor, so each lookup finds a slot already filled.
void init_tensor(copy_state & st, tezo_tensor * src) {
    const size_t id = tezo_hash_find(st.hash_set, src);
    if (st.node_init[id]) {
        return;
    }
    st.node_init[id] = true;

    tezo_tensor * dst = st.node_copies[id];
    if (dst->view_src != nullptr) {
        // The source comes first because the view is placed in the buffer of the source's copy.
        init_tensor(st, src->view_src);
        tezo_backend_view_init(dst->view_src->buffer, dst);
    } else {
        tezo_backend_tensor_copy(src, dst);
    }
    for (int i = 0; i < TEZO_MAX_SRC; ++i) {
        if (src->src[i] != nullptr) {
            init_tensor(st, src->src[i]);
        }
    }
}

// Frees the lookup tables only. The contexts are freed separately on failure and handed to the
// caller on success.
void release(copy_state & st) {
    free(st.hash_set.keys);
    free(st.node_copies);
    free(st.node_init);
}

bool is_view_op(tezo_op op) {
    return op == TEZO_OP_RESHAPE || op == TEZO_OP_VIEW || op == TEZO_OP_PERMUTE || op == TEZO_OP_TRANSPOSE;
}

} // namespace

// Works in order: duplicate the records, allocate one buffer for the non-views, fill in data and
// views, then build the graph. On failure all four fields are null.
tezo_backend_graph_copy_record tezo_backend_graph_copy(tezo_backend * backend, tezo_cgraph * graph) {
    copy_state st{};
    st.hash_set = tezo_hash_set_new(graph->visited_hash_table.size);
    // Sized from the new set, whose size may differ from the one requested. The zero fill makes
    // each node_init entry start as false.
    st.node_copies = (tezo_tensor **) calloc(st.hash_set.size, sizeof(tezo_tensor *));
    st.node_init = (bool *) calloc(st.hash_set.size, sizeof(bool));
    TEZO_ASSERT(st.node_copies != NULL && st.node_init != NULL);

    // Each slot holds at most one tensor, so slots times overhead covers any split between the
    // contexts. Both get the full amount because the split is not known yet; the graph record
    // needs its share in ctx_allocated.
    const size_t ctx_size = tezo_tensor_overhead() * st.hash_set.size + tezo_graph_overhead_custom((size_t) graph->size, false);
    st.ctx_allocated = tezo_init({ ctx_size, nullptr, true });
    st.ctx_unallocated = tezo_init({ ctx_size, nullptr, true });
    if (st.ctx_allocated == nullptr || st.ctx_unallocated == nullptr) {
        fprintf(stderr, "failed to allocate context for graph copy\n");
        if (st.ctx_allocated != nullptr) {
            tezo_free(st.ctx_allocated);
        }
        if (st.ctx_unallocated != nullptr) {
            tezo_free(st.ctx_unallocated);
        }
        release(st);
        return { nullptr, nullptr, nullptr, nullptr };
    }

    for (int i = 0; i < graph->n_nodes; ++i) {
        dup_tensor(st, graph->nodes[i]);
    }

    tezo_backend_buffer * buffer = tezo_backend_alloc_ctx_tensors(st.ctx_allocated, backend);
    if (buffer == nullptr) {
        fprintf(stderr, "failed to allocate buffer for graph copy\n");
        tezo_free(st.ctx_allocated);
        tezo_free(st.ctx_unallocated);
        release(st);
        return { nullptr, nullptr, nullptr, nullptr };
    }

    for (int i = 0; i < graph->n_nodes; ++i) {
        init_tensor(st, graph->nodes[i]);
    }

    tezo_cgraph * graph_copy = tezo_new_graph_custom(st.ctx_allocated, (size_t) graph->size, false);
    for (int i = 0; i < graph->n_nodes; ++i) {
        // Each node keeps its index, which lets the comparison pair node i of one graph with node
        // i of the other.
        graph_copy->nodes[i] = st.node_copies[tezo_hash_find(st.hash_set, graph->nodes[i])];
    }
    graph_copy->n_nodes = graph->n_nodes;

    release(st);
    return { buffer, st.ctx_allocated, st.ctx_unallocated, graph_copy };
}

// Also accepts the all-null record of a failed copy.
void tezo_backend_graph_copy_free(tezo_backend_graph_copy_record copy) {
    tezo_backend_buffer_free(copy.buffer);
    if (copy.ctx_allocated != nullptr) {
        tezo_free(copy.ctx_allocated);
    }
    if (copy.ctx_unallocated != nullptr) {
        tezo_free(copy.ctx_unallocated);
    }
}

// Returns false only if the copy or a computation failed. Differences in results are for the
// callback to judge, and its stopping early still returns true.
bool tezo_backend_compare_graph_backend(tezo_backend * backend1, tezo_backend * backend2, tezo_cgraph * graph,
                                        tezo_backend_eval_callback callback, void * user_data) {
    tezo_backend_graph_copy_record copy = tezo_backend_graph_copy(backend2, graph);
    if (copy.buffer == nullptr) {
        return false;
    }

    bool ok = true;
    for (int i = 0; i < graph->n_nodes; ++i) {
        // A view of the range i to i + 1 holds one node. Each backend reads the results it
        // computed earlier itself, so a difference in one node can carry into later ones.
        tezo_cgraph g1v = tezo_graph_view(graph, i, i + 1);
        tezo_cgraph g2v = tezo_graph_view(copy.graph, i, i + 1);
        const tezo_status s1 = tezo_backend_graph_compute(backend1, &g1v);
        const tezo_status s2 = tezo_backend_graph_compute(backend2, &g2v);
        // A node that failed on either side has nothing to compare, and the later nodes would read
        // its stale result.
        if (s1 != TEZO_STATUS_SUCCESS || s2 != TEZO_STATUS_SUCCESS) {
            fprintf(stderr, "%s: node %d (%s) failed: %s on %s, %s on %s\n", "tezo_backend_compare_graph_backend", i,
                    graph->nodes[i]->name, tezo_status_to_string(s1), tezo_backend_name(backend1),
                    tezo_status_to_string(s2), tezo_backend_name(backend2));
            ok = false;
            break;
        }
        // These results share their source's data, which was already compared if a node produced
        // it.
        if (is_view_op(graph->nodes[i]->op)) {
            continue;
        }
        if (!callback(i, graph->nodes[i], copy.graph->nodes[i], user_data)) {
            break;
        }
    }

    tezo_backend_graph_copy_free(copy);
    return ok;
}
