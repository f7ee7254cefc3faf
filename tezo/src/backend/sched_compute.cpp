// The scheduler's working half: reservation, allocation, and computation split by split with
// the copies of each split's inputs and the optional evaluation callback.
#include "backend/sched_impl.h"

#include <cstdio>

namespace {

// Tries the allocator's existing plan first, which is the cheap path when the graph still fits it.
// Otherwise it plans anew for this split graph and tries once more. The id arrays passed to the
// reservation were filled by build_split_graph in the same order as the split graph's nodes and
// leafs, so they are valid only for the latest split.
bool alloc_splits(tezo_backend_sched * sched) {
    if (!tezo_gallocr_alloc_graph(sched->galloc, sched->graph)) {
        // Re-planning may move split inputs that queued work still reads.
        tezo_backend_sched_synchronize(sched);
        tezo_gallocr_reserve_n(sched->galloc, sched->graph, sched->node_backend_ids, sched->leaf_backend_ids);
        if (!tezo_gallocr_alloc_graph(sched->galloc, sched->graph)) {
            fprintf(stderr, "%s: failed to allocate graph\n", "tezo_backend_sched_alloc_splits");
            return false;
        }
    }
    return true;
}

// Copies the split's inputs into its backend, each only after that backend is done reading the
// copy's previous contents.
void copy_inputs(tezo_backend_sched * sched, tezo_backend_sched_split * split) {
    const int split_backend_id = split->backend_id;
    tezo_backend * split_backend = sched->backends[split_backend_id];
    // Null when the scheduler has a single copy, since events are created only for n_copies above
    // 1; the whole backend is then synchronized instead.
    tezo_backend_event * event = sched->events[split_backend_id][sched->cur_copy];

    for (int j = 0; j < split->n_inputs; ++j) {
        tezo_tensor * input = split->inputs[j];
        const size_t slot = tezo_hash_find_or_insert(sched->hash_set, input);
        // The copy was made by make_splits under the same three keys: the slot of the source
        // tensor, the reading backend and the pipeline copy.
        tezo_tensor * input_cpy = sched->tensor_copies[slot][split_backend_id][sched->cur_copy];

        if (input->flags & TEZO_TENSOR_FLAG_INPUT) {
            // The caller may overwrite a user input as soon as the call returns: copy it now.
            if (event != nullptr) {
                tezo_backend_event_synchronize(event);
            } else {
                tezo_backend_synchronize(split_backend);
            }
            tezo_backend_tensor_copy(input, input_cpy);
        } else {
            // Other inputs, such as results of earlier splits, do not have to be copied before the
            // call returns, so both the wait and the copy go to the asynchronous functions.
            if (event != nullptr) {
                tezo_backend_event_wait(split_backend, event);
            } else {
                tezo_backend_synchronize(split_backend);
            }
            const int input_backend_id = sched->tensor_backend_id[slot];
            tezo_backend * input_backend = input_backend_id != -1 ? sched->backends[input_backend_id] : nullptr;
            tezo_backend_tensor_copy_async(input_backend, split_backend, input, input_cpy);
        }
    }
}

// Runs the split in chunks that end at each node the callback wants to see; the callback's false
// leaves the rest of the split uncomputed.
tezo_status compute_observed(tezo_backend_sched * sched, tezo_backend_sched_split * split, tezo_backend * backend) {
    const int n = split->graph.n_nodes;
    for (int j0 = 0; j0 < n; ++j0) {
        tezo_tensor * t = split->graph.nodes[j0];
        bool need = sched->callback_eval(t, true, sched->callback_eval_user_data);
        int j1 = j0;
        // Asks about nodes in order until one is wanted or the split ends. With 5 nodes of which
        // only node 2 is wanted, the first chunk is 0 to 2 and the second is 3 to 4, which ends
        // without a second callback.
        while (!need && j1 < n - 1) {
            t = split->graph.nodes[++j1];
            need = sched->callback_eval(t, true, sched->callback_eval_user_data);
        }

        tezo_cgraph gv = tezo_graph_view(&split->graph, j0, j1 + 1);
        const tezo_status status = tezo_backend_graph_compute_async(backend, &gv);
        if (status != TEZO_STATUS_SUCCESS) {
            return status;
        }
        // The chunk must be finished before the callback looks at the data of t, which is the
        // chunk's last node.
        tezo_backend_synchronize(backend);

        if (need && !sched->callback_eval(t, false, sched->callback_eval_user_data)) {
            // The status is still success, so compute_splits goes on with the next split.
            break;
        }
        // The loop's own increment then moves to the node after the chunk.
        j0 = j1;
    }
    return TEZO_STATUS_SUCCESS;
}

// Splits are submitted in graph order because a later split's inputs may be results of an earlier
// one. A failure returns at once, leaving the later splits unsubmitted and cur_copy where it was.
tezo_status compute_splits(tezo_backend_sched * sched) {
    for (int i = 0; i < sched->n_splits; ++i) {
        tezo_backend_sched_split * split = &sched->splits[i];
        const int split_backend_id = split->backend_id;
        tezo_backend * split_backend = sched->backends[split_backend_id];

        copy_inputs(sched, split);

        if (sched->callback_eval == nullptr) {
            const tezo_status status = tezo_backend_graph_compute_async(split_backend, &split->graph);
            if (status != TEZO_STATUS_SUCCESS) {
                return status;
            }
        } else {
            const tezo_status status = compute_observed(sched, split, split_backend);
            if (status != TEZO_STATUS_SUCCESS) {
                return status;
            }
        }

        // Marks where the next computation's copies into this copy's memory may start.
        tezo_backend_event * event = sched->events[split_backend_id][sched->cur_copy];
        // A split without inputs copies nothing into this backend, so it has nothing to guard.
        // Recording comes after the split's work is submitted, so that the event covers its reads
        // of the copies.
        if (split->n_inputs > 0 && event != nullptr) {
            tezo_backend_event_record(event);
        }
    }
    // Moves to the next set of copies: with 3 copies the index runs 0, 1, 2, 0, and with one it
    // stays 0.
    sched->cur_copy = (sched->cur_copy + 1) % sched->n_copies;
    return TEZO_STATUS_SUCCESS;
}

} // namespace

