// A tezo context whose pool size comes from a file: its allocation may fail without stopping the
// process, unlike tezo_init's.
#pragma once

#include "tezo.h"

// A context of mem_size bytes (0 is taken as 16) that owns its pool, or null when the pool cannot
// be allocated or no context slot is free. Prints nothing; pair with tezo_free.
tezo_context * tezo_init_or_null(uint64_t mem_size, bool no_alloc);
