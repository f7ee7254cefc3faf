// The plan, the three-phase worker protocol, the abort and failure paths and the feature queries.
#include "support/op_harness.h"

#include "cpu/cpu_impl.h"
#include "kernels/isa.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <tuple>

using namespace vk_test;

namespace {

tezo_cgraph * graph_of(tezo_context * ctx, tezo_tensor * out) {
    tezo_cgraph * gf = tezo_new_graph(ctx);
    tezo_build_forward_expand(gf, out);
    return gf;
}

TEST(GraphPlan, ThreadCountAndWorkSize) {
    context ctx;
    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 8, 4);
    tezo_tensor * b = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 8, 4);
    tezo_tensor * row = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 8);

    struct plan_case {
        const char * what;
        tezo_tensor * out;
        int requested;
        int threads;
        size_t work;
    };
    const plan_case cases[] = {
        { "multi-task node, 0 asks for 4", tezo_add(ctx, a, b), 0, 4, 0 },
        { "multi-task node, negative asks for 4", tezo_add(ctx, a, b), -3, 4, 0 },
        { "multi-task node, 6", tezo_mul(ctx, a, b), 6, 6, 0 },
        { "single-task nodes run on one thread", tezo_sqr(ctx, tezo_sub(ctx, a, b)), 8, 1, 0 },
        // one row of soft-max: one task, its scratch row plus a cache line per extra thread
        { "soft-max of one row", tezo_soft_max(ctx, row), 4, 1, 4 * 8 * 1 + 64 * 3 },
    };
    for (const plan_case & c : cases) {
        tezo_cgraph * gf = graph_of(ctx, c.out);
        const tezo_cplan plan = tezo_graph_plan(gf, c.requested);
        EXPECT_EQ(plan.n_threads, c.threads) << c.what;
        EXPECT_EQ(plan.work_size, c.work) << c.what;
        EXPECT_EQ(plan.work_data, nullptr) << c.what;
        EXPECT_EQ(plan.abort_callback, nullptr) << c.what;
    }
}

// On the BLAS path with f32 weights only task 0 works: alone such a product starts no threads,
// next to a multi-task node it runs with that node's thread count. f16 weights are widened by
// every task first, so they keep the threads.
TEST(GraphPlan, BlasProductWithF32WeightsNeedsNoThreads) {
    if (!tezo_cpu_has_blas()) {
        GTEST_SKIP() << "built without a BLAS";
    }
    context ctx;
    tezo_tensor * w = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 64, 48);
    tezo_tensor * w16 = tezo_new_tensor_2d(ctx, TEZO_TYPE_F16, 64, 48);
    tezo_tensor * x = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 64, 40);
    tezo_tensor * y = tezo_mul_mat(ctx, w, x);
    // the rule gives this product to the tiles, on every thread; forced to the BLAS it needs none
    tezo_mul_mat_force_path(1);
    ASSERT_TRUE(tezo_compute_forward_mul_mat_use_blas(y));
    EXPECT_EQ(tezo_graph_plan(graph_of(ctx, y), 8).n_threads, 1);
    EXPECT_EQ(tezo_graph_plan(graph_of(ctx, tezo_add(ctx, y, y)), 8).n_threads, 8);
    EXPECT_EQ(tezo_graph_plan(graph_of(ctx, tezo_mul_mat(ctx, w16, x)), 8).n_threads, 8);
    tezo_mul_mat_force_path(-1);
    EXPECT_EQ(tezo_graph_plan(graph_of(ctx, y), 8).n_threads, 8);
}

TEST(GraphPlan, EmptyGraphComputes) {
    context ctx;
    tezo_cgraph * gf = tezo_new_graph(ctx);
    tezo_cplan plan = tezo_graph_plan(gf, 8);
    EXPECT_EQ(plan.n_threads, 1);
    EXPECT_EQ(plan.work_size, 0u);
    EXPECT_EQ(tezo_graph_compute(gf, &plan), TEZO_STATUS_SUCCESS);
    EXPECT_EQ(gf->perf_runs, 1);
}

