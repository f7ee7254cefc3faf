// The models the architecture tests build graphs for: every architecture's factory model and
// the variants that reach the paths a factory model does not (partial rotation, head norms, a
// second attention norm, fused and separate projections in one file, clamps, learned positions
// absent, pooling kinds), with the node names each graph must and must not have.
#pragma once

#include "support/model_fixture.h"
#include "support/tiny_model.h"
#include "vemba/context_fixture.h"
#include "vemba/decode/decode_fixture.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vk_test {

struct arch_case {
    std::string label;
    tiny_model_spec spec;
    std::function<void(model_fixture &, const tiny_model_spec &)> file;  // edits of the factory's file
    std::function<void(vemba_context_params &)> params;
    std::vector<std::string> present;  // node names the graph has
    std::vector<std::string> absent;   // and has not
    std::string last = "result_output";
    bool f16_cache = false;  // keep the context's F16 caches (the others use F32 caches)
};

// Every case, in architecture order.
const std::vector<arch_case> & arch_cases();

// A case's model written to a file that lives as long as the object, loaded, with a context over
// it: n_seq_max 4, F32 caches unless the case keeps F16 ones, embeddings on for the encoders, the
// case's parameters, and an evaluation callback that records, in order, the name of every node
// it is offered. file->model is null when loading failed (a test failure), ctx when creation
// refused.
struct case_model {
    std::unique_ptr<model_on_disk> file;
    context_ptr                    ctx;
    std::vector<std::string>       seen;  // node names the evaluation callback was offered
};
std::unique_ptr<case_model> open_case(const arch_case & c);

// Whether the case's architecture is an encoder (its graph ends in embeddings).
bool is_encoder(const arch_case & c);

// The names of a graph's nodes and leaves.
std::vector<std::string> names_of(const tezo_cgraph * gf);

} // namespace vk_test
