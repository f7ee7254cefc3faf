#include "log.h"

#include "gpu_seam.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Plain process-wide values, constant-initialised so that messages logged during other static
// initialisers already reach standard error. The GPU backend starts with the same default; see
// vemba_gpu_log_set.
struct log_state {
    tezo_log_callback callback;
    void *            user_data;
};

constinit log_state g_log = { vemba_log_callback_default, nullptr };

} // namespace

void vemba_log_callback_default(tezo_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}

void vemba_log_set(tezo_log_callback callback, void * user_data) {
    g_log.callback  = callback ? callback : vemba_log_callback_default;
    g_log.user_data = user_data;
    vemba_gpu_log_set(g_log.callback, g_log.user_data);
}

void vemba_log_internal(tezo_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    va_list args_copy;
    va_copy(args_copy, args);

    // Most messages are one short line: format on the stack and only go to the heap for long ones.
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    if (len >= 0 && len < (int) sizeof(buffer)) {
        g_log.callback(level, buffer, g_log.user_data);
    } else if (len >= 0) {
        char * heap = (char *) malloc((size_t) len + 1);
        if (heap != nullptr) {
            vsnprintf(heap, (size_t) len + 1, format, args_copy);
            g_log.callback(level, heap, g_log.user_data);
            free(heap);
        } else {
            // Out of memory: the cut message is better than none.
            g_log.callback(level, buffer, g_log.user_data);
        }
    }
    // A format the C library cannot render (len < 0) has nothing sound to print.
    va_end(args_copy);
    va_end(args);
}