TEST(GraphPlan, TaskCounts) {
    context ctx;
    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 8, 3);
    tezo_tensor * table = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 8, 10);
    tezo_tensor * idx = tezo_new_tensor_1d(ctx, TEZO_TYPE_I32, 3);
    tezo_tensor * empty = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 0, 3);
    auto noop = [](tezo_tensor *, const tezo_tensor *, int, int, void *) {};

    struct count_case {
        const char * what;
        tezo_tensor * node;
        int n_threads, n_cur, tasks;
    };
    const count_case cases[] = {
        { "ADD uses every thread", tezo_add(ctx, a, a), 8, 8, 8 },
        { "SUB has one task", tezo_sub(ctx, a, a), 8, 8, 1 },
        { "SILU uses every thread", tezo_silu(ctx, a), 8, 8, 8 },
        { "ABS has one task", tezo_abs(ctx, a), 8, 8, 1 },
        { "GET_ROWS: one task per requested row", tezo_get_rows(ctx, table, idx), 8, 8, 3 },
        { "GET_ROWS while planning", tezo_get_rows(ctx, table, idx), 8, 1, 1 },
        { "SOFT_MAX: one task per row", tezo_soft_max(ctx, a), 8, 8, 3 },
        { "MAP_CUSTOM1 with every thread", tezo_map_custom1(ctx, a, noop, TEZO_N_TASKS_MAX, nullptr), 6, 6, 6 },
        { "MAP_CUSTOM1 with 2 of 6", tezo_map_custom1(ctx, a, noop, 2, nullptr), 6, 6, 2 },
        { "MAP_CUSTOM1 with 2 of 1", tezo_map_custom1(ctx, a, noop, 2, nullptr), 1, 1, 1 },
        { "a zero extent has one task", tezo_add(ctx, empty, empty), 8, 8, 1 },
    };
    for (const count_case & c : cases) {
        EXPECT_EQ(tezo_get_n_tasks(c.node, c.n_threads, c.n_cur), c.tasks) << c.what;
    }
}

// Records every kernel call the executor makes.
struct call {
    const tezo_tensor * node;
    tezo_task_type type;
    int ith, nth;
    bool operator<(const call & o) const {
        return std::tie(node, type, ith, nth) < std::tie(o.node, o.type, o.ith, o.nth);
    }
    bool operator==(const call & o) const {
        return node == o.node && type == o.type && ith == o.ith && nth == o.nth;
    }
};
std::mutex g_calls_mutex;
std::vector<call> g_calls;

void record(const tezo_compute_params * params, tezo_tensor * node) {
    std::lock_guard<std::mutex> lock(g_calls_mutex);
    g_calls.push_back({ node, params->type, params->ith, params->nth });
}

// Puts the recorder in the rows of ops for the test's lifetime.
struct recorder_scope {
    std::vector<std::pair<tezo_op, tezo_compute_kernel>> saved;
    explicit recorder_scope(std::initializer_list<tezo_op> ops) {
        g_calls.clear();
        for (tezo_op op : ops) {
            saved.push_back({ op, tezo_cpu_replace_kernel(op, record) });
        }
    }
    ~recorder_scope() {
        for (auto & s : saved) {
            tezo_cpu_replace_kernel(s.first, s.second);
        }
    }
};

