// Stands in for context_hooks.cpp until the inference context is part of the library: no
// context can be created yet, so none of these is reachable with a context.
#include "sample.h"

namespace {

[[noreturn]] void no_context() {
    tezo_abort(__FILE__, __LINE__, "an inference context is not part of this build");
}

} // namespace

void vemba_context_add_sample_time(vemba_context *, int64_t) {
    no_context();
}

void vemba_context_add_sample(vemba_context *) {
    no_context();
}

std::mt19937 & vemba_context_rng(vemba_context *) {
    no_context();
}

int32_t vemba_context_n_vocab(const vemba_context *) {
    no_context();
}
