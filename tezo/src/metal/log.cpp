// The GPU backend's log: a settable callback, and messages formatted on the stack unless long.
#include "metal/metal_impl.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Plain process-wide values, read by the encoding threads without a lock: set them before
// backends are in use.
tezo_log_callback tezo_metal_log_callback = tezo_metal_default_log_callback;
void *            tezo_metal_log_user_data = nullptr;

} // namespace

void tezo_metal_default_log_callback(tezo_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}

void tezo_backend_metal_log_set_callback(tezo_log_callback callback, void * user_data) {
    tezo_metal_log_callback = callback;
    tezo_metal_log_user_data = user_data;
}

void tezo_metal_log(tezo_log_level level, const char * format, ...) {
    const tezo_log_callback callback = tezo_metal_log_callback;
    if (callback == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    if (len >= 0 && len < (int) sizeof(buffer)) {
        callback(level, buffer, tezo_metal_log_user_data);
    } else if (len >= 0) {
        char * heap = static_cast<char *>(malloc((size_t) len + 1));
        if (heap != nullptr) {
            vsnprintf(heap, (size_t) len + 1, format, again);
            heap[len] = '\0';
            callback(level, heap, tezo_metal_log_user_data);
            free(heap);
        } else {
            // Out of memory: the cut message is better than none.
            callback(level, buffer, tezo_metal_log_user_data);
        }
    }
    va_end(again);
    va_end(args);
}
