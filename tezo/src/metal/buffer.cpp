// The "Metal" buffer type and its buffers: page-aligned host memory wrapped as device buffers,
// allocated here or given by the caller; memory longer than the device's largest buffer is
// covered by overlapping views.
#include "metal/metal_impl.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Gives tensors memory that the CPU addresses directly and the GPU sees through no-copy device
// buffers. A buffer context records the host range, who owns it, and one or more views, each
// pairing a host address and length with a device buffer. Both constructors take a reference on
// one shared device, and free_context gives it back, so the device lives as long as some buffer
// does. When a node is encoded, tezo_metal_get_buffer turns a tensor's host pointer back into a
// device buffer and an offset by searching those views.
constexpr double MiB = 1024.0 * 1024.0;

// The device the buffers use, held while any buffer lives (and around each size query).
struct shared_device {
    std::mutex mutex;
    // guarded by mutex
    tezo::mtl::device * device = nullptr;
    // One reference for each live buffer, plus a brief one during a size query; device is null
    // exactly when this is zero.
    int refs = 0;
};

shared_device & shared() {
    static shared_device s;
    return s;
}

tezo::mtl::device * device_acquire() {
    shared_device & s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Created on first use. If creation fails nothing is counted, so a caller that got null must
    // not call device_release; a later call tries again.
    if (s.device == nullptr) {
        s.device = tezo::mtl::create_system_default_device();
    }
    if (s.device != nullptr) {
        s.refs++;
    }
    return s.device;
}

void device_release() {
    shared_device & s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The last holder releases the device and clears the pointer, so that the next device_acquire
    // creates a new one instead of returning a dead one.
    if (s.refs > 0 && --s.refs == 0) {
        s.device->release();
        s.device = nullptr;
    }
}

size_t round_to_pages(size_t n) {
    const size_t page = tezo::mtl::page_size();
    // With 4096-byte pages, 5000 becomes 8192, 8192 stays 8192 and 0 stays 0.
    return (n + page - 1) / page * page;
}

// Releases whatever a constructor made before it failed.
void free_context(tezo_backend_metal_buffer_context * ctx, bool device_held) {
    // n_buffers counts the entries filled so far, so a constructor that stops halfway through its
    // views has just those released.
    for (int i = 0; i < ctx->n_buffers; i++) {
        tezo::mtl::release(ctx->buffers[i].metal);
    }
    // The device buffers wrap this memory without a copy, so they are released before it. Memory
    // given by the caller has owned == false and is left alone.
    if (ctx->owned && ctx->all_data != nullptr) {
        tezo::mtl::vm_deallocate(ctx->all_data, ctx->all_size);
    }
    // False when device_acquire returned null, since no reference was counted then.
    if (device_held) {
        device_release();
    }
    delete ctx;
}

// ---- buffer operations ----------------------------------------------------------------------

tezo_backend_metal_buffer_context * context_of(tezo_backend_buffer * buffer) {
    return static_cast<tezo_backend_metal_buffer_context *>(buffer->context);
}

const char * metal_buffer_get_name(tezo_backend_buffer *) { return "Metal"; }

// A buffer that reached the framework holds a device reference, hence true.
void metal_buffer_free_buffer(tezo_backend_buffer * buffer) { free_context(context_of(buffer), true); }

void * metal_buffer_get_base(tezo_backend_buffer * buffer) { return context_of(buffer)->all_data; }

void metal_buffer_set_tensor(tezo_backend_buffer *, tezo_tensor * tensor, const void * data, size_t offset,
                             size_t size) {
    // The tensor's data pointer is a plain host address inside the buffer, so a memcpy is the
    // whole transfer; offset counts from the start of the tensor.
    memcpy((char *) tensor->data + offset, data, size);
}

void metal_buffer_get_tensor(tezo_backend_buffer *, const tezo_tensor * tensor, void * data, size_t offset,
                             size_t size) {
    memcpy(data, (const char *) tensor->data + offset, size);
}

bool metal_buffer_cpy_tensor(tezo_backend_buffer *, const tezo_tensor * src, tezo_tensor * dst) {
    // A view tensor is looked up through the buffer of the tensor it views.
    tezo_backend_buffer * src_buf = src->view_src != nullptr ? src->view_src->buffer : src->buffer;
    // Returning false tells the caller that nothing was copied, as when the source is not in host
    // memory.
    if (src_buf != nullptr && tezo_backend_buffer_is_host(src_buf)) {
        memcpy(dst->data, src->data, tezo_nbytes(src));
        return true;
    }
    return false;
}

