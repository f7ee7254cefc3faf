// Bookkeeping of the cache cells: the slot search and the sequence operations. None of them
// touches tensor data; shifts and copies are recorded in the cells and carried out by the next
// maintenance pass.
#include "context/kv_cache.h"
#include "log.h"

#include "tezo-backend.h"

#include <algorithm>
#include <limits>

namespace {

// Finds room for batches in the cache and edits which sequences hold which positions. Placement
// splits on cache.recurrent: attention caches search for a run of free cells, while recurrent ones
// use the sequence id as the cell index. Most range edits normalise their bounds first, then walk
// the cells. Throughout, used has to equal the number of cells with a position of 0 or more,
// because the defragmentation plan sizes its prefix by it. The edits that free cells also move
// head back, so that the next search starts where there is room.
struct pos_range {
    int32_t p0;
    int32_t p1;
    // Half-open: [2, 5) holds 2, 3 and 4.
    bool contains(int32_t pos) const { return pos >= p0 && pos < p1; }
};

// A negative bound means open-ended, so (-1, -1) runs from 0 to the largest int32_t. p0 is never
// negative afterwards, which keeps empty cells, at position -1, out of every range.
pos_range normalise(int32_t p0, int32_t p1) {
    return { p0 < 0 ? 0 : p0, p1 < 0 ? std::numeric_limits<int32_t>::max() : p1 };
}

// A recurrent cache's state of the sequence, when the sequence holds it and its position lies
// in range; else null.
vemba_kv_cell * own_state_in_range(vemba_kv_cache & cache, int32_t seq_id, const pos_range & r) {
    if (seq_id < 0 || (uint32_t) seq_id >= cache.size) {
        return nullptr;
    }
    vemba_kv_cell & cell = cache.cells[seq_id];
    return cell.has_seq_id(seq_id) && r.contains(cell.pos) ? &cell : nullptr;
}

// The count is corrected before pos is overwritten, and only for a cell in use, so calling this on
// an empty cell changes no count.
void free_cell(vemba_kv_cache & cache, vemba_kv_cell & cell) {
    if (cell.pos >= 0) {
        cache.used--;
    }
    cell.pos = -1;
    cell.seq_id.clear();
}

bool find_slot_attention(vemba_kv_cache & cache, const vemba_batch & batch) {
    const uint32_t n_tokens = (uint32_t) batch.n_tokens;
    // This check also lets the search below end: a batch no larger than the cache always fits the
    // bounds test once head is 0.
    if (n_tokens > cache.size) {
        VEMBA_LOG_ERROR("%s: n_tokens=%d > n_ctx=%d\n", "vemba_kv_cache_find_slot", (int) n_tokens, (int) cache.size);
        return false;
    }
    uint32_t n_tested = 0;
    while (true) {
        // The run may not wrap around the end. With 8 cells, head 6 and 3 tokens, the last 2 cells
        // count as tested and the search goes on from 0.
        if (cache.head + n_tokens > cache.size) {
            n_tested += cache.size - cache.head;
            cache.head = 0;
            continue;
        }
        bool found = true;
        for (uint32_t i = 0; i < n_tokens; i++) {
            if (cache.cells[cache.head + i].pos >= 0) {
                found = false;
                // No run starting at or before the occupied cell can work, so the search jumps
                // past it. If head is 0 and cell 1 is taken, head becomes 2 and n_tested grows by
                // 2.
                cache.head += i + 1;
                n_tested += i + 1;
                break;
            }
        }
        if (found) {
            break;
        }
        if (n_tested >= cache.size) {
            return false;
        }
    }
    for (uint32_t i = 0; i < n_tokens; i++) {
        vemba_kv_cell & cell = cache.cells[cache.head + i];
        cell.pos = batch.pos[i];
        for (int32_t j = 0; j < batch.n_seq_id[i]; j++) {
            cell.seq_id.insert(batch.seq_id[i][j]);
        }
    }
    // Counts cells, not memberships: a token shared by three sequences adds one.
    cache.used += n_tokens;
    return true;
}

// Every sequence id is checked before any cell changes, so a refused batch leaves the cache as it
// was.
bool find_slot_recurrent(vemba_kv_cache & cache, const vemba_batch & batch) {
    // The bounds start out inverted, so in a cache of two or more cells a batch that names no
    // sequence leaves max below min and is refused.
    uint32_t min = cache.size - 1;
    uint32_t max = 0;
    for (int32_t i = 0; i < batch.n_tokens; i++) {
        for (int32_t j = 0; j < batch.n_seq_id[i]; j++) {
            // The cast turns a negative id into a huge number, so the one comparison below rejects
            // it too.
            const uint32_t s = (uint32_t) batch.seq_id[i][j];
            if (s >= cache.size) {
                VEMBA_LOG_ERROR("%s: seq_id=%d >= kv_size=%d Try using a bigger --parallel value\n",
                                "vemba_kv_cache_find_slot", batch.seq_id[i][j], (int) cache.size);
                return false;
            }
            min = std::min(min, s);
            max = std::max(max, s);
        }
    }
    if (max < min) {
        return false;
    }
    for (int32_t i = 0; i < batch.n_tokens; i++) {
        const int32_t pos = batch.pos[i];
        for (int32_t j = 0; j < batch.n_seq_id[i]; j++) {
            const int32_t s = batch.seq_id[i][j];
            vemba_kv_cell & cell = cache.cells[s];
            // A gap is only logged and the batch still goes through. An empty state sits at -1, so
            // its first expected position is 0.
            if (pos != cell.pos + 1) {
                VEMBA_LOG_WARN("%s: non-consecutive token position %d after %d for sequence %d\n",
                               "vemba_kv_cache_find_slot", pos, cell.pos, s);
            }
            // Tested before pos is overwritten, so a state with several tokens in the batch is
            // counted once.
            if (cell.pos < 0 && pos >= 0) {
                cache.used++;
            }
            cell.pos = pos;
        }
    }
    // The span may take in states the batch does not name: sequences 2 and 5 give head 2 and n 4.
    cache.head = min;
    cache.n = max - min + 1;
    return true;
}

} // namespace

