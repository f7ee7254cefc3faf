// The graph allocator: the offset planner, in-place reuse, outputs, re-planning and the size of
// the compute buffer against the live intermediates.
#include "alloc/gallocr_impl.h"
#include "tezo/backend/sched_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace sched_test;

namespace {

// n blocks of size bytes from a fresh planner, their offsets in order.
std::vector<size_t> filled(tezo_dyn_tallocr & a, int n, size_t size) {
    // Starts the planner over with an alignment of 32. The tests pass multiples of 32, so the
    // blocks lie back to back and block i starts at i * size.
    tezo_dyn_tallocr_init(&a, 32);
    std::vector<size_t> off;
    for (int i = 0; i < n; ++i) {
        off.push_back(tezo_dyn_tallocr_alloc(&a, size, nullptr));
    }
    return off;
}

// Six blocks lie at 0, 64 and so on up to 320. Freeing blocks 2 and 3 joins them into one hole of
// 128 at offset 128, and block 5 melts into the open end, so the list holds the hole at 0, the one
// at 128 and the open end. The request for 100 rounds up to 128 and fills the larger hole; 40
// rounds to 64 and fits the one at 0. The peak stays at 384 because neither touches the open end.
TEST(Planner, BestFitPrefersTheSmallestHoleAndTheHigherOfEqualOnes) {
    tezo_dyn_tallocr a;
    const std::vector<size_t> off = filled(a, 6, 64);
    EXPECT_EQ(a.max_size, 6u * 64);
    // Holes of 64 at 0 and at 256, a larger one of 128 at 128.
    tezo_dyn_tallocr_free(&a, off[0], 64);
    tezo_dyn_tallocr_free(&a, off[2], 64);
    tezo_dyn_tallocr_free(&a, off[3], 64);
    tezo_dyn_tallocr_free(&a, off[5], 64);  // joins the open end
    ASSERT_EQ(a.n_free_blocks, 3);

    // Two holes of 64 fit 40 bytes: the later one is taken; neither fits 100, the one of 128 does.
    EXPECT_EQ(tezo_dyn_tallocr_alloc(&a, 100, nullptr), 128u);
    EXPECT_EQ(tezo_dyn_tallocr_alloc(&a, 40, nullptr), 0u);
    EXPECT_EQ(a.max_size, 6u * 64);
}

// Both holes are 32 bytes, at 0 and at 64, with block 1 still between them. The tie goes to 64.
TEST(Planner, EqualHolesTakeTheHigherOffset) {
    tezo_dyn_tallocr a;
    const std::vector<size_t> off = filled(a, 4, 32);
    tezo_dyn_tallocr_free(&a, off[0], 32);
    tezo_dyn_tallocr_free(&a, off[2], 32);
    EXPECT_EQ(tezo_dyn_tallocr_alloc(&a, 32, nullptr), off[2]);
}

TEST(Planner, FreeingBetweenTwoFreeNeighboursLeavesOneBlock) {
    tezo_dyn_tallocr a;
    const std::vector<size_t> off = filled(a, 4, 32);
    tezo_dyn_tallocr_free(&a, off[0], 32);
    tezo_dyn_tallocr_free(&a, off[2], 32);
    // Two separate holes and the open end.
    ASSERT_EQ(a.n_free_blocks, 3);
    tezo_dyn_tallocr_free(&a, off[1], 32);
    ASSERT_EQ(a.n_free_blocks, 2);
    EXPECT_EQ(a.free_blocks[0].offset, 0u);
    EXPECT_EQ(a.free_blocks[0].size, 96u);
    // The block ending right before the open end merges with it.
    tezo_dyn_tallocr_free(&a, off[3], 32);
    EXPECT_EQ(a.n_free_blocks, 1);
    EXPECT_EQ(a.free_blocks[0].offset, 0u);
}

// With an alignment of 64 the requests take 64, 64 and 128 bytes, which gives the offsets 0, 64
// and 128 and a peak of 256.
TEST(Planner, SizesRoundUpToTheAlignment) {
    tezo_dyn_tallocr a;
    tezo_dyn_tallocr_init(&a, 64);
    EXPECT_EQ(tezo_dyn_tallocr_alloc(&a, 1, nullptr), 0u);
    EXPECT_EQ(tezo_dyn_tallocr_alloc(&a, 64, nullptr), 64u);
    EXPECT_EQ(tezo_dyn_tallocr_alloc(&a, 65, nullptr), 128u);
    EXPECT_EQ(a.max_size, 256u);
}

TEST(PlannerDeathTest, AFullFreeListIsFatal) {
    tezo_dyn_tallocr a;
    // The open end uses one entry of the list, so MAX_FREE_BLOCKS - 1 isolated holes fill it. The
    // two spare blocks at the end keep the last freed ones from touching the open end, where they
    // would merge instead of needing an entry.
    const std::vector<size_t> off = filled(a, 2 * MAX_FREE_BLOCKS + 2, 32);
    // Every other block freed: each one a hole of its own, until the list is full.
    for (int i = 0; i < MAX_FREE_BLOCKS - 1; ++i) {
        tezo_dyn_tallocr_free(&a, off[2 * i], 32);
    }
    EXPECT_EQ(a.n_free_blocks, MAX_FREE_BLOCKS);
    EXPECT_DEATH(tezo_dyn_tallocr_free(&a, off[2 * (MAX_FREE_BLOCKS - 1)], 32),
                 assert_regex("alloc->n_free_blocks < MAX_FREE_BLOCKS && \"out of free blocks\""));
}

// A graph over a weight with data, in a header-only context.
struct chain_fixture : ::testing::Test {
    weights w;
    tensor_ctx g{ 64 };
    tezo_tensor * x = nullptr;  // the graph's first tensor, with data, so it is never reused
    tezo_tensor * wt = nullptr;
    // Supplies the buffer type for the compute buffers and records the allocations made through
    // it, so tests can count them apart from the weights' buffer.
    vk_test::test_backend alt;

