// What the backend framework relies on from the tensor core and the CPU engine, checked where a
// difference would break placement, transfers or computation.
#include "backend_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace backend_test;

// The walk has to follow creation order and step over whatever in the context is not a tensor. The
// graph is made between v and c for that reason: a walk that stopped at it would miss c.
TEST(CoreServices, HeaderOnlyContextsWalkTheirTensorsInCreationOrder) {
    EXPECT_EQ(tezo_tensor_overhead(), 400u);
    header_ctx h;
    EXPECT_TRUE(tezo_get_no_alloc(h.ctx));
    EXPECT_EQ(tezo_get_first_tensor(h.ctx), nullptr);
    EXPECT_EQ(tezo_get_max_tensor_size(h.ctx), 0u);

    tezo_tensor * a = h.f32(10, "a");
    tezo_tensor * b = tezo_new_tensor_3d(h.ctx, TEZO_TYPE_F16, 4, 3, 2);
    tezo_tensor * v = tezo_view_1d(h.ctx, a, 2, 8);
    tezo_new_graph_custom(h.ctx, 4, false);  // graphs are not tensors
    tezo_tensor * c = h.f32(1, "c");
    EXPECT_EQ(a->data, nullptr);
    EXPECT_EQ(b->data, nullptr);

    std::vector<tezo_tensor *> walked;
    for (tezo_tensor * t = tezo_get_first_tensor(h.ctx); t != nullptr; t = tezo_get_next_tensor(h.ctx, t)) {
        walked.push_back(t);
    }
    EXPECT_EQ(walked, (std::vector<tezo_tensor *>{ a, b, v, c }));
    // The largest data size wins even though nothing is allocated: b needs 4 * 3 * 2 elements of 2
    // bytes, 48, against 40 for a, 8 for the view and 4 for c.
    EXPECT_EQ(tezo_get_max_tensor_size(h.ctx), 48u);
}

TEST(CoreServices, DuplicatesAndViews) {
    header_ctx h;
    tezo_tensor * base = tezo_new_tensor_3d(h.ctx, TEZO_TYPE_F32, 6, 4, 2);
    tezo_set_name(base, "base");
    // The transpose swaps the first two extents and strides of base, giving rows of 4 elements
    // whose strides are 24 and 4 bytes. That makes it a source whose strides a duplicate must not
    // inherit: dup's nb[1] has to be 4 * 4 = 16.
    tezo_tensor * t = tezo_transpose(h.ctx, base);

    tezo_tensor * dup = tezo_dup_tensor(h.ctx, t);
    EXPECT_EQ(dup->type, t->type);
    EXPECT_TRUE(tezo_are_same_shape(dup, t));
    EXPECT_EQ(dup->nb[1], dup->ne[0] * sizeof(float));  // dense, not t's strides
    EXPECT_EQ(dup->op, TEZO_OP_NONE);
    EXPECT_EQ(dup->src[0], nullptr);
    EXPECT_EQ(dup->view_src, nullptr);
    EXPECT_STREQ(dup->name, "");
    EXPECT_EQ(dup->data, nullptr);

    // Unlike a duplicate, a view keeps the strides of its source and remembers it in view_src;
    // only its name is new.
    tezo_tensor * view = tezo_view_tensor(h.ctx, base);
    EXPECT_TRUE(tezo_are_same_layout(view, base));
    EXPECT_EQ(view->view_src, base);
    EXPECT_EQ(view->view_offs, 0u);
    EXPECT_EQ(view->op, TEZO_OP_NONE);
    EXPECT_STREQ(view->name, "base (view)");

    // Two rows of three floats cut out of rows of six: the stride stays 24 bytes, and the offset
    // of 8 skips the first two floats. The view therefore spans 36 bytes, not the 24 its six
    // elements would take if packed.
    tezo_tensor * v4 = tezo_view_4d(h.ctx, base, 3, 2, 1, 1, 24, 48, 48, 8);
    EXPECT_EQ(v4->view_src, base);
    EXPECT_EQ(v4->view_offs, 8u);
    EXPECT_EQ(v4->nb[1], 24u);
    EXPECT_EQ(tezo_nbytes(v4), 24u + 3 * 4);  // one row stride plus the last row's bytes
}

