// Gradient checkpointing: the gradient nodes read the forward values they need from clones that
// recompute them from the nearest checkpoints, so that only the checkpoints must outlive the
// forward pass.
#include "grad/grad_impl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Returns null only for a zero size, after a warning; a failed allocation asserts instead, so
// callers need to handle null just for the empty case.
void * checked_malloc(size_t size) {
    if (size == 0) {
        printf("WARNING: Behavior may be unexpected when allocating 0 bytes for tezo_malloc!\n");
        return nullptr;
    }
    void * p = malloc(size);
    if (p == nullptr) {
        printf("%s: failed to allocate %6.2f MB\n", "tezo_malloc", size / (1024.0 * 1024.0));
        TEZO_ASSERT(false);
    }
    return p;
}

bool has_sources(const tezo_tensor * t) {
    for (int i = 0; i < TEZO_MAX_SRC; i++) {
        if (t->src[i] != nullptr) {
            return true;
        }
    }
    return false;
}

} // namespace

// Walks back through the sources depth first and returns the tensor to read in place of node: node
// itself where recomputing must stop, otherwise its one clone.
tezo_tensor * tezo_recompute_graph_node(tezo_context * ctx, tezo_cgraph * graph, tezo_hash_map * replacements,
                                        tezo_tensor * node) {
    if (node == nullptr) {
        return nullptr;
    }
    if (node->flags & TEZO_TENSOR_FLAG_PARAM) {
        return node;
    }
    // Tensors outside the forward graph, such as the gradient nodes themselves, are kept as they
    // are.
    if (!tezo_hash_contains(graph->visited_hash_table, node)) {
        return node;
    }
    // A leaf has no operation to rerun, so its value is read directly.
    if (!has_sources(node)) {
        return node;
    }

    size_t i = tezo_hash_find(replacements->set, node);
    TEZO_ASSERT(i != TEZO_HASHTABLE_FULL);
    // Either a checkpoint, which maps to itself, or a node already cloned along another path.
    if (replacements->set.keys[i] == node) {
        return replacements->vals[i];
    }

    tezo_tensor * clone = tezo_new_tensor(ctx, node->type, TEZO_MAX_DIMS, node->ne);

    // The clone is registered before the recursion below, because inserts made there could take
    // slot i.
    TEZO_ASSERT(replacements->set.keys[i] == NULL);
    replacements->set.keys[i] = node;
    replacements->vals[i] = clone;

    clone->op = node->op;
    clone->grad = node->grad;
    clone->flags = node->flags;
    clone->extra = node->extra;
    // A new tensor gets dense strides; a permuted or transposed node needs its own.
    for (int k = 0; k < TEZO_MAX_DIMS; ++k) {
        clone->nb[k] = node->nb[k];
    }
    for (int k = 0; k < TEZO_MAX_SRC; ++k) {
        clone->src[k] = tezo_recompute_graph_node(ctx, graph, replacements, node->src[k]);
    }
    if (node->view_src != nullptr) {
        clone->data = node->view_src->data == nullptr ? nullptr : (char *) node->view_src->data + node->view_offs;
        clone->view_src = node->view_src;
        clone->view_offs = node->view_offs;
    }
    static_assert(sizeof(node->op_params) == TEZO_MAX_OP_PARAMS, "op_params are copied whole");
    memcpy(clone->op_params, node->op_params, sizeof(node->op_params));
    tezo_format_name(clone, "%s (clone)", node->name);
    return clone;
}

void tezo_build_backward_gradient_checkpointing(tezo_context * ctx, tezo_cgraph * gf, tezo_cgraph * gb,
                                                tezo_cgraph * gb_tmp, tezo_tensor ** checkpoints, int n_checkpoints) {
    // gb_tmp starts with the forward nodes, so the gradient nodes begin at index gf->n_nodes.
    tezo_graph_cpy(gf, gb_tmp);
    tezo_build_backward_expand(ctx, gf, gb_tmp, true);

    if (n_checkpoints <= 0) {
        tezo_graph_cpy(gb_tmp, gb);
        return;
    }

    tezo_hash_map replacements;
    // Room for every possible key: with 3 checkpoints, 100 nodes and 20 leafs it asks for 123
    // slots. The values array follows the set's actual size.
    replacements.set = tezo_hash_set_new((size_t) n_checkpoints + (size_t) gf->n_nodes + (size_t) gf->n_leafs);
    replacements.vals = (tezo_tensor **) checked_malloc(sizeof(tezo_tensor *) * replacements.set.size);
    if (replacements.vals != nullptr) {
        memset((void *) replacements.vals, 0, sizeof(tezo_tensor *) * replacements.set.size);
    }

    // Each checkpoint stands for itself: the recursion stops there.
    for (int i = 0; i < n_checkpoints; ++i) {
        const size_t k = tezo_hash_find(replacements.set, checkpoints[i]);
        TEZO_ASSERT(k != TEZO_HASHTABLE_FULL);
        // A checkpoint listed twice stops here.
        TEZO_ASSERT(replacements.set.keys[k] == NULL);
        replacements.set.keys[k] = checkpoints[i];
        replacements.vals[k] = checkpoints[i];
    }

    tezo_graph_cpy(gf, gb);
    // The gradient nodes, in their order, read the recomputed values.
    for (int i = gf->n_nodes; i < gb_tmp->n_nodes; i++) {
        tezo_tensor * node = gb_tmp->nodes[i];
        for (int k = 0; k < TEZO_MAX_SRC; ++k) {
            // The sources are rewritten in place, and the shared map lets later gradient nodes
            // reuse earlier clones.
            node->src[k] = tezo_recompute_graph_node(ctx, gf, &replacements, node->src[k]);
        }
        // Expanding from the rewritten node also brings in the clones it depends on.
        tezo_build_forward_expand(gb, node);
    }

    // Only the map's arrays are freed; the clones were created in ctx.
    free(replacements.set.keys);
    free(replacements.vals);
}