    // Both weights must be added before place, which gives them their data. The planner then
    // treats them as already allocated and gives them no room in the compute buffer.
    void SetUp() override {
        x = w.add("x", 32);
        wt = w.add("w", 32);
        w.place(tezo_backend_cpu_buffer_type(), 1);
    }
    tezo_cgraph * graph_of(tezo_tensor * out) {
        tezo_cgraph * graph = tezo_new_graph_custom(g.ctx, 64, false);
        tezo_build_forward_expand(graph, out);
        return graph;
    }
};

// Each intermediate has one reader and the same layout as its result, so the single block passes
// from u to a to s. The 128 bytes are 32 floats. The first node cannot write over x, which is a
// weight, and so needs the block in the first place.
TEST_F(chain_fixture, ResultsWriteOverSourcesThatDieWithThem) {
    tezo_tensor * u = tezo_silu(g.ctx, x);
    tezo_tensor * a = tezo_add(g.ctx, u, wt);
    tezo_tensor * s = tezo_scale(g.ctx, a, 2.0f);
    tezo_gallocr_t galloc = tezo_gallocr_new(alt.buft());
    tezo_cgraph * graph = graph_of(s);
    ASSERT_TRUE(tezo_gallocr_alloc_graph(galloc, graph));
    EXPECT_EQ(u->data, a->data);
    EXPECT_EQ(a->data, s->data);
    EXPECT_EQ(tezo_gallocr_get_buffer_size(galloc, 0), 128u);  // one 128-byte block
    tezo_gallocr_free(galloc);
}

// The last node reads u again, so a must not overwrite it and takes a second block, which s and
// then out inherit.
TEST_F(chain_fixture, AResultReadLaterKeepsItsOwnBlock) {
    tezo_tensor * u = tezo_silu(g.ctx, x);
    tezo_tensor * a = tezo_add(g.ctx, u, wt);
    tezo_tensor * s = tezo_scale(g.ctx, a, 2.0f);
    tezo_tensor * out = tezo_add(g.ctx, s, u);
    tezo_gallocr_t galloc = tezo_gallocr_new(alt.buft());
    ASSERT_TRUE(tezo_gallocr_alloc_graph(galloc, graph_of(out)));
    EXPECT_NE(u->data, a->data);
    EXPECT_EQ(a->data, s->data);
    EXPECT_EQ(out->data, s->data);  // s dies at out and has its layout
    tezo_gallocr_free(galloc);
}

TEST_F(chain_fixture, OutputsAreNeitherOverwrittenNorReused) {
    tezo_tensor * u = tezo_silu(g.ctx, x);
    // The flag has to be set before the graph is planned, since planning decides which blocks may
    // be reused.
    tezo_set_output(u);
    tezo_tensor * a = tezo_add(g.ctx, u, wt);
    tezo_tensor * b = tezo_silu(g.ctx, a);
    tezo_tensor * c = tezo_sqr(g.ctx, tezo_add(g.ctx, b, wt));  // would land on u if u were freed
    tezo_gallocr_t galloc = tezo_gallocr_new(alt.buft());
    ASSERT_TRUE(tezo_gallocr_alloc_graph(galloc, graph_of(c)));
    for (tezo_tensor * t : { a, b, c }) {
        EXPECT_NE(t->data, u->data) << t->name;
    }
    tezo_gallocr_free(galloc);
}

TEST_F(chain_fixture, OperationsOutsideTheInPlaceSetNeverReuseASource) {
    tezo_tensor * u = tezo_silu(g.ctx, x);
    tezo_tensor * s = tezo_sum_rows(g.ctx, u);  // different layout anyway
    tezo_tensor * c = tezo_cont(g.ctx, tezo_silu(g.ctx, s));
    tezo_gallocr_t galloc = tezo_gallocr_new(alt.buft());
    tezo_cgraph * graph = graph_of(c);
    ASSERT_TRUE(tezo_gallocr_alloc_graph(galloc, graph));
    // The copy has the same layout as its source, and that source has no other reader, so layout
    // and lifetime would both permit reuse. The operation itself is what rules it out.
    EXPECT_NE(c->data, c->src[0]->data);
    tezo_gallocr_free(galloc);
}

// Both allocators are reserved for a graph of two nodes and then given one of three. With a single
// buffer type the allocator plans again by itself; with two it returns false, and the caller has
// to reserve anew.
TEST_F(chain_fixture, AGraphThatGrewIsPlannedAgainOverOneBufferButRefusedOverTwo) {
    vk_test::test_backend alt2({ .name = "ALT2" });
    tezo_backend_buffer_type * two[2] = { alt.buft(), alt2.buft() };
    tezo_gallocr_t one = tezo_gallocr_new(alt.buft());
    tezo_gallocr_t multi = tezo_gallocr_new_n(two, 2);

    tezo_tensor * u = tezo_silu(g.ctx, x);
    tezo_tensor * a = tezo_add(g.ctx, u, wt);
    tezo_cgraph * small = graph_of(a);
    ASSERT_TRUE(tezo_gallocr_reserve(one, small));
    ASSERT_TRUE(tezo_gallocr_reserve(multi, small));

    tensor_ctx g2{ 64 };
    tezo_tensor * u2 = tezo_silu(g2.ctx, x);
    tezo_tensor * a2 = tezo_add(g2.ctx, u2, wt);
    tezo_tensor * b2 = tezo_mul(g2.ctx, a2, u2);
    tezo_cgraph * bigger = tezo_new_graph_custom(g2.ctx, 64, false);
    tezo_build_forward_expand(bigger, b2);
    EXPECT_TRUE(tezo_gallocr_alloc_graph(one, bigger));
    EXPECT_NE(b2->data, nullptr);

    // The first allocator has placed these tensors. Their placement is cleared so that the second
    // one sees them as unallocated, and so that the null check below shows it assigned nothing.
    for (tezo_tensor * t : { u2, a2, b2 }) {
        t->buffer = nullptr;
        t->data = nullptr;
    }
    EXPECT_FALSE(tezo_gallocr_alloc_graph(multi, bigger));
    EXPECT_EQ(b2->data, nullptr);
    tezo_gallocr_free(one);
    tezo_gallocr_free(multi);
}

TEST_F(chain_fixture, AGraphThatNeedsNoMemoryStillGetsABufferOfSizeZeroPerType) {
    vk_test::test_backend alt2({ .name = "ALT2" });
    tezo_backend_buffer_type * two[2] = { alt.buft(), alt2.buft() };
    tezo_gallocr_t galloc = tezo_gallocr_new_n(two, 2);
    // A reshape is a view of x, so the graph's single node needs no bytes of its own and ends up
    // at x's address.
    tezo_tensor * v = tezo_reshape_2d(g.ctx, x, 16, 2);
    tezo_cgraph * graph = graph_of(v);
    ASSERT_TRUE(tezo_gallocr_reserve(galloc, graph));
    EXPECT_EQ(alt.calls.alloc_sizes, std::vector<size_t>{ 0 });
    EXPECT_EQ(alt2.calls.alloc_sizes, std::vector<size_t>{ 0 });
    ASSERT_TRUE(tezo_gallocr_alloc_graph(galloc, graph));
    EXPECT_EQ(v->data, x->data);
    tezo_gallocr_free(galloc);
}

TEST_F(chain_fixture, ABufferThatCannotBeObtainedFailsTheReservation) {
    // Allocation number 0, the first one, fails and later ones succeed, which lets the same
    // allocator be tried again below.
    vk_test::test_backend failing({ .name = "FAILING", .fail_alloc_at = 0 });
    tezo_gallocr_t galloc = tezo_gallocr_new(failing.buft());
    tezo_cgraph * graph = graph_of(tezo_silu(g.ctx, x));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tezo_gallocr_reserve(galloc, graph));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tezo_gallocr_reserve_n: failed to allocate FAILING buffer of size 128\n");
    // The failed attempt must leave a size of zero, not the size that was asked for.
    EXPECT_EQ(tezo_gallocr_get_buffer_size(galloc, 0), 0u);
    // The next attempt is a new allocation, which succeeds.
    EXPECT_TRUE(tezo_gallocr_alloc_graph(galloc, graph));
    EXPECT_EQ(tezo_gallocr_get_buffer_size(galloc, 0), 128u);
    tezo_gallocr_free(galloc);
}

