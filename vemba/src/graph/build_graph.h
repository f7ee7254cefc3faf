// The entry point that turns a context and a micro-batch into the graph of the model's
// architecture, and the table of builders behind it.
#pragma once

#include "context/context.h"
#include "model/names.h"

#include "arch/arch.h"

#include <string>

// The builder of an architecture (its descriptor's), or null when the architecture has none.
llm_graph_builder llm_graph_builder_of(llm_arch arch);

// Why the model's graph cannot be built, or an empty text when it can: the shapes a builder
// requires (fatal inside the builder) checked up front, so that context creation refuses such a
// model with a message instead of stopping the program.
std::string llm_graph_unsupported(const vemba_model & model);

// Whether the model's graph rotates the keys it stores by their positions. Only such keys change
// when their cell's position moves; learned positions and ALiBi leave the stored keys free of
// positions, and encoders and the state-space model store no keys.
bool llm_graph_rotates_keys(const vemba_model & model);

// The graph of the context's architecture for the batch. With worst_case the graph has the
// largest shapes the context can meet and serves only to reserve memory. The graph and its
// inputs live in the context's compute-meta memory until the next build; the context's input
// slots point at this graph's inputs. An architecture without a builder is fatal.
tezo_cgraph * vemba_build_graph(vemba_context & lctx, const vemba_batch & batch, bool worst_case);

// The tensor callback of vemba_build_graph: names cur ("name-il", or name for il -1) and pins
// the nodes that must stay with the cache or with their layer's weights.
void vemba_graph_name_and_pin(vemba_context & lctx, const vemba_batch & batch, tezo_tensor * cur, const char * name,
                              int il);
