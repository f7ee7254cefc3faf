// The optimizers on small least-squares fits: defaults, convergence of Adam and of L-BFGS with each
// line search, the cancel, Wolfe, clipping, decay, negative-loss and failed-computation cases, and
// resumed runs.
#include "support/op_harness.h"
#include "support/temp_dir.h"
#include "cpu/cpu_impl.h"

#include <unistd.h>

#include <cstring>
#include <fstream>

using namespace vk_test;

namespace {

// These tests build a small loss graph, run the optimizer on it, and then check the result code,
// the parameter tensors and the state left in the optimizer context. Runs update the parameters in
// place, so a test builds a new loss for each run it wants to start from the beginning. Tests that
// count evaluations or watch them through a callback build the graphs first and pass them to
// tezo_opt_resume_g; the others let tezo_opt or tezo_opt_resume do it. The failure tests take a
// kernel out of the process-wide CPU table, so it has to be put back before anything else
// computes.
const float w_true[3] = { 0.5f, -1.25f, 2.0f };
const float b_true = 0.75f;

// sum over 20 samples of (w . x_j + b - t_j)^2 with t_j = w_true . x_j + b_true; w and b start at 0.
struct fit {
    context ctx;
    tezo_tensor * w = nullptr;
    tezo_tensor * b = nullptr;
    tezo_tensor * f = nullptr;
    tezo_cgraph * gf = nullptr;
    tezo_cgraph * gb = nullptr;
    // The targets come from w_true and b_true without noise, so the smallest loss is zero up to
    // rounding and lies at those values. For example, x = (1, 1, 1) gives t = 0.75 + 0.5 - 1.25 +
    // 2 = 2.
    fit() {
        const auto xs = random(200, 3 * 20, -2, 2);
        std::vector<float> t(20);
        for (int j = 0; j < 20; j++) {
            t[j] = b_true;
            // Sample j takes three neighbouring floats, 3j to 3j + 2, which matches the { 3, 20 }
            // tensor built from xs below.
            for (int i = 0; i < 3; i++) t[j] += w_true[i] * xs[j * 3 + i];
        }
        w = make(ctx, TEZO_TYPE_F32, { 3, 1 }, { 0, 0, 0 });
        b = make(ctx, TEZO_TYPE_F32, { 1 }, { 0 });
        tezo_set_param(ctx, w);
        tezo_set_param(ctx, b);
        // Multiplying { 3, 1 } with { 3, 20 } gives one prediction per sample, shape { 1, 20 },
        // the shape of the targets; add1 then adds the single bias to each of them.
        tezo_tensor * pred = tezo_add1(ctx, tezo_mul_mat(ctx, w, make(ctx, TEZO_TYPE_F32, { 3, 20 }, xs)), b);
        f = tezo_sum(ctx, tezo_sqr(ctx, tezo_sub(ctx, pred, make(ctx, TEZO_TYPE_F32, { 1, 20 }, t))));
    }
    // The graphs the optimizer's own resume would build.
    void graphs() {
        gf = tezo_new_graph_custom(ctx, TEZO_DEFAULT_GRAPH_SIZE, true);
        tezo_build_forward_expand(gf, f);
        // The copy is taken after the forward expansion and before the backward one: gb needs the
        // forward nodes to start from, and gf must stay without gradient nodes.
        gb = tezo_graph_dup(ctx, gf);
        tezo_build_backward_expand(ctx, gf, gb, true);
    }
    void expect_solution(double tol) const {
        for (int i = 0; i < 3; i++) EXPECT_NEAR(tezo_get_f32_1d(w, i), w_true[i], tol) << "w" << i;
        EXPECT_NEAR(tezo_get_f32_1d(b, 0), b_true, tol) << "b";
    }
    // The order is w0, w1, w2, b. The L-BFGS failure test compares this element by element with
    // the optimizer's flat xp vector, so the order must stay that of the parameters there.
    std::vector<float> state() const {
        std::vector<float> v = values(w);
        v.push_back(tezo_get_f32_1d(b, 0));
        return v;
    }
};

// With these two flags left on, a run prints its graphs and writes dot files into the working
// directory, as DefaultRunWritesBothGraphFiles shows.
tezo_opt_params quiet(tezo_opt_type type) {
    tezo_opt_params p = tezo_opt_default_params(type);
    p.print_forward_graph = false;
    p.print_backward_graph = false;
    return p;
}

TEST(Optimizer, DefaultTables) {
    const tezo_opt_params a = tezo_opt_default_params(TEZO_OPT_TYPE_ADAM);
    EXPECT_EQ(a.type, TEZO_OPT_TYPE_ADAM);
    EXPECT_EQ(a.graph_size, 2048u);
    EXPECT_EQ(a.n_threads, 1);
    EXPECT_EQ(a.past, 0);
    EXPECT_EQ(a.delta, 1e-5f);
    EXPECT_EQ(a.max_no_improvement, 100);
    EXPECT_TRUE(a.print_forward_graph);
    EXPECT_TRUE(a.print_backward_graph);
    EXPECT_EQ(a.n_gradient_accumulation, 1);
    EXPECT_EQ(a.adam.n_iter, 10000);
    EXPECT_EQ(a.adam.sched, 1.0f);
    EXPECT_EQ(a.adam.decay, 0.0f);
    EXPECT_EQ(a.adam.decay_min_ndim, 2);
    EXPECT_EQ(a.adam.alpha, 0.001f);
    EXPECT_EQ(a.adam.beta1, 0.9f);
    EXPECT_EQ(a.adam.beta2, 0.999f);
    EXPECT_EQ(a.adam.eps, 1e-8f);
    EXPECT_EQ(a.adam.eps_f, 1e-5f);
    EXPECT_EQ(a.adam.gclip, 0.0f);
    // The half of the table that belongs to the other method stays zero, here for L-BFGS and
    // further down for Adam.
    EXPECT_EQ(a.lbfgs.m, 0);
    EXPECT_EQ(a.lbfgs.n_iter, 0);
    EXPECT_EQ(a.lbfgs.max_linesearch, 0);
    EXPECT_EQ(a.lbfgs.linesearch, 0);

    const tezo_opt_params l = tezo_opt_default_params(TEZO_OPT_TYPE_LBFGS);
    EXPECT_EQ(l.type, TEZO_OPT_TYPE_LBFGS);
    EXPECT_EQ(l.graph_size, 2048u);
    EXPECT_EQ(l.n_threads, 1);
    EXPECT_EQ(l.past, 0);
    EXPECT_EQ(l.delta, 1e-5f);
    EXPECT_EQ(l.max_no_improvement, 0);
    EXPECT_TRUE(l.print_forward_graph);
    EXPECT_TRUE(l.print_backward_graph);
    EXPECT_EQ(l.n_gradient_accumulation, 1);
    EXPECT_EQ(l.adam.n_iter, 0);
    EXPECT_EQ(l.adam.alpha, 0.0f);
    EXPECT_EQ(l.adam.beta1, 0.0f);
    EXPECT_EQ(l.lbfgs.m, 6);
    EXPECT_EQ(l.lbfgs.n_iter, 100);
    EXPECT_EQ(l.lbfgs.max_linesearch, 20);
    EXPECT_EQ(l.lbfgs.eps, 1e-5f);
    EXPECT_EQ(l.lbfgs.ftol, 1e-4f);
    EXPECT_EQ(l.lbfgs.wolfe, 0.9f);
    EXPECT_EQ(l.lbfgs.min_step, 1e-20f);
    EXPECT_EQ(l.lbfgs.max_step, 1e20f);
    EXPECT_EQ(l.lbfgs.linesearch, TEZO_LINESEARCH_BACKTRACKING_WOLFE);
}

TEST(Optimizer, AdamReachesTheFit) {
    fit s;
    tezo_opt_params p = quiet(TEZO_OPT_TYPE_ADAM);
    p.adam.alpha = 0.05f;
    p.adam.n_iter = 4000;
    // Zero for eps_f and for max_no_improvement turns off the early stops, and past is 0 by
    // default. The run therefore uses up its 4000 iterations, and DID_NOT_CONVERGE is the expected
    // code even though the fit is reached.
    p.adam.eps_f = 0.0f;
    p.max_no_improvement = 0;
    EXPECT_EQ(tezo_opt(s.ctx, p, s.f), TEZO_OPT_RESULT_DID_NOT_CONVERGE);
    s.expect_solution(1e-3);
}

TEST(Optimizer, LbfgsReachesTheFitWithEachLineSearch) {
    for (tezo_linesearch ls : { TEZO_LINESEARCH_BACKTRACKING_ARMIJO, TEZO_LINESEARCH_BACKTRACKING_WOLFE,
                                TEZO_LINESEARCH_BACKTRACKING_STRONG_WOLFE }) {
        SCOPED_TRACE("line search " + std::to_string((int) ls));
        // A new fit per line search, because the previous run has already moved its w and b to the
        // solution.
        fit s;
        tezo_opt_params p = quiet(TEZO_OPT_TYPE_LBFGS);
        p.lbfgs.linesearch = ls;
        EXPECT_EQ(tezo_opt(s.ctx, p, s.f), TEZO_OPT_RESULT_OK);
        s.expect_solution(1e-3);
    }
}

TEST(Optimizer, OwnContextWhenNoneIsGiven) {
    fit s;
    // The null context concerns the optimizer's own working memory; the loss and its parameters
    // still live in s.ctx, where the result is read.
    EXPECT_EQ(tezo_opt(nullptr, quiet(TEZO_OPT_TYPE_LBFGS), s.f), TEZO_OPT_RESULT_OK);
    s.expect_solution(1e-3);
}

struct callback_log {
    // Also the index of the call in progress, as it is raised at the end of the callback: the
    // first call is 0, and the default -1 of the two fields below matches no call.
    int calls = 0;
    int cancel_at = -1;              // the call that sets the cancel flag
    int fail_at = -1;                // the call before whose computation SQR loses its kernel
    tezo_compute_kernel sqr = nullptr;
    // Entry i holds the parameters as they were at call i; it stays empty unless s is set.
    std::vector<std::vector<float>> params_seen;
    fit * s = nullptr;
};

void on_evaluation(void * data, int, float *, bool * cancel) {
    callback_log & log = *(callback_log *) data;
    if (log.s) log.params_seen.push_back(log.s->state());
    if (log.calls == log.cancel_at) *cancel = true;
    // The replace call hands back the kernel it removes, which is kept so that kernel_back can
    // reinstall it.
    if (log.calls == log.fail_at) log.sqr = tezo_cpu_replace_kernel(TEZO_OP_SQR, nullptr);
    log.calls++;
}

// Puts SQR's kernel back after a test that took it away.
struct kernel_back {
    // A reference, because the kernel is taken away long after this object is made. Declare it
    // after the log, so that it is destroyed first and still finds the log alive.
    callback_log & log;
    ~kernel_back() {
        // If the failing call was never reached, nothing was removed, and a null written here
        // would itself take the kernel away.
        if (log.sqr) tezo_cpu_replace_kernel(TEZO_OP_SQR, log.sqr);
    }
};

TEST(Optimizer, CancelBeforeTheFirstComputation) {
    for (tezo_opt_type type : { TEZO_OPT_TYPE_ADAM, TEZO_OPT_TYPE_LBFGS }) {
        fit s;
        s.graphs();
        tezo_opt_context opt;
        tezo_opt_init(s.ctx, &opt, quiet(type), 0);
        callback_log log;
        log.cancel_at = 0;
        EXPECT_EQ(tezo_opt_resume_g(s.ctx, &opt, s.f, s.gf, s.gb, on_evaluation, &log), TEZO_OPT_RESULT_CANCEL);
        EXPECT_EQ(log.calls, 1);
        // The callback runs ahead of the computation, so a cancel in call 0 leaves the graph
        // without a single run.
        EXPECT_EQ(s.gb->perf_runs, 0) << "type " << type;
    }
}

TEST(Optimizer, InvalidWolfeIsRefusedBeforeAnyEvaluation) {
    for (tezo_linesearch ls : { TEZO_LINESEARCH_BACKTRACKING_WOLFE, TEZO_LINESEARCH_BACKTRACKING_STRONG_WOLFE,
                                TEZO_LINESEARCH_BACKTRACKING_ARMIJO }) {
        fit s;
        s.graphs();
        tezo_opt_params p = quiet(TEZO_OPT_TYPE_LBFGS);
        p.lbfgs.linesearch = ls;
        p.lbfgs.wolfe = 0.9f;
        // The Wolfe conditions need ftol below wolfe; 0.95 against 0.9 breaks that order.
        p.lbfgs.ftol = 0.95f;
        tezo_opt_context opt;
        tezo_opt_init(s.ctx, &opt, p, 0);
        const tezo_opt_result r = tezo_opt_resume_g(s.ctx, &opt, s.f, s.gf, s.gb, nullptr, nullptr);
        if (ls == TEZO_LINESEARCH_BACKTRACKING_ARMIJO) {
            // Armijo has no curvature condition: the values are accepted and the run goes ahead.
            EXPECT_NE(r, TEZO_OPT_RESULT_INVALID_WOLFE);
            // More than one run means the search went past the evaluation of the starting point.
            EXPECT_GT(s.gb->perf_runs, 1);
        } else {
            EXPECT_EQ(r, TEZO_OPT_RESULT_INVALID_WOLFE);
            EXPECT_EQ(s.gb->perf_runs, 0);
        }
    }
}

// A loss linear in p: its gradient is the constant c, whatever p is.
struct linear {
    context ctx;
    tezo_tensor * vec = nullptr;
    tezo_tensor * mat = nullptr;
    tezo_tensor * f = nullptr;
    // The gradient is cv for vec and cm for mat. The number of values in cm must be even, as mat
    // has rows of two. One parameter is 1-D and the other 2-D, which puts them on either side of
    // the default decay_min_ndim of 2.
    linear(const std::vector<float> & cv, const std::vector<float> & cm) {
        vec = make(ctx, TEZO_TYPE_F32, { (int64_t) cv.size() }, random(210, cv.size()));
        mat = make(ctx, TEZO_TYPE_F32, { 2, (int64_t) cm.size() / 2 }, random(211, cm.size()));
        tezo_set_param(ctx, vec);
        tezo_set_param(ctx, mat);
        tezo_tensor * a = tezo_sum(ctx, tezo_mul(ctx, vec, make(ctx, TEZO_TYPE_F32, { (int64_t) cv.size() }, cv)));
        tezo_tensor * b = tezo_sum(ctx, tezo_mul(ctx, mat, make(ctx, TEZO_TYPE_F32, { 2, (int64_t) cm.size() / 2 }, cm)));
        f = tezo_add(ctx, a, b);
    }
};

TEST(Optimizer, AdamClipsTheGradientNorm) {
    // The gradient (2, 2, 2, 2) has norm 4: clipped to 1, each element counts 0.5.
    linear s({ 2, 2 }, { 2, 2 });
    tezo_opt_params p = quiet(TEZO_OPT_TYPE_ADAM);
    p.adam.gclip = 1.0f;
    // After one iteration the moments, which start at zero, hold this one gradient: m = 0.5 * 0.1
    // = 0.05 and v = 0.25 * 0.001 = 0.00025.
    p.adam.n_iter = 1;
    tezo_opt_context opt;
    tezo_opt_init(s.ctx, &opt, p, 0);
    tezo_opt_resume(s.ctx, &opt, s.f);
    // The four elements span both tensors, so the norm has to be taken over all parameters
    // together. Clipped per tensor, each norm would be about 2.83 and each element about 0.71
    // instead of 0.5.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(tezo_get_f32_1d(opt.adam.m, i), 0.5f * (1.0f - 0.9f));
        EXPECT_EQ(tezo_get_f32_1d(opt.adam.v, i), 0.5f * 0.5f * (1.0f - 0.999f));
    }
}