// Plans buffers from a graph that is only measured, not computed. Passing the largest expected
// graph lets later allocations fit without planning again.
bool tezo_backend_sched_reserve(tezo_backend_sched_t sched, tezo_cgraph * measure_graph) {
    TEZO_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes);

    tezo_backend_sched_split_graph(sched, measure_graph);
    if (!tezo_gallocr_reserve_n(sched->galloc, sched->graph, sched->node_backend_ids, sched->leaf_backend_ids)) {
        return false;
    }
    // Drops the measured graph's assignments, including those made with
    // tezo_backend_sched_set_tensor_backend, so placements for the real graph must be set after
    // this call.
    tezo_backend_sched_reset(sched);
    tezo_backend_sched_synchronize(sched);
    return true;
}

bool tezo_backend_sched_alloc_graph(tezo_backend_sched_t sched, tezo_cgraph * graph) {
    TEZO_ASSERT((int)sched->hash_set.size >= graph->n_nodes);

    // Splitting redirects node sources in the caller's graph to copies that live in sched->ctx,
    // and the next split frees that context. A graph that was split before should therefore be
    // rebuilt before it is split again.
    tezo_backend_sched_split_graph(sched, graph);
    if (!alloc_splits(sched)) {
        return false;
    }
    sched->is_alloc = true;
    return true;
}

tezo_status tezo_backend_sched_graph_compute_async(tezo_backend_sched_t sched, tezo_cgraph * graph) {
    // This state means a graph was split but not allocated, for instance after a failed
    // allocation, so its leftover assignments are cleared. A scheduler that was just reset skips
    // this, which preserves the placements the user has set since.
    if (!sched->is_reset && !sched->is_alloc) {
        tezo_backend_sched_reset(sched);
    }
    if (!sched->is_alloc) {
        if (!tezo_backend_sched_alloc_graph(sched, graph)) {
            return TEZO_STATUS_ALLOC_FAILED;
        }
    } else if (graph != sched->orig_graph || graph->n_nodes != sched->orig_n_nodes) {
        // Computing the old split graph would silently give the caller stale results.
        fprintf(stderr, "%s: the scheduler is allocated for another graph; reset it first\n",
                "tezo_backend_sched_graph_compute_async");
        return TEZO_STATUS_FAILED;
    }
    // May return while backends are still working; the caller must synchronize before reading
    // results.
    return compute_splits(sched);
}

tezo_status tezo_backend_sched_graph_compute(tezo_backend_sched_t sched, tezo_cgraph * graph) {
    const tezo_status status = tezo_backend_sched_graph_compute_async(sched, graph);
    // Runs on failure too, so splits submitted before the error are finished when the caller gets
    // the status.
    tezo_backend_sched_synchronize(sched);
    return status;
}

void tezo_backend_sched_synchronize(tezo_backend_sched_t sched) {
    for (int i = 0; i < sched->n_backends; ++i) {
        tezo_backend_synchronize(sched->backends[i]);
    }
}

// The callback is called with true to ask whether a node is wanted, then with false once that node
// is computed, where returning false stops the split. A null callback restores submission of whole
// splits.
void tezo_backend_sched_set_eval_callback(tezo_backend_sched_t sched, tezo_backend_sched_eval_callback callback,
                                          void * user_data) {
    sched->callback_eval = callback;
    sched->callback_eval_user_data = user_data;
}

size_t tezo_backend_sched_get_buffer_size(tezo_backend_sched_t sched, tezo_backend * backend) {
    int backend_index = -1;
    for (int i = 0; i < sched->n_backends; ++i) {
        if (sched->backends[i] == backend) {
            backend_index = i;
        }
    }
    TEZO_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    // The allocator was created from bufts in backend order, so the backend's index also selects
    // its buffer.
    return tezo_gallocr_get_buffer_size(sched->galloc, backend_index);
}
