// The CPU backend's private records, shared by its source and by white-box tests.
#pragma once

#include "tezo-backend.h"

struct tezo_backend_cpu_context {
    int       n_threads;    // threads per graph computation
    uint8_t * work_data;    // reused between computations; only grows
    size_t    work_size;
    tezo_abort_callback abort_callback;
    void *    abort_callback_data;
};

// A prepared computation: the plan and a copy of the graph record (its node arrays stay the
// caller's).
struct tezo_backend_plan_cpu {
    tezo_cplan  cplan;
    tezo_cgraph cgraph;
};