TEST(Optimizer, AdamDecaysMatricesOnly) {
    // A zero gradient leaves only the decay: 1 - 0.1 * 0.01 per iteration for the matrix.
    linear s({ 0, 0, 0 }, { 0, 0, 0, 0 });
    const auto vec0 = values(s.vec), mat0 = values(s.mat);
    tezo_opt_params p = quiet(TEZO_OPT_TYPE_ADAM);
    p.adam.decay = 0.1f;
    p.adam.alpha = 0.01f;
    p.adam.n_iter = 3;
    tezo_opt_context opt;
    tezo_opt_init(s.ctx, &opt, p, 0);
    EXPECT_EQ(tezo_opt_resume(s.ctx, &opt, s.f), TEZO_OPT_RESULT_DID_NOT_CONVERGE);
    // With a zero gradient the Adam step itself is zero, and the 1-D tensor is exempt from decay,
    // so not one bit may change.
    EXPECT_TRUE(same_bits(values(s.vec), vec0));
    const float keep = 1.0f - 0.1f * 0.01f;
    auto want = mat0;
    // Multiplied one step at a time to round as three iterations do; a precomputed cube of keep
    // could differ in the last bit.
    for (float & x : want) x = ((x * keep) * keep) * keep;
    EXPECT_TRUE(same_bits(values(s.mat), want));
}

