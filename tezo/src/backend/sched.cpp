// The scheduler: creation, tensor assignment and the division of a graph into splits with the
// copies each split needs from other backends.
#include "backend/sched_impl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Extra entries of the id arrays beyond the graph size: a dependency view and a copy for every
// possible split input.
constexpr size_t ID_EXTRA = 2 * TEZO_SCHED_MAX_SPLITS * TEZO_SCHED_MAX_SPLIT_INPUTS;

bool is_view_op(tezo_op op) {
    return op == TEZO_OP_RESHAPE || op == TEZO_OP_VIEW || op == TEZO_OP_PERMUTE || op == TEZO_OP_TRANSPOSE;
}

size_t slot_of(tezo_backend_sched * sched, tezo_tensor * t) {
    return tezo_hash_find_or_insert(sched->hash_set, t);
}

int & backend_id_of(tezo_backend_sched * sched, tezo_tensor * t) {
    return sched->tensor_backend_id[slot_of(sched, t)];
}

tezo_sched_copies & copies_of(tezo_backend_sched * sched, tezo_tensor * t) {
    return sched->tensor_copies[slot_of(sched, t)];
}

// Every copy set begins with a split input or a graph input, whose counts the limits bound.
constexpr size_t MAX_COPY_SLOTS = (size_t) TEZO_SCHED_MAX_SPLITS * TEZO_SCHED_MAX_SPLIT_INPUTS + TEZO_SCHED_MAX_SPLIT_INPUTS;

// The copies of t for a backend, noted so that a reset clears only what was set.
tezo_tensor ** new_copy_set(tezo_backend_sched * sched, tezo_tensor * t, int backend_id) {
    const size_t slot = slot_of(sched, t);
    TEZO_ASSERT(sched->n_copy_slots < MAX_COPY_SLOTS);
    sched->copy_slots[sched->n_copy_slots++] = slot;
    return sched->tensor_copies[slot][backend_id];
}

int backend_index(tezo_backend_sched * sched, tezo_backend * backend) {
    for (int i = 0; i < sched->n_backends; ++i) {
        if (sched->backends[i] == backend) {
            return i;
        }
    }
    return -1;
}

int backend_from_buffer(tezo_backend_sched * sched, const tezo_tensor * t) {
    tezo_backend_buffer * buffer = t->buffer;
    if (buffer == nullptr) {
        return -1;
    }
    for (int i = 0; i < sched->n_backends; ++i) {
        if (tezo_backend_buft_supports_backend(tezo_backend_buffer_get_type(buffer), sched->backends[i])) {
            return i;
        }
    }
    fprintf(stderr, "%s: error: no backend supports buffer type %s used in tensor %s\n",
            "tezo_backend_sched_backend_from_buffer", tezo_backend_buffer_name(buffer), t->name);
    TEZO_ASSERT(false);
    return -1;
}

// An id no backend holds: a node whose neighbouring backends refused it (pass 2), placed by
// pass 2's last step.
constexpr int REFUSED = -2;

// Whether backend b runs t; tensors without an operation and views run anywhere.
bool runs_on(tezo_backend_sched * sched, int b, const tezo_tensor * t) {
    return t->op == TEZO_OP_NONE || is_view_op(t->op) || tezo_backend_supports_op(sched->backends[b], t);
}

// id when that backend runs t, else the first backend after it that runs t (and can use buft
// when t's data lies in a buffer of that type); id itself when none does, whose computation
// then reports the operation.
int first_runner_from(tezo_backend_sched * sched, int id, const tezo_tensor * t, tezo_backend_buffer_type * buft) {
    if (id < 0 || runs_on(sched, id, t)) {
        return id;
    }
    for (int b = id + 1; b < sched->n_backends; ++b) {
        if ((buft == nullptr || tezo_backend_buft_supports_backend(buft, sched->backends[b])) && runs_on(sched, b, t)) {
            return b;
        }
    }
    return id;
}