void metal_buffer_clear(tezo_backend_buffer * buffer, uint8_t value) {
    tezo_backend_metal_buffer_context * ctx = context_of(buffer);
    // For memory allocated here this covers the rounded-up pages; for caller memory all_size is
    // the exact size given, so neighbouring bytes in the same pages stay untouched.
    memset(ctx->all_data, value, ctx->all_size);
}

constexpr tezo_backend_buffer_i metal_buffer_i = {
    /* .get_name    = */ metal_buffer_get_name,
    /* .free_buffer = */ metal_buffer_free_buffer,
    /* .get_base    = */ metal_buffer_get_base,
    /* .init_tensor = */ nullptr,
    /* .set_tensor  = */ metal_buffer_set_tensor,
    /* .get_tensor  = */ metal_buffer_get_tensor,
    /* .cpy_tensor  = */ metal_buffer_cpy_tensor,
    /* .clear       = */ metal_buffer_clear,
    /* .reset       = */ nullptr,
};

// ---- buffer type ----------------------------------------------------------------------------

const char * metal_buft_get_name(tezo_backend_buffer_type *) { return "Metal"; }

// Declared ahead because the type record below needs its address.
tezo_backend_buffer * metal_buft_alloc_buffer(tezo_backend_buffer_type * buft, size_t size);

size_t metal_buft_get_alignment(tezo_backend_buffer_type *) { return 32; }

size_t metal_buft_get_max_size(tezo_backend_buffer_type *) {
    tezo::mtl::device * device = device_acquire();
    if (device == nullptr) {
        return 0;
    }
    // The length is read before the release, which may destroy the device if no buffer holds it.
    const size_t max_size = device->max_buffer_length();
    device_release();
    return max_size;
}

bool metal_buft_supports_backend(tezo_backend_buffer_type *, tezo_backend * backend) {
    // The CPU backend is accepted as well, because the memory is ordinary host memory.
    return tezo_backend_is_metal(backend) || tezo_backend_is_cpu(backend);
}

bool metal_buft_is_host(tezo_backend_buffer_type *) { return true; }

// The address of this one record identifies the type: tezo_metal_get_buffer compares a buffer's
// buft with it before trusting the context's layout.
tezo_backend_buffer_type metal_buffer_type = {
    /* .iface = */ {
        /* .get_name         = */ metal_buft_get_name,
        /* .alloc_buffer     = */ metal_buft_alloc_buffer,
        /* .get_alignment    = */ metal_buft_get_alignment,
        /* .get_max_size     = */ metal_buft_get_max_size,
        /* .get_alloc_size   = */ nullptr,
        /* .supports_backend = */ metal_buft_supports_backend,
        /* .is_host          = */ metal_buft_is_host,
    },
    /* .context = */ nullptr,
};

tezo_backend_buffer * metal_buft_alloc_buffer(tezo_backend_buffer_type * buft, size_t size) {
    const char * fn = "tezo_backend_metal_buffer_type_alloc_buffer";
    auto * ctx = new (std::nothrow) tezo_backend_metal_buffer_context{};
    if (ctx == nullptr) {
        TEZO_METAL_LOG_ERROR("%s: error: failed to allocate buffer, size = %8.2f MiB\n", fn, (double) size / MiB);
        return nullptr;
    }
    tezo::mtl::device * device = device_acquire();
    // An empty request still gets a page: the device makes no buffer of length 0, and an empty
    // compute buffer must not fail a reservation.
    const size_t size_aligned = size == 0 ? tezo::mtl::page_size() : round_to_pages(size);
    // Without a device no memory is requested, so a non-null all_data also proves that device can
    // be used below.
    ctx->all_data = device != nullptr ? tezo_metal_host_malloc(size_aligned) : nullptr;
    ctx->all_size = size_aligned;
    ctx->owned = true;
    if (ctx->all_data != nullptr) {
        // The view records the requested size while the device buffer spans whole pages. With
        // 4096-byte pages, a request for 5000 bytes maps 8192 but accepts tensors only within the
        // first 5000.
        ctx->buffers[0] = { ctx->all_data, size, device->new_buffer_no_copy(ctx->all_data, size_aligned) };
        ctx->n_buffers = 1;
    }
    tezo_backend_buffer * buffer = nullptr;
    if (ctx->all_data != nullptr && ctx->buffers[0].metal != nullptr) {
        buffer = tezo_backend_buffer_init(buft, metal_buffer_i, ctx, size);
    }
    // Failures of the device, the memory, the device buffer and the framework buffer all meet
    // here, and free_context undoes whatever was reached.
    if (buffer == nullptr) {
        TEZO_METAL_LOG_ERROR("%s: error: failed to allocate buffer, size = %8.2f MiB\n", fn, (double) size_aligned / MiB);
        free_context(ctx, device != nullptr);
        return nullptr;
    }
    return buffer;
}

} // namespace