TEST(Optimizer, AdamGoesOnWithANegativeLoss) {
    fit s;
    // Subtracting a constant leaves the gradient, and so the path to the solution, as it was; just
    // the sign of the loss changes.
    tezo_tensor * shifted = tezo_add1(s.ctx, s.f, make(s.ctx, TEZO_TYPE_F32, { 1 }, { -1000.0f }));
    tezo_opt_params p = quiet(TEZO_OPT_TYPE_ADAM);
    p.adam.alpha = 0.05f;
    p.adam.n_iter = 4000;
    tezo_opt_context opt;
    tezo_opt_init(s.ctx, &opt, p, 0);
    tezo_opt_resume(s.ctx, &opt, shifted);
    // Divided by the signed loss, every change would pass the relative test at the first step.
    EXPECT_LT(opt.loss_before, 0.0f);
    EXPECT_GT(opt.iter, 10);
    EXPECT_LT(opt.loss_after, opt.loss_before - 50.0f);
}

TEST(Optimizer, AdamWithoutIterationsEvaluatesOnce) {
    fit s;
    s.graphs();
    tezo_opt_params p = quiet(TEZO_OPT_TYPE_ADAM);
    p.adam.n_iter = 0;
    tezo_opt_context opt;
    tezo_opt_init(s.ctx, &opt, p, 0);
    EXPECT_EQ(tezo_opt_resume_g(s.ctx, &opt, s.f, s.gf, s.gb, nullptr, nullptr), TEZO_OPT_RESULT_DID_NOT_CONVERGE);
    EXPECT_EQ(s.gb->perf_runs, 1);
    EXPECT_GT(opt.loss_before, 0.0f);
    // With no step made, the single evaluation supplies both losses.
    EXPECT_EQ(opt.loss_before, opt.loss_after);
}