int backend_id_from_cur(tezo_backend_sched * sched, tezo_tensor * t) {
    int id = backend_from_buffer(sched, t);
    if (id != -1) {
        return first_runner_from(sched, id, t, tezo_backend_buffer_get_type(t->buffer));
    }
    if (t->view_src != nullptr) {
        id = backend_from_buffer(sched, t->view_src);
        if (id != -1) {
            return first_runner_from(sched, id, t, tezo_backend_buffer_get_type(t->view_src->buffer));
        }
    }
    if (t->flags & TEZO_TENSOR_FLAG_INPUT) {
        return sched->n_backends - 1;
    }
    // Operations follow their weights, except that a faster backend may take an operation whose
    // weights lie in host memory.
    for (int i = 0; i < TEZO_MAX_SRC; ++i) {
        const tezo_tensor * src = t->src[i];
        if (src == nullptr || src->buffer == nullptr || src->buffer->usage != TEZO_BACKEND_BUFFER_USAGE_WEIGHTS) {
            continue;
        }
        const int src_id = backend_from_buffer(sched, src);
        if (src_id == sched->n_backends - 1) {
            for (int b = 0; b < src_id; ++b) {
                if (tezo_backend_offload_op(sched->backends[b], t)) {
                    return b;
                }
            }
        }
        // A backend that refuses the operation leaves it to the next one, which reads a copy of
        // the weight.
        return first_runner_from(sched, src_id, t, nullptr);
    }
    return -1;
}

// One sweep of pass 2: undecided nodes take the backend of the last decided node before them
// (in sweep order) when it runs them; a node it refuses is marked REFUSED and the run goes on
// past it. Without the CPU, a CPU node interrupts the run instead of extending it.
template <typename Order>
void expand(tezo_backend_sched * sched, tezo_cgraph * graph, bool with_cpu, Order order) {
    int cur = -1;
    for (int k = 0; k < graph->n_nodes; ++k) {
        tezo_tensor * node = graph->nodes[order(k)];
        if (is_view_op(node->op)) {
            continue;
        }
        int & id = backend_id_of(sched, node);
        if (id >= 0) {
            cur = (!with_cpu && id == sched->n_backends - 1) ? -1 : id;
        } else if (cur != -1) {
            id = runs_on(sched, cur, node) ? cur : REFUSED;
        }
    }
}

// Gives each unassigned source of node the backend decide chooses for it.
template <typename Decide>
void assign_sources(tezo_backend_sched * sched, tezo_tensor * node, Decide decide) {
    for (int j = 0; j < TEZO_MAX_SRC; ++j) {
        tezo_tensor * src = node->src[j];
        if (src == nullptr) {
            continue;
        }
        int & src_id = backend_id_of(sched, src);
        if (src_id == -1) {
            src_id = decide(src);
        }
    }
}

void assign_backends(tezo_backend_sched * sched, tezo_cgraph * graph) {
    // Pass 1: tensors whose place is already decided by where their data lies.
    for (int i = 0; i < graph->n_leafs; ++i) {
        tezo_tensor * leaf = graph->leafs[i];
        int & id = backend_id_of(sched, leaf);
        if (id == -1) {
            id = backend_id_from_cur(sched, leaf);
        }
    }
    for (int i = 0; i < graph->n_nodes; ++i) {
        tezo_tensor * node = graph->nodes[i];
        int & id = backend_id_of(sched, node);
        if (id != -1) {
            continue;  // assigned by the user: its sources are left to the later passes
        }
        id = backend_id_from_cur(sched, node);
        assign_sources(sched, node, [sched](tezo_tensor * src) { return backend_id_from_cur(sched, src); });
    }

    // Pass 2: undecided runs join a neighbouring higher-priority backend first, the CPU last.
    const int n = graph->n_nodes;
    expand(sched, graph, false, [](int k) { return k; });
    expand(sched, graph, false, [n](int k) { return n - 1 - k; });
    expand(sched, graph, true, [](int k) { return k; });
    expand(sched, graph, true, [n](int k) { return n - 1 - k; });
    // Nodes their neighbours' backends refused: the first backend that runs them.
    for (int i = 0; i < n; ++i) {
        tezo_tensor * node = graph->nodes[i];
        int & id = backend_id_of(sched, node);
        if (id == REFUSED) {
            id = first_runner_from(sched, 0, node, nullptr);
        }
    }

    // Pass 3: views follow their sources, remaining sources their readers.
    for (int i = 0; i < graph->n_nodes; ++i) {
        tezo_tensor * node = graph->nodes[i];
        int & id = backend_id_of(sched, node);
        if (id == -1 && node->view_src != nullptr) {
            id = backend_id_of(sched, node->view_src);
        }
        const int node_id = id;
        assign_sources(sched, node, [sched, node_id](tezo_tensor * src) {
            return src->view_src != nullptr ? backend_id_of(sched, src->view_src) : node_id;
        });
    }
}