TEST(GraphCompute, PhasesFollowThePlannedTaskCounts) {
    context ctx;
    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 8, 4);
    tezo_tensor * b = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 8, 2);
    // ACC has INIT; the cross-entropy loss has INIT and FINALIZE; SUB is single-task.
    tezo_tensor * acc = tezo_acc(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], 0);
    tezo_tensor * sub = tezo_sub(ctx, acc, a);
    tezo_tensor * loss = tezo_cross_entropy_loss(ctx, sub, a);
    recorder_scope scope({ TEZO_OP_ACC, TEZO_OP_SUB, TEZO_OP_CROSS_ENTROPY_LOSS });

    for (int threads : { 1, 2, 3, 7 }) {
        g_calls.clear();
        tezo_cgraph * gf = graph_of(ctx, loss);
        tezo_cplan plan = tezo_graph_plan(gf, threads);
        ASSERT_EQ(plan.n_threads, threads);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        ASSERT_EQ(tezo_graph_compute(gf, &plan), TEZO_STATUS_SUCCESS);

        std::vector<call> want;
        for (int i = 0; i < threads; i++) {
            want.push_back({ acc, TEZO_TASK_TYPE_INIT, i, threads });
            want.push_back({ acc, TEZO_TASK_TYPE_COMPUTE, i, threads });
            want.push_back({ loss, TEZO_TASK_TYPE_INIT, i, threads });
            want.push_back({ loss, TEZO_TASK_TYPE_COMPUTE, i, threads });
        }
        want.push_back({ sub, TEZO_TASK_TYPE_COMPUTE, 0, 1 });
        want.push_back({ loss, TEZO_TASK_TYPE_FINALIZE, 0, threads });

        std::vector<call> got = g_calls;
        if (threads == 1) {
            // One thread runs every node inline, in graph order, phase by phase.
            const std::vector<call> ordered = {
                { acc, TEZO_TASK_TYPE_INIT, 0, 1 },  { acc, TEZO_TASK_TYPE_COMPUTE, 0, 1 },
                { sub, TEZO_TASK_TYPE_COMPUTE, 0, 1 }, { loss, TEZO_TASK_TYPE_INIT, 0, 1 },
                { loss, TEZO_TASK_TYPE_COMPUTE, 0, 1 }, { loss, TEZO_TASK_TYPE_FINALIZE, 0, 1 },
            };
            EXPECT_TRUE(got == ordered);
        }
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_TRUE(got == want) << threads << " threads: " << got.size() << " calls";
        EXPECT_EQ(loss->perf_runs, acc->perf_runs);
    }
    EXPECT_EQ(acc->perf_runs, 4);
}

TEST(GraphCompute, EmptyNodesAreSkipped) {
    context ctx;
    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 0, 4);
    tezo_tensor * s = tezo_add(ctx, a, a);
    recorder_scope scope({ TEZO_OP_ADD });
    EXPECT_EQ(compute(ctx, s, 4), TEZO_STATUS_SUCCESS);
    EXPECT_TRUE(g_calls.empty()) << "the kernel of a node without elements was called";
    EXPECT_EQ(s->perf_runs, 1);
}

TEST(GraphCompute, MissingKernelFailsAndStops) {
    context ctx;
    tezo_tensor * a = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 16);
    tezo_set_f32(a, 2.0f);
    tezo_tensor * sq = tezo_sqr(ctx, a);
    tezo_tensor * after = tezo_add(ctx, sq, a);
    tezo_set_f32(after, -7.0f);
    const tezo_compute_kernel saved = tezo_cpu_replace_kernel(TEZO_OP_SQR, nullptr);
    for (int threads : { 1, 4 }) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(compute(ctx, after, threads), TEZO_STATUS_FAILED);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("op not implemented: SQR"), std::string::npos) << err;
        EXPECT_EQ(tezo_get_f32_1d(after, 0), -7.0f) << "a node after the failure was computed";
    }
    tezo_cpu_replace_kernel(TEZO_OP_SQR, saved);
    EXPECT_EQ(compute(ctx, after, 4), TEZO_STATUS_SUCCESS);
    EXPECT_EQ(tezo_get_f32_1d(after, 0), 6.0f);
}

