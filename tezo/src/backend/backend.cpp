// Backends and events: the wrappers that every caller goes through, each supplying the default
// of an operation the implementation leaves out.
#include "tezo-backend.h"

// A null backend gives a null guid, so code that dereferences the result must rule out null first.
tezo_guid_t tezo_backend_guid(tezo_backend * backend) {
    if (backend == nullptr) {
        return nullptr;
    }
    return backend->guid;
}

const char * tezo_backend_name(tezo_backend * backend) {
    if (backend == nullptr) {
        return "NULL";
    }
    return backend->iface.get_name(backend);
}

// Null is accepted, so cleanup paths need no check. Deleting the record is left to the
// implementation, as cpu_free does, so nothing here may touch the backend after the call.
void tezo_backend_free(tezo_backend * backend) {
    if (backend == nullptr) {
        return;
    }
    backend->iface.free(backend);
}

tezo_backend_buffer_type * tezo_backend_get_default_buffer_type(tezo_backend * backend) {
    return backend->iface.get_default_buffer_type(backend);
}

// Allocation, alignment and size limit all go to the default buffer type, so the three answers
// agree with one another.
tezo_backend_buffer * tezo_backend_alloc_buffer(tezo_backend * backend, size_t size) {
    return tezo_backend_buft_alloc_buffer(tezo_backend_get_default_buffer_type(backend), size);
}

size_t tezo_backend_get_alignment(tezo_backend * backend) {
    return tezo_backend_buft_get_alignment(tezo_backend_get_default_buffer_type(backend));
}

size_t tezo_backend_get_max_size(tezo_backend * backend) {
    return tezo_backend_buft_get_max_size(tezo_backend_get_default_buffer_type(backend));
}

// A backend without this operation, such as the CPU one, is taken to have nothing pending.
void tezo_backend_synchronize(tezo_backend * backend) {
    if (backend->iface.synchronize != nullptr) {
        backend->iface.synchronize(backend);
    }
}

// Plans are optional, but asking for one where they are missing is fatal. The CPU plan copies the
// graph record and still points at the caller's node arrays, so those must outlive it; it is null
// when memory runs out.
tezo_backend_graph_plan_t tezo_backend_graph_plan_create(tezo_backend * backend, tezo_cgraph * cgraph) {
    TEZO_ASSERT(backend->iface.graph_plan_create != NULL);
    return backend->iface.graph_plan_create(backend, cgraph);
}

void tezo_backend_graph_plan_free(tezo_backend * backend, tezo_backend_graph_plan_t plan) {
    TEZO_ASSERT(backend->iface.graph_plan_free != NULL);
    backend->iface.graph_plan_free(backend, plan);
}

// The CPU plan takes its thread count and abort callback at creation, so later changes to the
// backend's settings do not reach it.
tezo_status tezo_backend_graph_plan_compute(tezo_backend * backend, tezo_backend_graph_plan_t plan) {
    TEZO_ASSERT(backend->iface.graph_plan_compute != NULL);
    return backend->iface.graph_plan_compute(backend, plan);
}

tezo_status tezo_backend_graph_compute(tezo_backend * backend, tezo_cgraph * cgraph) {
    const tezo_status status = backend->iface.graph_compute(backend, cgraph);
    // Even a failed computation may have queued work that still touches the graph's memory.
    tezo_backend_synchronize(backend);
    return status;
}

// Same operation as tezo_backend_graph_compute without the wait, so the caller must synchronize
// before relying on the results or reusing the graph's memory.
tezo_status tezo_backend_graph_compute_async(tezo_backend * backend, tezo_cgraph * cgraph) {
    return backend->iface.graph_compute(backend, cgraph);
}

bool tezo_backend_supports_op(tezo_backend * backend, const tezo_tensor * op) {
    return backend->iface.supports_op(backend, op);
}

// Offloading is opt-in: without the operation the answer is no.
bool tezo_backend_offload_op(tezo_backend * backend, const tezo_tensor * op) {
    if (backend->iface.offload_op != nullptr) {
        return backend->iface.offload_op(backend, op);
    }
    return false;
}

// Null is the answer of a backend without events, so callers need a path that works without them.
tezo_backend_event * tezo_backend_event_new(tezo_backend * backend) {
    if (backend->iface.event_new == nullptr) {
        return nullptr;
    }
    return backend->iface.event_new(backend);
}

// Accepts the null that tezo_backend_event_new may return.
void tezo_backend_event_free(tezo_backend_event * event) {
    if (event == nullptr) {
        return;
    }
    event->backend->iface.event_free(event);
}

void tezo_backend_event_record(tezo_backend_event * event) {
    TEZO_ASSERT(event->backend->iface.event_record != NULL);
    event->backend->iface.event_record(event);
}

void tezo_backend_event_synchronize(tezo_backend_event * event) {
    TEZO_ASSERT(event->backend->iface.event_synchronize != NULL);
    event->backend->iface.event_synchronize(event);
}

// Dispatches through the waiting backend, which need not be event->backend; record and synchronize
// go through the event's own.
void tezo_backend_event_wait(tezo_backend * backend, tezo_backend_event * event) {
    TEZO_ASSERT(backend->iface.event_wait != NULL);
    backend->iface.event_wait(backend, event);
}
