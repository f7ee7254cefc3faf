#include "tezo.h"
#include "core/tezo_impl.h"

#include <cstdio>
#include <cstdlib>

void tezo_abort(const char * file, int line, const char * expr) {
    fflush(stdout);
    fprintf(stderr, "TEZO_ASSERT: %s:%d: %s\n", file, line, expr);
    fflush(stderr);
    abort();
}

void tezo_out_of_pool(const char * what) {
    // The message itself was printed by tezo_new_object; callers rely on always getting a valid
    // object back, so there is nothing sound left to do.
    tezo_abort(__FILE__, __LINE__, what);
}