TEST(Optimizer, AdamDeltaTestStartsAtThePastWindow) {
    fit s;
    tezo_opt_params p = quiet(TEZO_OPT_TYPE_ADAM);
    p.past = 3;
    p.delta = 1e30f;  // met whenever it is looked at
    // Turns off the relative test, so that the delta test is what ends the run. The default limit
    // of 100 iterations without improvement cannot be reached in four.
    p.adam.eps_f = 0.0f;
    tezo_opt_context opt;
    tezo_opt_init(s.ctx, &opt, p, 0);
    EXPECT_EQ(tezo_opt_resume(s.ctx, &opt, s.f), TEZO_OPT_RESULT_OK);
    EXPECT_EQ(opt.iter, 4);  // iter0 + t = 3 at the fourth iteration
}

TEST(Optimizer, FailedComputationKeepsTheAcceptedParameters) {
    {
        SCOPED_TRACE("adam");
        fit s;
        s.graphs();
        tezo_opt_params p = quiet(TEZO_OPT_TYPE_ADAM);
        p.adam.alpha = 0.1f;
        tezo_opt_context opt;
        tezo_opt_init(s.ctx, &opt, p, 0);
        callback_log log;
        log.s = &s;
        log.fail_at = 3;
        // Restores SQR at the end of this block; the L-BFGS block below needs it for its first
        // three evaluations.
        kernel_back restore{ log };
        EXPECT_EQ(tezo_opt_resume_g(s.ctx, &opt, s.f, s.gf, s.gb, on_evaluation, &log), TEZO_OPT_RESULT_COMPUTE_FAILED);
        // Calls 0 to 2 were followed by successful computations and one step each; call 3 is the
        // one whose computation failed.
        EXPECT_EQ(log.calls, 4);
        // Every Adam step is taken once made: the parameters are those of the third step.
        EXPECT_TRUE(same_bits(s.state(), log.params_seen[3]));
        EXPECT_EQ(opt.iter, 3);
    }
    {
        SCOPED_TRACE("lbfgs");
        fit s;
        s.graphs();
        tezo_opt_context opt;
        tezo_opt_init(s.ctx, &opt, quiet(TEZO_OPT_TYPE_LBFGS), 0);
        callback_log log;
        log.s = &s;
        log.fail_at = 3;
        kernel_back restore{ log };
        EXPECT_EQ(tezo_opt_resume_g(s.ctx, &opt, s.f, s.gf, s.gb, on_evaluation, &log), TEZO_OPT_RESULT_COMPUTE_FAILED);
        // The line search's trial point is dropped: back to where that search started.
        std::vector<float> xp(4);
        for (int i = 0; i < 4; i++) xp[i] = tezo_get_f32_1d(opt.lbfgs.xp, i);
        EXPECT_TRUE(same_bits(s.state(), xp));
        // Shows that the failing call was at a trial point away from xp. Were the two equal, the
        // check above would hold even without a restore.
        EXPECT_FALSE(same_bits(s.state(), log.params_seen[3]));
    }
}