// Products of one input that follow each other share a phase; the single-task nodes between them
// that read them wait for it, and a node that reads one of those comes after them all. With one
// activation row the products share a conversion done by one task; with 8 they go to the packed
// form, where q8_0 and q4_0 weights share one packing and q4_K and f16 ones each need their own.
// Each product must get what it gets alone: the reference gives every product its own copy of
// the input, so that none shares anything.
TEST(GraphCompute, ProductsOfOneInputShareAPhase) {
    for (int64_t rows : { 1, 8 }) {
        SCOPED_TRACE("activation rows " + std::to_string(rows));
        const auto build = [rows](tezo_context * ctx, bool apart) {
            rng r(61);
            const auto weights = [&](tezo_type type, int64_t n) {
                tezo_tensor * w = tezo_new_tensor_2d(ctx, type, 256, n);
                fill_rows(w, r);
                return w;
            };
            tezo_tensor * x = make(ctx, TEZO_TYPE_F32, { 256, rows }, random(62, 256 * rows));
            const auto input = [&] { return apart ? tezo_scale(ctx, x, 1.0f) : x; };
            tezo_tensor * q = tezo_mul_mat(ctx, weights(TEZO_TYPE_Q8_0, 256), input());
            tezo_tensor * q2 = tezo_sqr(ctx, q);  // waits for the phase
            tezo_tensor * k = tezo_mul_mat(ctx, weights(TEZO_TYPE_Q4_0, 256), input());
            tezo_tensor * k2 = tezo_sqr(ctx, tezo_sub(ctx, k, q2));
            tezo_tensor * v = tezo_mul_mat(ctx, weights(TEZO_TYPE_Q8_0, 128), input());
            tezo_tensor * g = tezo_mul_mat(ctx, weights(TEZO_TYPE_Q4_K, 128), input());
            tezo_tensor * u = tezo_mul_mat(ctx, weights(TEZO_TYPE_F16, 128), input());
            tezo_tensor * kv = tezo_add(ctx, tezo_view_2d(ctx, k2, 128, rows, k2->nb[1], 0), v);
            return tezo_add(ctx, tezo_add(ctx, kv, g), u);
        };
        const std::vector<float> got = compute_all([&](tezo_context * ctx) { return build(ctx, false); });
        context ctx;
        tezo_tensor * out = build(ctx, true);
        ASSERT_EQ(compute(ctx, out, 1), TEZO_STATUS_SUCCESS);
        EXPECT_TRUE(same_bits(got, values(out)));
    }
}

bool abort_now(void *) { return true; }

bool abort_after(void * data) {
    return ((std::atomic<int> *) data)->fetch_add(1) >= 40;
}

TEST(GraphCompute, AbortStopsEveryThread) {
    context ctx;
    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 64, 16);
    tezo_set_f32(a, 1.0f);
    // A long chain of multi-task and single-task nodes.
    tezo_tensor * x = a;
    for (int i = 0; i < 200; i++) {
        x = i % 3 == 2 ? tezo_sqr(ctx, x) : tezo_add(ctx, x, a);
    }
    tezo_set_f32(x, -1.0f);
    tezo_cgraph * gf = graph_of(ctx, x);

    for (int threads : { 1, 3, 8, 16 }) {
        tezo_cplan plan = tezo_graph_plan(gf, threads);
        plan.abort_callback = abort_now;
        const int32_t runs = gf->nodes[0]->perf_runs;
        EXPECT_EQ(tezo_graph_compute(gf, &plan), TEZO_STATUS_ABORTED) << threads;
        EXPECT_EQ(gf->nodes[0]->perf_runs, runs) << "a node was computed after an abort at the first poll";

        std::atomic<int> polls{0};
        plan.abort_callback = abort_after;
        plan.abort_callback_data = &polls;
        EXPECT_EQ(tezo_graph_compute(gf, &plan), TEZO_STATUS_ABORTED) << threads;
        EXPECT_EQ(tezo_get_f32_1d(x, 0), -1.0f) << "the last node was reached after the abort";
    }
}

void times_three(tezo_tensor * dst, const tezo_tensor * a) {
    for (int i = 0; i < a->ne[0]; i++) {
        tezo_set_f32_1d(dst, i, 3.0f * tezo_get_f32_1d(a, i));
    }
}

TEST(GraphCompute, CustomF32RunsOnceInCompute) {
    context ctx;
    tezo_tensor * a = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 5);
    tezo_set_f32(a, 2.0f);
    tezo_tensor * out = tezo_map_custom1_f32(ctx, a, times_three);
    EXPECT_EQ(compute(ctx, out, 4), TEZO_STATUS_SUCCESS);
    EXPECT_EQ(tezo_get_f32_1d(out, 4), 6.0f);
}

// How often each task of a node ran.
struct task_counts {
    std::atomic<int> runs[8] = {};
};

void count_task(tezo_tensor *, const tezo_tensor *, int ith, int, void * userdata) {
    ((task_counts *) userdata)->runs[ith].fetch_add(1);
}