tezo_tensor * new_copy(tezo_backend_sched * sched, tezo_tensor * src, int backend_id, int c) {
    tezo_tensor * copy = tezo_dup_tensor(sched->ctx, src);
    for (int d = 0; d < TEZO_MAX_DIMS; ++d) {
        copy->nb[d] = src->nb[d];  // the same layout, so that the bytes copy one to one
    }
    tezo_format_name(copy, "%s#%s#%d", tezo_backend_name(sched->backends[backend_id]), src->name, c);
    if (sched->n_copies > 1) {
        tezo_set_input(copy);
        tezo_set_output(copy);
    }
    return copy;
}

tezo_backend_sched_split * start_split(tezo_backend_sched * sched, int i, int backend_id) {
    sched->splits[sched->n_splits - 1].i_end = i;
    const int i_split = sched->n_splits;
    TEZO_ASSERT(i_split < TEZO_SCHED_MAX_SPLITS);
    if (i_split >= sched->splits_capacity) {
        sched->splits_capacity *= 2;
        sched->splits = (tezo_backend_sched_split *) realloc(
            sched->splits, (size_t) sched->splits_capacity * sizeof(tezo_backend_sched_split));
        TEZO_ASSERT(sched->splits != NULL);
    }
    tezo_backend_sched_split * split = &sched->splits[i_split];
    split->backend_id = backend_id;
    split->i_start = i;
    split->n_inputs = 0;
    sched->n_splits++;
    return split;
}

// A node on the current backend starts a new split anyway when the current split already has
// inputs and the node reads offloaded weights (so their copies' memory can be reused), or reads a
// new foreign tensor when the split's inputs are full.
bool needs_new_split(tezo_backend_sched * sched, tezo_backend_sched_split * split, tezo_tensor * node, int cur) {
    if (split->n_inputs == 0) {
        return false;
    }
    for (int j = 0; j < TEZO_MAX_SRC; ++j) {
        tezo_tensor * src = node->src[j];
        if (src == nullptr) {
            continue;
        }
        const int src_id = backend_id_of(sched, src);
        if (src_id == cur) {
            continue;
        }
        if (src->buffer != nullptr && src->buffer->usage == TEZO_BACKEND_BUFFER_USAGE_WEIGHTS) {
            return true;
        }
        if (split->n_inputs == TEZO_SCHED_MAX_SPLIT_INPUTS && copies_of(sched, src)[cur][0] == nullptr) {
            return true;
        }
    }
    return false;
}

