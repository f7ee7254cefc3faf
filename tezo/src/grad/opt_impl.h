// Internal to the optimizers: the parameters of a graph as one flat vector, and the evaluation
// of the loss and its gradient that both methods repeat.
#pragma once

#include "tezo.h"

#include <vector>

namespace tezo::opt {

// Element i of a parameter (or of its gradient) as f32: dense f32 data directly, any other type
// or layout through the element accessors (32-bit indices; run checks the counts).
inline float elem_get(const tezo_tensor * t, int64_t i) {
    if (t->type == TEZO_TYPE_F32 && tezo_is_contiguous(t)) {
        return ((const float *) t->data)[i];
    }
    return tezo_get_f32_1d(t, (int) i);
}

inline void elem_set(const tezo_tensor * t, int64_t i, float v) {
    if (t->type == TEZO_TYPE_F32 && tezo_is_contiguous(t)) {
        ((float *) t->data)[i] = v;
        return;
    }
    tezo_set_f32_1d(t, (int) i, v);
}

// The result of one evaluation.
enum class eval_status { ok, cancel, failed };

// One run of an optimizer over its graphs.
class run {
public:
    // Lists gf's parameters in node order (at most TEZO_MAX_PARAMS).
    run(tezo_tensor * f, tezo_cgraph * gf, tezo_cgraph * gb, tezo_opt_callback callback, void * callback_data);

    // The plan for gb with n_threads and a work buffer made in ctx; false (after the pool's
    // message) when ctx has no room for it.
    bool plan(tezo_context * ctx, int n_threads);

    int64_t nx() const { return nx_; }
    const std::vector<tezo_tensor *> & params() const { return params_; }

    // The parameters' values into x, and from x back into the parameters.
    void get(float * x) const;
    void set(const float * x) const;

    // g = the gradient of f averaged over n_accum evaluations, *fx the averaged loss. The
    // callback runs before each evaluation with its step, sched and the cancel flag.
    eval_status evaluate(float * g, float * fx, float * sched, int n_accum) const;

private:
    tezo_tensor * f_;
    tezo_cgraph * gb_;
    tezo_cplan plan_{};
    tezo_opt_callback callback_;
    void * callback_data_;
    std::vector<tezo_tensor *> params_;
    int64_t nx_ = 0;
};

tezo_opt_result adam(tezo_context * ctx, tezo_opt_context * opt, tezo_tensor * f, tezo_cgraph * gf, tezo_cgraph * gb,
                     tezo_opt_callback callback, void * callback_data);
tezo_opt_result lbfgs(tezo_context * ctx, tezo_opt_context * opt, tezo_tensor * f, tezo_cgraph * gf, tezo_cgraph * gb,
                      tezo_opt_callback callback, void * callback_data);

} // namespace tezo::opt
