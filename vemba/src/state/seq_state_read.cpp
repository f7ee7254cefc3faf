// Restoring the state of one sequence into any sequence id. The destination is emptied first;
// the whole state is then checked against what remains and against this cache, and only a state
// that fits is placed, as one run of fresh cells.
#include "log.h"
#include "state/state.h"

#include "tezo-backend.h"

#include <vector>

namespace {

// Restores a sequence in two passes over one source. The reader goes through the blob once, checks
// the header and each layer's section against this cache, and skips the row data while noting its
// offsets in the plan. Placing then asks the cache for a run of cells and seeks back to those
// offsets to copy the rows, so a state that fails a check takes up no cells. The restore function
// drives both passes and empties the destination before the first one and again when copying
// throws.
struct seq_plan {
    uint32_t             cell_count = 0;
    std::vector<int32_t> pos;
    std::vector<size_t>  k_at;  // per layer, the source offset of its rows
    std::vector<size_t>  v_at;
    size_t               end = 0;
};

class seq_reader {
public:
    seq_reader(vemba_context & ctx, vemba_byte_source & src, const char * fn) : ctx_(ctx), src_(src), fn_(fn) {}

    // Consumes the fields in the order the writer emits them: size_t width, cell count, layer
    // count, value width, positions, key sections, value sections. On success the source stands at
    // the end of the state; on false the plan may be half filled and must not be placed.
    bool read(seq_plan & plan) {
        const vemba_kv_cache & kv = ctx_.kv_self;
        const vemba_hparams & hp = ctx_.model.hparams;
        uint32_t size_t_width = 0, n_layer = 0, v_width = 0;
        if (!src_.read_value(size_t_width)) {
            return truncated("the header");
        }
        // A state written where size_t has 4 bytes carries a 4 here and is refused.
        if (size_t_width != sizeof(uint64_t)) {
            VEMBA_LOG_ERROR("%s: size_t size mismatch\n", fn_);
            return false;
        }
        if (!src_.read_value(plan.cell_count) || !src_.read_value(n_layer)) {
            return truncated("the header");
        }
        if (n_layer != (uint32_t) kv.k_l.size()) {
            VEMBA_LOG_ERROR("%s: mismatched n_layer (%d != %d)\n", fn_, (int) kv.k_l.size(), (int) n_layer);
            return false;
        }
        if (!src_.read_value(v_width)) {
            return truncated("the header");
        }
        if (v_width != vemba_state_v_width(hp)) {
            VEMBA_LOG_ERROR("%s: mismatched n_embd_v_gqa (%d != %d)\n", fn_, (int) vemba_state_v_width(hp),
                            (int) v_width);
            return false;
        }
        const uint64_t n = plan.cell_count;
        // Bounds the count before it sizes an allocation: a damaged count of 4,000,000,000 would
        // otherwise ask for 16 GB of positions.
        if (n > kv.size) {
            VEMBA_LOG_ERROR("%s: the state holds %u cells, more than this cache's %u\n", fn_, plan.cell_count,
                            kv.size);
            return false;
        }
        plan.pos.resize(n);
        if (!src_.read(plan.pos.data(), n * sizeof(int32_t))) {
            return truncated("the positions");
        }
        for (uint32_t i = 0; i < n; i++) {
            if (plan.pos[i] < 0) {
                VEMBA_LOG_ERROR("%s: cell %u has the negative position %d\n", fn_, i, plan.pos[i]);
                return false;
            }
        }

        for (uint32_t il = 0; il < n_layer; il++) {
            const tezo_tensor * k = kv.k_l[il];
            if (!read_section(plan.k_at, k->type, tezo_row_size(k->type, vemba_state_k_width(hp)), n, il, "key",
                              "row size")) {
                return false;
            }
        }
        for (uint32_t il = 0; il < n_layer; il++) {
            const tezo_tensor * v = kv.v_l[il];
            // With transposed values a cell's row is not contiguous, so the section is measured in
            // single elements: 3 cells of width 4 with 2-byte elements are 12 units, 24 bytes.
            // Since n is 64 bits wide, n * v_width is not cut to 32.
            const bool ok = kv.v_trans
                                ? read_section(plan.v_at, v->type, tezo_type_size(v->type), n * v_width, il, "value",
                                               "element size")
                                : read_section(plan.v_at, v->type, tezo_row_size(v->type, v_width), n, il, "value",
                                               "row size");
            if (!ok) {
                return false;
            }
        }
        plan.end = src_.tell();
        return true;
    }

private:
    vemba_context &     ctx_;
    vemba_byte_source & src_;
    const char *        fn_;