// Long enough for the other threads to stop spinning and sleep.
void sleep_a_while(tezo_tensor *, const tezo_tensor *, int, int, void *) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// A phase published by whichever thread completed the one before, with fewer tasks than threads,
// after the others have gone to sleep: each of its tasks must still be taken, once, however the
// thread numbers of the publisher and of the thread it wakes fall.
TEST(GraphCompute, EveryTaskOfAPhaseRunsOnceWhenTheOthersSleep) {
    context ctx;
    tezo_tensor * a = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 16);
    tezo_set_f32(a, 1.0f);
    std::vector<task_counts> counts(16);
    std::vector<int> tasks_of;
    tezo_tensor * x = a;
    for (int i = 0; i < 8; i++) {
        tasks_of.push_back(8);  // completed by any of the threads
        x = tezo_map_custom1(ctx, x, count_task, 8, &counts[tasks_of.size() - 1]);
        x = tezo_map_custom1(ctx, x, sleep_a_while, 1, nullptr);
        tasks_of.push_back(2 + i % 3);
        x = tezo_map_custom1(ctx, x, count_task, tasks_of.back(), &counts[tasks_of.size() - 1]);
    }
    tezo_cgraph * gf = graph_of(ctx, x);
    for (int round = 0; round < 10; round++) {
        for (task_counts & c : counts) {
            for (std::atomic<int> & n : c.runs) {
                n.store(0);
            }
        }
        // A task nobody takes leaves every thread asleep: the computation runs on a thread of its
        // own so that the test fails instead of hanging.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        tezo_status status = TEZO_STATUS_FAILED;
        std::thread runner([&] {
            tezo_cplan plan = tezo_graph_plan(gf, 8);
            std::vector<uint8_t> work(plan.work_size);
            plan.work_data = work.data();
            const tezo_status st = tezo_graph_compute(gf, &plan);
            std::lock_guard<std::mutex> lock(m);
            status = st;
            done = true;
            cv.notify_one();
        });
        {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
                std::fprintf(stderr, "round %d: the computation did not end: a task of a phase was never taken\n",
                             round);
                std::_Exit(1);
            }
        }
        runner.join();
        ASSERT_EQ(status, TEZO_STATUS_SUCCESS);
        for (size_t k = 0; k < counts.size(); k++) {
            for (int t = 0; t < 8; t++) {
                EXPECT_EQ(counts[k].runs[t].load(), t < tasks_of[k] ? 1 : 0)
                    << "round " << round << ", node " << k << " of " << tasks_of[k] << " tasks, task " << t;
            }
        }
    }
}

TEST(GraphCompute, WithContextTakesTheWorkBufferFromThePool) {
    context big;
    tezo_tensor * a = tezo_new_tensor_1d(big, TEZO_TYPE_F32, 8);
    tezo_set_f32(a, 1.5f);
    tezo_tensor * s = tezo_add(big, a, a);
    EXPECT_EQ(tezo_graph_compute_with_ctx(big, graph_of(big, s), 3), TEZO_STATUS_SUCCESS);
    EXPECT_EQ(tezo_get_f32_1d(s, 7), 3.0f);

    // A pool with no room for the soft-max scratch rows.
    context small(tezo_tensor_overhead() * 4 + tezo_graph_overhead() + 2048);
    tezo_tensor * r = tezo_new_tensor_1d(small, TEZO_TYPE_F32, 256);
    tezo_cgraph * gf = graph_of(small, tezo_soft_max(small, r));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tezo_graph_compute_with_ctx(small, gf, 4), TEZO_STATUS_ALLOC_FAILED);
    ::testing::internal::GetCapturedStdout();
}

TEST(GraphComputeDeathTest, BrokenPlans) {
    context ctx;
    tezo_tensor * r = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 8);
    tezo_cgraph * gf = graph_of(ctx, tezo_soft_max(ctx, r));
    tezo_cplan plan = tezo_graph_plan(gf, 2);
    ASSERT_GT(plan.work_size, 0u);
    EXPECT_DEATH(tezo_graph_compute(gf, &plan), "TEZO_ASSERT: .*: cplan->work_data");
    plan.n_threads = 0;
    EXPECT_DEATH(tezo_graph_compute(gf, &plan), "TEZO_ASSERT: .*: cplan->n_threads > 0");
    EXPECT_DEATH(tezo_graph_compute(gf, nullptr), "TEZO_ASSERT: .*: cplan");

    // operation values past the table, and unknown unary kinds
    tezo_tensor * bad = tezo_sqr(ctx, r);
    bad->op = (tezo_op) 77;
    EXPECT_DEATH(tezo_get_n_tasks(bad, 4, 4), "tezo_get_n_tasks: op not implemented: 77");
    bad->op = TEZO_OP_COUNT;
    EXPECT_DEATH(tezo_get_n_tasks(bad, 4, 4), "TEZO_ASSERT: .*: false");
    tezo_tensor * u = tezo_abs(ctx, r);
    u->op_params[0] = 13;
    EXPECT_DEATH(tezo_get_n_tasks(u, 4, 4), "TEZO_ASSERT: .*: false");
}

