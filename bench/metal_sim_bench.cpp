// The stand-in device's simulator: values per second through a kernel run as plain loops and
// through one of the same shape whose threads meet in SIMD-group sums and at barriers (fibers),
// measured in one run; an element-wise graph and a matrix product on the GPU backend against
// the CPU backend. The figures size the test budget of GPU kernels on this machine.
#include "metal/kernels/kernel_compat.h"

namespace bench_kernels {
using namespace tezo::msl;
#include "metal_sim_kernels.metal"
} // namespace bench_kernels

#include "metal/kernels/kernel_compat_end.h"

#include "metal/metal_impl.h"
#include "metal/mtl/standin/simt.h"
#include "metal/mtl/standin/standin.h"
#include "tezo-alloc.h"
#include "tezo-backend.h"
#include "tezo-metal.h"

#include <benchmark/benchmark.h>

#include <vector>

extern "C" const char tezo_bench_sim_kernels_start[];
extern "C" const char * const tezo_bench_sim_kernels_end;

namespace mtl = tezo::mtl;

namespace {

constexpr mtl::sim::kernel_entry entries[] = {
    mtl::sim::make_entry<bench_kernels::bench_scale>("bench_scale"),
    mtl::sim::make_entry<bench_kernels::bench_row_sum>("bench_row_sum"),
};

void BM_simulator_values(benchmark::State & state) {
    const bool fibers = state.range(0) != 0;
    const uint64_t n = (uint64_t) state.range(1);  // values
    mtl::standin_config config;
    mtl::standin_set_config(&config);
    const size_t len = (size_t) (tezo_bench_sim_kernels_end - tezo_bench_sim_kernels_start);
    mtl::register_compiled_source(tezo_bench_sim_kernels_start, len, entries, 2);
    mtl::device * dev = mtl::create_system_default_device();
    mtl::command_queue * queue = dev->new_command_queue();
    mtl::library * lib = dev->new_library_with_source(tezo_bench_sim_kernels_start, len, {}, nullptr);
    mtl::function * fn = lib->new_function(fibers ? "bench_row_sum" : "bench_scale");
    mtl::compute_pipeline_state * p = dev->new_compute_pipeline_state(fn, nullptr);

    const size_t bytes = (n * 4 + mtl::page_size() - 1) / mtl::page_size() * mtl::page_size();
    void * src_mem = mtl::vm_allocate(bytes);
    void * dst_mem = mtl::vm_allocate(bytes);
    mtl::buffer * src = dev->new_buffer_no_copy(src_mem, bytes);
    mtl::buffer * dst = dev->new_buffer_no_copy(dst_mem, bytes);
    const float scale = 0.5f;
    const uint64_t threads = n / 4;

    for (auto _ : state) {
        mtl::command_buffer * cb = queue->command_buffer_with_unretained_references();
        mtl::compute_command_encoder * e = cb->compute_command_encoder_with_descriptor(mtl::dispatch_type::serial);
        e->set_compute_pipeline_state(p);
        e->set_buffer(src, 0, 0);
        e->set_buffer(dst, 0, 1);
        if (fibers) {
            e->set_threadgroup_memory_length(32 * sizeof(float), 0);
        } else {
            e->set_bytes(&scale, sizeof(scale), 2);
        }
        e->dispatch_threadgroups({ threads / 256, 1, 1 }, { 256, 1, 1 });
        e->end_encoding();
        e->release();
        cb->commit();
        cb->wait_until_completed();
        if (cb->status() != mtl::command_buffer_status::completed) {
            state.SkipWithError(cb->get_error()->description());
        }
        cb->release();
    }
    state.SetItemsProcessed((int64_t) state.iterations() * (int64_t) n);
    state.SetLabel(fibers ? "fibers: barriers and SIMD-group sums" : "plain loops");

    src->release();
    dst->release();
    mtl::vm_deallocate(src_mem, bytes);
    mtl::vm_deallocate(dst_mem, bytes);
    p->release();
    fn->release();
    lib->release();
    queue->release();
    dev->release();
    mtl::standin_set_config(nullptr);
}
BENCHMARK(BM_simulator_values)->Args({ 0, 1 << 20 })->Args({ 1, 1 << 20 })->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs the graph of the node build makes on the GPU backend of a stand-in of family, or on the
// CPU backend (family null, with the simulator's worker count), over zeroed tensors in a buffer
// of the "Metal" type; items counts the values of one run.
void graph_rate(benchmark::State & state, const char * family, tezo_tensor * (*build)(tezo_context *), int64_t items,
                const char * label) {
    mtl::standin_config config;
    mtl::standin_parse_family(family != nullptr ? family : "apple7", &config);
    mtl::standin_set_config(&config);
    tezo_backend_metal_log_set_callback(nullptr, nullptr);
    tezo_backend * backend = family != nullptr ? tezo_backend_metal_init() : tezo_backend_cpu_init();
    if (family == nullptr) {
        tezo_backend_cpu_set_n_threads(backend, (int) mtl::sim::worker_count());
    }
    tezo_context * ctx = tezo_init({ 16 * tezo_tensor_overhead() + tezo_graph_overhead(), nullptr, true });
    tezo_cgraph * graph = tezo_new_graph(ctx);
    tezo_build_forward_expand(graph, build(ctx));
    tezo_backend_buffer * buffer = tezo_backend_alloc_ctx_tensors_from_buft(ctx, tezo_backend_metal_buffer_type());
    tezo_backend_buffer_clear(buffer, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tezo_backend_graph_compute(backend, graph));
    }
    state.SetItemsProcessed((int64_t) state.iterations() * items);
    state.SetLabel(label);
    tezo_backend_buffer_free(buffer);
    tezo_free(ctx);
    tezo_backend_free(backend);
    tezo_backend_metal_log_set_callback(tezo_metal_default_log_callback, nullptr);
    mtl::standin_set_config(nullptr);
}

// y = gelu(a * b + c) over 1M values: the GPU backend on the stand-in against the CPU backend.
tezo_tensor * elementwise(tezo_context * ctx) {
    const int64_t n = 1 << 20;
    tezo_tensor * a = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 1024, n / 1024);
    tezo_tensor * b = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, 1024);
    tezo_tensor * c = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 1024, n / 1024);
    return tezo_gelu(ctx, tezo_add(ctx, tezo_mul(ctx, a, b), c));
}

void BM_elementwise_graph(benchmark::State & state) {
    const bool gpu = state.range(0) != 0;
    graph_rate(state, gpu ? "apple7" : nullptr, elementwise, 1 << 20, gpu ? "GPU backend on the stand-in" : "CPU backend");
}
BENCHMARK(BM_elementwise_graph)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A q4_0 matrix of 128 rows of 256 values times 64 activation rows (2M multiply-adds): the CPU
// backend, the GPU backend on a Metal 3 stand-in (matrix-vector kernels) and on an Apple7 one
// (matrix-matrix kernels on SIMD-group matrices), in one run.
tezo_tensor * q4_0_product(tezo_context * ctx) {
    return tezo_mul_mat(ctx, tezo_new_tensor_2d(ctx, TEZO_TYPE_Q4_0, 256, 128), tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 256, 64));
}

void BM_matrix_product(benchmark::State & state) {
    const int which = (int) state.range(0);
    const char * families[] = { nullptr, "metal3", "apple7" };
    const char * labels[] = { "CPU backend", "GPU, matrix-vector kernels", "GPU, matrix-matrix kernels" };
    graph_rate(state, families[which], q4_0_product, 256 * 128 * 64, labels[which]);
}
BENCHMARK(BM_matrix_product)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