TEST(CoreServices, SameLayoutNeedsTypeExtentsAndStrides) {
    header_ctx h;
    tezo_tensor * a = tezo_new_tensor_2d(h.ctx, TEZO_TYPE_F32, 4, 3);
    tezo_tensor * same = tezo_new_tensor_2d(h.ctx, TEZO_TYPE_F32, 4, 3);
    tezo_tensor * other_type = tezo_new_tensor_2d(h.ctx, TEZO_TYPE_I32, 4, 3);
    tezo_tensor * other_shape = tezo_new_tensor_2d(h.ctx, TEZO_TYPE_F32, 3, 4);
    // Same type and extents as a, but each row starts 32 bytes after the last instead of 16,
    // because the rows belong to a tensor 8 wide. Only the stride comparison can tell the two
    // apart.
    tezo_tensor * other_strides = tezo_view_2d(h.ctx, tezo_new_tensor_2d(h.ctx, TEZO_TYPE_F32, 8, 3), 4, 3, 32, 0);
    EXPECT_TRUE(tezo_are_same_layout(a, same));
    EXPECT_FALSE(tezo_are_same_layout(a, other_type));
    EXPECT_FALSE(tezo_are_same_layout(a, other_shape));
    EXPECT_FALSE(tezo_are_same_layout(a, other_strides));
}

TEST(CoreServices, InputAndOutputFlags) {
    header_ctx h;
    tezo_tensor * t = h.f32(1);
    tezo_set_input(t);
    EXPECT_EQ(t->flags, TEZO_TENSOR_FLAG_INPUT);
    // Flags accumulate: marking the tensor as output must leave the input bit set, so 1 becomes 3.
    tezo_set_output(t);
    EXPECT_EQ(t->flags, TEZO_TENSOR_FLAG_INPUT | TEZO_TENSOR_FLAG_OUTPUT);
    EXPECT_EQ(TEZO_TENSOR_FLAG_INPUT, 1);
    EXPECT_EQ(TEZO_TENSOR_FLAG_OUTPUT, 2);
}

TEST(CoreServices, TypeRowsTheKernelsAndBuffersCountOn) {
    // blck is the number of elements in a block and size the bytes that block takes; for the plain
    // types a block is one element. Q4_0 is the one row whose vec_dot differs from its own type.
    const struct {
        tezo_type type;
        int64_t blck;
        size_t size;
        tezo_type vec_dot;
    } rows[] = {
        { TEZO_TYPE_F32, 1, 4, TEZO_TYPE_F32 },
        { TEZO_TYPE_F16, 1, 2, TEZO_TYPE_F16 },
        { TEZO_TYPE_Q4_0, 32, 18, TEZO_TYPE_Q8_0 },
        { TEZO_TYPE_Q8_0, 32, 34, TEZO_TYPE_Q8_0 },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(tezo_blck_size(r.type), r.blck) << tezo_type_name(r.type);
        EXPECT_EQ(tezo_type_size(r.type), r.size) << tezo_type_name(r.type);
        EXPECT_EQ(tezo_internal_get_type_traits(r.type).vec_dot_type, r.vec_dot) << tezo_type_name(r.type);
    }
    // 64 elements are two blocks of 32 at 18 bytes each.
    EXPECT_EQ(tezo_row_size(TEZO_TYPE_Q4_0, 64), 36u);
    // The values 4 and 5 must report a size of zero, not that of a neighbouring type.
    EXPECT_EQ(tezo_type_size((tezo_type) 4), 0u);
    EXPECT_EQ(tezo_type_size((tezo_type) 5), 0u);
}

TEST(CoreServices, HashSetAnswers) {
    tezo_hash_set set = tezo_hash_set_new(2);
    ASSERT_GE(set.size, 2u);
    // The set may be larger than the 2 requested, so the keys are counted from its real size, plus
    // one that is never inserted. Only the addresses act as keys, which is why the vector must not
    // grow after this point.
    std::vector<tezo_tensor> keys(set.size + 1);
    for (size_t i = 0; i < set.size; i++) {
        // A successful insert returns the slot index. Both special results are the top values of
        // size_t, so being below set.size rules them out as well.
        EXPECT_LT(tezo_hash_insert(set, &keys[i]), set.size);
    }
    EXPECT_EQ(tezo_hash_insert(set, &keys[0]), TEZO_HASHTABLE_ALREADY_EXISTS);
    // Every slot is taken by another key, so the search finds neither the key nor an empty slot to
    // stop at and has to report the table as full.
    EXPECT_EQ(tezo_hash_find(set, &keys[set.size]), TEZO_HASHTABLE_FULL);
    EXPECT_EQ(TEZO_HASHTABLE_FULL, (size_t) -1);
    EXPECT_EQ(TEZO_HASHTABLE_ALREADY_EXISTS, (size_t) -2);
    // The set is a plain struct handed around by value; its key array has to be released by hand.
    free(set.keys);
}