    // Returns false so that a caller can log and fail in one statement. A refused read or skip
    // moves nothing, so the bytes reported are those left where the request was made.
    bool truncated(const char * what) {
        VEMBA_LOG_ERROR("%s: the sequence state ends inside %s (%zu bytes left)\n", fn_, what, src_.remaining());
        return false;
    }

    // One layer's type, unit size and count units of data.
    bool read_section(std::vector<size_t> & at, tezo_type type, uint64_t unit, uint64_t count, uint32_t il,
                      const char * what, const char * unit_name) {
        int32_t stored_type = 0;
        uint64_t stored_unit = 0;
        if (!src_.read_value(stored_type)) {
            return truncated("a layer's type");
        }
        if (stored_type != (int32_t) type) {
            VEMBA_LOG_ERROR("%s: mismatched %s type (%d != %d, layer %d)\n", fn_, what, (int) type, stored_type,
                            (int) il);
            return false;
        }
        if (!src_.read_value(stored_unit)) {
            return truncated("a layer's row size");
        }
        if (stored_unit != unit) {
            VEMBA_LOG_ERROR("%s: mismatched %s %s (%zu != %zu, layer %d)\n", fn_, what, unit_name, (size_t) unit,
                            (size_t) stored_unit, (int) il);
            return false;
        }
        // Taken after the type and unit fields, so it points at the first data byte. Sections are
        // read in layer order, which makes the index in the list the layer number.
        at.push_back(src_.tell());
        // count is at most the cache size times a row width, unit a row: the product fits.
        if (!src_.skip(count * unit)) {
            return truncated("a layer's data");
        }
        return true;
    }
};

// Places the cells as one run and copies their rows. False when no run of free cells is long
// enough, or a file fails underneath; the destination is then empty again.
bool place(vemba_context & ctx, vemba_byte_source & src, const seq_plan & plan, int32_t dest_seq_id,
           const char * fn) {
    vemba_kv_cache & kv = ctx.kv_self;
    const uint32_t n = plan.cell_count;
    // An empty state asks for no cells and leaves the source at its end like any other; the checks
    // on plan.pos[0] below need at least one cell.
    if (n == 0) {
        src.seek(plan.end);
        return true;
    }
    std::vector<int32_t>   n_seq(n, 1);
    std::vector<int32_t>   seq(n, dest_seq_id);
    std::vector<int32_t *> seq_ptrs(n);
    // Each cell belongs to one sequence, so each pointer leads to a list of one id. The vectors
    // must outlive the slot search, because the batch only points into them.
    for (uint32_t i = 0; i < n; i++) {
        seq_ptrs[i] = &seq[i];
    }
    vemba_batch batch = {};
    batch.n_tokens = (int32_t) n;
    batch.pos = const_cast<int32_t *>(plan.pos.data());
    batch.n_seq_id = n_seq.data();
    batch.seq_id = seq_ptrs.data();
    if (!vemba_kv_cache_find_slot(kv, batch)) {
        VEMBA_LOG_ERROR("%s: failed to find available cells in kv cache\n", fn);
        return false;
    }
    // The run found starts at kv.head. The asserts check its first and last cell against the plan,
    // since the rows are copied to h and up in the plan's order.
    const uint32_t h = kv.head;
    TEZO_ASSERT(h + n <= kv.size);
    TEZO_ASSERT(kv.cells[h].pos == plan.pos[0] && kv.cells[h + n - 1].pos == plan.pos[n - 1]);
    TEZO_ASSERT(kv.cells[h].has_seq_id(dest_seq_id) && kv.cells[h + n - 1].has_seq_id(dest_seq_id));
    for (uint32_t i = h; i < h + n; i++) {
        kv.cells[i].delta = 0;  // fresh cells: no shift of an earlier occupant applies to them
    }

    const vemba_hparams & hp = ctx.model.hparams;
    const uint32_t v_width = vemba_state_v_width(hp);
    std::vector<uint8_t> staging;
    bool ok = true;
    for (size_t il = 0; ok && il < kv.k_l.size(); il++) {
        tezo_tensor * k = kv.k_l[il];
        const uint64_t row = tezo_row_size(k->type, vemba_state_k_width(hp));
        // The reader left the source at the end of the state, and type and unit fields lie between
        // the sections, so each layer needs its own seek.
        src.seek(plan.k_at[il]);
        // With h = 10, n = 3 and rows of 256 bytes, 768 bytes go to offset 2560.
        ok = src.read_into_tensor(k, (size_t) (h * row), (size_t) (n * row), staging);
    }
    for (size_t il = 0; ok && il < kv.v_l.size(); il++) {
        tezo_tensor * v = kv.v_l[il];
        src.seek(plan.v_at[il]);
        if (!kv.v_trans) {
            const uint64_t row = tezo_row_size(v->type, v_width);
            ok = src.read_into_tensor(v, (size_t) (h * row), (size_t) (n * row), staging);
        } else {
            const uint64_t elt = tezo_type_size(v->type);
            // Each of the v_width components has its own stretch of kv.size elements, and the run
            // fills n neighbours in each. With size 512, h = 10, n = 3 and 2-byte elements, 6-byte
            // pieces go to offsets 20, 1044, 2068 and so on.
            ok = src.read_pieces_into_tensor(v, (size_t) ((uint64_t) h * elt), (size_t) ((uint64_t) kv.size * elt),
                                             (size_t) (n * elt), v_width, staging);
        }
    }
    if (!ok) {
        VEMBA_LOG_ERROR("%s: the sequence's cache data could not be read\n", fn);
        // The cells already carry the sequence id while their rows are incomplete, so they must be
        // given up.
        vemba_kv_cache_seq_rm(kv, dest_seq_id, -1, -1);
        return false;
    }
    src.seek(plan.end);
    return true;
}

} // namespace

