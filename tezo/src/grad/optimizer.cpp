// The optimizer API: the default parameters, the state, and what both methods share (the flat
// parameter vector and the evaluation of loss and gradient through the backward graph).
#include "grad/opt_impl.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tezo::opt {

namespace {

// The accessors take 32-bit indices: a parameter that is not dense f32 must stay within them.
void check_accessible(const tezo_tensor * t) {
    if (!(t->type == TEZO_TYPE_F32 && tezo_is_contiguous(t))) {
        TEZO_ASSERT(tezo_nelements(t) <= INT_MAX);
    }
}

} // namespace

// The walk over gf fixes the layout of the flat vector: each parameter starts where the one before
// it ends, and get, set and evaluate all follow the order of params_. Parameters of 6 and 4
// elements give nx_ = 10, the second starting at index 6. The backward graph must be built before
// this runs, since the gradients are read from the parameters.
run::run(tezo_tensor * f, tezo_cgraph * gf, tezo_cgraph * gb, tezo_opt_callback callback, void * callback_data)
    : f_(f), gb_(gb), callback_(callback), callback_data_(callback_data) {
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (gf->nodes[i]->flags & TEZO_TENSOR_FLAG_PARAM) {
            const int np = (int) params_.size();
            // The test comes before the push, so exactly TEZO_MAX_PARAMS parameters still pass.
            TEZO_ASSERT(np < TEZO_MAX_PARAMS);
            tezo_tensor * p = gf->nodes[i];
            // Each parameter's gradient is what the backward graph computes for it.
            TEZO_ASSERT(p->grad != nullptr);
            check_accessible(p);
            // The gradient is checked on its own because its type and layout may differ from the
            // parameter's, and evaluate reads it through the same accessors.
            check_accessible(p->grad);
            params_.push_back(p);
            nx_ += tezo_nelements(p);
        }
    }
}

// Must succeed before evaluate is called, which computes with plan_. The work buffer lives in ctx,
// so ctx has to outlast this run.
bool run::plan(tezo_context * ctx, int n_threads) {
    plan_ = tezo_graph_plan(gb_, n_threads);
    if (plan_.work_size > 0) {
        tezo_object * obj = tezo_new_object(ctx, TEZO_OBJECT_TYPE_WORK_BUFFER, plan_.work_size);
        if (obj == nullptr) {
            return false;
        }
        // The object records its place as an offset, so the address is counted from the start of
        // the context's memory.
        plan_.work_data = (uint8_t *) ctx->mem_buffer + obj->offs;
    }
    return true;
}

void run::get(float * x) const {
    int64_t i = 0;
    for (const tezo_tensor * p : params_) {
        const int64_t ne = tezo_nelements(p);
        for (int64_t j = 0; j < ne; ++j) {
            x[i++] = elem_get(p, j);
        }
    }
}

// Writes into the tensors' own data, so the next evaluate computes the loss at x. The line search
// depends on this for every trial point, and lbfgs for going back after a failed search.
void run::set(const float * x) const {
    int64_t i = 0;
    for (const tezo_tensor * p : params_) {
        const int64_t ne = tezo_nelements(p);
        for (int64_t j = 0; j < ne; ++j) {
            elem_set(p, j, x[i++]);
        }
    }
}

// On cancel or failure *fx keeps its old value and g may hold the sum of only some of the steps,
// so callers must use neither as a result.
eval_status run::evaluate(float * g, float * fx, float * sched, int n_accum) const {
    memset(g, 0, sizeof(float) * (size_t) nx_);
    n_accum = n_accum < 1 ? 1 : n_accum;
    // Weighting each gradient as it is added leaves the mean in g without a second pass: with
    // n_accum = 4 every step counts for 0.25.
    const float accum_norm = 1.0f / (float) n_accum;
    float total = 0.0f;
    bool cancel = false;
    for (int s = 0; s < n_accum; ++s) {
        if (callback_ != nullptr) {
            callback_(callback_data_, s, sched, &cancel);
            if (cancel) {
                return eval_status::cancel;
            }
        }
        // The chain rule starts from df/df = 1. The backward graph multiplies this seed through to
        // every parameter, so another value would scale all the gradients.
        tezo_set_f32(f_->grad, 1.0f);
        // tezo_graph_compute takes a plan it may change, while this method is const, so each pass
        // gets its own copy. The copies still point to the one work buffer.
        tezo_cplan plan = plan_;
        if (tezo_graph_compute(gb_, &plan) != TEZO_STATUS_SUCCESS) {
            return eval_status::failed;
        }
        int64_t i = 0;
        for (const tezo_tensor * p : params_) {
            const int64_t ne = tezo_nelements(p);
            for (int64_t j = 0; j < ne; ++j) {
                g[i] = std::fmaf(elem_get(p->grad, j), accum_norm, g[i]);
                ++i;
            }
        }
        total += tezo_get_f32_1d(f_, 0);
    }
    *fx = total * accum_norm;
    return eval_status::ok;
}

} // namespace tezo::opt

