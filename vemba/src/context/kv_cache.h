// The key-value cache of a context: a fixed number of cells shared by any number of sequences,
// and per layer one K and one V tensor holding a row per cell. In a recurrent cache cell s is the
// state of sequence s instead. The bookkeeping below works on the cells alone; the tensors are
// created with the context and changed only by graphs.
#pragma once

#include "context/seq_set.h"
#include "vemba.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct tezo_backend_buffer;
struct vemba_model;

struct vemba_kv_cell {
    int32_t pos   = -1;  // -1: empty
    int32_t delta = 0;   // position shift not yet applied to the cell's key
    int32_t src   = 0;   // recurrent caches: the cell whose state this one takes at the next copy

    vemba_seq_set seq_id;

    bool has_seq_id(int32_t id) const { return seq_id.contains(id); }
    bool is_empty() const { return seq_id.empty(); }
};

struct vemba_kv_cache {
    vemba_kv_cache() = default;
    vemba_kv_cache(const vemba_kv_cache &) = delete;
    vemba_kv_cache & operator=(const vemba_kv_cache &) = delete;
    ~vemba_kv_cache();

    bool has_shift = false;  // some cell has a pending delta
    bool do_defrag = false;  // defragment at the next maintenance pass
    bool do_copy   = false;  // recurrent state copy pending
    bool recurrent = false;  // cells are per-sequence states
    bool v_trans   = true;   // V stored transposed (one row per value dimension)

    uint32_t head = 0;  // where the next slot search starts
    uint32_t size = 0;  // cells
    uint32_t used = 0;  // cells holding a token
    // Attention: graphs attend cells [window_start, n). Recurrent: the slot search's state cells
    // [head, head + n).
    uint32_t n = 0;
    // The first cell a micro-batch attends: the window begins at the first cell of one of its
    // sequences (rounded down as n is rounded up), not at cell 0. The cells of other sequences
    // are masked out anyway; a server's idle slots keep theirs for reuse, and skipping the run
    // of them before the batch's own saves every token attention over them.
    uint32_t window_start = 0;

    tezo_type type_k = TEZO_TYPE_F16;
    tezo_type type_v = TEZO_TYPE_F16;

    std::vector<vemba_kv_cell> cells;

    std::vector<tezo_tensor *> k_l;  // per layer, (K row width x size) elements
    std::vector<tezo_tensor *> v_l;

    std::vector<tezo_context *>        ctxs;  // tensor headers, one per buffer type
    std::vector<tezo_backend_buffer *> bufs;  // tensor data, one per buffer type

    // Bytes of every cache buffer.
    size_t total_size() const;
};

// Empties the cell list and refills it with size empty cells (in a recurrent cache every cell's
// source is its own index); resets head, used, n and the flags. Creates no tensors.
void vemba_kv_cache_reset_cells(vemba_kv_cache & cache, uint32_t size, bool recurrent);

// Places the batch, whose pos, n_seq_id and seq_id arrays must all be set. Attention caches: a
// run of n_tokens free cells from head (wrapping to 0), given the tokens' positions and
// sequences; head stays at the run's first cell. Recurrent caches: each token's sequences name
// their state cells; [head, head + n) becomes the span they cover. False when there is no room
// or a sequence id names no cell; the cells are then as they were.
bool vemba_kv_cache_find_slot(vemba_kv_cache & cache, const vemba_batch & batch);

// 1 + the index of the last cell that holds a token, 0 when none does.
uint32_t vemba_kv_cache_cell_max(const vemba_kv_cache & cache);

// The cache-level sequence operations behind the public ones (see vemba.h).
void    vemba_kv_cache_clear_cells(vemba_kv_cache & cache);
bool    vemba_kv_cache_seq_rm(vemba_kv_cache & cache, int32_t seq_id, int32_t p0, int32_t p1);
void    vemba_kv_cache_seq_cp(vemba_kv_cache & cache, int32_t seq_id_src, int32_t seq_id_dst, int32_t p0, int32_t p1);
void    vemba_kv_cache_seq_keep(vemba_kv_cache & cache, int32_t seq_id);
void    vemba_kv_cache_seq_add(vemba_kv_cache & cache, int32_t seq_id, int32_t p0, int32_t p1, int32_t delta);
void    vemba_kv_cache_seq_div(vemba_kv_cache & cache, int32_t seq_id, int32_t p0, int32_t p1, int d);
int32_t vemba_kv_cache_seq_pos_max(const vemba_kv_cache & cache, int32_t seq_id);
int32_t vemba_kv_cache_token_count(const vemba_kv_cache & cache);

// Refreshes a view from the cells (the body of vemba_kv_cache_view_update).
void vemba_kv_cache_view_fill(const vemba_kv_cache & cache, vemba_kv_cache_view & view);

// The moves of one defragmentation: ids[i] is where cell i goes (ids[i] == i or == ids.size():
// it stays). Planning moves the cells' bookkeeping at once; the graph built from ids moves the
// data. Contiguous blocks are counted in n_moves, at most what one graph of 8192 nodes can copy
// for n_layer layers.
struct vemba_defrag_plan {
    std::vector<uint32_t> ids;
    uint32_t              n_moves = 0;
};
vemba_defrag_plan vemba_kv_cache_defrag_plan(vemba_kv_cache & cache, uint32_t n_layer);
// The most blocks one defragmentation graph moves for n_layer layers.
uint32_t vemba_kv_cache_defrag_max_moves(uint32_t n_layer);
