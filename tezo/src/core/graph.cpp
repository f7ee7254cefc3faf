// Computation graphs: nodes in dependency order, leafs, optional gradients and a visited set.
#include "tezo.h"
#include "core/tezo_impl.h"

#include <cstring>

namespace {

// Builds computation graphs inside a context's memory pool and fills them by walking tensors'
// sources depth first. A graph is one pool object: header, node and leaf arrays, visited set, then
// optional gradients, so the size computed here must match the pointers laid out in
// tezo_new_graph_custom. tezo_build_forward_expand drives tezo_visit_parents, which appends a
// tensor after its sources, and the visited set lets repeated calls on one graph add only new
// tensors. Duplicates get arrays of their own, while views borrow those of their graph.
size_t graph_nbytes(size_t size, bool grads) {
    size_t nbytes = sizeof(tezo_cgraph);
    nbytes += size * sizeof(tezo_tensor *) * 2;                  // nodes and leafs
    if (grads) {
        nbytes += size * sizeof(tezo_tensor *);
    }
    // Nodes and leafs share the set, hence twice the capacity: a size of 2048 asks for 4096 slots
    // and gets 4099, so a full graph still fits.
    nbytes += tezo_hash_size(size * 2) * sizeof(tezo_tensor *);  // visited set
    return nbytes;
}

} // namespace

size_t tezo_graph_overhead_custom(size_t size, bool grads) {
    return TEZO_OBJECT_SIZE + TEZO_PAD(graph_nbytes(size, grads), TEZO_MEM_ALIGN);
}

size_t tezo_graph_overhead(void) {
    return tezo_graph_overhead_custom(TEZO_DEFAULT_GRAPH_SIZE, false);
}

tezo_cgraph * tezo_new_graph_custom(tezo_context * ctx, size_t size, bool grads) {
    tezo_object * obj = tezo_new_object(ctx, TEZO_OBJECT_TYPE_GRAPH, graph_nbytes(size, grads));
    if (obj == nullptr) {
        tezo_out_of_pool("graph allocation failed: the context's memory pool is full");
    }
    tezo_cgraph * cgraph = (tezo_cgraph *) ((char *) ctx->mem_buffer + obj->offs);

    const size_t hash_size = tezo_hash_size(size * 2);
    // The arrays follow the header directly. For size 4 with gradients, nodes start at slot 0,
    // leafs at 4, the 11 hash keys at 8 and gradients at 19.
    tezo_tensor ** data_start = (tezo_tensor **) (cgraph + 1);
    tezo_tensor ** nodes_ptr = data_start;
    tezo_tensor ** leafs_ptr = nodes_ptr + size;
    tezo_tensor ** hash_keys_ptr = leafs_ptr + size;
    tezo_tensor ** grads_ptr = grads ? hash_keys_ptr + hash_size : nullptr;

    // A null key marks a free slot, so the set must be zeroed before use. The other arrays stay
    // unset, as n_nodes and n_leafs bound what is read.
    memset((void *) hash_keys_ptr, 0, hash_size * sizeof(tezo_tensor *));

    *cgraph = tezo_cgraph{};
    cgraph->size = (int32_t) size;
    cgraph->nodes = nodes_ptr;
    cgraph->grads = grads_ptr;
    cgraph->leafs = leafs_ptr;
    cgraph->visited_hash_table = { hash_size, hash_keys_ptr };
    cgraph->order = TEZO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT;
    return cgraph;
}

tezo_cgraph * tezo_new_graph(tezo_context * ctx) {
    return tezo_new_graph_custom(ctx, TEZO_DEFAULT_GRAPH_SIZE, false);
}

void tezo_visit_parents(tezo_cgraph * cgraph, tezo_tensor * node) {
    // Marking the tensor before descending stores it once even when several paths lead to it.
    if (tezo_hash_insert(cgraph->visited_hash_table, node) == TEZO_HASHTABLE_ALREADY_EXISTS) {
        return;
    }

    for (int i = 0; i < TEZO_MAX_SRC; ++i) {
        // The order only swaps siblings; sources still come before the tensor that uses them.
        const int k = cgraph->order == TEZO_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT ? (TEZO_MAX_SRC - 1 - i) : i;
        if (node->src[k] != nullptr) {
            tezo_visit_parents(cgraph, node->src[k]);
        }
    }

    // A tensor without an operation but with a gradient goes to the nodes, since only nodes have a
    // gradient slot.
    if (node->op == TEZO_OP_NONE && node->grad == nullptr) {
        // not computed and not differentiated: a leaf
        TEZO_ASSERT(cgraph->n_leafs < cgraph->size);
        if (node->name[0] == '\0') {
            tezo_format_name(node, "leaf_%d", cgraph->n_leafs);
        }
        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
    } else {
        TEZO_ASSERT(cgraph->n_nodes < cgraph->size);
        if (node->name[0] == '\0') {
            tezo_format_name(node, "node_%d", cgraph->n_nodes);
        }
        cgraph->nodes[cgraph->n_nodes] = node;
        if (cgraph->grads) {
            cgraph->grads[cgraph->n_nodes] = node->grad;
        }
        cgraph->n_nodes++;
    }
}

