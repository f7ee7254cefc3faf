// Internal to the tensor library: what automatic differentiation's builders share.
#pragma once

#include "tezo.h"

// A map from forward tensors to what gradient nodes read instead: open addressing over the keys
// of set, vals[i] the value of keys[i]. Checkpoints map to themselves.
struct tezo_hash_map {
    tezo_hash_set set;
    tezo_tensor ** vals;
};

// What a gradient node should read in place of node: node itself for null, parameters, tensors
// outside graph's visited set and sources without operands; the mapped tensor when node is in
// replacements; otherwise a new clone of node (entered in replacements) whose sources are
// replaced in turn, so that the clone recomputes node from the nearest mapped tensors. The clone
// is made in ctx and named "<name> (clone)". A full map is fatal.
tezo_tensor * tezo_recompute_graph_node(tezo_context * ctx, tezo_cgraph * graph, tezo_hash_map * replacements,
                                        tezo_tensor * node);
