/*
 * Builds small graphs by hand and checks how expansion sorts tensors into nodes and leafs, and how
 * the visited hash set and the fixed capacities limit that. Tensors and graphs share the fixture's
 * one context, so everything made in a test lives until TearDown. Expansion walks from a result
 * back through src and records tensors it has not yet visited, and several expectations depend on
 * that visited set. The graphs are never computed, so tensor contents matter only where gradients
 * are reset.
 */
#include "tezo.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct Graph : testing::Test {
    tezo_context * ctx = nullptr;
    void SetUp() override { ctx = tezo_init({ 16 << 20, nullptr, false }); }
    void TearDown() override { tezo_free(ctx); }

    // A node computed from up to two sources; the operation constructors are not needed here.
    tezo_tensor * op(tezo_tensor * a, tezo_tensor * b = nullptr) {
        tezo_tensor * t = tezo_dup_tensor(ctx, a);
        // Expansion files a tensor with neither op nor gradient under leafs, so an op must be set
        // for this one to count as a node. ADD with a null second source is fine here because
        // nothing evaluates it.
        t->op = TEZO_OP_ADD;
        t->src[0] = a;
        t->src[1] = b;
        return t;
    }
    tezo_tensor * leaf() { return tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 4); }
};

using GraphDeathTest = Graph;

} // namespace

TEST(HashSet, Sizes) {
    // Pairs of requested and returned size. A listed size comes back unchanged (4099), a smaller
    // request moves up to the next one (4096 to 4099), and the last pair shows a request above
    // 2147483659 still getting a size no smaller than itself.
    const size_t cases[][2] = {
        { 0, 2 }, { 4, 5 }, { 4096, 4099 }, { 4099, 4099 }, { 2147483659, 2147483659 }, { 2147483660, 2147483661 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(tezo_hash_size(c[0]), c[1]) << c[0];
    }
}

TEST(HashSet, InsertFindContains) {
    tezo_hash_set s = tezo_hash_set_new(3);
    ASSERT_EQ(s.size, 3u);
    // Only the addresses serve as keys, so the tensors need no initialization.
    tezo_tensor keys[4];
    const size_t i0 = tezo_hash_insert(s, &keys[0]);
    EXPECT_EQ(tezo_hash_insert(s, &keys[0]), TEZO_HASHTABLE_ALREADY_EXISTS);
    EXPECT_EQ(tezo_hash_find_or_insert(s, &keys[0]), i0);
    EXPECT_TRUE(tezo_hash_contains(s, &keys[0]));
    EXPECT_FALSE(tezo_hash_contains(s, &keys[1]));
    tezo_hash_insert(s, &keys[1]);
    tezo_hash_insert(s, &keys[2]);
    // Three keys fill all three slots, so the search for a fourth finds neither the key nor a free
    // slot. contains must turn that result into false, while insert treats it as fatal.
    EXPECT_EQ(tezo_hash_find(s, &keys[3]), TEZO_HASHTABLE_FULL);
    EXPECT_FALSE(tezo_hash_contains(s, &keys[3]));
    EXPECT_DEATH(tezo_hash_insert(s, &keys[3]), "i != TEZO_HASHTABLE_FULL");
    free(s.keys);
}

TEST_F(Graph, OverheadMatchesTheObject) {
    const size_t before = tezo_used_mem(ctx);
    tezo_new_graph(ctx);
    EXPECT_EQ(tezo_used_mem(ctx) - before, tezo_graph_overhead());
    // 16384 bytes hold 2048 eight-byte pointers, once for nodes and once for leafs. The visited
    // table has room for both, 4096 keys, which rounds up to 4099 slots. The figures assume 64-bit
    // pointers.
    EXPECT_EQ(tezo_graph_overhead(),
              sizeof(tezo_object) + TEZO_PAD(sizeof(tezo_cgraph) + 16384 * 2 + 4099 * 8, 16));
    const size_t mid = tezo_used_mem(ctx);
    tezo_new_graph_custom(ctx, 100, true);
    EXPECT_EQ(tezo_used_mem(ctx) - mid, tezo_graph_overhead_custom(100, true));
}

TEST_F(Graph, ExpansionOrderBothWays) {
    for (tezo_cgraph_eval_order order : { TEZO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT, TEZO_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT }) {
        tezo_tensor * a = leaf();
        tezo_tensor * b = leaf();
        tezo_tensor * ab = op(a, b);
        tezo_tensor * ba = op(b);
        tezo_tensor * out = op(ab, ba);
        tezo_cgraph * g = tezo_new_graph(ctx);
        // Must be set before expanding, since it decides which source of each node is walked
        // first.
        g->order = order;
        tezo_build_forward_expand(g, out);
        ASSERT_EQ(g->n_nodes, 3);
        ASSERT_EQ(g->n_leafs, 2);
        EXPECT_EQ(g->nodes[2], out);
        if (order == TEZO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT) {
            EXPECT_EQ(g->leafs[0], a);
            EXPECT_EQ(g->leafs[1], b);
            EXPECT_EQ(g->nodes[0], ab);
            EXPECT_EQ(g->nodes[1], ba);
        } else {
            // Right to left, out enters ba first, which records b and then ba. In ab, b is already
            // visited, so only a is added before ab itself. A node still follows all of its
            // sources in either order.
            EXPECT_EQ(g->leafs[0], b);
            EXPECT_EQ(g->leafs[1], a);
            EXPECT_EQ(g->nodes[0], ba);
            EXPECT_EQ(g->nodes[1], ab);
        }
        // the same result again adds nothing
        tezo_build_forward_expand(g, out);
        EXPECT_EQ(g->n_nodes, 3);
        // a later result appends its new ancestors after the present nodes
        tezo_tensor * more = op(out, leaf());
        tezo_build_forward_expand(g, more);
        EXPECT_EQ(g->n_nodes, 4);
        EXPECT_EQ(g->n_leafs, 3);
        EXPECT_EQ(g->nodes[3], more);
    }
}

TEST_F(Graph, DefaultNamesParametersAndLookup) {
    tezo_tensor * a = leaf();
    tezo_tensor * p = leaf();
    tezo_set_name(p, "param");
    // Has to precede the expansion: without the gradient, p would be filed as a leaf and get no
    // slot in grads.
    p->grad = tezo_dup_tensor(ctx, p);   // a parameter: no op, but a gradient
    tezo_tensor * s = op(a, p);
    tezo_set_name(s, "leaf_0");          // same name as a's default
    tezo_cgraph * g = tezo_new_graph_custom(ctx, 16, true);
    tezo_build_forward_expand(g, s);
    // Expansion names unnamed tensors by their position, here the first leaf, and keeps names
    // already set, such as "param".
    EXPECT_STREQ(a->name, "leaf_0");
    ASSERT_EQ(g->n_nodes, 2);
    EXPECT_EQ(g->nodes[0], p);
    EXPECT_EQ(g->grads[0], p->grad);
    EXPECT_STREQ(p->name, "param");
    EXPECT_EQ(tezo_graph_get_tensor(g, "leaf_0"), a);   // a leaf wins over a node
    EXPECT_EQ(tezo_graph_get_tensor(g, "param"), p);
    EXPECT_EQ(tezo_graph_get_tensor(g, "none"), nullptr);

    tezo_set_f32(p->grad, 3.0f);
    tezo_graph_reset(g);
    EXPECT_EQ(tezo_get_f32_1d(p->grad, 0), 0.0f);
}

TEST_F(Graph, ViewCopyDupClear) {
    tezo_tensor * t = leaf();
    for (int i = 0; i < 6; i++) {
        t = op(t);
    }
    tezo_cgraph * g = tezo_new_graph_custom(ctx, 32, false);
    tezo_build_forward_expand(g, t);
    ASSERT_EQ(g->n_nodes, 6);

    // The range is half open: nodes 2, 3 and 4. The view has size 0 and no leafs, so it serves for
    // reading a stretch of the graph, not for expanding it.
    tezo_cgraph v = tezo_graph_view(g, 2, 5);
    EXPECT_EQ(v.n_nodes, 3);
    EXPECT_EQ(v.nodes[0], g->nodes[2]);
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.leafs, nullptr);

    tezo_cgraph * d = tezo_graph_dup(ctx, g);
    EXPECT_EQ(d->n_nodes, 6);
    EXPECT_EQ(d->n_leafs, 1);
    EXPECT_EQ(d->nodes[5], t);
    EXPECT_TRUE(tezo_hash_contains(d->visited_hash_table, g->nodes[3]));

    // Clearing must empty the visited set along with the counts. If t were still marked as
    // visited, the expansion below would add nothing and n_nodes would stay 0.
    tezo_graph_clear(d);
    EXPECT_EQ(d->n_nodes, 0);
    EXPECT_FALSE(tezo_hash_contains(d->visited_hash_table, t));
    tezo_build_forward_expand(d, t);
    EXPECT_EQ(d->n_nodes, 6);
}

