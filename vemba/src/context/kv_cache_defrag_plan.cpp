// Planning a defragmentation: holes near the front of the cache are filled with the cells from
// its end, so that the used cells form one prefix and the attention window shrinks.
#include "context/kv_cache.h"
#include "context/graph_size.h"

#include "tezo.h"

#include <utility>

uint32_t vemba_kv_cache_defrag_max_moves(uint32_t n_layer) {
    if (n_layer == 0) {
        n_layer = 1;
    }
    // Moving one contiguous block costs 6 nodes per layer: a source view, a destination view and
    // a copy, for K and for V.
    return (VEMBA_GRAPH_MAX_NODES - 2 * n_layer) / (6 * n_layer);
}

vemba_defrag_plan vemba_kv_cache_defrag_plan(vemba_kv_cache & cache, uint32_t n_layer) {
    const uint32_t n_kv = vemba_kv_cache_cell_max(cache);
    const uint32_t n_used = cache.used;
    const uint32_t max_moves = vemba_kv_cache_defrag_max_moves(n_layer);

    vemba_defrag_plan plan;
    plan.ids.assign(n_kv, n_kv);  // n_kv: the cell stays where it is
    std::vector<uint32_t> & ids = plan.ids;
    // Every used cell lies below n_kv; a count beyond it means the bookkeeping is broken.
    TEZO_ASSERT(n_used <= n_kv);

    for (uint32_t i0 = 0; i0 < n_used; i0++) {
        if (!cache.cells[i0].is_empty()) {
            ids[i0] = i0;
            continue;
        }
        // A hole: its length, within the prefix that will hold every used cell.
        uint32_t nh = 1;
        while (i0 + nh < n_used && cache.cells[i0 + nh].is_empty()) {
            nh++;
        }

        // As many cells from the end as the hole holds.
        uint32_t nf = 0;
        uint32_t is = n_kv - 1;
        for (; is > i0; is--) {
            const vemba_kv_cell & cell = cache.cells[is];
            if (cell.is_empty() || ids[is] != n_kv) {
                continue;
            }
            if (++nf == nh) {
                break;
            }
        }
        TEZO_ASSERT(nf == nh && "KV defrag bug: nf != nh");

        nf = 0;
        bool cont = false;  // the last cell moved continues the current block
        bool stop = false;
        for (uint32_t i1 = is; i1 < n_kv; i1++) {
            vemba_kv_cell & cell = cache.cells[i1];
            if (cell.is_empty() || ids[i1] != n_kv) {
                if (plan.n_moves == max_moves) {
                    stop = true;
                    break;
                }
                cont = false;
                continue;
            }
            ids[i1] = i0 + nf;
            cache.cells[i0 + nf] = std::move(cell);
            cell = vemba_kv_cell();
            cache.head = n_used;
            if (!cont) {
                plan.n_moves++;
                cont = true;
            }
            if (++nf == nh) {
                break;
            }
        }
        if (stop || plan.n_moves == max_moves) {
            break;
        }
        i0 += nh - 1;
    }
    return plan;
}