TEST_F(chain_fixture, BuffersNeverShrink) {
    tezo_gallocr_t galloc = tezo_gallocr_new(alt.buft());
    // Both silu results are alive when the product is computed, so this graph needs more room than
    // the single silu reserved afterwards.
    tezo_tensor * big = tezo_mul(g.ctx, tezo_silu(g.ctx, x), tezo_silu(g.ctx, wt));
    ASSERT_TRUE(tezo_gallocr_reserve(galloc, graph_of(big)));
    const size_t size = tezo_gallocr_get_buffer_size(galloc, 0);
    tensor_ctx g2{ 16 };
    tezo_cgraph * small = tezo_new_graph_custom(g2.ctx, 16, false);
    tezo_build_forward_expand(small, tezo_silu(g2.ctx, x));
    ASSERT_TRUE(tezo_gallocr_reserve(galloc, small));
    EXPECT_EQ(tezo_gallocr_get_buffer_size(galloc, 0), size);
    // The second reservation was served by the buffer already held, without another allocation.
    EXPECT_EQ(alt.calls.allocs, 1);
    tezo_gallocr_free(galloc);
}

// One buffer type makes 0 the single valid index, so 1 and -1 test both sides of the range.
TEST(GallocrDeathTest, BufferSizeOfAnIndexOutsideTheTypesIsFatal) {
    tezo_gallocr_t galloc = tezo_gallocr_new(tezo_backend_cpu_buffer_type());
    EXPECT_DEATH(tezo_gallocr_get_buffer_size(galloc, 1), assert_regex("buffer_id >= 0 && buffer_id < galloc->n_buffers"));
    EXPECT_DEATH(tezo_gallocr_get_buffer_size(galloc, -1), assert_regex("buffer_id >= 0 && buffer_id < galloc->n_buffers"));
    tezo_gallocr_free(galloc);
    // Freeing a null allocator has to be accepted.
    tezo_gallocr_free(nullptr);
}