TEST(Optimizer, AdamFivePlusFiveIsTen) {
    std::vector<float> ten, five_five, m10, m55;
    for (int split : { 0, 1 }) {
        fit s;
        tezo_opt_params p = quiet(TEZO_OPT_TYPE_ADAM);
        p.adam.alpha = 0.05f;
        p.adam.eps_f = 0.0f;
        // The limit counts the iterations of one resume call, while opt.iter adds them up across
        // calls, so both variants end at 10.
        p.adam.n_iter = split ? 5 : 10;
        p.n_threads = 3;
        tezo_opt_context opt;
        tezo_opt_init(s.ctx, &opt, p, 0);
        EXPECT_EQ(tezo_opt_resume(s.ctx, &opt, s.f), TEZO_OPT_RESULT_DID_NOT_CONVERGE);
        if (split) {
            EXPECT_EQ(tezo_opt_resume(s.ctx, &opt, s.f), TEZO_OPT_RESULT_DID_NOT_CONVERGE);
        }
        EXPECT_EQ(opt.iter, 10);
        (split ? five_five : ten) = s.state();
        (split ? m55 : m10) = values(opt.adam.m);
    }
    // Bitwise equality needs the second call to carry on with the stored moments and iteration
    // count; starting either afresh would change the step sizes.
    EXPECT_TRUE(same_bits(five_five, ten));
    EXPECT_TRUE(same_bits(m55, m10));
}

