// The CPU backend: host-memory buffers and graphs computed by the CPU engine.
#include "backend/cpu_backend.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace {

// Alignment of tensor data in CPU buffers.
constexpr uintptr_t TENSOR_ALIGNMENT = TEZO_TENSOR_ALIGNMENT;

// ---- buffers --------------------------------------------------------------------------------

const char * cpu_buffer_get_name(tezo_backend_buffer *) {
    return "CPU";
}

void cpu_buffer_free_buffer(tezo_backend_buffer * buffer) {
    free(buffer->context);
}

void * cpu_buffer_get_base(tezo_backend_buffer * buffer) {
    auto addr = (uintptr_t) buffer->context;
    const uintptr_t rem = addr % TENSOR_ALIGNMENT;
    if (rem != 0) {
        addr += TENSOR_ALIGNMENT - rem;
    }
    return (void *) addr;
}

void cpu_buffer_set_tensor(tezo_backend_buffer *, tezo_tensor * tensor, const void * data, size_t offset,
                           size_t size) {
    memcpy((char *) tensor->data + offset, data, size);
}

void cpu_buffer_get_tensor(tezo_backend_buffer *, const tezo_tensor * tensor, void * data, size_t offset,
                           size_t size) {
    memcpy(data, (const char *) tensor->data + offset, size);
}

bool cpu_buffer_cpy_tensor(tezo_backend_buffer *, const tezo_tensor * src, tezo_tensor * dst) {
    tezo_backend_buffer * src_buf = src->buffer != nullptr ? src->buffer
                                    : src->view_src != nullptr ? src->view_src->buffer : nullptr;
    if (src_buf != nullptr && tezo_backend_buffer_is_host(src_buf)) {
        memcpy(dst->data, src->data, tezo_nbytes(src));
        return true;
    }
    return false;
}

void cpu_buffer_clear(tezo_backend_buffer * buffer, uint8_t value) {
    memset(buffer->context, value, buffer->size);
}

constexpr tezo_backend_buffer_i cpu_buffer_i = {
    /* .get_name    = */ cpu_buffer_get_name,
    /* .free_buffer = */ cpu_buffer_free_buffer,
    /* .get_base    = */ cpu_buffer_get_base,
    /* .init_tensor = */ nullptr,
    /* .set_tensor  = */ cpu_buffer_set_tensor,
    /* .get_tensor  = */ cpu_buffer_get_tensor,
    /* .cpy_tensor  = */ cpu_buffer_cpy_tensor,
    /* .clear       = */ cpu_buffer_clear,
    /* .reset       = */ nullptr,
};

// Over caller memory: the same operations, but nothing of ours to release.
constexpr tezo_backend_buffer_i cpu_buffer_from_ptr_i = {
    /* .get_name    = */ cpu_buffer_get_name,
    /* .free_buffer = */ nullptr,
    /* .get_base    = */ cpu_buffer_get_base,
    /* .init_tensor = */ nullptr,
    /* .set_tensor  = */ cpu_buffer_set_tensor,
    /* .get_tensor  = */ cpu_buffer_get_tensor,
    /* .cpy_tensor  = */ cpu_buffer_cpy_tensor,
    /* .clear       = */ cpu_buffer_clear,
    /* .reset       = */ nullptr,
};

// ---- buffer type ----------------------------------------------------------------------------

const char * cpu_buft_get_name(tezo_backend_buffer_type *) {
    return "CPU";
}

// Buffers of 2 MiB and more start on a 2 MiB boundary and ask for large pages. The value cache is
// stored transposed, one row per value dimension and n_ctx cells long: at 2,048 cells and more
// every row of it lies on a page of its own, and a decode step writes and reads one line of each,
// so with small pages nearly every access is also a page walk (dear on a virtual machine).
void * host_alloc(size_t size) {
    constexpr size_t large_page = (size_t) 2 << 20;
    void * data = nullptr;
    const size_t align = size >= large_page ? large_page : TENSOR_ALIGNMENT;
    if (posix_memalign(&data, align, size) != 0) {
        return nullptr;
    }
#ifdef MADV_HUGEPAGE
    if (size >= large_page) {
        // Only advice: without large pages the buffer works the same.
        (void) madvise(data, size & ~(large_page - 1), MADV_HUGEPAGE);
    }
#endif
    return data;
}

