// Graph export and import: the file layout, the round trip, and refusals of bad graphs and files.
#include "tezo.h"
#include "support/zekt_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vk_test::temp_file;

// These tests write small graphs to temporary files, read them back, and check the bytes, the
// rebuilt graph or the error text. Real graphs go through export_quietly and import, which capture
// the console output so that messages can be matched. For files that the exporter would not write,
// graph_bytes puts together the same layout by hand, and single bytes are then changed or cut off.
// In the file, leafs are numbered first and nodes follow, so with one leaf, index 1 means node 0.
// Each import owns its two contexts, which must outlive any use of the graph.
struct imported {
    tezo_context * data = nullptr;
    tezo_context * eval = nullptr;
    tezo_cgraph * graph = nullptr;
    std::string err;
    // Pass this struct by reference, as import does: a copy would free the same two contexts a
    // second time.
    ~imported() {
        tezo_free(data);
        tezo_free(eval);
    }
};

void import(const temp_file & file, imported & out) {
    // Progress messages go to stderr as well, so err is not empty after a good import. GoogleTest
    // allows one capture of a stream at a time, so callers must not already be capturing stderr.
    testing::internal::CaptureStderr();
    out.graph = tezo_graph_import(file.path(), &out.data, &out.eval);
    out.err = testing::internal::GetCapturedStderr();
}

// Without err, a refused export goes unnoticed here and shows up when the file is read.
void export_quietly(const tezo_cgraph * g, const char * path, std::string * err = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tezo_graph_export(g, path);
    testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    if (err != nullptr) {
        *err = e;
    }
}

void fill(tezo_tensor * t, float start) {
    for (int64_t i = 0; i < tezo_nelements(t); i++) {
        tezo_set_f32_1d(t, (int) i, start + (float) i);
    }
}

class GraphFile : public testing::Test {
protected:
    // One context of 1 MiB holds the tensors and graphs of a test. The last value is false so that
    // tensors get data; the export refusal test passes true to get one without.
    void SetUp() override { ctx = tezo_init({ 1 << 20, nullptr, false }); }
    void TearDown() override { tezo_free(ctx); }
    tezo_context * ctx = nullptr;
};

TEST_F(GraphFile, OneLeafAndOneScaleNodeLayout) {
    tezo_tensor * x = tezo_set_name(tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 3), "x");
    fill(x, 1.0f);
    tezo_tensor * y = tezo_scale(ctx, x, 0.5f);
    tezo_cgraph * g = tezo_new_graph(ctx);
    tezo_build_forward_expand(g, y);

    temp_file file("scale.graph");
    export_quietly(g, file.path());
    const std::vector<uint8_t> bytes = file.read();
    // A 24-byte header, a 200-byte leaf record, three floats of leaf data, and a node record of
    // 200 bytes plus ten 4-byte source indices: 476 in all.
    ASSERT_EQ(bytes.size(), 24u + 200u + 12u + 240u);

    uint32_t head[4];
    uint64_t size_eval;
    memcpy(head, bytes.data(), sizeof(head));
    memcpy(&size_eval, bytes.data() + 16, sizeof(size_eval));
    // The header words are magic, version, leaf count and node count, followed by the 64-bit
    // evaluation size.
    EXPECT_EQ(head[0], 0x74657A6Fu);
    EXPECT_EQ(head[1], 1u);
    EXPECT_EQ(head[2], 1u);
    EXPECT_EQ(head[3], 1u);
    // The scale node has 12 bytes of data; the size counts it with padding.
    EXPECT_EQ(size_eval, 16u);
    EXPECT_EQ(memcmp(bytes.data() + 24 + 200, x->data, 12), 0);

    // The node record starts right behind the 12 data bytes, which are not padded in the file.
    const uint8_t * node = bytes.data() + 24 + 212;
    uint32_t op;
    float scale;
    int32_t srcs[10];
    memcpy(&op, node + 4, sizeof(op));
    // Type and op take 8 bytes, the four ne and nb pairs 64 and the name 64, so the op parameters
    // start at 136. They take 64 bytes more, which puts the source indices at 200.
    memcpy(&scale, node + 136, sizeof(scale));
    memcpy(srcs, node + 200, sizeof(srcs));
    EXPECT_EQ(op, (uint32_t) TEZO_OP_SCALE);
    EXPECT_EQ(scale, 0.5f);
    // Index 0 is the leaf x; unused slots hold -1.
    EXPECT_EQ(srcs[0], 0);
    for (int j = 1; j < 10; j++) {
        EXPECT_EQ(srcs[j], -1);
    }
}