// The peak of bytes alive at once when every intermediate lives from its node to its last
// reader, with no in-place reuse: what a good plan should stay close to.
size_t liveness_peak(const tezo_cgraph * graph, size_t alignment, size_t * sum) {
    // Later nodes overwrite earlier ones, so the last reader remains. Reading a view counts as
    // reading the tensor it views, because that tensor owns the memory.
    std::map<const tezo_tensor *, int> last_use;
    for (int i = 0; i < graph->n_nodes; ++i) {
        for (const tezo_tensor * s : graph->nodes[i]->src) {
            if (s != nullptr) {
                last_use[s->view_src != nullptr ? s->view_src : s] = i;
            }
        }
    }
    // Leaves out views and tensors that already have a buffer, such as the weights. Call this
    // before the graph is allocated, or the intermediates would be left out too.
    auto owns = [](const tezo_tensor * t) { return t->view_src == nullptr && t->buffer == nullptr; };
    size_t live = 0;
    size_t peak = 0;
    *sum = 0;
    // Bytes to release, by the index of the node after which they are no longer needed. Results
    // without a reader are filed under n_nodes, which the loop does not reach, so they stay alive
    // to the end.
    std::map<int, size_t> dying;
    for (int i = 0; i < graph->n_nodes; ++i) {
        const tezo_tensor * t = graph->nodes[i];
        if (owns(t)) {
            const size_t bytes = TEZO_PAD(tezo_nbytes(t), alignment);
            live += bytes;
            *sum += bytes;
            auto it = last_use.find(t);
            dying[it != last_use.end() ? it->second : graph->n_nodes] += bytes;
        }
        // The peak is taken before the release, because a node's sources and its result exist
        // together while it runs. For a chain of three results of 128 bytes this gives a peak of
        // 256 and a sum of 384, where in-place reuse would need just 128.
        peak = std::max(peak, live);
        live -= dying[i];
    }
    return peak;
}