tezo_backend_buffer * cpu_buft_alloc_buffer(tezo_backend_buffer_type * buft, size_t size) {
    // The extra alignment's worth of bytes keeps the buffer valid at size 0 and counts in its
    // size. The memory itself starts aligned, so every one of those size bytes counted from the
    // base lies inside the allocation; a size so large that the sum wraps is refused.
    void * data = nullptr;
    const bool fits = size <= SIZE_MAX - TENSOR_ALIGNMENT;
    const size_t total = fits ? size + TENSOR_ALIGNMENT : size;
    if (!fits || (data = host_alloc(total)) == nullptr) {
        fprintf(stderr, "%s: failed to allocate buffer of size %zu\n", "tezo_backend_cpu_buffer_type_alloc_buffer",
                total);
        return nullptr;
    }
    tezo_backend_buffer * buffer = tezo_backend_buffer_init(buft, cpu_buffer_i, data, total);
    if (buffer == nullptr) {
        free(data);
        fprintf(stderr, "%s: failed to allocate buffer of size %zu\n", "tezo_backend_cpu_buffer_type_alloc_buffer",
                total);
    }
    return buffer;
}

size_t cpu_buft_get_alignment(tezo_backend_buffer_type *) {
    return TENSOR_ALIGNMENT;
}

bool cpu_buft_supports_backend(tezo_backend_buffer_type *, tezo_backend * backend) {
    return tezo_backend_is_cpu(backend);
}

bool cpu_buft_is_host(tezo_backend_buffer_type *) {
    return true;
}

tezo_backend_buffer_type cpu_buffer_type = {
    /* .iface = */ {
        /* .get_name         = */ cpu_buft_get_name,
        /* .alloc_buffer     = */ cpu_buft_alloc_buffer,
        /* .get_alignment    = */ cpu_buft_get_alignment,
        /* .get_max_size     = */ nullptr,
        /* .get_alloc_size   = */ nullptr,
        /* .supports_backend = */ cpu_buft_supports_backend,
        /* .is_host          = */ cpu_buft_is_host,
    },
    /* .context = */ nullptr,
};

// ---- backend --------------------------------------------------------------------------------

tezo_guid cpu_guid = { { 0x8aa3e69643c767aaull, 0x89fcbc3692eaafe3ull } };

tezo_backend_cpu_context * cpu_context(tezo_backend * backend) {
    return static_cast<tezo_backend_cpu_context *>(backend->context);
}

const char * cpu_get_name(tezo_backend *) {
    return "CPU";
}

void cpu_free(tezo_backend * backend) {
    tezo_backend_cpu_context * ctx = cpu_context(backend);
    free(ctx->work_data);
    delete ctx;
    delete backend;
}

tezo_backend_buffer_type * cpu_get_default_buffer_type(tezo_backend *) {
    return &cpu_buffer_type;
}

tezo_backend_graph_plan_t cpu_graph_plan_create(tezo_backend * backend, const tezo_cgraph * cgraph) {
    tezo_backend_cpu_context * ctx = cpu_context(backend);
    auto * plan = new (std::nothrow) tezo_backend_plan_cpu;
    if (plan == nullptr) {
        return nullptr;
    }
    plan->cplan = tezo_graph_plan(cgraph, ctx->n_threads);
    plan->cgraph = *cgraph;
    if (plan->cplan.work_size > 0) {
        plan->cplan.work_data = static_cast<uint8_t *>(malloc(plan->cplan.work_size));
        if (plan->cplan.work_data == nullptr) {
            delete plan;
            return nullptr;
        }
    }
    plan->cplan.abort_callback = ctx->abort_callback;
    plan->cplan.abort_callback_data = ctx->abort_callback_data;
    return plan;
}

void cpu_graph_plan_free(tezo_backend *, tezo_backend_graph_plan_t plan) {
    auto * cpu_plan = static_cast<tezo_backend_plan_cpu *>(plan);
    free(cpu_plan->cplan.work_data);
    delete cpu_plan;
}

tezo_status cpu_graph_plan_compute(tezo_backend *, tezo_backend_graph_plan_t plan) {
    auto * cpu_plan = static_cast<tezo_backend_plan_cpu *>(plan);
    return tezo_graph_compute(&cpu_plan->cgraph, &cpu_plan->cplan);
}

