// One decoder layer through the scheduler, per graph (reset, split, allocation, inputs and
// computation): on the CPU alone, on the stand-in GPU with the CPU where the scheduler places
// the nodes, and with every node the GPU backend takes assigned to it. The GPU runs on the
// simulator, so the figures size the test budget of GPU graphs rather than predict a device;
// the matrix products stay on the CPU until the backend encodes them.
#include "tezo/metal/decoder_graph.h"

#include "metal/metal_impl.h"
#include "metal/mtl/standin/standin.h"

#include <benchmark/benchmark.h>

namespace {

enum placement { cpu_alone, placed, assigned };

bool is_view(tezo_op op) {
    return op == TEZO_OP_RESHAPE || op == TEZO_OP_VIEW || op == TEZO_OP_PERMUTE || op == TEZO_OP_TRANSPOSE;
}

void BM_decoder_layer(benchmark::State & state) {
    const placement how = (placement) state.range(0);
    metal_test::decoder_shape shape;
    shape.n_embd = state.range(1);
    shape.n_head = state.range(2);
    shape.n_ff = state.range(3);
    shape.n_tokens = state.range(4);

    tezo::mtl::standin_config config;
    tezo::mtl::standin_set_config(&config);
    tezo_backend_metal_log_set_callback(nullptr, nullptr);
    tezo_backend * metal = tezo_backend_metal_init();
    tezo_backend * cpu = tezo_backend_cpu_init();
    tezo_backend_cpu_set_n_threads(cpu, 4);
    {
        metal_test::decoder_layer d(shape);
        std::vector<tezo_backend *> backends;
        if (how != cpu_alone) {
            backends.push_back(metal);
        }
        backends.push_back(cpu);
        tezo_backend_sched_t sched = tezo_backend_sched_new(backends.data(), nullptr, (int) backends.size(), 1024, false);
        for (auto _ : state) {
            tezo_backend_sched_reset(sched);
            tezo_cgraph * graph = d.build();
            if (how == assigned) {
                for (int i = 0; i < graph->n_nodes; i++) {
                    tezo_tensor * node = graph->nodes[i];
                    if (!is_view(node->op) && tezo_backend_supports_op(metal, node)) {
                        tezo_backend_sched_set_tensor_backend(sched, node, metal);
                    }
                }
            }
            if (!tezo_backend_sched_alloc_graph(sched, graph)) {
                state.SkipWithError("allocation failed");
                break;
            }
            d.set_inputs(1);
            if (tezo_backend_sched_graph_compute(sched, graph) != TEZO_STATUS_SUCCESS) {
                state.SkipWithError("computation failed");
                break;
            }
            state.counters["splits"] = tezo_backend_sched_get_n_splits(sched);
        }
        tezo_backend_sched_free(sched);
    }
    static const char * const labels[] = { "CPU alone", "GPU stand-in and CPU, placed", "GPU stand-in and CPU, assigned" };
    state.SetLabel(labels[how]);
    tezo_backend_free(cpu);
    tezo_backend_free(metal);
    tezo_backend_metal_log_set_callback(tezo_metal_default_log_callback, nullptr);
    tezo::mtl::standin_set_config(nullptr);
}

// The tests' layer (64 wide, 4 heads, 7 tokens) and a small model's (512 wide, 8 heads, 32
// tokens). Arguments: placement, width, heads, feed-forward width, tokens.
BENCHMARK(BM_decoder_layer)
    ->ArgsProduct({ { cpu_alone, placed, assigned }, { 64 }, { 4 }, { 128 }, { 7 } })
    ->ArgsProduct({ { cpu_alone, placed, assigned }, { 512 }, { 8 }, { 1408 }, { 32 } })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