TEST(CoreServices, GraphViewsShareTheNodes) {
    header_ctx h;
    tezo_tensor * a = h.f32(4);
    tezo_cgraph * g = tezo_new_graph_custom(h.ctx, 16, false);
    tezo_build_forward_expand(g, tezo_sqr(h.ctx, tezo_sqr(h.ctx, tezo_sqr(h.ctx, a))));
    ASSERT_EQ(g->n_nodes, 3);
    // The range is half open: nodes 1 and 2 of the three squares. The view's node pointer leads
    // into g's own array, so it is valid only as long as g is.
    tezo_cgraph view = tezo_graph_view(g, 1, 3);
    EXPECT_EQ(view.size, 0);
    EXPECT_EQ(view.n_nodes, 2);
    EXPECT_EQ(view.n_leafs, 0);
    EXPECT_EQ(view.nodes, g->nodes + 1);
    EXPECT_EQ(view.visited_hash_table.size, 0u);
}

TEST(CoreServices, GuidsMatchByTheirSixteenBytes) {
    // The bytes not listed are zero, so a and b agree in all sixteen, while c differs in the
    // second one alone.
    const tezo_guid a = { { 1, 2 } };
    const tezo_guid b = { { 1, 2 } };
    const tezo_guid c = { { 1, 3 } };
    EXPECT_EQ(sizeof(tezo_guid), 16u);
    EXPECT_TRUE(tezo_guid_matches(a, b));
    EXPECT_FALSE(tezo_guid_matches(a, c));
}

TEST(EngineServices, PlansLeaveTheWorkBufferAndCallbackToTheCaller) {
    header_ctx h;
    tezo_tensor * a = h.f32(1 << 12);
    tezo_cgraph * g = tezo_new_graph_custom(h.ctx, 8, false);
    tezo_build_forward_expand(g, tezo_soft_max(h.ctx, a));
    for (int requested : { -1, 0, 1, 3, 8 }) {
        const tezo_cplan plan = tezo_graph_plan(g, requested);
        // A request of zero or less falls back to a default of at most 4 threads. A positive
        // request is an upper limit, and the plan may settle for fewer.
        const int cap = requested > 0 ? requested : 4;
        EXPECT_GE(plan.n_threads, 1) << requested;
        EXPECT_LE(plan.n_threads, cap) << requested;
        EXPECT_EQ(plan.work_data, nullptr);
        EXPECT_EQ(plan.abort_callback, nullptr);
        EXPECT_EQ(plan.abort_callback_data, nullptr);
    }
    EXPECT_GT(tezo_graph_plan(g, 2).work_size, 0u);
    EXPECT_FALSE(tezo_is_numa());
}

TEST(EngineServicesDeathTest, ComputeNeedsThreadsAndItsWorkBuffer) {
    header_ctx h;
    tezo_tensor * a = h.f32(1 << 12);
    tezo_cgraph * g = tezo_new_graph_custom(h.ctx, 8, false);
    tezo_build_forward_expand(g, tezo_soft_max(h.ctx, a));
    tezo_cplan plan = tezo_graph_plan(g, 2);
    // The first death below depends on this: the plan has to ask for work memory for a missing
    // buffer to matter.
    ASSERT_GT(plan.work_size, 0u);
    EXPECT_DEATH(tezo_graph_compute(g, &plan), assert_regex("cplan->work_data"));
    // work_data is still null here, so the expected message also fixes the order of the checks:
    // the thread count is tested before the work buffer.
    plan.n_threads = 0;
    EXPECT_DEATH(tezo_graph_compute(g, &plan), assert_regex("cplan->n_threads > 0"));
}
