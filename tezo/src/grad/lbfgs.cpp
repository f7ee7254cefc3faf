// L-BFGS: the search direction from the last m corrections (s = x - xp, y = g - gp) by the
// two-loop recursion, and a backtracking line search to the Armijo, Wolfe or strong Wolfe
// condition.
#include "grad/opt_impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tezo::opt {

namespace {

// Plain single-precision vector arithmetic, in element order.
float dot(const float * a, const float * b, int64_t n) {
    float s = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        s += a[i] * b[i];
    }
    return s;
}
float norm(const float * a, int64_t n) { return std::sqrt(dot(a, a, n)); }
void copy(float * y, const float * x, int64_t n) { memcpy(y, x, sizeof(float) * (size_t) n); }
void neg(float * y, const float * x, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = -x[i];
    }
}
// y = y + s * x
void axpy(float * y, float s, const float * x, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = y[i] + s * x[i];
    }
}
void scale(float * y, float s, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = y[i] * s;
    }
}
// z = x - y
void sub(float * z, const float * x, const float * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        z[i] = x[i] - y[i];
    }
}

// What the line search needs beside the vectors: the run, the method's parameters and the
// vectors' length.
struct search {
    const run & r;
    const tezo_opt_params & params;
    int64_t nx;
};

// What the line search returns for a cancel: negative like its failures, apart from them all.
constexpr int k_search_cancelled = -1000;

// Backtracking from *step along d from xp (the values before, fx and g at xp): returns the
// evaluations used (> 0), or a negative line-search result, k_search_cancelled or
// TEZO_OPT_RESULT_COMPUTE_FAILED. x, g and *fx hold the last point evaluated.
int linesearch_backtracking(const search & s, float * fx, float * x, float * g, const float * d, float * step,
                            const float * xp) {
    const float dec = 0.5f;
    const float inc = 2.1f;
    const tezo_linesearch kind = s.params.lbfgs.linesearch;
    const float wolfe = s.params.lbfgs.wolfe;
    if (*step <= 0.0f) {
        return TEZO_LINESEARCH_INVALID_PARAMETERS;
    }
    const float dginit = dot(g, d, s.nx);
    if (dginit > 0.0f) {
        return TEZO_LINESEARCH_FAIL;
    }
    const float finit = *fx;
    const float dgtest = s.params.lbfgs.ftol * dginit;
    int count = 0;
    while (true) {
        copy(x, xp, s.nx);
        axpy(x, *step, d, s.nx);
        s.r.set(x);
        float sched = 0.0f;
        switch (s.r.evaluate(g, fx, &sched, s.params.n_gradient_accumulation)) {
            case eval_status::cancel: return k_search_cancelled;
            case eval_status::failed: return TEZO_OPT_RESULT_COMPUTE_FAILED;
            case eval_status::ok: break;
        }
        ++count;

        float width;
        if (*fx > finit + (*step) * dgtest) {
            width = dec;
        } else {
            // Armijo: sufficient decrease is enough.
            if (kind == TEZO_LINESEARCH_BACKTRACKING_ARMIJO) {
                return count;
            }
            const float dg = dot(g, d, s.nx);
            if (dg < wolfe * dginit) {
                width = inc;
            } else if (kind == TEZO_LINESEARCH_BACKTRACKING_WOLFE) {
                return count;
            } else if (dg > -wolfe * dginit) {
                width = dec;
            } else {
                return count;  // the strong Wolfe condition holds
            }
        }
        if (*step < s.params.lbfgs.min_step) {
            return TEZO_LINESEARCH_MINIMUM_STEP;
        }
        if (*step > s.params.lbfgs.max_step) {
            return TEZO_LINESEARCH_MAXIMUM_STEP;
        }
        if (count >= std::max(1, s.params.lbfgs.max_linesearch)) {
            return TEZO_LINESEARCH_MAXIMUM_ITERATIONS;
        }
        *step *= width;
    }
}

} // namespace

