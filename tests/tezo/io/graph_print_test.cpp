// The graph listing and the Graphviz drawing, compared with their full expected text.
#include "tezo.h"
#include "support/zekt_bytes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using vk_test::temp_file;

// Builds small graphs in a fresh 1 MiB context for each fixture test and compares the text they
// produce, character by character, with literals. The listing is captured from stdout; the drawing
// goes to a temporary file that is read back after the dump. The drawing identifies tensors by
// address, which changes from run to run, so with_names rewrites its text before the comparison.
// The last test needs no context: it dumps a zeroed graph to a path that cannot be opened.
class GraphText : public testing::Test {
protected:
    void SetUp() override { ctx = tezo_init({ 1 << 20, nullptr, false }); }
    void TearDown() override { tezo_free(ctx); }
    tezo_context * ctx = nullptr;
};

// Replaces every tensor address in text by the tensor's name in brackets, so the text is stable.
std::string with_names(std::string text, const std::vector<const tezo_tensor *> & tensors) {
    for (const tezo_tensor * t : tensors) {
        char addr[32];
        // The quotes are part of the search text, so an address cannot match as the start of a
        // longer one.
        snprintf(addr, sizeof(addr), "\"%p\"", (const void *) t);
        const std::string name = std::string("\"<") + t->name + ">\"";
        // Each search starts again at the beginning, which ends only because the inserted name
        // does not contain the address.
        for (size_t at = text.find(addr); at != std::string::npos; at = text.find(addr)) {
            text.replace(at, strlen(addr), name);
        }
    }
    return text;
}

TEST_F(GraphText, PrintListsNodesLeafsAndTotals) {
    tezo_tensor * m = tezo_set_name(tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 3, 5), "m");
    tezo_tensor * idx = tezo_set_name(tezo_new_tensor_1d(ctx, TEZO_TYPE_I32, 4), "idx");
    tezo_tensor * rows = tezo_get_rows(ctx, m, idx);
    tezo_tensor * out = tezo_scale(ctx, rows, 0.5f);
    // Made-up figures that can be checked by hand: 3000 cycles and 4000 us over 2 runs print as
    // 3.000 and 4.000 ms in total, 1.500 and 2.000 ms per run. GET_ROWS has zeros in its row, yet
    // its total is expected as 0.001 ms.
    out->perf_runs = 2;
    out->perf_cycles = 3000;
    out->perf_time_us = 4000;
    tezo_cgraph * g = tezo_new_graph(ctx);
    tezo_build_forward_expand(g, out);

    testing::internal::CaptureStdout();
    tezo_graph_print(g);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "=== GRAPH ===\n"
              "n_nodes = 2\n"
              " -   0: [     3,     4,     1]         GET_ROWS   (  0) cpu =   0.000 /   0.000 ms, wall =   0.000 /   0.000 ms\n"
              " -   1: [     3,     4,     1]            SCALE   (  2) cpu =   3.000 /   1.500 ms, wall =   4.000 /   2.000 ms\n"
              "n_leafs = 2\n"
              " -   0: [     3,     5]     NONE                m\n"
              " -   1: [     4,     1]     NONE              idx\n"
              "perf_total_per_op_us[           SCALE] =   4.000 ms\n"
              "perf_total_per_op_us[        GET_ROWS] =   0.001 ms\n"
              "========================================\n");
}

TEST_F(GraphText, DotOfASmallGraphIsStable) {
    tezo_tensor * m = tezo_set_name(tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 3, 5), "m");
    tezo_tensor * idx = tezo_set_name(tezo_new_tensor_1d(ctx, TEZO_TYPE_I32, 4), "idx");
    // The drawing puts idx's values into its label as (1, 2, 3, 4), so they must be set. m's label
    // shows only type and shape, so its data stays unset; the graph is never computed.
    for (int i = 0; i < 4; i++) {
        tezo_set_i32_1d(idx, i, i + 1);
    }
    tezo_tensor * rows = tezo_get_rows(ctx, m, idx);
    tezo_tensor * r = tezo_set_name(tezo_reshape_3d(ctx, rows, 3, 2, 2), "r");
    tezo_tensor * out = tezo_scale(ctx, r, 0.5f);
    tezo_set_name(out, "out");
    tezo_cgraph * g = tezo_new_graph(ctx);
    tezo_build_forward_expand(g, out);

    temp_file file("small.dot");
    testing::internal::CaptureStdout();
    // Without a forward graph, and with no gradients set, the expected nodes are all white.
    tezo_graph_dump_dot(g, nullptr, file.path());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("tezo_graph_dump_dot: dot -Tpng ") + file.path() + " -o " + file.path() + ".png && open " +
                  file.path() + ".png\n");
    const std::vector<uint8_t> bytes = file.read();
    // rows was not named above; its name node_0 is there only once the graph is built, so this
    // call must come after the build.
    const std::string dot = with_names(std::string(bytes.begin(), bytes.end()), { m, idx, rows, r, out });
    EXPECT_EQ(dot,
              "digraph G {\n"
              "  newrank = true;\n"
              "  rankdir = LR;\n"
              "  \"<node_0>\" [ style = filled; fillcolor = white; shape = record; label=\"node_0 (f32)|0 [3, 4] | <x>get_rows(x)\"; ]\n"
              "  \"<r>\" [ style = filled; fillcolor = white; shape = record; label=\"r (f32)|1 [3, 2, 2] | <x>reshape(x)\"; ]\n"
              "  \"<out>\" [ style = filled; fillcolor = white; shape = record; label=\"out (f32)|2 [3, 2, 2] | <x>x*v\"; ]\n"
              "  \"<m>\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>m (f32)|CONST 0 [3, 5]\"; ]\n"
              "  \"<idx>\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>idx (i32)|CONST 1 [4, 1] | (1, 2, 3, 4)\"; ]\n"
              "  \"<m>\":x -> \"<node_0>\":x [ arrowhead = vee; style = solid; label = \"src 0\"; ]\n"
              "  \"<idx>\":x -> \"<node_0>\":x [ arrowhead = vee; style = solid; label = \"src 1\"; ]\n"
              "  \"<node_0>\":x -> \"<r>\":x [ arrowhead = vee; style = solid; label = \"src 0\"; ]\n"
              "  \"<r>\":x -> \"<out>\":x [ arrowhead = vee; style = solid; label = \"src 0\"; ]\n"
              "}\n");
}

