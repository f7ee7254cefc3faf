// The CPU backend: identity, settings, its growing work buffer, plans, and graphs computed
// through it giving exactly the bytes of a direct computation.
#include "backend_fixture.h"
#include "backend/cpu_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// Lets the allocation-failure cases see a null from the allocator under the address sanitizer
// too, instead of a report that stops the program.
extern "C" const char * __asan_default_options() { return "allocator_may_return_null=1"; }

using namespace backend_test;

namespace {

// The cast is unchecked and holds only for a backend made by the CPU init function. The tests use
// it to look at settings and work memory that the public calls do not return.
tezo_backend_cpu_context * cpu_ctx(tezo_backend * backend) {
    return static_cast<tezo_backend_cpu_context *>(backend->context);
}

// Frees the backend when the test ends, also when an ASSERT leaves it early. Tests hand out the
// inner pointer and do not free it themselves.
struct cpu_backend {
    tezo_backend * backend = tezo_backend_cpu_init();
    ~cpu_backend() { tezo_backend_free(backend); }
};

// Fills a placed f32 tensor with a deterministic pattern of positive and negative values.
void fill(tezo_tensor * t, float seed) {
    std::vector<float> v((size_t) tezo_nelements(t));
    for (size_t i = 0; i < v.size(); i++) {
        // 7919 leaves 7 when divided by 23, so the factor runs 0, 7, 14, 21, 5 and so on, meeting
        // each value from 0 to 22 once in 23 elements. The results lie between seed - 4 and seed +
        // 4.14. With seed 1 the first two elements are -3 and -0.41.
        v[i] = seed + 0.37f * (float) ((i * 7919) % 23) - 4.0f;
    }
    tezo_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// A small graph of operations the CPU engine computes: broadcasts, products, unary and rows.
tezo_tensor * build(tezo_context * ctx, tezo_tensor * a, tezo_tensor * b) {
    // The second input has a single row, which is repeated over the rows of the first. Both ways
    // of computing call this same function, so their graphs hold the same operations in the same
    // order and their bytes can be compared.
    tezo_tensor * x = tezo_add(ctx, a, b);
    x = tezo_mul(ctx, x, tezo_sqr(ctx, a));
    x = tezo_silu(ctx, tezo_sub(ctx, x, a));
    x = tezo_leaky_relu(ctx, x, 0.1f, false);
    return tezo_sum_rows(ctx, tezo_gelu(ctx, x));
}

} // namespace

// Besides the names and limits, this fixes the state of a fresh backend: four threads, no abort
// callback and no work memory, which is obtained only when a computation needs it. The null event
// says that this backend offers none.
TEST(CpuBackend, Identity) {
    cpu_backend cpu;
    ASSERT_NE(cpu.backend, nullptr);
    const uint8_t expected[16] = { 0xaa, 0x67, 0xc7, 0x43, 0x96, 0xe6, 0xa3, 0x8a,
                                   0xe3, 0xaf, 0xea, 0x92, 0x36, 0xbc, 0xfc, 0x89 };
    EXPECT_EQ(memcmp(tezo_backend_guid(cpu.backend), expected, 16), 0);
    EXPECT_STREQ(tezo_backend_name(cpu.backend), "CPU");
    EXPECT_TRUE(tezo_backend_is_cpu(cpu.backend));
    EXPECT_FALSE(tezo_backend_is_cpu(nullptr));
    EXPECT_EQ(tezo_backend_get_default_buffer_type(cpu.backend), tezo_backend_cpu_buffer_type());
    EXPECT_EQ(tezo_backend_get_alignment(cpu.backend), 32u);
    EXPECT_EQ(tezo_backend_get_max_size(cpu.backend), SIZE_MAX);
    EXPECT_EQ(tezo_backend_event_new(cpu.backend), nullptr);

    const tezo_backend_cpu_context * ctx = cpu_ctx(cpu.backend);
    EXPECT_EQ(ctx->n_threads, 4);
    EXPECT_EQ(ctx->work_data, nullptr);
    EXPECT_EQ(ctx->work_size, 0u);
    EXPECT_EQ(ctx->abort_callback, nullptr);

    // Another kind of backend is not the CPU backend, however it is built.
    tezo_guid other = { { 1, 2 } };
    // The copy shares the context and functions of the real backend and differs only in its guid,
    // so the guid alone must decide the answer. It is not freed, since the context belongs to the
    // original.
    tezo_backend fake = *cpu.backend;
    fake.guid = &other;
    EXPECT_FALSE(tezo_backend_is_cpu(&fake));
}

// The setters write into the CPU context, so they must check the kind before they cast. A null
// backend and one with a foreign guid have to stop at the same assertion. Each call dies in its
// own child process, so the backend here stays usable.
TEST(CpuBackendDeathTest, SettingsNeedTheCpuBackend) {
    cpu_backend cpu;
    tezo_guid other = { { 1, 2 } };
    tezo_backend fake = *cpu.backend;
    fake.guid = &other;
    const std::string text = assert_regex("tezo_backend_is_cpu(backend_cpu)");
    EXPECT_DEATH(tezo_backend_cpu_set_n_threads(nullptr, 2), text);
    EXPECT_DEATH(tezo_backend_cpu_set_n_threads(&fake, 2), text);
    EXPECT_DEATH(tezo_backend_cpu_set_abort_callback(nullptr, nullptr, nullptr), text);
    EXPECT_DEATH(tezo_backend_cpu_set_abort_callback(&fake, nullptr, nullptr), text);
}

TEST(CpuBackend, SupportsOp) {
    header_ctx h(32);
    // Operation and sources are set directly on plain tensors, without the functions that normally
    // build such nodes. The answer then depends on the operation and the types, and no data is
    // needed.
    auto node = [&](tezo_op op, tezo_type type, tezo_type src0, tezo_type src1) {
        tezo_tensor * t = tezo_new_tensor_1d(h.ctx, type, 256);
        t->op = op;
        t->src[0] = tezo_new_tensor_1d(h.ctx, src0, 256);
        t->src[1] = tezo_new_tensor_1d(h.ctx, src1, 256);
        return t;
    };
    // For a matrix product the second source must be F32 or the type that the first source's dot
    // product works with. F32 with F16 fails because F32 pairs with F32. A copy is refused for
    // four target types, and the last row shows that one of these is still accepted by another
    // operation.
    const struct {
        tezo_op op;
        tezo_type type, src0, src1;
        bool supported;
    } cases[] = {
        { TEZO_OP_MUL_MAT, TEZO_TYPE_F32, TEZO_TYPE_F16, TEZO_TYPE_F16, true },   // F16 is F16's dot type
        { TEZO_OP_MUL_MAT, TEZO_TYPE_F32, TEZO_TYPE_Q4_0, TEZO_TYPE_Q8_0, true }, // Q8_0 is Q4_0's
        { TEZO_OP_MUL_MAT, TEZO_TYPE_F32, TEZO_TYPE_Q4_0, TEZO_TYPE_F16, false },
        { TEZO_OP_MUL_MAT, TEZO_TYPE_F32, TEZO_TYPE_Q4_0, TEZO_TYPE_F32, true },  // F32 always converts
        { TEZO_OP_MUL_MAT, TEZO_TYPE_F32, TEZO_TYPE_F32, TEZO_TYPE_F16, false },
        { TEZO_OP_CPY, TEZO_TYPE_IQ2_XXS, TEZO_TYPE_F32, TEZO_TYPE_IQ2_XXS, false },
        { TEZO_OP_CPY, TEZO_TYPE_IQ2_XS, TEZO_TYPE_F32, TEZO_TYPE_IQ2_XS, false },
        { TEZO_OP_CPY, TEZO_TYPE_IQ1_S, TEZO_TYPE_F32, TEZO_TYPE_IQ1_S, false },
        { TEZO_OP_CPY, TEZO_TYPE_IQ1_M, TEZO_TYPE_F32, TEZO_TYPE_IQ1_M, false },
        { TEZO_OP_CPY, TEZO_TYPE_IQ2_S, TEZO_TYPE_F32, TEZO_TYPE_IQ2_S, true },
        { TEZO_OP_CPY, TEZO_TYPE_F16, TEZO_TYPE_F32, TEZO_TYPE_F16, true },
        { TEZO_OP_ADD, TEZO_TYPE_IQ1_S, TEZO_TYPE_IQ1_S, TEZO_TYPE_F32, true },
    };
    cpu_backend cpu;
    for (const auto & c : cases) {
        EXPECT_EQ(tezo_backend_supports_op(cpu.backend, node(c.op, c.type, c.src0, c.src1)), c.supported)
            << tezo_op_name(c.op) << " " << tezo_type_name(c.type) << " " << tezo_type_name(c.src0) << " "
            << tezo_type_name(c.src1);
    }
}

TEST(CpuBackend, GraphPlacedAndComputedThroughTheBackendMatchesDirectComputation) {
    // A row of 37 does not divide by 4, 8 or 16, so loops that take several values at a time have
    // a remainder to handle. Five rows also do not split evenly over four threads.
    const int64_t ne0 = 37, ne1 = 5;

    // Through the backend: headers only, placed in a CPU buffer.
    header_ctx h(64);
    tezo_tensor * a = tezo_new_tensor_2d(h.ctx, TEZO_TYPE_F32, ne0, ne1);
    tezo_tensor * b = tezo_new_tensor_1d(h.ctx, TEZO_TYPE_F32, ne0);
    tezo_tensor * out = build(h.ctx, a, b);
    tezo_cgraph * graph = tezo_new_graph(h.ctx);
    tezo_build_forward_expand(graph, out);
    cpu_backend cpu;
    // Placing covers the tensors that the context holds at this moment, so the graph is built
    // first. Otherwise the intermediate results would have no memory when the computation starts.
    buffer_holder buf(tezo_backend_alloc_ctx_tensors(h.ctx, cpu.backend));
    ASSERT_NE(buf.buffer, nullptr);
    fill(a, 1.0f);
    fill(b, -0.5f);
    ASSERT_EQ(tezo_backend_graph_compute(cpu.backend, graph), TEZO_STATUS_SUCCESS);
    std::vector<uint8_t> via_backend(tezo_nbytes(out));
    tezo_backend_tensor_get(out, via_backend.data(), 0, via_backend.size());

    // Directly: a context that holds the data itself.
    tezo_context * ctx = tezo_init({ 1 << 20, nullptr, false });
    tezo_tensor * da = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, ne0, ne1);
    tezo_tensor * db = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, ne0);
    // The inputs are copied from the placed tensors, not generated again, so both computations
    // start from the same bytes. Reading the data pointer directly works because the CPU buffer is
    // host memory.
    memcpy(da->data, a->data, tezo_nbytes(a));
    memcpy(db->data, b->data, tezo_nbytes(b));
    tezo_tensor * dout = build(ctx, da, db);
    tezo_cgraph * dgraph = tezo_new_graph(ctx);
    tezo_build_forward_expand(dgraph, dout);
    // Four threads, as the backend has by default, so both runs are planned alike.
    ASSERT_EQ(tezo_graph_compute_with_ctx(ctx, dgraph, 4), TEZO_STATUS_SUCCESS);
    EXPECT_EQ(memcmp(via_backend.data(), dout->data, via_backend.size()), 0);

    // And through a plan of the same graph.
    memset(out->data, 0, tezo_nbytes(out));
    // The output was zeroed just before, so the match below has to come from this plan and not
    // from the earlier run.
    tezo_backend_graph_plan_t plan = tezo_backend_graph_plan_create(cpu.backend, graph);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(tezo_backend_graph_plan_compute(cpu.backend, plan), TEZO_STATUS_SUCCESS);
    tezo_backend_graph_plan_free(cpu.backend, plan);
    EXPECT_EQ(memcmp(out->data, dout->data, via_backend.size()), 0);
    tezo_free(ctx);
}