TEST_F(GraphFile, ImportGivesTheSameGraph) {
    tezo_tensor * a = tezo_set_name(tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 4, 3), "a");
    tezo_tensor * b = tezo_set_name(tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 4, 3), "b");
    tezo_tensor * idx = tezo_set_name(tezo_new_tensor_1d(ctx, TEZO_TYPE_I32, 2), "idx");
    fill(a, 0.0f);
    fill(b, 100.0f);
    // Rows 2 and 0 of a, out of order and within its three rows.
    tezo_set_i32_1d(idx, 0, 2);
    tezo_set_i32_1d(idx, 1, 0);
    tezo_tensor * sum = tezo_add(ctx, a, b);
    // Columns 2 and 3 of each row: the view starts 8 bytes in and keeps the row stride of sum, so
    // it is not contiguous. The tezo_cont after the transpose packs it for the reshape.
    tezo_tensor * view = tezo_view_2d(ctx, sum, 2, 3, sum->nb[1], 2 * sizeof(float));
    tezo_tensor * tr = tezo_transpose(ctx, view);
    tezo_tensor * c = tezo_cont(ctx, tr);
    tezo_tensor * r = tezo_reshape_1d(ctx, c, 6);
    tezo_tensor * p = tezo_permute(ctx, tezo_reshape_3d(ctx, r, 1, 2, 3), 2, 0, 1, 3);
    tezo_tensor * rows = tezo_get_rows(ctx, a, idx);
    tezo_tensor * out = tezo_mul(ctx, tezo_scale(ctx, tezo_cont(ctx, p), -2.0f), tezo_sum(ctx, rows));
    tezo_cgraph * g = tezo_new_graph(ctx);
    tezo_build_forward_expand(g, out);

    temp_file file("roundtrip.graph");
    export_quietly(g, file.path());
    imported im;
    import(file, im);
    ASSERT_NE(im.graph, nullptr) << im.err;
    // Four by three floats make the 48 bytes.
    EXPECT_NE(im.err.find("tezo_graph_import: loaded leaf 0: '               a',        48 bytes"), std::string::npos) << im.err;

    // Equal counts come first, because the loops below index both graphs with the same i and the
    // node indices are offset by n_leafs.
    ASSERT_EQ(im.graph->n_leafs, g->n_leafs);
    ASSERT_EQ(im.graph->n_nodes, g->n_nodes);
    // Gives a tensor its number as the file counts it, leafs before nodes. An empty source slot is
    // found in neither list and gives -1.
    auto index_of = [](const tezo_cgraph * graph, const tezo_tensor * t) {
        for (int i = 0; i < graph->n_leafs; i++) {
            if (graph->leafs[i] == t) return i;
        }
        for (int i = 0; i < graph->n_nodes; i++) {
            if (graph->nodes[i] == t) return graph->n_leafs + i;
        }
        return -1;
    };
    auto expect_same = [&](const tezo_tensor * want, const tezo_tensor * got) {
        SCOPED_TRACE(want->name);
        EXPECT_EQ(got->type, want->type);
        EXPECT_EQ(got->op, want->op);
        EXPECT_STREQ(got->name, want->name);
        EXPECT_EQ(memcmp(got->op_params, want->op_params, sizeof(want->op_params)), 0);
        for (int d = 0; d < TEZO_MAX_DIMS; d++) {
            EXPECT_EQ(got->ne[d], want->ne[d]);
            EXPECT_EQ(got->nb[d], want->nb[d]);
        }
        for (int j = 0; j < TEZO_MAX_SRC; j++) {
            // The two graphs share no tensors, so sources are compared by position and not by
            // pointer.
            EXPECT_EQ(index_of(im.graph, got->src[j]), index_of(g, want->src[j]));
        }
    };
    for (int i = 0; i < g->n_leafs; i++) {
        expect_same(g->leafs[i], im.graph->leafs[i]);
        // Data is compared for leafs alone: the file carries no node results, and nothing is
        // computed here.
        EXPECT_EQ(memcmp(im.graph->leafs[i]->data, g->leafs[i]->data, tezo_nbytes(g->leafs[i])), 0);
    }
    for (int i = 0; i < g->n_nodes; i++) {
        const tezo_tensor * got = im.graph->nodes[i];
        expect_same(g->nodes[i], got);
        if (got->op == TEZO_OP_VIEW || got->op == TEZO_OP_TRANSPOSE || got->op == TEZO_OP_RESHAPE || got->op == TEZO_OP_PERMUTE) {
            // Views see their source's data at the view's offset.
            const ptrdiff_t want_offs = (const char *) g->nodes[i]->data - (const char *) g->nodes[i]->src[0]->data;
            EXPECT_EQ((const char *) got->data - (const char *) got->src[0]->data, want_offs) << got->name;
        } else {
            EXPECT_NE(got->data, nullptr);
        }
    }
}