void tezo_build_forward_expand(tezo_cgraph * cgraph, tezo_tensor * tensor) {
    const int n0 = cgraph->n_nodes;
    tezo_visit_parents(cgraph, tensor);
    // Zero when the tensor was visited before, or is itself a leaf that brought no nodes.
    const int n_new = cgraph->n_nodes - n0;
    if (n_new > 0) {
        // the last added node is always the tensor itself
        TEZO_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

// Covers nodes i0 to i1 - 1, so 2 and 5 give three nodes. The arrays are borrowed and must outlive
// the view; with no capacity and no visited set, it cannot be expanded.
tezo_cgraph tezo_graph_view(tezo_cgraph * cgraph0, int i0, int i1) {
    tezo_cgraph cgraph{};
    cgraph.size = 0;
    cgraph.n_nodes = i1 - i0;
    cgraph.n_leafs = 0;
    cgraph.nodes = cgraph0->nodes + i0;
    cgraph.grads = cgraph0->grads ? cgraph0->grads + i0 : nullptr;
    cgraph.leafs = nullptr;
    cgraph.visited_hash_table = { 0, nullptr };
    cgraph.order = cgraph0->order;
    return cgraph;
}

void tezo_graph_cpy(tezo_cgraph * src, tezo_cgraph * dst) {
    TEZO_ASSERT(dst->size >= src->n_leafs);
    TEZO_ASSERT(dst->size >= src->n_nodes);
    TEZO_ASSERT(dst->visited_hash_table.size >= src->visited_hash_table.size);

    dst->n_leafs = src->n_leafs;
    dst->n_nodes = src->n_nodes;
    dst->order = src->order;

    for (int i = 0; i < src->n_leafs; ++i) {
        dst->leafs[i] = src->leafs[i];
    }
    for (int i = 0; i < src->n_nodes; ++i) {
        dst->nodes[i] = src->nodes[i];
    }
    if (src->grads) {
        TEZO_ASSERT(dst->grads != NULL);
        for (int i = 0; i < src->n_nodes; ++i) {
            dst->grads[i] = src->grads[i];
        }
    }
    // Keys are inserted again instead of copied by slot, because a different slot count in dst
    // changes their positions.
    for (size_t i = 0; i < src->visited_hash_table.size; ++i) {
        if (src->visited_hash_table.keys[i]) {
            tezo_hash_insert(dst->visited_hash_table, src->visited_hash_table.keys[i]);
        }
    }
}

tezo_cgraph * tezo_graph_dup(tezo_context * ctx, tezo_cgraph * cgraph) {
    // Equal capacity yields an equal slot count, so a graph from tezo_new_graph_custom passes the
    // size checks of the copy.
    tezo_cgraph * result = tezo_new_graph_custom(ctx, cgraph->size, cgraph->grads != nullptr);
    tezo_graph_cpy(cgraph, result);
    return result;
}

void tezo_graph_reset(tezo_cgraph * cgraph) {
    TEZO_ASSERT(cgraph->grads != NULL);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->grads[i]) {
            tezo_set_zero(cgraph->grads[i]);
        }
    }
}

void tezo_graph_clear(tezo_cgraph * cgraph) {
    cgraph->n_leafs = 0;
    cgraph->n_nodes = 0;
    // Without this, a rebuild would skip the tensors seen earlier. Old array entries can stay, as
    // the counts hide them.
    memset((void *) cgraph->visited_hash_table.keys, 0, cgraph->visited_hash_table.size * sizeof(tezo_tensor *));
}

// Leafs are searched first, so a leaf wins over a node of the same name.
tezo_tensor * tezo_graph_get_tensor(tezo_cgraph * cgraph, const char * name) {
    for (int i = 0; i < cgraph->n_leafs; i++) {
        if (strcmp(cgraph->leafs[i]->name, name) == 0) {
            return cgraph->leafs[i];
        }
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (strcmp(cgraph->nodes[i]->name, name) == 0) {
            return cgraph->nodes[i];
        }
    }
    return nullptr;
}
