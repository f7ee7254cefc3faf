// The scheduler's record, shared by its sources and by white-box tests.
#pragma once

#include "tezo-alloc.h"
#include "tezo-backend.h"

#include <cstddef>
#include <cstdint>

struct tezo_backend_sched_split {
    int backend_id;
    int i_start;  // nodes i_start .. i_end - 1 of the graph being split
    int i_end;
    tezo_tensor * inputs[TEZO_SCHED_MAX_SPLIT_INPUTS];  // read from other backends
    int n_inputs;
    tezo_cgraph graph;  // view of the split's nodes
};

// Copies of one tensor: per backend and pipeline copy.
typedef tezo_tensor * tezo_sched_copies[TEZO_SCHED_MAX_BACKENDS][TEZO_SCHED_MAX_COPIES];

struct tezo_backend_sched {
    bool is_reset;  // assignments cleared since the last split
    bool is_alloc;  // the last split graph is allocated

    int n_backends;
    tezo_backend *             backends[TEZO_SCHED_MAX_BACKENDS];
    tezo_backend_buffer_type * bufts[TEZO_SCHED_MAX_BACKENDS];
    tezo_gallocr_t             galloc;

    tezo_hash_set       hash_set;
    int *               tensor_backend_id;  // per hash slot; -1 unassigned
    tezo_sched_copies * tensor_copies;      // per hash slot
    size_t *            copy_slots;         // the slots whose copies were set since the last reset
    size_t              n_copy_slots;

    int *  node_backend_ids;  // buffer index of each node and leaf of the split graph
    int *  leaf_backend_ids;
    size_t ids_capacity;

    tezo_cgraph * graph;       // the split graph of the last split
    tezo_cgraph * orig_graph;  // the graph it was split from
    int           orig_n_nodes;

    tezo_backend_sched_split * splits;
    int n_splits;
    int splits_capacity;

    int n_copies;
    int cur_copy;
    tezo_backend_event * events[TEZO_SCHED_MAX_BACKENDS][TEZO_SCHED_MAX_COPIES];

    tezo_tensor * graph_inputs[TEZO_SCHED_MAX_SPLIT_INPUTS];
    int n_graph_inputs;

    tezo_context * ctx;  // copies, dependency views and the split graph; rebuilt at every split

    tezo_backend_sched_eval_callback callback_eval;
    void * callback_eval_user_data;

    void * context_buffer;  // memory of ctx; grows only when a graph needs more
    size_t context_buffer_size;
};

// Assigns every tensor of graph a backend and builds the split graph (sched->graph).
void tezo_backend_sched_split_graph(tezo_backend_sched * sched, tezo_cgraph * graph);