TEST(Optimizer, LbfgsResumesFromItsMemory) {
    fit s;
    tezo_opt_params p = quiet(TEZO_OPT_TYPE_LBFGS);
    p.lbfgs.n_iter = 2;
    tezo_opt_context opt;
    tezo_opt_init(s.ctx, &opt, p, 0);
    EXPECT_EQ(tezo_opt_resume(s.ctx, &opt, s.f), TEZO_OPT_RESULT_DID_NOT_CONVERGE);
    const int k = opt.lbfgs.k;
    EXPECT_EQ(k, 3);  // two corrections stored
    // Changed in the context, since the resume call is given opt and not p.
    opt.params.lbfgs.n_iter = 100;
    EXPECT_EQ(tezo_opt_resume(s.ctx, &opt, s.f), TEZO_OPT_RESULT_OK);
    EXPECT_GT(opt.lbfgs.k, k);  // the memory went on from where it was
    s.expect_solution(1e-3);
}

TEST(Optimizer, DefaultRunWritesBothGraphFiles) {
    temp_dir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The dot files have fixed relative names, so the run happens inside the temporary directory.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    {
        fit s;
        tezo_opt_params p = tezo_opt_default_params(TEZO_OPT_TYPE_ADAM);
        p.adam.n_iter = 1;
        testing::internal::CaptureStdout();
        tezo_opt(s.ctx, p, s.f);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("n_nodes"), std::string::npos) << out.substr(0, 200);
    }
    for (const char * name : { "opt-forward.dot", "opt-backward.dot" }) {
        std::ifstream in(name);
        std::string first;
        // If the file is missing, the line stays empty and the search for "digraph" fails with the
        // file's name.
        std::getline(in, first);
        EXPECT_NE(first.find("digraph"), std::string::npos) << name;
    }
    // The working directory belongs to the whole process: later tests need the old one, and dir is
    // destroyed after this line.
    ASSERT_EQ(chdir(cwd), 0);
}

} // namespace
