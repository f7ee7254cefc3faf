// The inspection view of the cache: a caller-owned snapshot of every cell's position and
// sequences, with the counts a display shows.
#include "context/context.h"
#include "context/kv_cache.h"
#include "log.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

void vemba_kv_cache_view_fill(const vemba_kv_cache & cache, vemba_kv_cache_view & view) {
    // A negative width keeps no ids; the arrays get at least one entry so that an empty cache
    // still has arrays to point at.
    const int32_t n_seq_max = std::max(view.n_seq_max, 0);
    if (uint32_t(view.n_cells) < cache.size || view.cells == nullptr) {
        view.n_cells = (int32_t) cache.size;
        const size_t n_cells = std::max<size_t>(cache.size, 1);
        void * p = realloc(view.cells, sizeof(vemba_kv_cache_view_cell) * n_cells);
        TEZO_ASSERT(p != nullptr && "Failed to alloc kv_cache_view cells");
        view.cells = (vemba_kv_cache_view_cell *) p;
        p = realloc(view.cells_sequences, sizeof(int32_t) * std::max<size_t>((size_t) n_seq_max * n_cells, 1));
        TEZO_ASSERT(p != nullptr && "Failed to alloc kv_cache_view cells sequences");
        view.cells_sequences = (int32_t *) p;
    }

    int32_t used_cells = 0;
    int32_t token_count = 0;
    int32_t cur = -1;  // first cell of the open run of empty cells, -1 when none is open
    int32_t max_contiguous = 0;
    int32_t max_contiguous_idx = -1;

    for (int32_t i = 0; i < (int32_t) cache.size; i++) {
        const vemba_kv_cell & cell = cache.cells[i];
        view.cells[i].pos = cell.pos + cell.delta;

        // The ids in ascending order, as many as the view keeps, and their count.
        int32_t * seqs = view.cells_sequences + (size_t) i * n_seq_max;
        int32_t k = 0;
        int32_t n_seq = 0;
        if (!cell.seq_id.has_other_ids()) {
            for (uint64_t m = cell.seq_id.small_ids(); m != 0; m &= m - 1, n_seq++) {
                if (k < n_seq_max) {
                    seqs[k++] = (int32_t) std::countr_zero(m);
                }
            }
        } else {
            cell.seq_id.for_each([&](int32_t id) {
                if (k < n_seq_max) {
                    seqs[k++] = id;
                }
                n_seq++;
            });
        }
        for (; k < n_seq_max; k++) {
            seqs[k] = -1;
        }

        token_count += n_seq;
        if (n_seq != 0) {
            if (cur >= 0) {
                if (i - cur > max_contiguous) {
                    max_contiguous = i - cur;
                    max_contiguous_idx = cur;
                }
                cur = -1;
            }
            used_cells++;
        } else if (cur < 0) {
            cur = i;
        }
    }
    if (cur >= 0 && (int32_t) cache.size - cur > max_contiguous) {
        max_contiguous = (int32_t) cache.size - cur;
        max_contiguous_idx = cur;
    }
    view.used_cells = used_cells;
    view.token_count = token_count;
    view.max_contiguous = max_contiguous;
    view.max_contiguous_idx = max_contiguous_idx;
    if ((uint32_t) used_cells != cache.used) {
        VEMBA_LOG_ERROR("%s: used cells mismatch. kv_cache says %d but we calculated %d\n",
                        "vemba_kv_cache_view_update", (int) cache.used, used_cells);
    }
}

vemba_kv_cache_view vemba_kv_cache_view_init(const vemba_context * ctx, int32_t n_seq_max) {
    vemba_kv_cache_view view = {};
    view.n_cells = 0;
    view.n_seq_max = n_seq_max;
    view.token_count = 0;
    view.used_cells = (int32_t) ctx->kv_self.used;
    view.max_contiguous = 0;
    view.max_contiguous_idx = -1;
    view.cells = nullptr;
    view.cells_sequences = nullptr;
    return view;
}

void vemba_kv_cache_view_free(vemba_kv_cache_view * view) {
    free(view->cells);
    view->cells = nullptr;
    free(view->cells_sequences);
    view->cells_sequences = nullptr;
}

void vemba_kv_cache_view_update(const vemba_context * ctx, vemba_kv_cache_view * view) {
    vemba_kv_cache_view_fill(ctx->kv_self, *view);
}