namespace {

// The state starts at zero; a vector of no elements has no data to clear.
void zero(tezo_tensor * t) {
    // The history vector is null when past is 0, and tezo_opt first makes the state with nx = 0.
    if (t != nullptr && tezo_nelements(t) > 0) {
        tezo_set_zero(t);
    }
}

} // namespace

// Only the chosen method's group is filled in. A caller who changes type afterwards has to fill
// the other group, so it is simpler to ask again with the new type.
tezo_opt_params tezo_opt_default_params(tezo_opt_type type) {
    tezo_opt_params p;
    memset(&p, 0, sizeof(p));
    if (type != TEZO_OPT_TYPE_ADAM && type != TEZO_OPT_TYPE_LBFGS) {
        return p;
    }
    p.type = type;
    p.graph_size = TEZO_DEFAULT_GRAPH_SIZE;
    p.n_threads = 1;
    p.past = 0;
    p.delta = 1e-5f;
    p.print_forward_graph = true;
    p.print_backward_graph = true;
    p.n_gradient_accumulation = 1;
    if (type == TEZO_OPT_TYPE_ADAM) {
        p.max_no_improvement = 100;
        p.adam.n_iter = 10000;
        p.adam.sched = 1.000f;
        p.adam.decay = 0.0f;
        p.adam.decay_min_ndim = 2;
        p.adam.alpha = 0.001f;
        p.adam.beta1 = 0.9f;
        p.adam.beta2 = 0.999f;
        p.adam.eps = 1e-8f;
        p.adam.eps_f = 1e-5f;
        p.adam.gclip = 0.0f;
    } else {
        // Zero turns off the no-improvement stop, which lbfgs applies only for positive values. In
        // the same way past = 0 above leaves delta without effect there.
        p.max_no_improvement = 0;
        p.lbfgs.m = 6;
        p.lbfgs.n_iter = 100;
        p.lbfgs.max_linesearch = 20;
        p.lbfgs.eps = 1e-5f;
        p.lbfgs.ftol = 1e-4f;
        p.lbfgs.wolfe = 0.9f;
        p.lbfgs.min_step = 1e-20f;
        p.lbfgs.max_step = 1e+20f;
        p.lbfgs.linesearch = TEZO_LINESEARCH_DEFAULT;
    }
    return p;
}

// With a null ctx the state gets a context of its own, sized below; otherwise its tensors are
// taken from ctx, which must have room for them. just_initialized tells the method to set its
// starting values, such as the first step length in lbfgs, on its next run.
void tezo_opt_init(tezo_context * ctx, tezo_opt_context * opt, tezo_opt_params params, int64_t nx) {
    opt->ctx = ctx;
    opt->params = params;
    opt->iter = 0;
    opt->nx = nx;
    opt->just_initialized = true;
    memset(&opt->adam, 0, sizeof(opt->adam));
    memset(&opt->lbfgs, 0, sizeof(opt->lbfgs));
    if (opt->ctx == nullptr) {
        // Room for the state's tensors: each costs its record and up to 16 bytes of alignment
        // beyond its data.
        const size_t per_tensor = tezo_tensor_overhead() + TEZO_MEM_ALIGN;
        size_t size = 1;
        if (params.type == TEZO_OPT_TYPE_ADAM) {
            size = 3 * per_tensor + 12 * (size_t) nx;
        } else if (params.type == TEZO_OPT_TYPE_LBFGS) {
            const size_t m = (size_t) params.lbfgs.m;
            // Five vectors of nx, two of m and two matrices of nx by m, at 4 bytes an element. For
            // m = 6 and nx = 100 that is 4 * (12 + 100 * 17) = 6848 bytes plus the overhead of
            // nine tensors. A tensor added to the state below must be counted here too.
            size = 9 * per_tensor + 4 * (2 * m + (size_t) nx * (2 * m + 5));
        }
        if (params.past > 0 && (params.type == TEZO_OPT_TYPE_ADAM || params.type == TEZO_OPT_TYPE_LBFGS)) {
            size += per_tensor + 4 * (size_t) params.past;
        }
        opt->ctx = tezo_init({ size, nullptr, false });
        if (opt->ctx == nullptr) {
            fprintf(stderr, "%s: cannot make a context for the optimizer's state\n", __func__);
            // The null opt->ctx left here is the sign by which tezo_opt_resume_g returns
            // TEZO_OPT_RESULT_NO_CONTEXT instead of running on null tensors.
            return;
        }
    }
    tezo_context * c = opt->ctx;
    switch (params.type) {
        case TEZO_OPT_TYPE_ADAM:
            opt->adam.g = tezo_new_tensor_1d(c, TEZO_TYPE_F32, nx);
            opt->adam.m = tezo_new_tensor_1d(c, TEZO_TYPE_F32, nx);
            opt->adam.v = tezo_new_tensor_1d(c, TEZO_TYPE_F32, nx);
            opt->adam.pf = params.past > 0 ? tezo_new_tensor_1d(c, TEZO_TYPE_F32, params.past) : nullptr;
            zero(opt->adam.m);
            zero(opt->adam.v);
            zero(opt->adam.pf);
            break;
        case TEZO_OPT_TYPE_LBFGS:
            opt->lbfgs.x = tezo_new_tensor_1d(c, TEZO_TYPE_F32, nx);
            opt->lbfgs.xp = tezo_new_tensor_1d(c, TEZO_TYPE_F32, nx);
            opt->lbfgs.g = tezo_new_tensor_1d(c, TEZO_TYPE_F32, nx);
            opt->lbfgs.gp = tezo_new_tensor_1d(c, TEZO_TYPE_F32, nx);
            opt->lbfgs.d = tezo_new_tensor_1d(c, TEZO_TYPE_F32, nx);
            opt->lbfgs.pf = params.past > 0 ? tezo_new_tensor_1d(c, TEZO_TYPE_F32, params.past) : nullptr;
            opt->lbfgs.lmal = tezo_new_tensor_1d(c, TEZO_TYPE_F32, params.lbfgs.m);
            opt->lbfgs.lmys = tezo_new_tensor_1d(c, TEZO_TYPE_F32, params.lbfgs.m);
            // One row of nx elements per correction: lbfgs finds row i at data + i * nx and reuses
            // the rows in a ring of m.
            opt->lbfgs.lms = tezo_new_tensor_2d(c, TEZO_TYPE_F32, nx, params.lbfgs.m);
            opt->lbfgs.lmy = tezo_new_tensor_2d(c, TEZO_TYPE_F32, nx, params.lbfgs.m);
            for (tezo_tensor * t : { opt->lbfgs.x, opt->lbfgs.xp, opt->lbfgs.g, opt->lbfgs.gp, opt->lbfgs.d, opt->lbfgs.pf,
                                     opt->lbfgs.lmal, opt->lbfgs.lmys, opt->lbfgs.lms, opt->lbfgs.lmy }) {
                zero(t);
            }
            break;
    }
}