void make_splits(tezo_backend_sched * sched, tezo_cgraph * graph) {
    // The first split runs where the first computing node runs; a graph of views only has nothing
    // to compute and goes to the last backend.
    int cur = sched->n_backends - 1;
    for (int i = 0; i < graph->n_nodes; ++i) {
        if (!is_view_op(graph->nodes[i]->op)) {
            cur = backend_id_of(sched, graph->nodes[i]);
            break;
        }
    }
    sched->n_splits = 1;
    tezo_backend_sched_split * split = &sched->splits[0];
    split->backend_id = cur;
    split->i_start = 0;
    split->n_inputs = 0;

    for (int i = 0; i < graph->n_nodes; ++i) {
        tezo_tensor * node = graph->nodes[i];
        if (is_view_op(node->op)) {
            continue;
        }
        const int node_backend_id = backend_id_of(sched, node);
        TEZO_ASSERT(node_backend_id != -1);

        if (node_backend_id != cur || needs_new_split(sched, split, node, cur)) {
            split = start_split(sched, i, node_backend_id);
            cur = node_backend_id;
        }

        for (int j = 0; j < TEZO_MAX_SRC; ++j) {
            tezo_tensor * src = node->src[j];
            if (src == nullptr) {
                continue;
            }
            const int src_backend_id = backend_id_of(sched, src);
            TEZO_ASSERT(src_backend_id != -1);

            // User inputs get pipeline copies of their own, so the next computation's inputs can
            // be set while a backend still reads this one's.
            if ((src->flags & TEZO_TENSOR_FLAG_INPUT) && sched->n_copies > 1 &&
                copies_of(sched, src)[src_backend_id][sched->cur_copy] == nullptr) {
                const int n_graph_inputs = sched->n_graph_inputs;
                TEZO_ASSERT(n_graph_inputs < TEZO_SCHED_MAX_SPLIT_INPUTS);
                tezo_tensor ** copies = new_copy_set(sched, src, src_backend_id);
                for (int c = 0; c < sched->n_copies; ++c) {
                    tezo_tensor * copy = c == sched->cur_copy ? src : new_copy(sched, src, src_backend_id, c);
                    tezo_set_input(copy);
                    tezo_set_output(copy);
                    copies[c] = copy;
                }
                sched->graph_inputs[sched->n_graph_inputs++] = src;
            }

            if (src_backend_id != node_backend_id) {
                if (copies_of(sched, src)[cur][sched->cur_copy] == nullptr) {
                    const int n_inputs = split->n_inputs;
                    TEZO_ASSERT(n_inputs < TEZO_SCHED_MAX_SPLIT_INPUTS);
                    tezo_tensor ** copies = new_copy_set(sched, src, cur);
                    for (int c = 0; c < sched->n_copies; ++c) {
                        copies[c] = new_copy(sched, src, cur, c);
                    }
                    split->inputs[split->n_inputs++] = src;
                }
                node->src[j] = copies_of(sched, src)[cur][sched->cur_copy];
            }
        }
    }
    split->i_end = graph->n_nodes;
}

// Grows the id arrays to n entries; the split graph never writes past them.
void ensure_ids(tezo_backend_sched * sched, size_t n) {
    if (n <= sched->ids_capacity) {
        return;
    }
    int * nodes = (int *) realloc(sched->node_backend_ids, n * sizeof(int));
    TEZO_ASSERT(nodes != NULL);
    sched->node_backend_ids = nodes;
    int * leafs = (int *) realloc(sched->leaf_backend_ids, n * sizeof(int));
    TEZO_ASSERT(leafs != NULL);
    sched->leaf_backend_ids = leafs;
    sched->ids_capacity = n;
}

void build_split_graph(tezo_backend_sched * sched, tezo_cgraph * graph) {
    int total_inputs = 0;
    for (int i = 0; i < sched->n_splits; ++i) {
        total_inputs += sched->splits[i].n_inputs;
    }
    // Room for every node and leaf that is appended below, counted before anything is written.
    const size_t nodes_needed = (size_t) graph->n_nodes + 2 * (size_t) total_inputs;
    const size_t leafs_needed = (size_t) graph->n_leafs +
        (sched->n_copies > 1 ? (size_t) sched->n_copies * (size_t) (sched->n_graph_inputs + total_inputs) : 0);
    const size_t room = std::max({ (size_t) graph->n_nodes + 20 * (size_t) sched->n_splits, nodes_needed, leafs_needed });
    ensure_ids(sched, room);

    tezo_cgraph * split_graph = tezo_new_graph_custom(sched->ctx, room, false);
    int n_nodes = 0;
    for (int i = 0; i < sched->n_splits; ++i) {
        tezo_backend_sched_split * split = &sched->splits[i];
        split->graph = tezo_graph_view(graph, split->i_start, split->i_end);

        for (int j = 0; j < split->n_inputs; ++j) {
            tezo_tensor * input = split->inputs[j];
            tezo_tensor * input_cpy = copies_of(sched, input)[split->backend_id][sched->cur_copy];

            // The dependency keeps the input alive in the allocator until this split copies it.
            tezo_tensor * input_dep = tezo_view_tensor(sched->ctx, input);
            input_dep->src[0] = input;
            sched->node_backend_ids[n_nodes] = backend_id_of(sched, input);
            split_graph->nodes[n_nodes++] = input_dep;

            sched->node_backend_ids[n_nodes] = split->backend_id;
            split_graph->nodes[n_nodes++] = input_cpy;
        }
        for (int j = split->i_start; j < split->i_end; ++j) {
            tezo_tensor * node = graph->nodes[j];
            const int id = backend_id_of(sched, node);
            // Only views of unplaced tensors can stay undecided; they compute nothing.
            sched->node_backend_ids[n_nodes] = id != -1 ? id : split->backend_id;
            split_graph->nodes[n_nodes++] = node;
        }
    }

    int n_leafs = 0;
    if (sched->n_copies > 1) {
        for (int i = 0; i < sched->n_graph_inputs; ++i) {
            tezo_tensor * input = sched->graph_inputs[i];
            const int id = backend_id_of(sched, input);
            for (int c = 0; c < sched->n_copies; ++c) {
                sched->leaf_backend_ids[n_leafs] = id;
                split_graph->leafs[n_leafs++] = copies_of(sched, input)[id][c];
            }
        }
        for (int i = 0; i < sched->n_splits; ++i) {
            tezo_backend_sched_split * split = &sched->splits[i];
            for (int j = 0; j < split->n_inputs; ++j) {
                tezo_tensor * input = split->inputs[j];
                for (int c = 0; c < sched->n_copies; ++c) {
                    sched->leaf_backend_ids[n_leafs] = split->backend_id;
                    split_graph->leafs[n_leafs++] = copies_of(sched, input)[split->backend_id][c];
                }
            }
        }
    }
    for (int i = 0; i < graph->n_leafs; ++i) {
        tezo_tensor * leaf = graph->leafs[i];
        const int id = backend_id_of(sched, leaf);
        sched->leaf_backend_ids[n_leafs] = id != -1 ? id : sched->n_backends - 1;
        split_graph->leafs[n_leafs++] = leaf;
    }

    split_graph->n_nodes = n_nodes;
    split_graph->n_leafs = n_leafs;
    sched->graph = split_graph;
}