// Computes three graphs in turn on one backend: one that needs no work memory, one that needs a
// lot and one that needs less. The context keeps its buffer between computations and replaces it
// only when a graph needs more.
TEST(CpuBackend, WorkBufferOnlyGrows) {
    header_ctx h(64);
    tezo_tensor * small = h.f32(4);
    tezo_tensor * big_in = h.f32(int64_t(1) << 18);
    tezo_tensor * mid_in = h.f32(1024);
    tezo_cgraph * none = tezo_new_graph_custom(h.ctx, 8, false);
    tezo_build_forward_expand(none, tezo_add(h.ctx, small, small));
    tezo_cgraph * big = tezo_new_graph_custom(h.ctx, 8, false);
    tezo_build_forward_expand(big, tezo_soft_max(h.ctx, big_in));
    tezo_cgraph * mid = tezo_new_graph_custom(h.ctx, 8, false);
    tezo_build_forward_expand(mid, tezo_soft_max(h.ctx, mid_in));
    cpu_backend cpu;
    buffer_holder buf(tezo_backend_alloc_ctx_tensors(h.ctx, cpu.backend));
    tezo_backend_buffer_clear(buf.buffer, 0);
    const tezo_backend_cpu_context * ctx = cpu_ctx(cpu.backend);

    // Checks the premise first: if this addition needed work memory, the null pointer below would
    // mean nothing. The count of 4 is the backend's own default, so the plans made here ask for
    // the same size as its computations.
    ASSERT_EQ(tezo_graph_plan(none, 4).work_size, 0u);
    EXPECT_EQ(tezo_backend_graph_compute(cpu.backend, none), TEZO_STATUS_SUCCESS);
    EXPECT_EQ(ctx->work_data, nullptr);
    EXPECT_EQ(ctx->work_size, 0u);

    // Whether this engine computes soft-max yet does not matter: the buffer comes first.
    testing::internal::CaptureStderr();
    const size_t big_need = tezo_graph_plan(big, 4).work_size;
    // One row of 2^18 floats is already 2^20 bytes, so the need is at least that.
    ASSERT_GE(big_need, size_t(1) << 20);
    EXPECT_NE(tezo_backend_graph_compute(cpu.backend, big), TEZO_STATUS_ALLOC_FAILED);
    EXPECT_NE(ctx->work_data, nullptr);
    // The buffer grows to exactly the need, with no reserve on top.
    EXPECT_EQ(ctx->work_size, big_need);

    const uint8_t * grown = ctx->work_data;
    ASSERT_LT(tezo_graph_plan(mid, 4).work_size, big_need);
    EXPECT_NE(tezo_backend_graph_compute(cpu.backend, mid), TEZO_STATUS_ALLOC_FAILED);
    testing::internal::GetCapturedStderr();
    // The address is compared as well as the size. A buffer freed and obtained again at the old
    // size could pass the size check alone.
    EXPECT_EQ(ctx->work_data, grown);
    EXPECT_EQ(ctx->work_size, big_need);
}