// Writes a graph file of one F32 leaf [4] and nodes given as (op, source indices, offset).
struct node_spec {
    tezo_op op;
    // Index 0 is the single leaf, 1 the first node, 2 the second; -1 leaves the slot empty.
    int32_t src0;
    int32_t src1;
    uint64_t view_offset;
    int64_t ne0;
};

std::vector<uint8_t> graph_bytes(const std::vector<node_spec> & nodes, uint32_t magic = 0x74657A6F, uint32_t version = 1) {
    vk_test::zekt_bytes b;
    b.u32(magic).u32(version).u32(1).u32((uint32_t) nodes.size()).u64(0);
    // Writes the 200 bytes that leaf and node records have in common.
    auto head = [&](tezo_op op, int64_t ne0, uint64_t offset) {
        b.u32(TEZO_TYPE_F32).u32((uint32_t) op);
        const uint64_t ne[4] = { (uint64_t) ne0, 1, 1, 1 };
        for (int d = 0; d < 4; d++) {
            // Strides of a packed 1-D tensor: for ne0 = 4 they are 4, 16, 16, 16.
            b.u64(ne[d]).u64(d == 0 ? 4 : 4 * (uint64_t) ne0);
        }
        // The offset fills the first 8 of the 64 op parameter bytes, and the last 56 stay zero.
        b.zeros(64).u64(offset).zeros(56);
    };
    head(TEZO_OP_NONE, 4, 0);
    b.f32(1).f32(2).f32(3).f32(4);
    for (const node_spec & n : nodes) {
        head(n.op, n.ne0, n.view_offset);
        // The cast turns -1 into UINT32_MAX, the same value the loop writes to the eight remaining
        // slots.
        b.u32((uint32_t) n.src0).u32((uint32_t) n.src1);
        for (int j = 2; j < 10; j++) {
            b.u32(UINT32_MAX);
        }
    }
    return b.bytes();
}