tezo_backend_buffer_type * tezo_backend_metal_buffer_type(void) { return &metal_buffer_type; }

void * tezo_metal_host_malloc(size_t n) {
    void * data = tezo::mtl::vm_allocate(n);
    if (data == nullptr) {
        TEZO_METAL_LOG_ERROR("%s: error: vm_allocate failed\n", "tezo_metal_host_malloc");
    }
    return data;
}

void tezo_backend_metal_log_allocated_size(tezo::mtl::device * device, size_t size_aligned) {
    const char * fn = "tezo_backend_metal_log_allocated_size";
    const uint64_t allocated = device->current_allocated_size();
    const uint64_t working_set = device->recommended_max_working_set_size();
    TEZO_METAL_LOG_INFO("%s: allocated buffer, size = %8.2f MiB, (%8.2f / %8.2f)", fn, (double) size_aligned / MiB,
                        (double) allocated / MiB, (double) working_set / MiB);
    // The message above has no line end; the warning or the bare newline finishes it.
    if (allocated > working_set) {
        TEZO_METAL_LOG_WARN("%s: warning: current allocated size is greater than the recommended max working set size\n", fn);
    } else {
        TEZO_METAL_LOG_INFO("\n");
    }
}

// Wraps the caller's memory without copying it, so that memory must outlive the buffer. max_size
// is the largest tensor that will be placed in it, and it matters when the range has to be split
// into views.
tezo_backend_buffer * tezo_backend_metal_buffer_from_ptr(void * data, size_t size, size_t max_size) {
    const char * fn = "tezo_backend_metal_buffer_from_ptr";
    auto * ctx = new (std::nothrow) tezo_backend_metal_buffer_context{};
    if (ctx == nullptr) {
        TEZO_METAL_LOG_ERROR("%s: error: failed to allocate buffer, size = %8.2f MiB\n", fn, (double) size / MiB);
        return nullptr;
    }
    ctx->all_data = data;
    ctx->all_size = size;
    ctx->owned = false;
    ctx->n_buffers = 0;

    // The device maps whole pages: start at the page that holds data.
    const size_t page = tezo::mtl::page_size();
    // With 4096-byte pages, data at address 10000 gives offs 1808 and a start of 8192; a size of
    // 5000 then gives a span of 6808, rounded to 8192.
    const size_t offs = (uintptr_t) data % page;
    char * start = (char *) data - offs;
    const size_t span = size + offs;
    const size_t size_aligned = round_to_pages(span);

    tezo::mtl::device * device = device_acquire();
    if (device == nullptr) {
        TEZO_METAL_LOG_ERROR("%s: error: failed to allocate buffer, size = %8.2f MiB\n", fn, (double) size_aligned / MiB);
        free_context(ctx, false);
        return nullptr;
    }
    const size_t max_len = device->max_buffer_length();

    if (size_aligned <= max_len) {
        tezo::mtl::buffer * metal = device->new_buffer_no_copy(start, size_aligned);
        if (metal == nullptr) {
            TEZO_METAL_LOG_ERROR("%s: error: failed to allocate buffer, size = %8.2f MiB\n", fn, (double) size_aligned / MiB);
            free_context(ctx, true);
            return nullptr;
        }
        // The view begins at start, not at data, so offsets found later include the offs bytes in
        // front of data.
        ctx->buffers[0] = { start, span, metal };
        ctx->n_buffers = 1;
        tezo_backend_metal_log_allocated_size(device, size_aligned);
    } else {
        // Views of the largest length, each starting a step after the one before, so that
        // consecutive views share the largest tensor rounded up to pages, plus a page.
        const size_t size_ovlp = ((max_size + page - 1) / page + 1) * page;
        // The step below must be positive: equality would stop the loop from advancing, and a
        // larger overlap would wrap the unsigned subtraction.
        if (size_ovlp >= max_len) {
            TEZO_METAL_LOG_ERROR("%s: error: a tensor of %zu bytes plus a page does not fit into a device buffer of at most "
                                 "%zu bytes\n", fn, max_size, max_len);
            free_context(ctx, true);
            return nullptr;
        }
        // A tensor starting within one step of a view's start ends at most max_size later, still
        // inside that view, so each tensor of up to max_size bytes lies whole in some view.
        const size_t size_step = max_len - size_ovlp;
        const size_t size_view = max_len;
        const size_t n_views = (span + size_step - 1) / size_step;
        // Checked before any view is made, because buffers is a fixed array and the loop appends
        // without a bound of its own.
        if (n_views > TEZO_METAL_MAX_BUFFERS) {
            TEZO_METAL_LOG_ERROR("%s: error: %8.2f MiB would take %zu views of the device's largest buffer, more than %d\n",
                                 fn, (double) span / MiB, n_views, TEZO_METAL_MAX_BUFFERS);
            free_context(ctx, true);
            return nullptr;
        }
        for (size_t i = 0; i < span; i += size_step) {
            // Later views are cut at the rounded end. With 4096-byte pages, max_len 65536, a step
            // of 49152 and a span of 100000, the views start at 0, 49152 and 98304 with lengths
            // 65536, 53248 and 4096.
            const size_t len = i + size_view <= span ? size_view : size_aligned - i;
            tezo::mtl::buffer * metal = device->new_buffer_no_copy(start + i, len);
            if (metal == nullptr) {
                TEZO_METAL_LOG_ERROR("%s: error: failed to allocate buffer, size = %8.2f MiB\n", fn, (double) len / MiB);
                free_context(ctx, true);
                return nullptr;
            }
            // The count rises only after the device buffer exists, so a failure on a later view
            // releases the earlier ones.
            ctx->buffers[ctx->n_buffers++] = { start + i, len, metal };
            tezo_backend_metal_log_allocated_size(device, len);
            if (i + size_step < span) {
                TEZO_METAL_LOG_INFO("\n");
            }
        }
    }

    // The framework buffer spans the caller's memory only: its base is data.
    tezo_backend_buffer * buffer = tezo_backend_buffer_init(&metal_buffer_type, metal_buffer_i, ctx, size);
    if (buffer == nullptr) {
        TEZO_METAL_LOG_ERROR("%s: error: failed to allocate buffer, size = %8.2f MiB\n", fn, (double) size_aligned / MiB);
        free_context(ctx, true);
    }
    return buffer;
}

