// The cache maintenance pass: pending key shifts, recurrent state copies and defragmentation,
// each carried out by a small graph on the context's scheduler, then the worst-case compute
// memory reserved again.
#include "decode/decode.h"
#include "gpu_seam.h"
#include "graph/build_context.h"
#include "graph/build_graph.h"
#include "log.h"

#include "tezo-backend.h"

#include <numeric>
#include <utility>
#include <vector>

namespace {

const char * const FN = "vemba_kv_cache_update_internal";

// Builds one maintenance graph over an empty batch; its tensors stay unnamed.
template <typename F> tezo_cgraph * build_maintenance(vemba_context & lctx, F && build) {
    const vemba_batch batch = {};
    const llm_build_cb cb = [](tezo_tensor *, const char *, int) {};
    llm_build_context llm(lctx, batch, cb, false);
    llm.init();
    tezo_cgraph * gf = build(llm);
    llm.free();
    return gf;
}

// Maintenance graphs are small: they use the single-token thread count. The work is queued; the
// next computation or a synchronisation orders it.
void compute_maintenance(vemba_context & lctx, tezo_cgraph * gf) {
    vemba_gpu_set_n_threads(lctx.backend_metal, (int) lctx.cparams.n_threads);
    tezo_backend_cpu_set_n_threads(lctx.backend_cpu, (int) lctx.cparams.n_threads);
    tezo_backend_cpu_set_abort_callback(lctx.backend_cpu, lctx.abort_callback, lctx.abort_callback_data);
    tezo_backend_sched_graph_compute_async(lctx.sched, gf);
}

// Resets the scheduler, builds a maintenance graph, allocates it, lets fill write its inputs and
// starts it. False, with nothing started, when the graph cannot be allocated: the step is
// skipped and its request stays for the next pass.
template <typename B, typename F>
bool run_maintenance(vemba_context & lctx, const char * what, B && build, F && fill) {
    tezo_backend_sched_reset(lctx.sched);
    tezo_cgraph * gf = build_maintenance(lctx, build);
    if (!tezo_backend_sched_alloc_graph(lctx.sched, gf)) {
        VEMBA_LOG_ERROR("%s: failed to allocate the %s graph\n", FN, what);
        return false;
    }
    fill();
    compute_maintenance(lctx, gf);
    return true;
}

// Writes one i32 per cell, taken from the cells, into an input.
template <typename F> void set_per_cell(tezo_tensor * input, const vemba_kv_cache & kv, F && value) {
    std::vector<int32_t> values(kv.size);
    for (uint32_t i = 0; i < kv.size; i++) {
        values[i] = value(kv.cells[i]);
    }
    tezo_backend_tensor_set(input, values.data(), 0, values.size() * sizeof(int32_t));
}

bool apply_k_shift(vemba_context & lctx) {
    vemba_kv_cache & kv = lctx.kv_self;
    const bool ran = run_maintenance(
        lctx, "K-shift", [](llm_build_context & llm) { return llm.build_k_shift(); },
        [&] {
            set_per_cell(lctx.inp_K_shift, kv, [](const vemba_kv_cell & c) { return c.delta; });
            if (lctx.inp_K_shift_rows != nullptr) {
                std::vector<int32_t> rows(lctx.inp_K_shift_rows->ne[0]);
                std::iota(rows.begin(), rows.end(), 0);
                tezo_backend_tensor_set(lctx.inp_K_shift_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
            }
        });
    if (ran) {
        kv.has_shift = false;
        for (vemba_kv_cell & cell : kv.cells) {
            cell.delta = 0;
        }
    }
    return ran;
}

bool apply_state_copy(vemba_context & lctx) {
    vemba_kv_cache & kv = lctx.kv_self;
    const bool ran = run_maintenance(
        lctx, "state copy", [](llm_build_context & llm) { return llm.build_s_copy(); },
        [&] { set_per_cell(lctx.inp_s_copy, kv, [](const vemba_kv_cell & c) { return c.src; }); });
    if (ran) {
        kv.do_copy = false;
        for (uint32_t i = 0; i < kv.size; i++) {
            kv.cells[i].src = (int32_t) i;
        }
    }
    return ran;
}

void apply_defrag(vemba_context & lctx) {
    vemba_kv_cache & kv = lctx.kv_self;
    // The plan moves the cells' bookkeeping at once; should the graph that moves the data not
    // run, the cells go back to where their data still is.
    std::vector<vemba_kv_cell> cells = kv.cells;
    const uint32_t head = kv.head;
    const vemba_defrag_plan plan = vemba_kv_cache_defrag_plan(kv, lctx.model.hparams.n_layer);
    if (plan.n_moves > 0 &&
        !run_maintenance(
            lctx, "defragmentation", [&](llm_build_context & llm) { return llm.build_defrag(plan.ids); }, [] {})) {
        kv.cells = std::move(cells);
        kv.head = head;
    }
    kv.do_defrag = false;
}

} // namespace

void vemba_kv_cache_update(vemba_context * ctx) {
    if (ctx->sched == nullptr) {
        VEMBA_LOG_ERROR("%s: the context has no cache\n", "vemba_kv_cache_update");
        return;
    }
    vemba_context & lctx = *ctx;
    vemba_kv_cache & kv = lctx.kv_self;
    bool ran = false;

    // Only keys the graph rotated by their positions change with them. For the others (learned
    // positions, ALiBi) a shift just moves the cells' positions, which the cell operations did
    // already; their deltas stay recorded.
    if (kv.has_shift && llm_graph_rotates_keys(lctx.model)) {
        ran |= apply_k_shift(lctx);
    }
    if (kv.recurrent && kv.do_copy) {
        ran |= apply_state_copy(lctx);
    }
    if (kv.do_defrag) {
        apply_defrag(lctx);
        ran = true;
    }
    if (ran) {
        tezo_backend_sched_reset(lctx.sched);
        if (!vemba_reserve_worst_case(lctx)) {
            VEMBA_LOG_ERROR("%s: failed to allocate compute buffers\n", FN);
        }
    }
}
