// The inspection view of the cache: a caller-owned snapshot of every cell's position and
// sequences, with the counts a display shows.
#include "context/context.h"
#include "context/kv_cache.h"
#include "log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Cells whose ids all lie below 8 take their ids from a table of every such set: ascending,
// padded with -1 to SMALL_ROW entries, with their count. The view of a long cache is mostly such
// cells, and copying a fixed row costs far less than taking the bits apart.
constexpr int32_t SMALL_ROW = 8;

struct small_sets {
    int32_t ids[256][SMALL_ROW];
    int32_t count[256];
    small_sets() {
        for (int m = 0; m < 256; m++) {
            int32_t k = 0;
            for (int b = 0; b < 8; b++) {
                if ((m >> b) & 1) {
                    ids[m][k++] = b;
                }
            }
            count[m] = k;
            for (; k < SMALL_ROW; k++) {
                ids[m][k] = -1;
            }
        }
    }
};

const small_sets & small_set_table() {
    static const small_sets table;
    return table;
}

} // namespace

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
        // SMALL_ROW ids of slack: the fast path below writes whole rows of the table, the tail of
        // each landing in the next cell's slots before that cell writes its own.
        p = realloc(view.cells_sequences, sizeof(int32_t) * ((size_t) n_seq_max * n_cells + SMALL_ROW));
        TEZO_ASSERT(p != nullptr && "Failed to alloc kv_cache_view cells sequences");
        view.cells_sequences = (int32_t *) p;
    }

    int32_t used_cells = 0;
    int32_t token_count = 0;
    int32_t cur = -1;  // first cell of the open run of empty cells, -1 when none is open
    int32_t max_contiguous = 0;
    int32_t max_contiguous_idx = -1;

    // Locals, so that the writes into the view's arrays do not make the loop reload the cache.
    const int32_t size = (int32_t) cache.size;
    const vemba_kv_cell * cells = cache.cells.data();
    vemba_kv_cache_view_cell * view_cells = view.cells;
    int32_t * view_seqs = view.cells_sequences;
    const small_sets & table = small_set_table();
    const bool fast = n_seq_max <= SMALL_ROW;

    for (int32_t i = 0; i < size; i++) {
        const vemba_kv_cell & cell = cells[i];
        view_cells[i].pos = cell.pos + cell.delta;

        // The ids in ascending order, as many as the view keeps, padded with -1; and their count.
        int32_t * seqs = view_seqs + (size_t) i * n_seq_max;
        int32_t n_seq = 0;
        const uint64_t small = cell.seq_id.small_ids();
        if (fast && !cell.seq_id.has_other_ids() && small < 256) {
            memcpy(seqs, table.ids[small], sizeof(table.ids[small]));
            n_seq = table.count[small];
        } else {
            cell.seq_id.for_each([&](int32_t id) {
                if (n_seq < n_seq_max) {
                    seqs[n_seq] = id;
                }
                n_seq++;
            });
            for (int32_t k = n_seq; k < n_seq_max; k++) {
                seqs[k] = -1;
            }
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