tezo::mtl::buffer * tezo_metal_get_buffer(const tezo_tensor * t, size_t * offs) {
    const int64_t size = (int64_t) tezo_nbytes(t);
    // A view tensor's memory belongs to the buffer of its source.
    const tezo_backend_buffer * buffer = t->view_src != nullptr ? t->view_src->buffer : t->buffer;
    // Only a buffer of this type has views; any other holds no device memory.
    if (buffer != nullptr && buffer->buft == &metal_buffer_type && t->data != nullptr) {
        const auto * ctx = static_cast<const tezo_backend_metal_buffer_context *>(buffer->context);
        for (int i = 0; i < ctx->n_buffers; i++) {
            // Signed, so that a tensor lying before this view gives a negative offset and is
            // rejected.
            const int64_t ioffs = (int64_t) ((const char *) t->data - (const char *) ctx->buffers[i].data);
            // The whole tensor must fit, not just its start; where views overlap, the first that
            // holds it wins.
            if (ioffs >= 0 && ioffs + size <= (int64_t) ctx->buffers[i].size) {
                *offs = (size_t) ioffs;
                return ctx->buffers[i].metal;
            }
        }
    }
    // On failure offs is left unwritten, so the caller must test the result before using it.
    TEZO_METAL_LOG_ERROR("%s: error: tensor '%s' buffer is nil\n", "tezo_metal_get_buffer", t->name);
    return nullptr;
}
