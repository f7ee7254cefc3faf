// The registry of backend kinds: a fixed table filled with the built-in kinds on first use.
#include "tezo-backend.h"
#include "tezo-metal.h"

#include <cstdio>
#include <cstring>

namespace {

// One kind of backend. Its index in the table is the handle the lookup functions take, and it
// stays valid because entries are only appended, never removed or moved. The name is an owned
// copy, while user_data is kept as a bare pointer and handed to init_fn on each creation, so it
// must outlive the entry.
struct tezo_backend_reg {
    char                       name[128];
    tezo_backend_init_fn       init_fn;
    tezo_backend_buffer_type * default_buffer_type;
    void *                     user_data;
};

// Written on first use and by explicit registrations, read afterwards; no lock (see the header).
tezo_backend_reg tezo_backend_registry[TEZO_REG_MAX_BACKENDS];
size_t tezo_backend_registry_count = 0;
bool   tezo_backend_registry_initialized = false;

// The CPU always; the GPU when the process has a device (here the stand-in, when switched on).
void registry_init(void) {
    if (tezo_backend_registry_initialized) {
        return;
    }
    // Set first so that the registrations below cannot start the registration again.
    tezo_backend_registry_initialized = true;
    // The CPU goes in before the GPU, so it gets index 0 unless something was registered
    // explicitly before the first lookup.
    tezo_backend_register("CPU", tezo_backend_reg_cpu_init, tezo_backend_cpu_buffer_type(), nullptr);
    if (tezo_backend_metal_device_present()) {
        tezo_backend_register("Metal", tezo_backend_reg_metal_init, tezo_backend_metal_buffer_type(), nullptr);
    }
}

// Copies at most 127 characters and always terminates.
void copy_name(char (&dst)[128], const char * src, size_t len) {
    // One byte is kept for the terminator: a 200 character source is cut to 127, and dst[127]
    // becomes the zero.
    if (len > sizeof(dst) - 1) {
        len = sizeof(dst) - 1;
    }
    memcpy(dst, src, len);
    dst[len] = '\0';
}

} // namespace

// Does not run registry_init itself, so a call made before any lookup takes a slot ahead of the
// built-in kinds. Names are not checked for duplicates.
void tezo_backend_register(const char * name, tezo_backend_init_fn init_fn,
                           tezo_backend_buffer_type * default_buffer_type, void * user_data) {
    TEZO_ASSERT(tezo_backend_registry_count < TEZO_REG_MAX_BACKENDS);

    tezo_backend_reg & entry = tezo_backend_registry[tezo_backend_registry_count];
    copy_name(entry.name, name, strlen(name));
    entry.init_fn = init_fn;
    entry.default_buffer_type = default_buffer_type;
    entry.user_data = user_data;
    tezo_backend_registry_count++;
}

size_t tezo_backend_reg_get_count(void) {
    registry_init();
    return tezo_backend_registry_count;
}

// The scan runs upward and compares exactly, case included, so of two entries with the same name
// the earlier one is found.
size_t tezo_backend_reg_find_by_name(const char * name) {
    registry_init();
    for (size_t i = 0; i < tezo_backend_registry_count; i++) {
        if (strcmp(tezo_backend_registry[i].name, name) == 0) {
            return i;
        }
    }
    // No valid index can equal this value, so callers must test for it before using the indexed
    // functions, which assert on it.
    return SIZE_MAX;
}

tezo_backend * tezo_backend_reg_init_backend_from_str(const char * backend_str) {
    registry_init();

    char name[128];
    // Only the first colon separates: "Metal:a:b" gives a name of 5 characters, "Metal", and the
    // parameters "a:b".
    const char * params = strchr(backend_str, ':');
    if (params != nullptr) {
        // Goes through the same cut as registration, so an overlong name still matches its stored
        // form.
        copy_name(name, backend_str, (size_t) (params - backend_str));
        params++;
    } else {
        copy_name(name, backend_str, strlen(backend_str));
        params = "";
    }

    const size_t i = tezo_backend_reg_find_by_name(name);
    if (i == SIZE_MAX) {
        fprintf(stderr, "%s: backend %s not found\n", "tezo_backend_reg_init_backend_from_str", name);
        return nullptr;
    }
    return tezo_backend_reg_init_backend(i, params);
}

tezo_backend * tezo_backend_reg_init_backend(size_t i, const char * params) {
    registry_init();
    TEZO_ASSERT(i < tezo_backend_registry_count);
    return tezo_backend_registry[i].init_fn(params, tezo_backend_registry[i].user_data);
}

const char * tezo_backend_reg_get_name(size_t i) {
    registry_init();
    // The returned pointer refers to the table's own storage, so the caller must not free it.
    TEZO_ASSERT(i < tezo_backend_registry_count);
    return tezo_backend_registry[i].name;
}

tezo_backend_buffer_type * tezo_backend_reg_get_default_buffer_type(size_t i) {
    registry_init();
    TEZO_ASSERT(i < tezo_backend_registry_count);
    return tezo_backend_registry[i].default_buffer_type;
}

tezo_backend_buffer * tezo_backend_reg_alloc_buffer(size_t i, size_t size) {
    registry_init();
    TEZO_ASSERT(i < tezo_backend_registry_count);
    return tezo_backend_buft_alloc_buffer(tezo_backend_registry[i].default_buffer_type, size);
}