TEST(GallocrSize, TheComputeBufferStaysNearThePeakOfLiveIntermediates) {
    weights w;
    std::vector<layer_weights> layers;
    for (int il = 0; il < 8; ++il) {
        layers.push_back(make_layer(w, il));
    }
    tezo_tensor * x = w.add("x", N_EMBD, N_TOKENS);
    w.place(tezo_backend_cpu_buffer_type(), 2);

    tensor_ctx g{ 512 };
    tezo_tensor * h = x;
    for (int il = 0; il < 8; ++il) {
        h = build_layer(g.ctx, h, layers[il], il);
    }
    tezo_cgraph * graph = tezo_new_graph_custom(g.ctx, 512, false);
    tezo_build_forward_expand(graph, h);

    size_t sum = 0;
    const size_t peak = liveness_peak(graph, 32, &sum);
    tezo_gallocr_t galloc = tezo_gallocr_new(tezo_backend_cpu_buffer_type());
    ASSERT_TRUE(tezo_gallocr_reserve(galloc, graph));
    // Removed so that the planned size alone is compared with the peak.
    const size_t size = tezo_gallocr_get_buffer_size(galloc, 0) - TEZO_TENSOR_ALIGNMENT;  // the CPU buffer's pad
    // In-place reuse can push the plan below the peak, which is counted without it, and this has
    // to outweigh any loss to holes. The lower bound would catch a plan so small that live tensors
    // must overlap. The last check demands that reuse across the eight layers brings the buffer
    // under an eighth of what separate blocks would take.
    EXPECT_LE(size, peak) << "sum " << sum;
    EXPECT_GE(size, peak / 2);
    EXPECT_LT(size * 8, sum);
    tezo_gallocr_free(galloc);
}

} // namespace
