// Graph copy to another backend and the node-by-node comparison of two backends.
#include "tezo/backend/sched_fixture.h"

#include <gtest/gtest.h>

#include <string>

using namespace sched_test;

namespace {

// An allocated graph on the CPU: a shared source, a view of it and a view operation.
struct cpu_graph {
    tezo_backend * cpu = tezo_backend_cpu_init();
    tensor_ctx g{ 64 };
    tezo_backend_buffer * buffer = nullptr;
    tezo_cgraph * graph = nullptr;
    tezo_tensor * x = nullptr;
    tezo_tensor * shared = nullptr;
    tezo_tensor * view = nullptr;

    cpu_graph() {
        // Of these tensors only x is an input. The graph has seven nodes: the square, three views
        // of it, the two named results and the final product. Three readers of one source are what
        // would expose a copy that duplicates it for each use.
        x = tezo_set_name(tezo_new_tensor_1d(g.ctx, TEZO_TYPE_F32, 32), "x");
        shared = tezo_set_name(tezo_sqr(g.ctx, x), "shared");
        // The view starts 64 bytes in and so covers the second half of the 32 floats. The other
        // two views start at 0 and cover the first half.
        view = tezo_view_1d(g.ctx, shared, 16, 16 * sizeof(float));
        tezo_tensor * a = tezo_set_name(tezo_silu(g.ctx, view), "a");
        tezo_tensor * b = tezo_set_name(tezo_add(g.ctx, tezo_view_1d(g.ctx, shared, 16, 0), a), "b");
        graph = tezo_new_graph_custom(g.ctx, 64, false);
        tezo_build_forward_expand(graph, tezo_mul(g.ctx, b, tezo_view_1d(g.ctx, shared, 16, 0)));
        // Comes after the last tensor is made, so that each one gets memory, and before x is
        // written, which needs that memory. The fixed seed makes the values the same in each run.
        buffer = tezo_backend_alloc_ctx_tensors(g.ctx, cpu);
        vk_test::rng rng(81);
        write(x, rng.uniform_vector(32, -2.0f, 2.0f));
    }
    // The buffer goes before the backend it was allocated for. The context with the tensor headers
    // is a member, so it is destroyed after this body and the headers stay valid until then.
    ~cpu_graph() {
        tezo_backend_buffer_free(buffer);
        tezo_backend_free(cpu);
    }
};

// Walks the copied graph beside the original, index by index, so the order of nodes must be kept
// as well as their names, operations and parameters.
TEST(GraphCopy, EveryTensorIsCopiedOnceAndViewsStayViewsOfTheCopies) {
    cpu_graph c;
    vk_test::test_backend alt;
    tezo_backend_graph_copy_record copy = tezo_backend_graph_copy(alt.get(), c.graph);
    ASSERT_NE(copy.buffer, nullptr);
    ASSERT_EQ(copy.graph->n_nodes, c.graph->n_nodes);

    tezo_tensor * shared_copy = nullptr;
    int n_shared = 0;
    for (int i = 0; i < copy.graph->n_nodes; ++i) {
        tezo_tensor * t = copy.graph->nodes[i];
        EXPECT_STREQ(t->name, c.graph->nodes[i]->name);
        EXPECT_EQ(t->op, c.graph->nodes[i]->op);
        EXPECT_EQ(memcmp(t->op_params, c.graph->nodes[i]->op_params, sizeof(t->op_params)), 0);
        if (std::string(t->name) == "shared") {
            shared_copy = t;
            n_shared++;
        }
    }
    ASSERT_EQ(n_shared, 1);
    EXPECT_EQ(shared_copy->buffer, copy.buffer);
    EXPECT_EQ(read(shared_copy), read(c.shared));  // filled with the current data

    // The views read the one copy of their source, at the same offset, with no memory of their own.
    int n_views = 0;
    for (int i = 0; i < copy.graph->n_nodes; ++i) {
        tezo_tensor * t = copy.graph->nodes[i];
        if (t->view_src != nullptr) {
            n_views++;
            EXPECT_EQ(t->view_src, shared_copy);
            // A view's address must be derived from the copied source: the halves lie 0 and 64
            // bytes into it. Pointing at the original's memory would mix the two backends.
            EXPECT_EQ(t->data, (char *) shared_copy->data + t->view_offs);
        }
    }
    EXPECT_EQ(n_views, 3);
    // Memory only for the copies that are not views: x, shared, a, b and the product.
    EXPECT_EQ(alt.calls.alloc_sizes.size(), 1u);
    // That makes 448 bytes in a single allocation. A view that received memory of its own would
    // add another 64.
    EXPECT_EQ(alt.calls.alloc_sizes[0], 2u * 128 + 3u * 64);  // x and shared of 32 floats, three of 16
    // The copy's buffer belongs to the second backend, so it is released while that backend still
    // exists.
    tezo_backend_graph_copy_free(copy);
}

struct compare_log {
    std::vector<int> nodes;
    // No node has the index -1, so by default the comparison runs to the end.
    int stop_at = -1;
    float max_diff = 0.0f;
};

// Receives the same node as computed by each backend and reads both back before comparing. The
// index is logged before the answer is given, so the node that stops the run is in the list too.
// The largest difference is kept over all nodes of the run.
bool compare_cb(int i, tezo_tensor * t1, tezo_tensor * t2, void * data) {
    auto * log = static_cast<compare_log *>(data);
    log->nodes.push_back(i);
    const std::vector<float> a = read(t1);
    const std::vector<float> b = read(t2);
    for (size_t k = 0; k < a.size(); ++k) {
        log->max_diff = std::max(log->max_diff, std::abs(a[k] - b[k]));
    }
    return i != log->stop_at;
}

TEST(CompareGraph, TwoBackendsGiveTheSameResultsNodeByNode) {
    cpu_graph c;
    vk_test::test_backend alt;
    compare_log log;
    EXPECT_TRUE(tezo_backend_compare_graph_backend(c.cpu, alt.get(), c.graph, compare_cb, &log));
    // The expected list is worked out from the graph itself: the four nodes that are not views, in
    // graph order. Operations that only reinterpret memory have nothing to compare.
    std::vector<int> computing;
    for (int i = 0; i < c.graph->n_nodes; ++i) {
        const tezo_op op = c.graph->nodes[i]->op;
        if (op != TEZO_OP_VIEW && op != TEZO_OP_RESHAPE && op != TEZO_OP_PERMUTE && op != TEZO_OP_TRANSPOSE) {
            computing.push_back(i);
        }
    }
    EXPECT_EQ(log.nodes, computing);
    EXPECT_EQ(log.max_diff, 0.0f);
    // The graph is run one node at a time, so the second backend gets one computation of one node
    // for each of the seven, the views included.
    EXPECT_EQ(alt.calls.compute_nodes, std::vector<int>(c.graph->n_nodes, 1));
}

// The return value says whether the computations worked, not whether the callback was content.
// Stopping at node 0 is therefore still a success, and the second backend has computed only once.
TEST(CompareGraph, AFalseAnswerLeavesTheLaterNodesUncomputedAndStillSucceeds) {
    cpu_graph c;
    vk_test::test_backend alt;
    compare_log log;
    log.stop_at = 0;
    // The last node has not been computed at this point. Its present bytes serve as a mark that
    // any later computation on the first backend could overwrite.
    std::vector<float> last_before = read(c.graph->nodes[c.graph->n_nodes - 1]);
    EXPECT_TRUE(tezo_backend_compare_graph_backend(c.cpu, alt.get(), c.graph, compare_cb, &log));
    EXPECT_EQ(log.nodes, std::vector<int>{ 0 });
    EXPECT_EQ(alt.calls.compute_nodes.size(), 1u);
    EXPECT_EQ(read(c.graph->nodes[c.graph->n_nodes - 1]), last_before);
}

TEST(CompareGraph, AGraphOfViewsOnlyNeverCallsTheCallback) {
    vk_test::test_backend alt;
    tezo_backend * cpu = tezo_backend_cpu_init();
    tensor_ctx g{ 16 };
    tezo_tensor * x = tezo_new_tensor_2d(g.ctx, TEZO_TYPE_F32, 4, 4);
    tezo_cgraph * graph = tezo_new_graph_custom(g.ctx, 16, false);
    // Reshape and transpose are the only two nodes. Both are still handed to the second backend,
    // one at a time, but neither leads to a call of the callback.
    tezo_build_forward_expand(graph, tezo_transpose(g.ctx, tezo_reshape_2d(g.ctx, x, 8, 2)));
    tezo_backend_buffer * buffer = tezo_backend_alloc_ctx_tensors(g.ctx, cpu);
    compare_log log;
    EXPECT_TRUE(tezo_backend_compare_graph_backend(cpu, alt.get(), graph, compare_cb, &log));
    EXPECT_TRUE(log.nodes.empty());
    EXPECT_EQ(alt.calls.compute_nodes, std::vector<int>(2, 1));
    tezo_backend_buffer_free(buffer);
    tezo_backend_free(cpu);
}

TEST(CompareGraph, AFailedComputationIsReportedNotPassedAsSuccess) {
    cpu_graph c;
    // Counting starts at 0, so the second computation fails. Node 0 has been compared by then, and
    // node 1 must not reach the callback, since its result is not valid.
    vk_test::test_backend alt({ .fail_compute_at = 1 });
    compare_log log;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tezo_backend_compare_graph_backend(c.cpu, alt.get(), c.graph, compare_cb, &log));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tezo_backend_compare_graph_backend: node 1"), std::string::npos) << err;
    EXPECT_EQ(log.nodes, std::vector<int>{ 0 });
}

