// The device context: the device, its command queue and dispatch queue, the kernel library
// compiled from the embedded source, the feature flags and the table of 168 pipelines.
#include "metal/metal_impl.h"

#include "metal/kernels/kernels_host.h"
#include "metal/mtl/standin/standin.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Builds and tears down the context that the rest of the backend works with. tezo_metal_init picks
// the default device, compiles the embedded kernel source, derives two feature flags from the GPU
// families, and fills one pipeline per slot of the table generated from kernel_list.inc. Each slot
// carries a requirement: NONE for any device, R for SIMD-group reduction, M for SIMD-group matrix
// multiplication. Slots whose requirement is unmet are skipped with a warning, while a pipeline
// that fails to build ends the whole initialisation.
enum requirement { NONE, R, M };

struct slot_info {
    const char * name;
    requirement  req;
};

// The list is expanded in slot order, so a tezo_metal_kernel_type value indexes both this table
// and ctx->kernels.
constexpr slot_info slots[TEZO_METAL_KERNEL_TYPE_COUNT] = {
#define TEZO_METAL_KERNEL(id, name, req) { #name, req },
#include "metal/kernel_list.inc"
#undef TEZO_METAL_KERNEL
};

void release_context(tezo_metal_context * ctx) {
    // Serves both normal teardown and a failed initialisation, when part of the table may still be
    // unfilled.
    for (tezo_metal_kernel & k : ctx->kernels) {
        tezo::mtl::release(k.pipeline);
    }
    tezo::mtl::release(ctx->queue);
    tezo::mtl::release(ctx->device);
    tezo::mtl::release(ctx->d_queue);
    delete ctx;
}

// The first family of [low, high] the device supports, searching down; 0 when none.
int highest_family(tezo::mtl::device * device, int high, int low) {
    for (int f = high; f >= low; f--) {
        if (device->supports_family(f)) {
            return f;
        }
    }
    return 0;
}

} // namespace

const char * tezo_metal_kernel_name(tezo_metal_kernel_type type) {
    // The range check lets callers pass an invalid slot and still get printable text.
    return type >= 0 && type < TEZO_METAL_KERNEL_TYPE_COUNT ? slots[type].name : "unknown";
}