vemba_kv_cache::~vemba_kv_cache() {
    // The cache owns both the tensor headers and their data. Copying is deleted in the class, so
    // each is freed once.
    for (tezo_context * ctx : ctxs) {
        tezo_free(ctx);
    }
    for (tezo_backend_buffer * buf : bufs) {
        tezo_backend_buffer_free(buf);
    }
}

size_t vemba_kv_cache::total_size() const {
    size_t size = 0;
    for (tezo_backend_buffer * buf : bufs) {
        size += tezo_backend_buffer_get_size(buf);
    }
    return size;
}

void vemba_kv_cache_reset_cells(vemba_kv_cache & cache, uint32_t size, bool recurrent) {
    cache.has_shift = false;
    cache.do_defrag = false;
    cache.do_copy   = false;
    cache.recurrent = recurrent;
    cache.head = 0;
    cache.size = size;
    cache.used = 0;
    cache.n    = 0;
    // Clearing first makes resize build every cell afresh; resize alone would keep the old
    // contents of the surviving cells.
    cache.cells.clear();
    cache.cells.resize(size);
    if (recurrent) {
        // A cell's default source is 0, which would make every state a copy of the first one at
        // the next copy.
        for (uint32_t i = 0; i < size; i++) {
            cache.cells[i].src = (int32_t) i;
        }
    }
}

bool vemba_kv_cache_find_slot(vemba_kv_cache & cache, const vemba_batch & batch) {
    return cache.recurrent ? find_slot_recurrent(cache, batch) : find_slot_attention(cache, batch);
}

// Walking from the end, it can stop at the first cell in use, whatever holes lie below. With cells
// 0 and 4 in use the result is 5.
uint32_t vemba_kv_cache_cell_max(const vemba_kv_cache & cache) {
    for (uint32_t i = cache.size; i > 0; i--) {
        const vemba_kv_cell & cell = cache.cells[i - 1];
        if (cell.pos >= 0 && !cell.is_empty()) {
            return i;
        }
    }
    return 0;
}