tezo_opt_result lbfgs(tezo_context * ctx, tezo_opt_context * opt, tezo_tensor * f, tezo_cgraph * gf, tezo_cgraph * gb,
                      tezo_opt_callback callback, void * callback_data) {
    const tezo_linesearch kind = opt->params.lbfgs.linesearch;
    if (kind == TEZO_LINESEARCH_BACKTRACKING_WOLFE || kind == TEZO_LINESEARCH_BACKTRACKING_STRONG_WOLFE) {
        if (opt->params.lbfgs.wolfe <= opt->params.lbfgs.ftol || 1.0f <= opt->params.lbfgs.wolfe) {
            return TEZO_OPT_RESULT_INVALID_WOLFE;
        }
    }
    // f has a gradient only when it depends on a parameter.
    TEZO_ASSERT(f->grad != nullptr);

    run r(f, gf, gb, callback, callback_data);
    const int64_t nx = r.nx();
    if (nx != opt->nx) {
        // The parameter count changed: new state (in the context of this call), same iteration count.
        const int iter = opt->iter;
        tezo_opt_init(ctx, opt, opt->params, nx);
        opt->iter = iter;
    }
    const tezo_opt_params & params = opt->params;
    if (!r.plan(ctx, params.n_threads)) {
        return TEZO_OPT_RESULT_COMPUTE_FAILED;
    }

    const int m = params.lbfgs.m;
    float * x = (float *) opt->lbfgs.x->data;
    float * xp = (float *) opt->lbfgs.xp->data;
    float * g = (float *) opt->lbfgs.g->data;
    float * gp = (float *) opt->lbfgs.gp->data;
    float * d = (float *) opt->lbfgs.d->data;
    float * pf = params.past > 0 ? (float *) opt->lbfgs.pf->data : nullptr;
    float * lm_alpha = (float *) opt->lbfgs.lmal->data;
    float * lm_ys = (float *) opt->lbfgs.lmys->data;
    float * lm_s = (float *) opt->lbfgs.lms->data;
    float * lm_y = (float *) opt->lbfgs.lmy->data;

    float fx = 0.0f;
    float sched = 0.0f;
    r.get(x);
    r.set(x);
    switch (r.evaluate(g, &fx, &sched, params.n_gradient_accumulation)) {
        case eval_status::cancel: return TEZO_OPT_RESULT_CANCEL;
        case eval_status::failed: return TEZO_OPT_RESULT_COMPUTE_FAILED;
        case eval_status::ok: break;
    }
    opt->loss_before = fx;
    opt->loss_after = fx;

    neg(d, g, nx);
    {
        const float xnorm = std::max(1.0f, norm(x, nx));
        if (norm(g, nx) / xnorm <= params.lbfgs.eps) {
            return TEZO_OPT_RESULT_OK;
        }
    }
    if (opt->just_initialized) {
        if (pf != nullptr) {
            pf[0] = fx;
        }
        opt->lbfgs.fx_best = fx;
        opt->lbfgs.step = 1.0f / norm(d, nx);
        opt->lbfgs.j = 0;
        opt->lbfgs.k = 1;
        opt->lbfgs.end = 0;
        opt->lbfgs.n_no_improvement = 0;
        opt->just_initialized = false;
    }

    const search s{ r, params, nx };
    int it = 0;
    while (true) {
        copy(xp, x, nx);
        copy(gp, g, nx);

        const int ls = linesearch_backtracking(s, &fx, x, g, d, &opt->lbfgs.step, xp);
        if (ls < 0) {
            // The trial point is not accepted: back to where the search started, parameters too.
            copy(x, xp, nx);
            copy(g, gp, nx);
            r.set(x);
            return ls == k_search_cancelled ? TEZO_OPT_RESULT_CANCEL : (tezo_opt_result) ls;
        }
        opt->loss_after = fx;

        const float xnorm = std::max(1.0f, norm(x, nx));
        if (norm(g, nx) / xnorm <= params.lbfgs.eps) {
            return TEZO_OPT_RESULT_OK;
        }
        if (pf != nullptr) {
            const int k = opt->lbfgs.k;
            if (k >= params.past) {
                const float rate = (pf[k % params.past] - fx) / fx;
                if (std::fabs(rate) < params.delta) {
                    return TEZO_OPT_RESULT_OK;
                }
            }
            pf[k % params.past] = fx;
        }
        if (params.max_no_improvement > 0) {
            if (fx < opt->lbfgs.fx_best) {
                opt->lbfgs.fx_best = fx;
                opt->lbfgs.n_no_improvement = 0;
            } else {
                ++opt->lbfgs.n_no_improvement;
                if (opt->lbfgs.n_no_improvement >= params.max_no_improvement) {
                    return TEZO_OPT_RESULT_OK;
                }
            }
        }
        if (params.lbfgs.n_iter != 0 && it >= params.lbfgs.n_iter) {
            return TEZO_OPT_RESULT_DID_NOT_CONVERGE;
        }

        // The newest correction, at row end of the memory.
        int end = opt->lbfgs.end;
        float * s_end = lm_s + (int64_t) end * nx;
        float * y_end = lm_y + (int64_t) end * nx;
        sub(s_end, x, xp, nx);
        sub(y_end, g, gp, nx);
        const float ys = dot(y_end, s_end, nx);
        const float yy = dot(y_end, y_end, nx);
        lm_ys[end] = ys;

        const int bound = std::min(m, opt->lbfgs.k);
        ++opt->lbfgs.k;
        ++it;
        ++opt->iter;
        end = (end + 1) % m;
        opt->lbfgs.end = end;

        // The two-loop recursion over the stored corrections, newest first.
        neg(d, g, nx);
        int j = end;
        for (int i = 0; i < bound; ++i) {
            j = (j + m - 1) % m;
            lm_alpha[j] = dot(lm_s + (int64_t) j * nx, d, nx) / lm_ys[j];
            axpy(d, -lm_alpha[j], lm_y + (int64_t) j * nx, nx);
        }
        scale(d, ys / yy, nx);
        for (int i = 0; i < bound; ++i) {
            const float beta = dot(lm_y + (int64_t) j * nx, d, nx) / lm_ys[j];
            axpy(d, lm_alpha[j] - beta, lm_s + (int64_t) j * nx, nx);
            j = (j + 1) % m;
        }
        opt->lbfgs.j = j;
        opt->lbfgs.step = 1.0f;
    }
}

} // namespace tezo::opt
