// A decoder layer through the scheduler over the GPU and CPU backends: the operations the GPU
// backend refuses run on the CPU, the rest where the placement rules put them, and the result
// equals the CPU alone's, with 1, 2 and 4 command buffers. The GPU's norms, rotations and
// soft-max differ from the CPU's by a few f32 roundings (see norm_test.cpp and rope_test.cpp);
// its matrix-matrix kernels, which take the projections here, hold the weights in half
// precision (a relative 2^-11 each), so |mixed - cpu| <= 3e-3 + 3e-3 |cpu|.
#include "decoder_graph.h"
#include "graph_harness.h"

#include <gtest/gtest.h>

#include <set>

using namespace metal_test;

namespace {

class MixedGraph : public OpTest {};

struct sched_holder {
    tezo_backend_sched_t sched;
    explicit sched_holder(std::vector<tezo_backend *> backends)
        : sched(tezo_backend_sched_new(backends.data(), nullptr, (int) backends.size(), 1024, false)) {}
    ~sched_holder() { tezo_backend_sched_free(sched); }
};

bool is_view(tezo_op op) {
    return op == TEZO_OP_RESHAPE || op == TEZO_OP_VIEW || op == TEZO_OP_PERMUTE || op == TEZO_OP_TRANSPOSE;
}

// The layer's result on the CPU alone.
std::vector<float> cpu_only(decoder_layer & d, tezo_backend * cpu, uint64_t seed) {
    sched_holder s({ cpu });
    tezo_cgraph * graph = d.build();
    EXPECT_TRUE(tezo_backend_sched_alloc_graph(s.sched, graph));
    d.set_inputs(seed);
    EXPECT_EQ(tezo_backend_sched_graph_compute(s.sched, graph), TEZO_STATUS_SUCCESS);
    return d.output();
}

} // namespace

TEST_F(MixedGraph, ADecoderLayerRunsPartlyOnTheCpuWithTheCpusResult) {
    decoder_layer d({});
    ASSERT_TRUE(d.placed());
    const std::vector<float> want = cpu_only(d, cpu_, 5);

    // As placed by the scheduler alone (the whole layer goes to the GPU), and with the
    // attention's two products (the ones without weights) assigned to the CPU.
    for (const bool mixed : { false, true }) {
        for (const int n_cb : { 1, 2, 4 }) {
            SCOPED_TRACE(std::string(mixed ? "mixed" : "placed") + ", n_cb " + std::to_string(n_cb));
            tezo_backend_metal_set_n_cb(metal_, n_cb);
            sched_holder s({ metal_, cpu_ });
            tezo_cgraph * graph = d.build();
            int n_on_cpu = 0;
            for (int i = 0; i < graph->n_nodes && mixed; i++) {
                tezo_tensor * node = graph->nodes[i];
                const bool weights = node->op == TEZO_OP_MUL_MAT && node->src[0]->buffer != nullptr;
                if (node->op == TEZO_OP_MUL_MAT && !weights) {
                    tezo_backend_sched_set_tensor_backend(s.sched, node, cpu_);
                    n_on_cpu++;
                }
            }
            EXPECT_EQ(n_on_cpu, mixed ? 2 : 0);
            ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, graph));
            std::set<tezo_op> on_gpu;
            for (int i = 0; i < graph->n_nodes; i++) {
                tezo_tensor * node = graph->nodes[i];
                if (!is_view(node->op) && tezo_backend_sched_get_tensor_backend(s.sched, node) == metal_) {
                    on_gpu.insert(node->op);
                }
            }
            if (mixed) {
                // The scheduler may draw neighbours of the assigned nodes to the CPU too.
                EXPECT_TRUE(on_gpu.count(TEZO_OP_RMS_NORM) && on_gpu.count(TEZO_OP_ROPE));
                EXPECT_GT(tezo_backend_sched_get_n_splits(s.sched), 2);
            } else {
                EXPECT_EQ(on_gpu, (std::set<tezo_op>{ TEZO_OP_ADD, TEZO_OP_MUL, TEZO_OP_RMS_NORM, TEZO_OP_ROPE,
                                                      TEZO_OP_SOFT_MAX, TEZO_OP_CONT, TEZO_OP_UNARY, TEZO_OP_MUL_MAT }));
                EXPECT_EQ(tezo_backend_sched_get_n_splits(s.sched), 1);
            }
            d.set_inputs(5);
            ASSERT_EQ(tezo_backend_sched_graph_compute(s.sched, graph), TEZO_STATUS_SUCCESS);
            expect_close(d.output(), want, 3e-3f, 3e-3f, "layer output");
        }
    }
    tezo_backend_metal_set_n_cb(metal_, 4);
}

TEST_F(MixedGraph, ANodeInADeviceBufferThatTheGpuRefusesRunsOnTheCpu) {
    // Every tensor lies in a buffer of the "Metal" type, which both backends use; the square
    // root, which the GPU lacks, moves to the CPU, its neighbours stay on the GPU.
    graph_harness h;
    tezo_tensor * x = h.input(16, 4, 1, 1, { 0.5f, 4.0f });
    tezo_tensor * a = tezo_set_name(tezo_scale(h.ctx(), x, 2.0f), "a");
    tezo_tensor * b = tezo_set_name(tezo_sqrt(h.ctx(), a), "b");
    tezo_tensor * c = tezo_set_name(tezo_soft_max(h.ctx(), b), "c");
    h.add(c, "scale, square root, soft-max");
    ASSERT_TRUE(h.place());
    const std::vector<std::vector<uint8_t>> want = h.run(cpu_);
    ASSERT_EQ(want.size(), 1u);

    tezo_backend_buffer_clear(x->buffer, 0xff);
    tezo_backend_tensor_set(x, h.values(x).data(), 0, tezo_nbytes(x));
    sched_holder s({ metal_, cpu_ });
    ASSERT_TRUE(tezo_backend_sched_alloc_graph(s.sched, h.graph()));
    EXPECT_EQ(tezo_backend_sched_get_tensor_backend(s.sched, a), metal_);
    EXPECT_EQ(tezo_backend_sched_get_tensor_backend(s.sched, b), cpu_);
    EXPECT_EQ(tezo_backend_sched_get_tensor_backend(s.sched, c), metal_);
    ASSERT_EQ(tezo_backend_sched_graph_compute(s.sched, h.graph()), TEZO_STATUS_SUCCESS);
    std::vector<uint8_t> got(tezo_nbytes(c));
    tezo_backend_tensor_get(c, got.data(), 0, got.size());
    expect_match(c, got, want[0], { 2e-7f, 1e-5f });
}
