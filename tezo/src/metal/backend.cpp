// The GPU backend as a backend of the framework: its identity, its interface record and its
// small switches.
#include "metal/encode.h"
#include "metal/metal_impl.h"
#include "metal/mtl/standin/standin.h"

#include <cstring>
#include <new>

namespace {

// Presents a tezo_metal_context to the framework as a tezo_backend: an identity, a table of
// callbacks and the context pointer. tezo_backend_metal_init builds the context first and then the
// record around it, and the callbacks reach the context again through context_of. Graph work
// passes straight to tezo_metal_graph_compute, after metal_supports_op has told the scheduler
// which nodes to send. The public switches change or query the same context, and assert the
// backend's identity before they cast its pointer.
tezo_guid make_guid() {
    static const uint8_t bytes[16] = { 0x81, 0xa1, 0x8b, 0x1e, 0x71, 0xec, 0x79, 0xed,
                                       0x2b, 0x85, 0xdc, 0x8a, 0x61, 0x98, 0x30, 0xe6 };
    tezo_guid g;
    memcpy(&g, bytes, sizeof(g));
    return g;
}

tezo_metal_context * context_of(tezo_backend * backend) { return static_cast<tezo_metal_context *>(backend->context); }

const char * metal_get_name(tezo_backend *) { return "Metal"; }

// The context goes first because its pointer is read out of the record that the second statement
// deletes.
void metal_free(tezo_backend * backend) {
    tezo_metal_free(context_of(backend));
    delete backend;
}

tezo_backend_buffer_type * metal_get_default_buffer_type(tezo_backend *) { return tezo_backend_metal_buffer_type(); }

tezo_status metal_graph_compute(tezo_backend * backend, tezo_cgraph * cgraph) {
    return tezo_metal_graph_compute(context_of(backend), cgraph);
}

// What the device runs and this backend can already encode: the scheduler keeps the rest on
// the CPU.
bool metal_supports_op(tezo_backend * backend, const tezo_tensor * op) {
    // Nodes that merely reinterpret memory need no encoder, so they pass on the device test alone.
    return tezo_metal_supports_op(context_of(backend), op) &&
           (tezo_metal_reinterprets_only(op->op) || tezo_metal_find_encoder(op) != nullptr);
}

// The initialisers are positional, so their order must follow the fields of tezo_backend_i; a null
// entry marks an operation this backend does not provide.
constexpr tezo_backend_i metal_backend_i = {
    /* .get_name                = */ metal_get_name,
    /* .free                    = */ metal_free,
    /* .get_default_buffer_type = */ metal_get_default_buffer_type,
    /* .set_tensor_async        = */ nullptr,
    /* .get_tensor_async        = */ nullptr,
    /* .cpy_tensor_async        = */ nullptr,
    /* .synchronize             = */ nullptr,
    /* .graph_plan_create       = */ nullptr,
    /* .graph_plan_free         = */ nullptr,
    /* .graph_plan_compute      = */ nullptr,
    /* .graph_compute           = */ metal_graph_compute,
    /* .supports_op             = */ metal_supports_op,
    /* .offload_op              = */ nullptr,
    /* .event_new               = */ nullptr,
    /* .event_free              = */ nullptr,
    /* .event_record            = */ nullptr,
    /* .event_wait              = */ nullptr,
    /* .event_synchronize       = */ nullptr,
};

} // namespace

tezo_guid_t tezo_backend_metal_guid(void) {
    static tezo_guid guid = make_guid();
    return &guid;
}

tezo_backend * tezo_backend_metal_init(void) {
    tezo_metal_context * ctx = tezo_metal_init(4);
    // No device, a failed library or a failed pipeline all arrive here as null, with the context
    // already released.
    if (ctx == nullptr) {
        return nullptr;
    }
    auto * backend = new (std::nothrow) tezo_backend{ tezo_backend_metal_guid(), metal_backend_i, ctx };
    // Nothing owns the context yet, so it is freed here and the null pointer is returned below.
    if (backend == nullptr) {
        tezo_metal_free(ctx);
    }
    return backend;
}

bool tezo_backend_is_metal(tezo_backend * backend) {
    // Compares the identity by content, not by address; a null backend gives false, so the asserts
    // below reject null too.
    return backend != nullptr && tezo_guid_matches(*backend->guid, *tezo_backend_metal_guid());
}

void tezo_backend_metal_set_n_cb(tezo_backend * backend, int n_cb) {
    TEZO_ASSERT(tezo_backend_is_metal(backend));
    // A request above TEZO_METAL_MAX_COMMAND_BUFFERS is stored as that maximum; a smaller one is
    // stored unchanged.
    context_of(backend)->n_cb = n_cb < TEZO_METAL_MAX_COMMAND_BUFFERS ? n_cb : TEZO_METAL_MAX_COMMAND_BUFFERS;
}

bool tezo_backend_metal_supports_family(tezo_backend * backend, int family) {
    TEZO_ASSERT(tezo_backend_is_metal(backend));
    // Takes the bare Apple family number, so 7 asks about family_apple(7).
    return context_of(backend)->device->supports_family(tezo::mtl::family_apple(family));
}

void tezo_backend_metal_capture_next_compute(tezo_backend * backend) {
    TEZO_ASSERT(tezo_backend_is_metal(backend));
    context_of(backend)->should_capture_next_compute = true;
}

tezo_backend * tezo_backend_reg_metal_init(const char * params, void * user_data) {
    (void) params;
    (void) user_data;
    return tezo_backend_metal_init();
}

bool tezo_backend_metal_device_present(void) {
    tezo::mtl::standin_config config;
    return tezo::mtl::standin_current_config(&config);
}
