// What the model library's benchmarks share: a seconds clock, and a model with a context loaded
// quietly (from a file, or a factory model) and freed together.
#pragma once

#include "support/temp_dir.h"
#include "support/tiny_model.h"

#include "vemba.h"

#include <chrono>
#include <memory>
#include <string>

namespace vk_bench {

using clock_type = std::chrono::steady_clock;

inline double seconds(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

struct model_and_context {
    vemba_model *   model = nullptr;
    vemba_context * ctx   = nullptr;  // null when the model or the context could not be made
    model_and_context() = default;
    model_and_context(const model_and_context &) = delete;
    model_and_context & operator=(const model_and_context &) = delete;
    ~model_and_context() {
        vemba_free(ctx);
        vemba_free_model(model);
    }
};

inline void quiet(tezo_log_level, const char *, void *) {}
inline bool quiet_progress(float, void *) { return true; }

// The model at path and a context over it, both made without a word in the log.
inline std::unique_ptr<model_and_context> load_quietly(const std::string & path, const vemba_context_params & cp) {
    vemba_log_set(quiet, nullptr);
    auto mc = std::make_unique<model_and_context>();
    vemba_model_params mp = vemba_model_default_params();
    mp.progress_callback = quiet_progress;
    mc->model = vemba_load_model_from_file(path.c_str(), mp);
    mc->ctx = mc->model ? vemba_new_context_with_model(mc->model, cp) : nullptr;
    vemba_log_set(nullptr, nullptr);
    return mc;
}

// The factory model of spec and a context of n_ctx cells and micro-batches of n_ubatch.
inline std::unique_ptr<model_and_context> load_with_context(const vk_test::tiny_model_spec & spec, uint32_t n_ctx,
                                                           uint32_t n_ubatch) {
    vk_test::temp_dir dir;
    const std::string path = vk_test::write_tiny_model(dir, spec);
    vemba_context_params cp = vemba_context_default_params();
    cp.n_ctx = n_ctx;
    cp.n_batch = cp.n_ubatch = n_ubatch;
    return load_quietly(path, cp);
}

} // namespace vk_bench