TEST(GraphImport, RefusesBadFiles) {
    struct Case {
        const char * what;
        std::vector<uint8_t> bytes;
        const char * message;
    };
    std::vector<uint8_t> huge_counts = graph_bytes({});
    // Bytes 8 and 9 are the low half of the little-endian leaf count, which becomes 65535.
    huge_counts[8] = 0xff;
    huge_counts[9] = 0xff;
    std::vector<uint8_t> bad_type = graph_bytes({});
    // Byte 24 is the first after the header, the low byte of the leaf's type.
    bad_type[24] = 31;
    // The leaf has 16 bytes. The view past its source ends at 12 + 2 * 4 = 20, and the large
    // reshape needs 32. In the forward-source case, index 2 in node 0 means node 1, which comes
    // later.
    const Case cases[] = {
        { "magic", graph_bytes({}, 0x12345678), "tezo_graph_import: invalid magic number, got 12345678" },
        { "version", graph_bytes({}, 0x74657A6F, 2), "tezo_graph_import: invalid version number" },
        { "short header", std::vector<uint8_t>(10, 0), "too short for a graph file" },
        { "counts beyond the file", huge_counts, "65535 leafs and 0 nodes do not fit" },
        { "leaf type 31", bad_type, "invalid or cut-off record of leaf 0" },
        { "source of a later node", graph_bytes({ { TEZO_OP_ADD, 0, 2, 0, 4 }, { TEZO_OP_SQR, 0, -1, 0, 4 } }),
          "node 0 has invalid source index 2 in slot 1" },
        { "source index below -1", graph_bytes({ { TEZO_OP_SQR, -2, -1, 0, 4 } }), "invalid source index -2" },
        { "view without source", graph_bytes({ { TEZO_OP_VIEW, -1, -1, 0, 2 } }), "node 0 (VIEW) has no source to view" },
        { "view past its source", graph_bytes({ { TEZO_OP_VIEW, 0, -1, 12, 2 } }), "node 0 (VIEW) views bytes outside its source" },
        { "reshape larger than its source", graph_bytes({ { TEZO_OP_RESHAPE, 0, -1, 0, 8 } }), "views bytes outside its source" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        temp_file file("bad.graph");
        file.write(c.bytes);
        imported im;
        import(file, im);
        EXPECT_EQ(im.graph, nullptr);
        EXPECT_NE(im.err.find(c.message), std::string::npos) << im.err;
    }

    // A view inside its source is fine, and sees the source's bytes at its offset.
    temp_file file("good.graph");
    // The view ends exactly at the leaf's last byte, 8 + 2 * 4 = 16, the largest reach still
    // accepted. Its first element is the leaf's third float.
    file.write(graph_bytes({ { TEZO_OP_VIEW, 0, -1, 8, 2 } }));
    imported im;
    import(file, im);
    ASSERT_NE(im.graph, nullptr) << im.err;
    EXPECT_EQ(((const float *) im.graph->nodes[0]->data)[0], 3.0f);

    // Every cut-off copy of a valid file is refused.
    const std::vector<uint8_t> whole = graph_bytes({ { TEZO_OP_ADD, 0, 0, 0, 4 }, { TEZO_OP_VIEW, 1, -1, 4, 2 } });
    // The whole file has 24 + 216 + 2 * 240 = 720 bytes. Lengths 0, 7, 14 and so on up to 714 are
    // tried, so the empty file is included and the complete one is not.
    for (size_t n = 0; n < whole.size(); n += 7) {
        SCOPED_TRACE(n);
        file.write(std::vector<uint8_t>(whole.begin(), whole.begin() + (ptrdiff_t) n));
        imported cut;
        import(file, cut);
        EXPECT_EQ(cut.graph, nullptr);
    }

    imported missing;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tezo_graph_import("/nonexistent-dir/g", &missing.data, &missing.eval), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tezo_graph_import: failed to open /nonexistent-dir/g\n");
}

TEST_F(GraphFile, ExportRefusesGraphsItCannotWrite) {
    tezo_context * meta = tezo_init({ 1 << 16, nullptr, true });
    tezo_tensor * no_data = tezo_set_name(tezo_new_tensor_1d(meta, TEZO_TYPE_F32, 4), "no_data");
    // The node is made in ctx but its source lives in meta, so meta has to stay until the exports
    // are done.
    tezo_cgraph * g1 = tezo_new_graph(ctx);
    tezo_build_forward_expand(g1, tezo_neg(ctx, no_data));

    tezo_tensor * x = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 4);
    tezo_tensor * y = tezo_neg(ctx, x);
    tezo_cgraph * g2 = tezo_new_graph(ctx);
    tezo_build_forward_expand(g2, tezo_neg(ctx, y));
    // Swapped in after the graph was built; a tensor known at build time would have been collected
    // as a leaf.
    g2->nodes[1]->src[0] = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 4);   // a source outside the graph

    struct Case { const char * what; const tezo_cgraph * g; const char * message; };
    const Case cases[] = {
        { "leaf without data", g1, "tezo_graph_export: leaf 0 ('no_data') has no data to export" },
        { "source outside the graph", g2, "tezo_graph_export: failed to find tensor, arg = 0, node = 1" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        temp_file file("refused.graph");
        std::string err;
        export_quietly(c.g, file.path(), &err);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // A refusal must not leave an empty or partial file at the path.
        EXPECT_EQ(fopen(file.path(), "rb"), nullptr) << "no file is left behind";
    }
    tezo_cgraph * g3 = tezo_new_graph(ctx);
    // The graph of x and y is valid, which leaves the path as the one reason to fail.
    tezo_build_forward_expand(g3, y);
    std::string err;
    export_quietly(g3, "/nonexistent-dir/g", &err);
    EXPECT_EQ(err, "tezo_graph_export: failed to open /nonexistent-dir/g\n");
    tezo_free(meta);
}

} // namespace