TEST(CompareGraph, ACopyThatCannotBeAllocatedReturnsFalse) {
    cpu_graph c;
    // The very first allocation fails, which is the one for the copy. The comparison has to end
    // there with false, before any node is computed or shown to the callback.
    vk_test::test_backend alt({ .fail_alloc_at = 0 });
    compare_log log;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tezo_backend_compare_graph_backend(c.cpu, alt.get(), c.graph, compare_cb, &log));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to allocate buffer for graph copy\n"), std::string::npos);
    EXPECT_TRUE(log.nodes.empty());
}

TEST(GraphCopyDeathTest, AnUnallocatedGraphIsFatal) {
    vk_test::test_backend alt;
    tensor_ctx g{ 16 };
    tezo_tensor * x = tezo_new_tensor_1d(g.ctx, TEZO_TYPE_F32, 4);
    tezo_cgraph * graph = tezo_new_graph_custom(g.ctx, 16, false);
    // No buffer is allocated for this context, so the source tensors have no data pointer. A graph
    // copy also copies contents, and here there are none to read.
    tezo_build_forward_expand(graph, tezo_sqr(g.ctx, x));
    EXPECT_DEATH(tezo_backend_graph_copy(alt.get(), graph), assert_regex("src->data && \"graph must be allocated\""));
}

} // namespace