// Bytes of ctx for the largest split of graph: every copy and dependency view the limits allow,
// and the split graph's record.
size_t context_bytes(const tezo_backend_sched * sched, const tezo_cgraph * graph) {
    const size_t max_inputs = (size_t) TEZO_SCHED_MAX_SPLITS * TEZO_SCHED_MAX_SPLIT_INPUTS;
    const size_t n_tensors = ((size_t) sched->n_copies + 1) * max_inputs +
                             (size_t) sched->n_copies * TEZO_SCHED_MAX_SPLIT_INPUTS;
    const size_t room = std::max((size_t) graph->n_nodes + 2 * max_inputs,
                                 (size_t) graph->n_leafs + (size_t) sched->n_copies * (max_inputs + TEZO_SCHED_MAX_SPLIT_INPUTS));
    return n_tensors * tezo_tensor_overhead() + tezo_graph_overhead_custom(room, false);
}

} // namespace

tezo_backend_sched_t tezo_backend_sched_new(tezo_backend ** backends, tezo_backend_buffer_type ** bufts,
                                            int n_backends, size_t graph_size, bool parallel) {
    TEZO_ASSERT(n_backends > 0);
    TEZO_ASSERT(n_backends <= TEZO_SCHED_MAX_BACKENDS);
    TEZO_ASSERT(tezo_backend_is_cpu(backends[n_backends - 1]));

    auto * sched = (tezo_backend_sched *) calloc(1, sizeof(tezo_backend_sched));
    TEZO_ASSERT(sched != NULL);

    sched->hash_set = tezo_hash_set_new(graph_size);
    sched->tensor_backend_id = (int *) malloc(sched->hash_set.size * sizeof(int));
    TEZO_ASSERT(sched->tensor_backend_id != NULL);
    for (size_t i = 0; i < sched->hash_set.size; ++i) {
        sched->tensor_backend_id[i] = -1;
    }
    sched->tensor_copies = (tezo_sched_copies *) calloc(sched->hash_set.size, sizeof(tezo_sched_copies));
    TEZO_ASSERT(sched->tensor_copies != NULL);
    sched->copy_slots = (size_t *) malloc(MAX_COPY_SLOTS * sizeof(size_t));
    TEZO_ASSERT(sched->copy_slots != NULL);

    ensure_ids(sched, graph_size + ID_EXTRA);

    sched->n_backends = n_backends;
    sched->n_copies = parallel ? TEZO_SCHED_MAX_COPIES : 1;
    sched->splits_capacity = 16;
    sched->splits = (tezo_backend_sched_split *) calloc((size_t) sched->splits_capacity, sizeof(tezo_backend_sched_split));
    TEZO_ASSERT(sched->splits != NULL);

    for (int b = 0; b < n_backends; ++b) {
        sched->backends[b] = backends[b];
        sched->bufts[b] = bufts != nullptr ? bufts[b] : tezo_backend_get_default_buffer_type(backends[b]);
        TEZO_ASSERT(tezo_backend_buft_supports_backend(sched->bufts[b], backends[b]));
        if (sched->n_copies > 1) {
            for (int c = 0; c < sched->n_copies; ++c) {
                sched->events[b][c] = tezo_backend_event_new(backends[b]);
            }
        }
    }

    sched->galloc = tezo_gallocr_new_n(sched->bufts, n_backends);
    tezo_backend_sched_reset(sched);
    return sched;
}

