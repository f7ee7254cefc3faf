// Building the worst-case graph of every architecture for a 32-layer model (what each decode's
// graph build costs at most), against creating the same number of plain nodes in the same memory
// in the same iterations: the least any graph of that size costs the tensor core. The budget is
// 1 ms per build ("budget" below is the build time as a share of it).
#include "context/context.h"
#include "graph/build_graph.h"
#include "model/model.h"
#include "vemba_bench_models.h"

#include "tezo-backend.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using vk_bench::clock_type;
using vk_bench::seconds;

const char * const ARCHS[] = {
    "vemba", "falcon", "baichuan", "grok", "gpt2", "mpt", "starcoder", "refact", "bert", "nomic-bert",
    "jina-bert-v2", "bloom", "stablelm", "qwen", "qwen2", "qwen2moe", "phi2", "phi3", "plamo", "codeshell",
    "orion", "internlm2", "minicpm", "gemma", "starcoder2", "mamba", "xverse", "command-r", "dbrx", "olmo",
};

// A 32-layer model of the architecture with a 512-token cache and micro-batch. The widths are
// small: building a graph creates headers only, whatever the tensors' sizes.
std::unique_ptr<vk_bench::model_and_context> model_of(const std::string & arch) {
    vk_test::tiny_model_spec spec;
    spec.arch = arch;
    spec.n_layer = 32;
    if (arch == "grok" || arch == "qwen2moe" || arch == "dbrx") {
        spec.n_expert = 8;
        spec.n_expert_used = 2;
    }
    if (arch == "qwen") {
        spec.n_head_kv = spec.n_head;
    }
    return vk_bench::load_with_context(spec, 512, 512);
}

// n_nodes additions chained in a graph over the context's compute-meta memory.
double build_plain_nodes(vemba_context & lctx, int n_nodes) {
    const auto t0 = clock_type::now();
    tezo_init_params params = { lctx.buf_compute_meta.size(), lctx.buf_compute_meta.data(), true };
    tezo_context * ctx = tezo_init(params);
    tezo_cgraph * gf = tezo_new_graph_custom(ctx, 8192, false);
    tezo_tensor * t = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 64);
    for (int i = 0; i < n_nodes; i++) {
        t = tezo_add(ctx, t, t);
    }
    tezo_build_forward_expand(gf, t);
    benchmark::DoNotOptimize(gf->n_nodes);
    tezo_free(ctx);
    return seconds(t0, clock_type::now());
}

void BM_graph_build(benchmark::State & state) {
    const std::string arch = ARCHS[state.range(0)];
    state.SetLabel(arch);
    auto mc = model_of(arch);
    if (mc->ctx == nullptr) {
        state.SkipWithError("the model did not load");
        return;
    }
    vemba_context & lctx = *mc->ctx;
    vemba_token token = 0;
    vemba_batch batch = {};
    batch.n_tokens = (int32_t) lctx.cparams.n_ubatch;
    batch.token = &token;
    batch.all_pos_0 = 0;
    batch.all_pos_1 = 1;

    double build_s = 0, plain_s = 0;
    int n_nodes = 0;
    for (auto _ : state) {
        tezo_backend_sched_reset(lctx.sched);
        const auto t0 = clock_type::now();
        tezo_cgraph * gf = vemba_build_graph(lctx, batch, true);
        build_s += seconds(t0, clock_type::now());
        n_nodes = gf->n_nodes;
        plain_s += build_plain_nodes(lctx, n_nodes);
    }
    const double n = (double) state.iterations();
    state.counters["nodes"] = n_nodes;
    state.counters["build_us"] = 1e6 * build_s / n;
    state.counters["plain_us"] = 1e6 * plain_s / n;
    state.counters["build/plain"] = build_s / plain_s;
    state.counters["budget"] = 1e3 * build_s / n;  // of 1 ms
}

BENCHMARK(BM_graph_build)->DenseRange(0, (int) std::size(ARCHS) - 1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