tezo_metal_context * tezo_metal_init(int n_cb) {
    const char * fn = "tezo_metal_init";
    TEZO_METAL_LOG_INFO("%s: allocating\n", fn);

    for (tezo::mtl::device * d : tezo::mtl::copy_all_devices()) {
        TEZO_METAL_LOG_INFO("%s: found device: %s\n", fn, d->name());
        // Listed for the log alone; each device in the list is released here, and the default one
        // is obtained separately below.
        d->release();
    }

    tezo::mtl::device * device = tezo::mtl::create_system_default_device();
    if (device == nullptr) {
        TEZO_METAL_LOG_ERROR("%s: error: no GPU device (set %s to a GPU family for the stand-in device)\n", fn,
                             tezo::mtl::standin_env_name);
        return nullptr;
    }
    TEZO_METAL_LOG_INFO("%s: picking default device: %s\n", fn, device->name());

    auto * ctx = new tezo_metal_context{};
    // Capped at the maximum here, as in tezo_backend_metal_set_n_cb.
    ctx->n_cb = std::min(n_cb, TEZO_METAL_MAX_COMMAND_BUFFERS);
    ctx->device = device;
    ctx->queue = device->new_command_queue();
    ctx->d_queue = tezo::mtl::dispatch_queue_create_concurrent("tezo-metal");

    // The kernel source is embedded; no library file is looked for.
    TEZO_METAL_LOG_INFO("%s: using embedded metal library\n", fn);
    size_t n_entries = 0;
    const tezo::mtl::sim::kernel_entry * entries = tezo_metal_kernel_entries(&n_entries);
    const size_t source_len = (size_t) (tezo_metallib_end - tezo_metallib_start);
    // The entries are registered before the library is requested, under the same pointer and
    // length that the request passes.
    tezo::mtl::register_compiled_source(tezo_metallib_start, source_len, entries, n_entries);

    tezo::mtl::error * err = nullptr;
    tezo::mtl::library * library =
        device->new_library_with_source(tezo_metallib_start, source_len, tezo::mtl::compile_options{}, &err);
    if (library == nullptr) {
        TEZO_METAL_LOG_ERROR("%s: error: %s\n", fn, err != nullptr ? err->description() : "unknown");
        tezo::mtl::release(err);
        // From here on the context owns the device and both queues, so an early exit goes through
        // release_context.
        release_context(ctx);
        return nullptr;
    }

    TEZO_METAL_LOG_INFO("%s: GPU name:   %s\n", fn, device->name());
    if (const int f = highest_family(device, tezo::mtl::family_apple(21), tezo::mtl::family_apple(1))) {
        // The raw value carries the family's base, so 1007 prints as Apple7.
        TEZO_METAL_LOG_INFO("%s: GPU family: MTLGPUFamilyApple%d  (%d)\n", fn, f - 1000, f);
    }
    if (const int f = highest_family(device, tezo::mtl::family_common(6), tezo::mtl::family_common(1))) {
        TEZO_METAL_LOG_INFO("%s: GPU family: MTLGPUFamilyCommon%d (%d)\n", fn, f - 3000, f);
    }
    if (const int f = highest_family(device, 5006, tezo::mtl::family_metal3)) {
        // The Metal 3 family has the raw value 5001, and subtracting 4998 gives the 3 that is
        // printed.
        TEZO_METAL_LOG_INFO("%s: GPU family: MTLGPUFamilyMetal%d  (%d)\n", fn, f - 4998, f);
    }

    // Either family is enough for reductions, but the matrix flag below needs Apple7. A device
    // with Metal 3 and no Apple7 therefore gets the R kernels and skips the M ones.
    ctx->support_simdgroup_reduction = device->supports_family(tezo::mtl::family_apple(7)) ||
                                       device->supports_family(tezo::mtl::family_metal3);
    ctx->support_simdgroup_mm = device->supports_family(tezo::mtl::family_apple(7));

    TEZO_METAL_LOG_INFO("%s: simdgroup reduction support   = %s\n", fn, ctx->support_simdgroup_reduction ? "true" : "false");
    TEZO_METAL_LOG_INFO("%s: simdgroup matrix mul. support = %s\n", fn, ctx->support_simdgroup_mm ? "true" : "false");
    TEZO_METAL_LOG_INFO("%s: hasUnifiedMemory              = %s\n", fn, device->has_unified_memory() ? "true" : "false");
    ctx->should_capture_next_compute = false;
    TEZO_METAL_LOG_INFO("%s: recommendedMaxWorkingSetSize  = %8.2f MB\n", fn,
                        (double) device->recommended_max_working_set_size() / 1e6);

    // Slot order, except that the timestep embedding comes before arange.
    std::vector<int> order;
    for (int i = 0; i < TEZO_METAL_KERNEL_TYPE_COUNT; i++) {
        order.push_back(i);
    }
    // Changes just the order of creation and of log lines; pipelines are still stored under their
    // own slot number.
    std::swap(order[TEZO_METAL_KERNEL_TYPE_ARANGE_F32], order[TEZO_METAL_KERNEL_TYPE_TIMESTEP_EMBEDDING_F32]);

    for (const int i : order) {
        const slot_info & s = slots[i];
        const bool supported = s.req == NONE || (s.req == R && ctx->support_simdgroup_reduction) ||
                               (s.req == M && ctx->support_simdgroup_mm);
        if (!supported) {
            // The slot's pipeline keeps its initial state from the context, so code that selects a
            // kernel has to respect the same feature flags.
            TEZO_METAL_LOG_WARN("%s: skipping %-40s (not supported)\n", fn, s.name);
            continue;
        }
        tezo::mtl::function * function = library->new_function(s.name);
        // Cleared for each kernel, so a message cannot come from an earlier one.
        err = nullptr;
        ctx->kernels[i].pipeline = device->new_compute_pipeline_state(function, &err);
        if (ctx->kernels[i].pipeline == nullptr) {
            // A missing function is reported first, then the device's own description, and the
            // bare kernel name if neither explains the failure.
            const std::string why = function == nullptr ? std::string("the library has no function ") + s.name
                                    : err != nullptr    ? std::string(err->description())
                                                        : std::string(s.name);
            TEZO_METAL_LOG_ERROR("%s: error: load pipeline error: %s\n", fn, why.c_str());
            tezo::mtl::release(function);
            tezo::mtl::release(err);
            library->release();
            // Also releases the pipelines built in earlier rounds of the loop.
            release_context(ctx);
            return nullptr;
        }
        tezo::mtl::release(function);
    }

    // The finished pipelines do not need the library any more, so the context keeps no pointer to
    // it.
    library->release();
    return ctx;
}

void tezo_metal_free(tezo_metal_context * ctx) {
    TEZO_METAL_LOG_INFO("%s: deallocating\n", "tezo_metal_free");
    // Nothing here waits for GPU work, so the caller must be done with the context before freeing
    // it.
    release_context(ctx);
}