TEST_F(GraphDeathTest, Limits) {
    // a graph of size 1 has 2 visited slots: t = f(a) fits, anything more does not
    tezo_cgraph * g = tezo_new_graph_custom(ctx, 1, false);
    EXPECT_EQ(g->visited_hash_table.size, 2u);
    tezo_tensor * a = leaf();
    tezo_tensor * t = op(a);
    tezo_build_forward_expand(g, t);
    EXPECT_EQ(g->n_nodes, 1);
    EXPECT_EQ(g->n_leafs, 1);
    EXPECT_DEATH(tezo_build_forward_expand(g, leaf()), "i != TEZO_HASHTABLE_FULL");

    tezo_cgraph * small = tezo_new_graph_custom(ctx, 2, false);
    tezo_build_forward_expand(small, op(op(leaf())));
    tezo_cgraph * tiny = tezo_new_graph_custom(ctx, 1, false);
    // The death statement runs in a child process, so a failed copy leaves the parent's graphs as
    // they were.
    EXPECT_DEATH(tezo_graph_cpy(small, tiny), "dst->size >= src->n_nodes");
    EXPECT_DEATH(tezo_graph_reset(small), "cgraph->grads != NULL");
    // Both graphs have size 8, so the capacity check passes and the missing gradient array is what
    // stops the copy.
    tezo_cgraph * nograds = tezo_new_graph_custom(ctx, 8, false);
    tezo_cgraph * withgrads = tezo_new_graph_custom(ctx, 8, true);
    tezo_build_forward_expand(withgrads, op(leaf()));
    EXPECT_DEATH(tezo_graph_cpy(withgrads, nograds), "dst->grads != NULL");

    tezo_cgraph * two = tezo_new_graph_custom(ctx, 2, false);
    // Size 2 gives 5 visited slots (4 rounded up), enough for the leaf and three ops. The hash set
    // therefore does not fill first, and the third node trips the node limit.
    EXPECT_DEATH(tezo_build_forward_expand(two, op(op(op(leaf())))), "cgraph->n_nodes < cgraph->size");
}