tezo_opt_result tezo_opt(tezo_context * ctx, tezo_opt_params params, tezo_tensor * f) {
    bool free_ctx = false;
    if (ctx == nullptr) {
        ctx = tezo_init({ 16 * 1024 * 1024, nullptr, false });
        if (ctx == nullptr) {
            return TEZO_OPT_RESULT_NO_CONTEXT;
        }
        free_ctx = true;
    }
    tezo_opt_context opt;
    // The parameter count is not known until the graph is built, so the state starts with nx = 0.
    // lbfgs sees the difference from the real count and makes the state again at the right size.
    tezo_opt_init(ctx, &opt, params, 0);
    const tezo_opt_result result = tezo_opt_resume(ctx, &opt, f);
    if (free_ctx) {
        tezo_free(ctx);
    }
    return result;
}

tezo_opt_result tezo_opt_resume(tezo_context * ctx, tezo_opt_context * opt, tezo_tensor * f) {
    tezo_cgraph * gf = tezo_new_graph_custom(ctx, opt->params.graph_size, true);
    tezo_build_forward_expand(gf, f);
    // gb starts as a copy of the forward graph and the gradient nodes are then added to it. One
    // computation of gb therefore yields both the loss and the gradients, which is why evaluate
    // never computes gf.
    tezo_cgraph * gb = tezo_graph_dup(ctx, gf);
    tezo_build_backward_expand(ctx, gf, gb, true);
    return tezo_opt_resume_g(ctx, opt, f, gf, gb, nullptr, nullptr);
}

tezo_opt_result tezo_opt_resume_g(tezo_context * ctx, tezo_opt_context * opt, tezo_tensor * f, tezo_cgraph * gf,
                                  tezo_cgraph * gb, tezo_opt_callback callback, void * callback_data) {
    tezo_opt_result result = TEZO_OPT_RESULT_OK;
    if (opt->ctx == nullptr && (opt->params.type == TEZO_OPT_TYPE_ADAM || opt->params.type == TEZO_OPT_TYPE_LBFGS)) {
        // tezo_opt_init could not make the state's context.
        result = TEZO_OPT_RESULT_NO_CONTEXT;
    } else if (opt->params.type == TEZO_OPT_TYPE_ADAM) {
        result = tezo::opt::adam(ctx, opt, f, gf, gb, callback, callback_data);
    } else if (opt->params.type == TEZO_OPT_TYPE_LBFGS) {
        result = tezo::opt::lbfgs(ctx, opt, f, gf, gb, callback, callback_data);
    }
    // The graphs are printed whatever the result, failures included. Both flags are on by default,
    // and each call replaces the .dot files in the working directory.
    if (opt->params.print_forward_graph) {
        tezo_graph_print(gf);
        tezo_graph_dump_dot(gf, nullptr, "opt-forward.dot");
    }
    if (opt->params.print_backward_graph) {
        tezo_graph_print(gb);
        tezo_graph_dump_dot(gb, gf, "opt-backward.dot");
    }
    return result;
}