// Returns the bytes the state took up, or 0 on failure; the header alone has 16 bytes, so an
// accepted state never gives 0. The source may start at any position, and fn serves only to label
// messages.
size_t vemba_state_seq_restore(vemba_context & ctx, vemba_byte_source & src, int32_t dest_seq_id, bool exact,
                               const char * fn) {
    vemba_synchronize(&ctx);
    vemba_kv_cache & kv = ctx.kv_self;
    if (kv.recurrent) {
        VEMBA_LOG_ERROR("%s: a recurrent cache has no per-sequence state\n", fn);
        return 0;
    }
    if (dest_seq_id < 0) {
        VEMBA_LOG_ERROR("%s: invalid destination sequence id %d\n", fn, dest_seq_id);
        return 0;
    }
    // Whatever the state turns out to be, the destination's former cells are gone.
    vemba_kv_cache_seq_rm(kv, dest_seq_id, -1, -1);

    const size_t start = src.tell();
    seq_plan plan;
    seq_reader reader(ctx, src, fn);
    if (!reader.read(plan)) {
        return 0;
    }
    // Checked before placing, while the source still stands at the end of the state, so a state
    // refused here takes no cells.
    if (exact && src.remaining() > 0) {
        VEMBA_LOG_ERROR("%s: %zu bytes follow the sequence state\n", fn, src.remaining());
        return 0;
    }
    // A file source can throw halfway through the rows, when the cells are already assigned. They
    // are removed before the exception goes on to the caller.
    try {
        if (!place(ctx, src, plan, dest_seq_id, fn)) {
            return 0;
        }
    } catch (...) {
        vemba_kv_cache_seq_rm(kv, dest_seq_id, -1, -1);
        throw;
    }
    return plan.end - start;
}

// Bytes after the state are allowed here, and the return value tells the caller where the state
// ended.
size_t vemba_state_seq_set_data(vemba_context * ctx, const uint8_t * src, size_t size, int32_t dest_seq_id) {
    vemba_memory_source source(src, size);
    return vemba_state_seq_restore(*ctx, source, dest_seq_id, false, "vemba_state_seq_set_data");
}
