// Runs one micro-batch through a context's graph with its inputs filled by hand as decoding
// fills them: the cache slot, positions, the attention mask (with ALiBi distances), the output
// rows, the pooling weights and rows, the recurrent states' mask and sequence lists. The graph
// tests use it to compare every architecture's results with a reference.
#pragma once

#include "vemba.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct vemba_context;
struct tezo_cgraph;

namespace vk_test {

struct graph_batch {
    std::vector<vemba_token> tokens;
    std::vector<int32_t>     pos;
    std::vector<int32_t>     seq;      // one sequence per token
    std::vector<int32_t>     outputs;  // batch rows whose outputs the graph keeps (unused when pooling)

    // n tokens of sequence seq at positions pos0.., the last n_out of them outputs.
    static graph_batch one_sequence(const std::vector<vemba_token> & tokens, int32_t pos0, int32_t n_out,
                                    int32_t seq = 0);
};

// The last node of the graph after the computation: n_rows rows of n_cols floats.
struct graph_rows {
    std::string        name;
    int64_t            n_cols = 0;
    int64_t            n_rows = 0;
    std::vector<float> data;

    const float * row(int64_t r) const { return data.data() + r * n_cols; }
};

// The names of a graph's nodes and leaves.
std::vector<std::string> names_of(const tezo_cgraph * gf);

// Places the batch in the cache (models with causal attention), builds, allocates, fills and
// computes the graph. names, when given, collects the node names the evaluation callback sees.
// Failures are test failures.
graph_rows run_graph(vemba_context & lctx, const graph_batch & batch, std::set<std::string> * names = nullptr);

} // namespace vk_test
