/*
 * Wraps the CPU engine in a backend made of plain functions collected in two interface tables, one
 * for the buffer type and one for the backend. The constructor fills the tables and stores the
 * test_backend's own address as their context; each callback that needs the object gets it back
 * through owner. Callbacks count or list what they are asked in calls and look in options for
 * refusals and planned failures. Graphs then go on to the CPU engine, so results are real while
 * the scheduler sees a separate backend.
 */
#include "support/test_backend.h"

#include <cstdlib>
#include <cstring>

namespace vk_test {
namespace {

// The cast relies on the constructor having stored this as the context; a buffer leads here
// through its buft pointer.
test_backend & owner(tezo_backend_buffer_type * buft) {
    return *static_cast<test_backend *>(buft->context);
}

test_backend & owner(tezo_backend * backend) {
    return *static_cast<test_backend *>(backend->context);
}

// ---- buffers: plain heap memory that the framework must treat as foreign -------------------

const char * buffer_name(tezo_backend_buffer * buffer) {
    return owner(buffer->buft).options.name;
}

void buffer_free(tezo_backend_buffer * buffer) {
    free(buffer->context);
}

void * buffer_base(tezo_backend_buffer * buffer) {
    return buffer->context;
}

void buffer_set(tezo_backend_buffer * buffer, tezo_tensor * tensor, const void * data, size_t offset, size_t size) {
    // The memory is ordinary heap memory, so memcpy suffices; what matters to a test is that the
    // access came through this callback and was counted.
    owner(buffer->buft).calls.sets++;
    memcpy(static_cast<char *>(tensor->data) + offset, data, size);
}

void buffer_get(tezo_backend_buffer * buffer, const tezo_tensor * tensor, void * data, size_t offset, size_t size) {
    owner(buffer->buft).calls.gets++;
    memcpy(data, static_cast<const char *>(tensor->data) + offset, size);
}

void buffer_clear(tezo_backend_buffer * buffer, uint8_t value) {
    memset(buffer->context, value, buffer->size);
}

const char * buft_name(tezo_backend_buffer_type * buft) {
    return owner(buft).options.name;
}

tezo_backend_buffer * buft_alloc(tezo_backend_buffer_type * buft, size_t size) {
    test_backend & tb = owner(buft);
    // The request is counted and its size listed before the planned failure is tested. With
    // fail_alloc_at = 1 the first allocation succeeds, the second returns null, and allocs is 2
    // with both sizes recorded.
    const int index = tb.calls.allocs++;
    tb.calls.alloc_sizes.push_back(size);
    if (index == tb.options.fail_alloc_at) {
        return nullptr;
    }
    void * block = nullptr;
    // An empty request still reserves one byte, so the buffer has a real base address, while the
    // buffer itself is told the size asked for. posix_memalign accepts only a power of two that is
    // a multiple of the pointer size as alignment.
    if (posix_memalign(&block, tb.options.alignment, size > 0 ? size : 1) != 0) {
        return nullptr;
    }
    tezo_backend_buffer_i iface = {};
    iface.get_name = buffer_name;
    iface.free_buffer = buffer_free;
    iface.get_base = buffer_base;
    iface.set_tensor = buffer_set;
    iface.get_tensor = buffer_get;
    iface.clear = buffer_clear;
    return tezo_backend_buffer_init(buft, iface, block, size);
}

size_t buft_alignment(tezo_backend_buffer_type * buft) {
    return owner(buft).options.alignment;
}

bool buft_supports_backend(tezo_backend_buffer_type * buft, tezo_backend * backend) {
    // Pointer identity decides, so the CPU engine and another test_backend are both turned down,
    // which makes data crossing over need a copy.
    return backend == owner(buft).get();
}

// ---- backend --------------------------------------------------------------------------------

const char * backend_name(tezo_backend * backend) {
    return owner(backend).options.name;
}

void backend_free(tezo_backend *) {
    // The record belongs to the test_backend object, which frees it.
}

tezo_backend_buffer_type * backend_buft(tezo_backend * backend) {
    return owner(backend).buft();
}

void backend_synchronize(tezo_backend * backend) {
    owner(backend).calls.synchronizes++;
}

// The CPU engine computes; the backend only records what it was asked.
tezo_status backend_graph_compute(tezo_backend * backend, tezo_cgraph * cgraph) {
    test_backend & tb = owner(backend);
    // The number of graphs recorded so far is this graph's index. A planned failure comes after
    // the recording, so its nodes appear in computed although the engine never ran them.
    const int index = (int) tb.calls.compute_nodes.size();
    tb.calls.compute_nodes.push_back(cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        tb.calls.computed.emplace_back(cgraph->nodes[i]->name);
    }
    if (index == tb.options.fail_compute_at) {
        return TEZO_STATUS_FAILED;
    }
    return tezo_backend_graph_compute(tb.engine(), cgraph);
}

bool backend_supports_op(tezo_backend * backend, const tezo_tensor * op) {
    const test_backend & tb = owner(backend);
    return !tb.options.supports_op || tb.options.supports_op(op);
}

bool backend_offload_op(tezo_backend * backend, const tezo_tensor * op) {
    // The function is called without an emptiness check because the constructor installs this
    // callback only when options.offload_op is set.
    return owner(backend).options.offload_op(op);
}

tezo_backend_event * event_new(tezo_backend * backend) {
    owner(backend).calls.events_made++;
    return new tezo_backend_event{ backend, nullptr };
}

void event_free(tezo_backend_event * event) {
    delete event;
}

// The work is done when graph_compute returns, so every event is reached at once.
void event_record(tezo_backend_event * event) {
    owner(event->backend).calls.event_records++;
}

void event_wait(tezo_backend * backend, tezo_backend_event *) {
    // The wait is counted for the backend that waits, whichever backend the event came from.
    owner(backend).calls.event_waits++;
}

void event_synchronize(tezo_backend_event * event) {
    owner(event->backend).calls.event_synchronizes++;
}

} // namespace

test_backend::test_backend(test_backend_options opts)
    : options(std::move(opts)), buft_{}, backend_(nullptr), cpu_(tezo_backend_cpu_init()), guid_{} {
    buft_.iface.get_name = buft_name;
    buft_.iface.alloc_buffer = buft_alloc;
    buft_.iface.get_alignment = buft_alignment;
    buft_.iface.supports_backend = buft_supports_backend;
    buft_.context = this;

    // An identity of its own, distinct from the CPU backend's.
    guid_ = { { 0x5465737442616b31ull, reinterpret_cast<uintptr_t>(this) } };
    tezo_backend_cpu_set_n_threads(cpu_, 2);

    tezo_backend_i iface = {};
    iface.get_name = backend_name;
    iface.free = backend_free;
    iface.get_default_buffer_type = backend_buft;
    iface.synchronize = backend_synchronize;
    iface.graph_compute = backend_graph_compute;
    iface.supports_op = backend_supports_op;
    if (options.offload_op) {
        iface.offload_op = backend_offload_op;
    }
    if (options.events) {
        iface.event_new = event_new;
        iface.event_free = event_free;
        iface.event_record = event_record;
        iface.event_wait = event_wait;
        iface.event_synchronize = event_synchronize;
    }
    // The record points at guid_ and at this object, so the object must stay where it is; copying
    // is deleted for that reason.
    backend_ = new tezo_backend{ &guid_, iface, this };
}

test_backend::~test_backend() {
    // The record was made with new here and backend_free does nothing, so it is deleted directly,
    // while the engine goes through the framework's own release.
    delete backend_;
    tezo_backend_free(cpu_);
}

} // namespace vk_test