// The test command runs the arm64 tests under an emulator for processor models with and without
// the extensions, and names in VK_EXPECT_CPU_FEATURES (comma-separated) the ones the model has:
// the detection must see exactly those. Skipped where nobody says what to expect.
TEST(CpuFeatures, AreThoseOfTheProcessorTheTestsRunOn) {
    const char * expect = getenv("VK_EXPECT_CPU_FEATURES");
    if (expect == nullptr) GTEST_SKIP() << "VK_EXPECT_CPU_FEATURES is not set";
    const std::string want = std::string(",") + expect + ",";
    const tezo_isa_features & f = tezo_isa_detected();
    const std::pair<const char *, bool> features[] = {
        { "neon", f.neon }, { "arm_fma", f.arm_fma }, { "fp16_va", f.fp16_va }, { "dotprod", f.dotprod }, { "i8mm", f.i8mm },
    };
    for (const auto & [name, has] : features) {
        EXPECT_EQ(has, want.find(std::string(",") + name + ",") != std::string::npos) << name << " in " << expect;
    }
}

TEST(CpuFeatures, ReportTheMachine) {
    const tezo_isa_features & f = tezo_isa_detected();
    EXPECT_EQ(tezo_cpu_has_avx2(), f.avx2 ? 1 : 0);
    EXPECT_EQ(tezo_cpu_has_fma(), f.fma ? 1 : 0);
    EXPECT_EQ(tezo_cpu_has_f16c(), f.f16c ? 1 : 0);
    EXPECT_EQ(tezo_cpu_has_sse3(), f.sse3 ? 1 : 0);
    EXPECT_EQ(tezo_cpu_has_avx(), f.avx ? 1 : 0);
    EXPECT_EQ(tezo_cpu_has_neon(), f.neon ? 1 : 0);
    EXPECT_EQ(tezo_cpu_has_arm_fma(), f.arm_fma ? 1 : 0);
    EXPECT_EQ(tezo_cpu_has_fp16_va(), f.fp16_va ? 1 : 0);
    EXPECT_EQ(tezo_cpu_has_matmul_int8(), f.i8mm ? 1 : 0);
#if TEZO_HAVE_ARM
    // Every arm64 Linux system has Advanced SIMD with its fused multiply-add; nothing of x86-64.
    EXPECT_EQ(tezo_cpu_has_neon(), 1);
    EXPECT_EQ(tezo_cpu_has_arm_fma(), 1);
    EXPECT_TRUE(tezo_isa_arm_runs());
    for (int v : { tezo_cpu_has_avx(), tezo_cpu_has_avx2(), tezo_cpu_has_fma(), tezo_cpu_has_f16c(), tezo_cpu_has_sse3() }) {
        EXPECT_EQ(v, 0);
    }
#else
    for (int v : { tezo_cpu_has_neon(), tezo_cpu_has_arm_fma(), tezo_cpu_has_fp16_va(), tezo_cpu_has_matmul_int8() }) {
        EXPECT_EQ(v, 0);
    }
#endif
    for (int v : { tezo_cpu_has_metal(), tezo_cpu_has_cuda(), tezo_cpu_has_vulkan(), tezo_cpu_has_sycl(),
                   tezo_cpu_has_gpublas(), tezo_cpu_has_wasm_simd(), tezo_cpu_has_vsx(), tezo_cpu_has_kompute(),
                   tezo_cpu_has_clblast() }) {
        EXPECT_EQ(v, 0);
    }
    EXPECT_TRUE(tezo_cpu_has_blas() == 0 || tezo_cpu_has_blas() == 1);
    EXPECT_FALSE(tezo_is_numa());
    ::testing::internal::CaptureStderr();
    tezo_numa_init(TEZO_NUMA_STRATEGY_DISTRIBUTE);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

} // namespace