TEST(CpuBackend, AWorkBufferThatCannotBeHadFailsTheComputation) {
    header_ctx h(8);
    // The row takes 2^59 bytes. Even four such rows, 2^61, fit in a 64-bit size_t, so the refusal
    // comes from the allocator and not from a product that wrapped.
    tezo_tensor * huge = h.f32(int64_t(1) << 57);  // never placed: the computation must not start
    tezo_cgraph * graph = tezo_new_graph_custom(h.ctx, 8, false);
    tezo_build_forward_expand(graph, tezo_soft_max(h.ctx, huge));
    cpu_backend cpu;
    EXPECT_EQ(tezo_backend_graph_compute(cpu.backend, graph), TEZO_STATUS_ALLOC_FAILED);
    EXPECT_EQ(cpu_ctx(cpu.backend)->work_data, nullptr);
    // The recorded size must stay at 0 along with the null pointer. Otherwise a later computation
    // would take the buffer for large enough and use memory that is not there.
    EXPECT_EQ(cpu_ctx(cpu.backend)->work_size, 0u);
    EXPECT_EQ(tezo_backend_graph_plan_create(cpu.backend, graph), nullptr);
}

// The abort callback is set between the making of two plans of one graph. The backend reads its
// settings at each computation, while a plan holds those that were in force when it was made.
TEST(CpuBackend, ThreadCountAndAbortCallbackApplyToLaterComputations) {
    header_ctx h(32);
    tezo_tensor * a = h.f32(64);
    tezo_tensor * x = a;
    for (int i = 0; i < 6; i++) {
        x = tezo_sqr(h.ctx, x);
    }
    tezo_cgraph * graph = tezo_new_graph_custom(h.ctx, 16, false);
    tezo_build_forward_expand(graph, x);
    cpu_backend cpu;
    buffer_holder buf(tezo_backend_alloc_ctx_tensors(h.ctx, cpu.backend));
    tezo_backend_buffer_clear(buf.buffer, 0);

    tezo_backend_cpu_set_n_threads(cpu.backend, 3);
    EXPECT_EQ(cpu_ctx(cpu.backend)->n_threads, 3);

    struct abort_state {
        // The callback reaches this counter through its data pointer, so the object has to outlive
        // the second plan, which keeps that pointer.
        int calls = 0;
    } state;
    auto stop = [](void * data) {
        static_cast<abort_state *>(data)->calls++;
        return true;
    };
    tezo_backend_graph_plan_t before = tezo_backend_graph_plan_create(cpu.backend, graph);
    tezo_backend_cpu_set_abort_callback(cpu.backend, stop, &state);
    tezo_backend_graph_plan_t after = tezo_backend_graph_plan_create(cpu.backend, graph);
    // Compared with what planning for 3 threads gives, not with 3 itself, so the check holds
    // whatever count the planner settles on.
    EXPECT_EQ(static_cast<tezo_backend_plan_cpu *>(before)->cplan.n_threads, tezo_graph_plan(graph, 3).n_threads);

    EXPECT_EQ(tezo_backend_graph_compute(cpu.backend, graph), TEZO_STATUS_ABORTED);
    // How often the callback is asked is left open; it only has to be asked at least once.
    EXPECT_GT(state.calls, 0);
    // A plan keeps the callback it was made with.
    EXPECT_EQ(tezo_backend_graph_plan_compute(cpu.backend, before), TEZO_STATUS_SUCCESS);
    EXPECT_EQ(tezo_backend_graph_plan_compute(cpu.backend, after), TEZO_STATUS_ABORTED);
    tezo_backend_graph_plan_free(cpu.backend, before);
    tezo_backend_graph_plan_free(cpu.backend, after);

    tezo_backend_cpu_set_abort_callback(cpu.backend, nullptr, nullptr);
    // Removing the callback takes effect at once. The aborted run before it must not leave the
    // backend unable to compute.
    EXPECT_EQ(tezo_backend_graph_compute(cpu.backend, graph), TEZO_STATUS_SUCCESS);
}