tezo_status cpu_graph_compute(tezo_backend * backend, tezo_cgraph * cgraph) {
    tezo_backend_cpu_context * ctx = cpu_context(backend);
    tezo_cplan cplan = tezo_graph_plan(cgraph, ctx->n_threads);

    // The work buffer only grows, so steady decoding allocates nothing per graph.
    if (ctx->work_size < cplan.work_size) {
        free(ctx->work_data);
        ctx->work_data = static_cast<uint8_t *>(malloc(cplan.work_size));
        if (ctx->work_data == nullptr) {
            ctx->work_size = 0;
            return TEZO_STATUS_ALLOC_FAILED;
        }
        ctx->work_size = cplan.work_size;
    }
    cplan.work_data = ctx->work_data;
    cplan.abort_callback = ctx->abort_callback;
    cplan.abort_callback_data = ctx->abort_callback_data;
    return tezo_graph_compute(cgraph, &cplan);
}

bool cpu_supports_op(tezo_backend *, const tezo_tensor * op) {
    switch (op->op) {
        case TEZO_OP_MUL_MAT:
            return op->src[1]->type == TEZO_TYPE_F32 ||
                   op->src[1]->type == tezo_internal_get_type_traits(op->src[0]->type).vec_dot_type;
        case TEZO_OP_CPY:
            // These formats have no conversion from float.
            return op->type != TEZO_TYPE_IQ2_XXS && op->type != TEZO_TYPE_IQ2_XS && op->type != TEZO_TYPE_IQ1_S &&
                   op->type != TEZO_TYPE_IQ1_M;
        default:
            return true;
    }
}

constexpr tezo_backend_i cpu_backend_i = {
    /* .get_name                = */ cpu_get_name,
    /* .free                    = */ cpu_free,
    /* .get_default_buffer_type = */ cpu_get_default_buffer_type,
    /* .set_tensor_async        = */ nullptr,
    /* .get_tensor_async        = */ nullptr,
    /* .cpy_tensor_async        = */ nullptr,
    /* .synchronize             = */ nullptr,
    /* .graph_plan_create       = */ cpu_graph_plan_create,
    /* .graph_plan_free         = */ cpu_graph_plan_free,
    /* .graph_plan_compute      = */ cpu_graph_plan_compute,
    /* .graph_compute           = */ cpu_graph_compute,
    /* .supports_op             = */ cpu_supports_op,
    /* .offload_op              = */ nullptr,
    /* .event_new               = */ nullptr,
    /* .event_free              = */ nullptr,
    /* .event_record            = */ nullptr,
    /* .event_wait              = */ nullptr,
    /* .event_synchronize       = */ nullptr,
};

} // namespace

tezo_backend * tezo_backend_cpu_init(void) {
    auto * ctx = new (std::nothrow) tezo_backend_cpu_context{ 4, nullptr, 0, nullptr, nullptr };
    if (ctx == nullptr) {
        return nullptr;
    }
    auto * backend = new (std::nothrow) tezo_backend{ &cpu_guid, cpu_backend_i, ctx };
    if (backend == nullptr) {
        delete ctx;
        return nullptr;
    }
    return backend;
}

bool tezo_backend_is_cpu(tezo_backend * backend) {
    return backend != nullptr && tezo_guid_matches(*backend->guid, cpu_guid);
}

void tezo_backend_cpu_set_n_threads(tezo_backend * backend_cpu, int n_threads) {
    TEZO_ASSERT(tezo_backend_is_cpu(backend_cpu));
    cpu_context(backend_cpu)->n_threads = n_threads;
}

void tezo_backend_cpu_set_abort_callback(tezo_backend * backend_cpu, tezo_abort_callback abort_callback,
                                         void * abort_callback_data) {
    TEZO_ASSERT(tezo_backend_is_cpu(backend_cpu));
    tezo_backend_cpu_context * ctx = cpu_context(backend_cpu);
    ctx->abort_callback = abort_callback;
    ctx->abort_callback_data = abort_callback_data;
}

tezo_backend_buffer_type * tezo_backend_cpu_buffer_type(void) {
    return &cpu_buffer_type;
}

tezo_backend_buffer * tezo_backend_cpu_buffer_from_ptr(void * ptr, size_t size) {
    TEZO_ASSERT((uintptr_t)ptr % TENSOR_ALIGNMENT == 0 && "buffer pointer must be aligned");
    return tezo_backend_buffer_init(&cpu_buffer_type, cpu_buffer_from_ptr_i, ptr, size);
}

tezo_backend * tezo_backend_reg_cpu_init(const char * params, void * user_data) {
    (void) params;
    (void) user_data;
    return tezo_backend_cpu_init();
}
