// What the files of decoding share, and what its tests reach one by one: the worst-case
// reservation that context creation and the cache maintenance pass make, the input filling of a
// micro-batch's graph and the thread count a micro-batch gets.
#pragma once

#include "context/context.h"

#include <cstdint>

// Builds the graph of the largest micro-batch the context can meet and reserves compute memory
// for it. False when the scheduler cannot reserve it. The graph, when wanted, stays valid until
// the next build.
bool vemba_reserve_worst_case(vemba_context & lctx, tezo_cgraph ** graph = nullptr);

// Writes the inputs of the graph just built and allocated for the micro-batch ubatch, whose pos,
// n_seq_id and seq_id arrays are all set: token ids or embedding rows, positions, output rows,
// the attention mask, the pooling weights and the recurrent state inputs, each where the graph
// has it. The cache cells of the micro-batch must be placed already; a recurrent cache's cells
// that hold a state without owning it take their own sequence.
void vemba_set_inputs(vemba_context & lctx, const vemba_batch & ubatch);

// Threads of a micro-batch of n_tokens tokens: n_threads for one token, n_threads_batch for more,
// at most 4 from 32 tokens when some of the model's weight matrices go to a BLAS library with
// threads of its own in products of that many rows (a model with experts keeps its count: its
// products stay with the library's kernels).
uint32_t vemba_decode_n_threads(const vemba_context & lctx, uint32_t n_tokens);