void vemba_kv_cache_clear_cells(vemba_kv_cache & cache) {
    for (vemba_kv_cell & cell : cache.cells) {
        cell.pos = -1;
        cell.seq_id.clear();
    }
    cache.head = 0;
    cache.used = 0;
}

bool vemba_kv_cache_seq_rm(vemba_kv_cache & cache, int32_t seq_id, int32_t p0, int32_t p1) {
    const pos_range r = normalise(p0, p1);
    if (cache.recurrent) {
        // A state holds its whole history: it can be dropped, never cut.
        if (seq_id >= (int64_t) cache.size) {
            return false;
        }
        if (seq_id >= 0) {
            const int32_t pos = cache.cells[seq_id].pos;
            // Refuses a range that would split the history. For a state at position 9, [5, max)
            // and [0, 5) are refused, while [0, 10) drops it and [10, max) leaves it alone.
            if ((0 < r.p0 && r.p0 <= pos) || (0 < r.p1 && r.p1 <= pos)) {
                return false;
            }
        } else if (r.p0 != r.p1 && !(r.p0 == 0 && r.p1 == std::numeric_limits<int32_t>::max())) {
            // For all sequences at once, only the full range or an empty one is accepted.
            return false;
        }
    }
    // The value cache.size stands for no cell freed yet.
    uint32_t new_head = cache.size;
    for (uint32_t i = 0; i < cache.size; i++) {
        vemba_kv_cell & cell = cache.cells[i];
        if (!r.contains(cell.pos)) {
            continue;
        }
        if (seq_id < 0) {
            cell.seq_id.clear();
        } else if (cell.has_seq_id(seq_id)) {
            cell.seq_id.erase(seq_id);
        } else {
            continue;
        }
        // A cell other sequences still share stays in use; it is freed only when its last one
        // leaves.
        if (cell.is_empty()) {
            free_cell(cache, cell);
            if (new_head == cache.size) {
                new_head = i;
            }
        }
    }
    // Head only ever moves back here: from 20, a first freed cell at 8 pulls it to 8, but one at
    // 30 leaves it.
    if (new_head != cache.size && new_head < cache.head) {
        cache.head = new_head;
    }
    return true;
}

void vemba_kv_cache_seq_cp(vemba_kv_cache & cache, int32_t seq_id_src, int32_t seq_id_dst, int32_t p0, int32_t p1) {
    if (seq_id_src == seq_id_dst) {
        return;
    }
    if (cache.recurrent) {
        // The destination state becomes a copy of the source's; the data moves at the next pass.
        if ((uint32_t) seq_id_dst < cache.size && (uint32_t) seq_id_src < cache.size) {
            // Follows a copy still pending. After 0 is copied to 1, copying 1 to 2 must read from
            // 0, because state 1 does not hold the data yet. The position range plays no part for
            // states.
            const int32_t s = cache.cells[seq_id_src].src;
            TEZO_ASSERT((uint32_t) s < cache.size);
            vemba_kv_cell & dst = cache.cells[seq_id_dst];
            const vemba_kv_cell & src = cache.cells[s];
            dst.src = s;
            if (src.has_seq_id(s)) {
                dst.seq_id.insert(seq_id_dst);
            } else {
                dst.seq_id.erase(seq_id_dst);
            }
            cache.do_copy = true;
            // The destination state comes into use (or out of it) with the copied position, and
            // the count of states in use follows.
            if (dst.pos < 0 && src.pos >= 0) {
                cache.used++;
            } else if (dst.pos >= 0 && src.pos < 0) {
                cache.used--;
            }
            // Set last, as the count above compares the old position.
            dst.pos = src.pos;
        }
        return;
    }
    const pos_range r = normalise(p0, p1);
    cache.head = 0;
    for (vemba_kv_cell & cell : cache.cells) {
        // The sequences share the cell from now on, so no cell is taken and used stays the same.
        if (cell.has_seq_id(seq_id_src) && r.contains(cell.pos)) {
            cell.seq_id.insert(seq_id_dst);
        }
    }
}

