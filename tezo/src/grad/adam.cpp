// Adam with decoupled weight decay: m = b1 m + (1 - b1) g, v = b2 v + (1 - b2) g^2,
// x = x (1 - decay sched) - alpha sched / (1 - b1^t) * m / (eps + sqrt(v / (1 - b2^t))),
// with the gradient clipped to a norm and three convergence tests.
#include "grad/opt_impl.h"

#include <cmath>

namespace tezo::opt {

tezo_opt_result adam(tezo_context * ctx, tezo_opt_context * opt, tezo_tensor * f, tezo_cgraph * gf, tezo_cgraph * gb,
                     tezo_opt_callback callback, void * callback_data) {
    TEZO_ASSERT(tezo_is_scalar(f));
    // f has a gradient only when it depends on a parameter.
    TEZO_ASSERT(f->grad != nullptr);

    run r(f, gf, gb, callback, callback_data);
    const int64_t nx = r.nx();
    if (nx != opt->nx) {
        // The parameter count changed: new state, same iteration count.
        const int iter = opt->iter;
        tezo_opt_init(opt->ctx, opt, opt->params, nx);
        opt->iter = iter;
    }
    const tezo_opt_params & params = opt->params;
    if (!r.plan(ctx, params.n_threads)) {
        return TEZO_OPT_RESULT_COMPUTE_FAILED;
    }

    float sched = params.adam.sched;
    const float decay = params.adam.decay * params.adam.alpha;
    const float beta1 = params.adam.beta1;
    const float beta2 = params.adam.beta2;
    const float eps = params.adam.eps;
    const float gclip = params.adam.gclip;
    const int decay_min_ndim = params.adam.decay_min_ndim;
    const int n_accum = params.n_gradient_accumulation;

    float * g = (float *) opt->adam.g->data;
    float * m = (float *) opt->adam.m->data;
    float * v = (float *) opt->adam.v->data;
    float * pf = params.past > 0 ? (float *) opt->adam.pf->data : nullptr;

    float fx = 0.0f;
    switch (r.evaluate(g, &fx, &sched, n_accum)) {
        case eval_status::cancel: return TEZO_OPT_RESULT_CANCEL;
        case eval_status::failed: return TEZO_OPT_RESULT_COMPUTE_FAILED;
        case eval_status::ok: break;
    }
    opt->adam.fx_prev = fx;
    opt->adam.fx_best = fx;
    if (pf != nullptr) {
        pf[opt->iter % params.past] = fx;
    }
    opt->loss_before = fx;
    opt->loss_after = fx;
    if (opt->just_initialized) {
        opt->adam.n_no_improvement = 0;
        opt->just_initialized = false;
    }
    if (params.adam.n_iter < 1) {
        return TEZO_OPT_RESULT_DID_NOT_CONVERGE;
    }

    const int iter0 = opt->iter;
    for (int t = 0; t < params.adam.n_iter; ++t) {
        opt->iter = iter0 + t + 1;

        float gnorm = 1.0f;
        if (gclip > 0.0f) {
            double sum = 0.0;
            for (int64_t i = 0; i < nx; ++i) {
                sum += (double) g[i] * (double) g[i];
            }
            const double norm = std::sqrt(sum);
            if (norm > (double) gclip) {
                gnorm = (float) ((double) gclip / norm);
            }
        }
        const float beta1h = params.adam.alpha * sched / (1.0f - powf(beta1, (float) opt->iter));
        const float beta2h = 1.0f / (1.0f - powf(beta2, (float) opt->iter));

        int64_t i = 0;
        for (tezo_tensor * p : r.params()) {
            const float p_decay = (tezo_n_dims(p) >= decay_min_ndim ? decay : 0.0f) * sched;
            const float keep = 1.0f - p_decay;
            const int64_t ne = tezo_nelements(p);
            for (int64_t j = 0; j < ne; ++j, ++i) {
                const float gi = gnorm * g[i];
                m[i] = m[i] * beta1 + gi * (1.0f - beta1);
                v[i] = v[i] * beta2 + gi * gi * (1.0f - beta2);
                const float mh = m[i] * beta1h;
                const float vh = std::sqrt(v[i] * beta2h) + eps;
                elem_set(p, j, elem_get(p, j) * keep - mh / vh);
            }
        }

        // The step is taken: the parameters keep it whatever the evaluation at it gives.
        switch (r.evaluate(g, &fx, &sched, n_accum)) {
            case eval_status::cancel: return TEZO_OPT_RESULT_CANCEL;
            case eval_status::failed: return TEZO_OPT_RESULT_COMPUTE_FAILED;
            case eval_status::ok: break;
        }
        opt->loss_after = fx;

        // The change relative to the loss's magnitude, so that a negative loss is not taken as
        // converged at once.
        if (std::fabs(fx - opt->adam.fx_prev) / std::fabs(fx) < params.adam.eps_f) {
            return TEZO_OPT_RESULT_OK;
        }
        if (pf != nullptr) {
            const int w = iter0 + t;
            if (w >= params.past) {
                const float rate = (pf[w % params.past] - fx) / fx;
                if (std::fabs(rate) < params.delta) {
                    return TEZO_OPT_RESULT_OK;
                }
            }
            pf[w % params.past] = fx;
        }
        if (params.max_no_improvement > 0) {
            if (fx < opt->adam.fx_best) {
                opt->adam.fx_best = fx;
                opt->adam.n_no_improvement = 0;
            } else {
                ++opt->adam.n_no_improvement;
                if (opt->adam.n_no_improvement >= params.max_no_improvement) {
                    return TEZO_OPT_RESULT_OK;
                }
            }
        }
        opt->adam.fx_prev = fx;
    }
    return TEZO_OPT_RESULT_DID_NOT_CONVERGE;
}

} // namespace tezo::opt