void tezo_backend_sched_free(tezo_backend_sched_t sched) {
    if (sched == nullptr) {
        return;
    }
    for (int b = 0; b < sched->n_backends; ++b) {
        for (int c = 0; c < sched->n_copies; ++c) {
            tezo_backend_event_free(sched->events[b][c]);
        }
    }
    tezo_gallocr_free(sched->galloc);
    if (sched->ctx != nullptr) {
        tezo_free(sched->ctx);
    }
    free(sched->splits);
    free(sched->hash_set.keys);
    free(sched->tensor_backend_id);
    free(sched->tensor_copies);
    free(sched->copy_slots);
    free(sched->node_backend_ids);
    free(sched->leaf_backend_ids);
    free(sched->context_buffer);
    free(sched);
}

void tezo_backend_sched_reset(tezo_backend_sched_t sched) {
    if (!sched->is_reset) {
        // Only the slots that were set are cleared: the copy tables are large and mostly empty.
        for (size_t i = 0; i < sched->n_copy_slots; ++i) {
            memset((void *) sched->tensor_copies[sched->copy_slots[i]], 0, sizeof(tezo_sched_copies));
        }
        sched->n_copy_slots = 0;
        for (size_t i = 0; i < sched->hash_set.size; ++i) {
            if (sched->hash_set.keys[i] != nullptr) {
                sched->hash_set.keys[i] = nullptr;
                sched->tensor_backend_id[i] = -1;
            }
        }
        sched->is_reset = true;
    }
    sched->is_alloc = false;
}

void tezo_backend_sched_set_tensor_backend(tezo_backend_sched_t sched, tezo_tensor * node, tezo_backend * backend) {
    const int backend_index = ::backend_index(sched, backend);
    TEZO_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    backend_id_of(sched, node) = backend_index;
}

tezo_backend * tezo_backend_sched_get_tensor_backend(tezo_backend_sched_t sched, tezo_tensor * node) {
    const int id = backend_id_of(sched, node);
    return id == -1 ? nullptr : sched->backends[id];
}

int tezo_backend_sched_get_n_splits(tezo_backend_sched_t sched) {
    return sched->n_splits;
}

int tezo_backend_sched_get_n_copies(tezo_backend_sched_t sched) {
    return sched->n_copies;
}

void tezo_backend_sched_split_graph(tezo_backend_sched * sched, tezo_cgraph * graph) {
    sched->n_splits = 0;
    sched->n_graph_inputs = 0;
    sched->is_reset = false;
    sched->orig_graph = graph;
    sched->orig_n_nodes = graph->n_nodes;

    if (sched->ctx != nullptr) {
        tezo_free(sched->ctx);
        sched->ctx = nullptr;
    }
    const size_t bytes = context_bytes(sched, graph);
    if (bytes > sched->context_buffer_size) {
        free(sched->context_buffer);
        sched->context_buffer = malloc(bytes);
        sched->context_buffer_size = sched->context_buffer != nullptr ? bytes : 0;
    }
    if (sched->context_buffer != nullptr) {
        sched->ctx = tezo_init({ sched->context_buffer_size, sched->context_buffer, true });
    }
    if (sched->ctx == nullptr) {
        fprintf(stderr, "%s: failed to initialize context\n", "tezo_backend_sched_split_graph");
        TEZO_ASSERT(false);
    }

    assign_backends(sched, graph);
    make_splits(sched, graph);
    build_split_graph(sched, graph);
}