TEST_F(GraphText, DotDrawsGradientsAgainstTheForwardGraph) {
    tezo_tensor * w = tezo_set_name(tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 2), "w");
    // As a parameter w is expected among the nodes, in yellow, and not as a pink CONST leaf.
    w->flags |= TEZO_TENSOR_FLAG_PARAM;
    tezo_tensor * y = tezo_set_name(tezo_sqr(ctx, w), "y");
    tezo_tensor * gy = tezo_set_name(tezo_scale(ctx, y, 1.0f), "gy");
    tezo_tensor * gw = tezo_set_name(tezo_mul(ctx, gy, w), "gw");
    tezo_tensor * only_back = tezo_set_name(tezo_neg(ctx, gw), "only_back");
    // A gradient is drawn as the g port of its tensor, not as a node of its own. gy, scaled from
    // y, becomes the edge from y:x to y:g; gw, the product of gy and w, gets edges from y:g and
    // w:x into w:g. only_back reads gw, so its edge leaves w:g.
    w->grad = gw;
    y->grad = gy;
    // k is in neither graph: it only gives only_back a gradient, whose operation reads none.
    only_back->grad = tezo_set_name(tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 2), "k");

    tezo_cgraph * gf = tezo_new_graph(ctx);
    tezo_build_forward_expand(gf, y);
    tezo_cgraph * gb = tezo_new_graph(ctx);
    // y goes in first, so w and y take indices 0 and 1; gy and gw use up 2 and 3 undrawn, and
    // only_back is 4. It is missing from gf and so lightblue, while y is in gf and green.
    tezo_build_forward_expand(gb, y);
    tezo_build_forward_expand(gb, only_back);

    temp_file file("grad.dot");
    testing::internal::CaptureStdout();
    tezo_graph_dump_dot(gb, gf, file.path());
    testing::internal::GetCapturedStdout();
    const std::vector<uint8_t> bytes = file.read();
    const std::string dot = with_names(std::string(bytes.begin(), bytes.end()), { w, y, gy, gw, only_back });
    EXPECT_EQ(dot,
              "digraph G {\n"
              "  newrank = true;\n"
              "  rankdir = LR;\n"
              "  \"<w>\" [ style = filled; fillcolor = yellow; shape = record; label=\"w (f32)|0 [2, 1] | <x>none | <g>x*y\"; ]\n"
              "  \"<y>\" [ style = filled; fillcolor = green; shape = record; label=\"y (f32)|1 [2, 1] | <x>x^2 | <g>x*v\"; ]\n"
              "  \"<only_back>\" [ style = filled; fillcolor = lightblue; shape = record; label=\"only_back (f32)|4 [2, 1] | <x>unary(x) | <g>none\"; ]\n"
              "  \"<w>\":x -> \"<y>\":x [ arrowhead = vee; style = solid; label = \"src 0\"; ]\n"
              "  \"<y>\":x -> \"<y>\":g [ arrowhead = empty; style = dashed; label = \"src 0\"; ]\n"
              "  \"<y>\":g -> \"<w>\":g [ arrowhead = empty; style = dashed; label = \"src 0\"; ]\n"
              "  \"<w>\":x -> \"<w>\":g [ arrowhead = empty; style = dashed; label = \"src 1\"; ]\n"
              "  \"<w>\":g -> \"<only_back>\":x [ arrowhead = vee; style = solid; label = \"src 0\"; ]\n"
              "}\n");
}

TEST(GraphDot, UnwritableFileIsReportedAndNothingWritten) {
    tezo_cgraph g{};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    tezo_graph_dump_dot(&g, nullptr, "/nonexistent-dir/g.dot");
    // After a failed open the dot command line must not be printed either.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("tezo_graph_dump_dot: failed to open /nonexistent-dir/g.dot"),
              std::string::npos);
}

} // namespace
