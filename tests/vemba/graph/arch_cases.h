// The models the architecture tests build graphs for: every architecture's factory model and
// the variants that reach the paths a factory model does not (partial rotation, head norms, a
// second attention norm, fused and separate projections in one file, clamps, learned positions
// absent, pooling kinds), with the node names each graph must and must not have.
#pragma once

#include "support/model_fixture.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "vemba/context_fixture.h"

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

// A case's model written to a file that lives as long as the object, loaded, with a context of
// F32 caches unless the case keeps F16 ones (and the case's parameters) over it. model or ctx is null when loading or creation
// failed (a test failure for the model; ctx may be refused on purpose).
struct case_model {
    temp_dir       dir;
    std::string    path;
    model_handle   model;
    context_ptr    ctx;
};
std::unique_ptr<case_model> open_case(const arch_case & c);

// Whether the case's graph needs the experts' sort to compute.
bool has_experts(const arch_case & c);

} // namespace vk_test