void vemba_kv_cache_seq_keep(vemba_kv_cache & cache, int32_t seq_id) {
    uint32_t new_head = cache.size;
    for (uint32_t i = 0; i < cache.size; i++) {
        vemba_kv_cell & cell = cache.cells[i];
        if (!cell.has_seq_id(seq_id)) {
            // Cells that were already empty pass through here too, so new_head is the first cell
            // without the sequence, not just the first one newly freed.
            free_cell(cache, cell);
            if (new_head == cache.size) {
                new_head = i;
            }
        } else {
            cell.seq_id.clear();
            cell.seq_id.insert(seq_id);
        }
    }
    if (new_head != cache.size && new_head < cache.head) {
        cache.head = new_head;
    }
}

void vemba_kv_cache_seq_add(vemba_kv_cache & cache, int32_t seq_id, int32_t p0, int32_t p1, int32_t delta) {
    if (delta == 0) {
        return;
    }
    const pos_range r = normalise(p0, p1);
    if (cache.recurrent) {
        // Only the position changes for a state; no shift is recorded for the maintenance pass.
        if (vemba_kv_cell * cell = own_state_in_range(cache, seq_id, r)) {
            cell->pos += delta;
        }
        return;
    }
    uint32_t new_head = cache.size;
    for (uint32_t i = 0; i < cache.size; i++) {
        vemba_kv_cell & cell = cache.cells[i];
        if (!cell.has_seq_id(seq_id) || !r.contains(cell.pos)) {
            continue;
        }
        cache.has_shift = true;
        cell.pos += delta;
        // Shifts add up until they are applied: moving position 10 by -4 and then by -2 leaves pos
        // 4 and delta -6. Sequences sharing the cell move with it.
        cell.delta += delta;
        // Freed by hand, because free_cell would see the already negative pos and leave used too
        // high.
        if (cell.pos < 0) {
            cache.used--;
            cell.pos = -1;
            cell.seq_id.clear();
            if (new_head == cache.size) {
                new_head = i;
            }
        }
    }
    // A search from the first freed cell finds the room at once; with nothing freed it starts
    // over from the front.
    cache.head = new_head != cache.size ? new_head : 0;
}

void vemba_kv_cache_seq_div(vemba_kv_cache & cache, int32_t seq_id, int32_t p0, int32_t p1, int d) {
    if (d == 1) {
        return;
    }
    if (d < 1) {
        // Positions divided by zero are undefined and a negative divisor would give occupied
        // cells negative positions, which every other operation reads as empty.
        VEMBA_LOG_ERROR("%s: invalid divisor %d, positions left unchanged\n", "vemba_kv_cache_seq_div", d);
        return;
    }
    const pos_range r = normalise(p0, p1);
    if (cache.recurrent) {
        if (vemba_kv_cell * cell = own_state_in_range(cache, seq_id, r)) {
            cell->pos /= d;
        }
        return;
    }
    for (vemba_kv_cell & cell : cache.cells) {
        if (!cell.has_seq_id(seq_id) || !r.contains(cell.pos)) {
            continue;
        }
        cache.has_shift = true;
        const int32_t old_pos = cell.pos;
        // Positions in range are not negative, so the division rounds down and no cell is freed.
        // With d = 2, position 7 becomes 3 and delta drops by 4; position 6 also becomes 3.
        cell.pos = old_pos / d;
        cell.delta += cell.pos - old_pos;
    }
}

// A result of 0 can mean either that the sequence is absent or that its highest position is 0.
int32_t vemba_kv_cache_seq_pos_max(const vemba_kv_cache & cache, int32_t seq_id) {
    int32_t result = 0;
    for (const vemba_kv_cell & cell : cache.cells) {
        if (cell.has_seq_id(seq_id)) {
            result = std::max(result, cell.pos);
        }
    }
    return result;
}

// Counts memberships, unlike used: one cell shared by three sequences adds 3.
int32_t vemba_kv_cache_token_count(const vemba_kv_cache & cache) {
    int32_t count = 0;
    for (const vemba_kv_cell & cell : cache.cells) {
        count += (int32_t) cell.seq_id.size();
    }
    return count;
}
