// Factory models with a context over them for the model library's benchmarks, loaded quietly;
// the benchmark owns both and frees them together.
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
    vemba_context * ctx   = nullptr;
    ~model_and_context() {
        vemba_free(ctx);
        vemba_free_model(model);
    }
};

// The factory model of spec and a context of n_ctx cells and micro-batches of n_ubatch; ctx is
// null when either could not be made.
inline std::unique_ptr<model_and_context> load_with_context(const vk_test::tiny_model_spec & spec, uint32_t n_ctx,
                                                           uint32_t n_ubatch) {
    vk_test::temp_dir dir;
    const std::string path = vk_test::write_tiny_model(dir, spec);

    vemba_log_set([](tezo_log_level, const char *, void *) {}, nullptr);
    auto mc = std::make_unique<model_and_context>();
    vemba_model_params mp = vemba_model_default_params();
    mp.progress_callback = [](float, void *) { return true; };
    mc->model = vemba_load_model_from_file(path.c_str(), mp);
    vemba_context_params cp = vemba_context_default_params();
    cp.n_ctx = n_ctx;
    cp.n_batch = cp.n_ubatch = n_ubatch;
    mc->ctx = mc->model ? vemba_new_context_with_model(mc->model, cp) : nullptr;
    vemba_log_set(nullptr, nullptr);
    return mc;
}

} // namespace vk_bench
