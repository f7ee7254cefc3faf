// Restoring the whole state of a context. A first pass reads and checks every field of the blob
// against what remains of it and against this context, keeping only positions and the small
// fields; a second pass, reached only when the whole blob fits, writes the context.
#include "log.h"
#include "state/rng_text.h"
#include "state/state.h"

#include "tezo-backend.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the first pass learnt of a blob that fits the context.
struct state_plan {
    std::mt19937 rng;

    std::vector<int32_t> output_pos;  // batch position of each output row
    // Both counts are numbers of floats, not of rows.
    uint64_t n_logits = 0;
    uint64_t n_embd   = 0;
    size_t   logits_at = 0;  // source offsets of the float arrays and the layer data
    size_t   embd_at   = 0;
    size_t   layers_at = 0;

    uint32_t kv_head = 0;
    uint64_t kv_buf_size = 0;

    // The ids of a cell are the next n_ids entries of the shared list. Counts of 2, 0 and 1 mean
    // that the first cell owns entries 0 and 1, the second none and the third entry 2.
    struct cell {
        int32_t  pos;
        uint32_t n_ids;
    };
    std::vector<cell>    cells;
    std::vector<int32_t> ids;  // every cell's ids, one after the other

    // Source offset just past the last cell. It gives the number of bytes consumed and the place
    // where the source is left after a restore.
    size_t end = 0;
};

// Walks the blob once from front to back and writes only to the plan. Large arrays are skipped,
// with their offsets noted, so a refusal at any field leaves the context untouched.
class plan_reader {
public:
    plan_reader(vemba_context & ctx, vemba_byte_source & src, const char * fn) : ctx_(ctx), src_(src), fn_(fn) {}

    // The order is the layout of the blob: each step starts where the one before it stopped. The
    // short circuit ends the pass at the first refusal, and later steps rely on values that
    // earlier ones have checked.
    bool read(state_plan & plan) {
        return read_rng(plan) && read_outputs(plan) && read_cache_header(plan) && read_cells(plan);
    }

private:
    vemba_context &     ctx_;
    vemba_byte_source & src_;
    const char *        fn_;

    // Returns false so that a caller can log and refuse in one return statement.
    bool truncated(const char * what) {
        VEMBA_LOG_ERROR("%s: the state ends inside %s (%zu bytes left)\n", fn_, what, src_.remaining());
        return false;
    }

    bool read_rng(state_plan & plan) {
        uint64_t len = 0;
        if (!src_.read_value(len)) {
            return truncated("the random generator's length");
        }
        // The length is held against the fixed limit and then against what remains, both before
        // the string is allocated. That is also why the result of the read below needs no test.
        if (len > VEMBA_MAX_RNG_STATE) {
            VEMBA_LOG_ERROR("%s: the random generator's text is %llu bytes, more than %zu\n", fn_,
                            (unsigned long long) len, VEMBA_MAX_RNG_STATE);
            return false;
        }
        if (len > src_.remaining()) {
            return truncated("the random generator's text");
        }
        std::string text(len, '\0');
        src_.read(text.data(), len);
        if (!vemba_rng_from_text(text.data(), text.size(), plan.rng)) {
            VEMBA_LOG_ERROR("%s: the random generator's text is not a generator state\n", fn_);
            return false;
        }
        return true;
    }

    // The float count of an output array: at most capacity, and present in full.
    bool read_floats(uint64_t & count, size_t & at, uint64_t capacity, const char * what) {
        if (!src_.read_value(count)) {
            return truncated(what);
        }
        // The comparison comes before the multiplication by the float size. A stored count of 2^62
        // would otherwise wrap to 0 bytes in 64 bits and pass as present.
        if (count > capacity) {
            VEMBA_LOG_ERROR("%s: the state holds %llu %s values, more than this context's %llu\n", fn_,
                            (unsigned long long) count, what, (unsigned long long) capacity);
            return false;
        }
        // Only the offset is kept; apply seeks back to it and reads the floats straight into the
        // context's buffer.
        at = src_.tell();
        if (!src_.skip(count * sizeof(float))) {
            return truncated(what);
        }
        return true;
    }

    bool read_outputs(state_plan & plan) {
        const vemba_cparams & cparams = ctx_.cparams;
        const vemba_hparams & hp = ctx_.model.hparams;
        uint64_t n_outputs = 0;
        if (!src_.read_value(n_outputs)) {
            return truncated("the output count");
        }
        // Bounds the allocation of the position list as well as the number of rows.
        if (n_outputs > cparams.n_batch) {
            VEMBA_LOG_ERROR("%s: the state has %llu outputs, more than n_batch = %u\n", fn_,
                            (unsigned long long) n_outputs, cparams.n_batch);
            return false;
        }
        plan.output_pos.resize(n_outputs);
        if (!src_.read(plan.output_pos.data(), n_outputs * sizeof(int32_t))) {
            return truncated("the output positions");
        }
        for (size_t r = 0; r < n_outputs; r++) {
            // The cast lets one comparison cover both ends: -1 becomes 4294967295 and fails like a
            // position that is too large. apply uses these values as indexes into output_ids, so
            // none outside the batch may get through.
            if ((uint32_t) plan.output_pos[r] >= cparams.n_batch) {
                VEMBA_LOG_ERROR("%s: output %zu comes from batch position %d, outside [0, %u)\n", fn_, r,
                                plan.output_pos[r], cparams.n_batch);
                return false;
            }
        }
        // The capacities vemba_output_reserve will give for this many outputs.
        const uint64_t rows = std::max<uint64_t>(n_outputs, cparams.n_seq_max);
        // An array this context does not keep gets capacity 0, so a blob that carries values for
        // it is refused, while an empty array passes. With 1 output and n_seq_max = 4, the logits
        // may hold up to 4 * n_vocab values.
        const bool has_logits = cparams.causal_attn;
        const bool has_embd =
            cparams.embeddings && (hp.causal_attn || cparams.pooling_type == VEMBA_POOLING_TYPE_NONE);
        return read_floats(plan.n_logits, plan.logits_at, has_logits ? rows * hp.n_vocab : 0, "logits") &&
               read_floats(plan.n_embd, plan.embd_at, has_embd ? rows * hp.n_embd : 0, "embeddings");
    }

    bool read_cache_header(state_plan & plan) {
        const vemba_kv_cache & kv = ctx_.kv_self;
        uint64_t kv_buf_size = 0;
        uint32_t kv_head = 0, kv_size = 0, kv_used = 0, v_trans = 0;
        // The fields come in the order in which write_cache stores them. kv_used is read only to
        // move past it.
        if (!src_.read_value(kv_buf_size) || !src_.read_value(kv_head) || !src_.read_value(kv_size) ||
            !src_.read_value(kv_used) || !src_.read_value(v_trans)) {
            return truncated("the cache header");
        }
        // The layout decides how the V bytes are ordered in the blob, and nothing here converts
        // one into the other, so a difference has to be refused.
        if (kv.v_trans != (v_trans != 0)) {
            VEMBA_LOG_ERROR("%s: the state was saved with V %s, this cache stores it %s (flash attention "
                            "differs)\n", fn_, v_trans ? "transposed" : "not transposed",
                            kv.v_trans ? "transposed" : "not transposed");
            return false;
        }
        if (kv_head > kv.size) {
            VEMBA_LOG_ERROR("%s: the state holds %u cells, more than this cache's %u\n", fn_, kv_head, kv.size);
            return false;
        }
        // A different cache size is only reported. What matters is that kv_head cells fit, since
        // row strides are computed from this cache's own size when the data is loaded.
        if (kv_size != kv.size) {
            VEMBA_LOG_INFO("%s: state contains %d KV cells, was saved with kv_size=%d, but is loaded with kv_size=%d "
                           "(fine, but different)\n", fn_, (int) kv_head, (int) kv_size, (int) kv.size);
        }
        // Recomputes the size that the writer stores for this many cells, from this cache's types
        // and widths. One layer with 3 cells, widths of 8 and 2-byte values takes 48 bytes for K
        // and 48 for V, so 96 must be stored. The data has no markers between layers, so this
        // total is the check that its pieces will line up.
        uint64_t expected = 0;
        const vemba_hparams & hp = ctx_.model.hparams;
        for (size_t il = 0; il < kv.k_l.size(); il++) {
            expected += tezo_row_size(kv.k_l[il]->type, (int64_t) kv_head * vemba_state_k_width(hp));
            expected += kv.recurrent || !kv.v_trans
                            ? tezo_row_size(kv.v_l[il]->type, (int64_t) kv_head * vemba_state_v_width(hp))
                            : (uint64_t) vemba_state_v_width(hp) * tezo_row_size(kv.v_l[il]->type, kv_head);
        }
        if (kv_buf_size != expected) {
            VEMBA_LOG_ERROR("%s: the state's cache data is %llu bytes, %u cells of this cache take %llu\n", fn_,
                            (unsigned long long) kv_buf_size, kv_head, (unsigned long long) expected);
            return false;
        }
        plan.kv_head = kv_head;
        plan.kv_buf_size = kv_buf_size;
        plan.layers_at = src_.tell();
        if (!src_.skip(kv_buf_size)) {
            return truncated("the cache data");
        }
        return true;
    }

    bool read_cells(state_plan & plan) {
        const vemba_kv_cache & kv = ctx_.kv_self;
        // kv_head was already limited to this cache's size, so this allocation is bounded too.
        plan.cells.resize(plan.kv_head);
        for (uint32_t i = 0; i < plan.kv_head; i++) {
            int32_t pos = 0;
            uint64_t n_ids = 0;
            if (!src_.read_value(pos) || !src_.read_value(n_ids)) {
                return truncated("the cells");
            }
            // Position -1 stands for a free cell, which may not belong to a sequence. A position
            // of 0 or more without sequences is accepted.
            if (pos < -1 || (pos == -1 && n_ids > 0)) {
                VEMBA_LOG_ERROR("%s: cell %u has position %d with %llu sequences\n", fn_, i, pos,
                                (unsigned long long) n_ids);
                return false;
            }
            // Dividing what remains, instead of multiplying n_ids, keeps a huge count from
            // wrapping. The test also precedes the resize, so the list cannot grow beyond what the
            // blob holds, and the read that follows has its bytes.
            if (n_ids > src_.remaining() / sizeof(int32_t)) {
                return truncated("the cells' sequence ids");
            }
            const size_t first = plan.ids.size();
            plan.ids.resize(first + n_ids);
            src_.read(plan.ids.data() + first, n_ids * sizeof(int32_t));
            for (size_t j = first; j < plan.ids.size(); j++) {
                const int32_t id = plan.ids[j];
                // A recurrent cache has one state cell per sequence.
                const bool in_range = id >= 0 && (!kv.recurrent || (uint32_t) id < kv.size);
                // Strictly ascending order also rules out duplicates: 1, 4, 4 is refused at the
                // second 4. The test on first keeps a cell's first id from being compared with the
                // last id of the cell before it.
                if (!in_range || (j > first && id <= plan.ids[j - 1])) {
                    VEMBA_LOG_ERROR("%s: cell %u has sequence id %d %s\n", fn_, i, id,
                                    in_range ? "out of ascending order" : "outside this cache's sequences");
                    return false;
                }
            }
            // The narrowing loses nothing: the ids are distinct and not negative, so a cell has at
            // most 2^31 of them.
            plan.cells[i] = { pos, (uint32_t) n_ids };
        }
        plan.end = src_.tell();
        return true;
    }
};

// Zeroes every byte of the cache that the restored cells do not cover.
void clear_outside(vemba_kv_cache & kv, const vemba_hparams & hp, uint32_t kv_head) {
    // One buffer outside host memory is enough to give up the exact clearing and zero all the
    // buffers. This has to run before read_layers, which then fills in the restored cells.
    bool host = true;
    for (tezo_backend_buffer * buf : kv.bufs) {
        host = host && tezo_backend_buffer_is_host(buf);
    }
    if (!host) {
        for (tezo_backend_buffer * buf : kv.bufs) {
            tezo_backend_buffer_clear(buf, 0);
        }
        return;
    }
    // An empty range is skipped, as happens when the restored cells fill the whole cache.
    const auto clear = [](tezo_tensor * t, size_t from, size_t to) {
        if (to > from) {
            memset((uint8_t *) t->data + from, 0, to - from);
        }
    };
    const uint32_t v_width = vemba_state_v_width(hp);
    for (size_t il = 0; il < kv.k_l.size(); il++) {
        tezo_tensor * k = kv.k_l[il];
        tezo_tensor * v = kv.v_l[il];
        clear(k, tezo_row_size(k->type, (int64_t) kv_head * vemba_state_k_width(hp)), tezo_nbytes(k));
        if (kv.recurrent || !kv.v_trans) {
            clear(v, tezo_row_size(v->type, (int64_t) kv_head * v_width), tezo_nbytes(v));
        } else {
            // Transposed, each V row holds one value for every cell of the cache, so the unused
            // part is a gap at the end of each row. With 8 cells, 3 of them restored, and 2-byte
            // values, the stride is 16 and 6 bytes are used; row 1 is cleared from byte 22 up to
            // 32.
            const size_t stride = tezo_row_size(v->type, kv.size);
            const size_t used = tezo_row_size(v->type, kv_head);
            for (uint32_t j = 0; j < v_width; j++) {
                clear(v, (size_t) j * stride + used, (size_t) (j + 1) * stride);
            }
        }
    }
}

// Reads K and then V of each layer, the order of the writer, and stops at the first read that
// fails. The staging buffer is shared by all tensors.
bool read_layers(vemba_context & ctx, vemba_byte_source & src, const state_plan & plan) {
    vemba_kv_cache & kv = ctx.kv_self;
    const vemba_hparams & hp = ctx.model.hparams;
    const uint32_t k_width = vemba_state_k_width(hp);
    const uint32_t v_width = vemba_state_v_width(hp);
    const uint32_t kv_head = plan.kv_head;
    std::vector<uint8_t> staging;
    // The first pass left the source behind the cells, so it has to go back to the layer data.
    src.seek(plan.layers_at);
    bool ok = true;
    for (size_t il = 0; ok && il < kv.k_l.size(); il++) {
        tezo_tensor * k = kv.k_l[il];
        tezo_tensor * v = kv.v_l[il];
        ok = src.read_into_tensor(k, 0, tezo_row_size(k->type, (int64_t) kv_head * k_width), staging);
        if (kv.recurrent || !kv.v_trans) {
            ok = ok && src.read_into_tensor(v, 0, tezo_row_size(v->type, (int64_t) kv_head * v_width), staging);
        } else {
            // The blob holds the v_width pieces packed one after the other, while in the tensor
            // they start one stride apart. The stride comes from this cache's size, so a blob from
            // a cache of another size still lands in the right rows.
            const size_t piece = tezo_row_size(v->type, kv_head);
            const size_t stride = tezo_row_size(v->type, kv.size);
            ok = ok && src.read_pieces_into_tensor(v, 0, stride, piece, v_width, staging);
        }
    }
    return ok;
}

// The second pass. Only the allocation of the output buffer, or a file failing underneath, can
// stop it; the cache is then left empty.
bool apply(vemba_context & ctx, vemba_byte_source & src, const state_plan & plan, const char * fn) {
    const size_t n_outputs = plan.output_pos.size();
    // The sizes of the reserved buffers are compared again because the reads below write directly
    // into them.
    if (vemba_output_reserve(ctx, n_outputs) < n_outputs || plan.n_logits > ctx.logits_size ||
        plan.n_embd > ctx.embd_size) {
        VEMBA_LOG_ERROR("%s: could not reserve the output buffer for %zu outputs\n", fn, n_outputs);
        return false;
    }
    src.seek(plan.logits_at);
    src.read(ctx.logits, plan.n_logits * sizeof(float));
    src.seek(plan.embd_at);
    src.read(ctx.embd, plan.n_embd * sizeof(float));
    // Turns the list from row to position around. Positions { 2, 5 } give output_ids[2] = 0 and
    // output_ids[5] = 1.
    for (size_t r = 0; r < n_outputs; r++) {
        ctx.output_ids[plan.output_pos[r]] = (int32_t) r;
    }
    ctx.n_outputs = (int32_t) n_outputs;
    ctx.rng = plan.rng;

    vemba_kv_cache & kv = ctx.kv_self;
    // Ids are inserted into the cells further down, not assigned, so whatever the cells held
    // before must be gone first.
    vemba_kv_cache_reset_cells(kv, kv.size, kv.recurrent);
    clear_outside(kv, ctx.model.hparams, plan.kv_head);
    // The cells get their positions and ids only after the data is in, so a failed read cannot
    // leave cells that point at missing keys and values.
    if (!read_layers(ctx, src, plan)) {
        VEMBA_LOG_ERROR("%s: the cache data could not be read\n", fn);
        vemba_kv_cache_clear(&ctx);
        return false;
    }
    // Runs on across all cells, since their ids lie end to end in one list.
    size_t next_id = 0;
    uint32_t used = 0;
    for (uint32_t i = 0; i < plan.kv_head; i++) {
        vemba_kv_cell & cell = kv.cells[i];
        cell.pos = plan.cells[i].pos;
        for (uint32_t j = 0; j < plan.cells[i].n_ids; j++) {
            cell.seq_id.insert(plan.ids[next_id++]);
        }
        // Adds 1 for an occupied cell and 0 for a free one. Positions 0, 1, -1, 2 give used = 3,
        // while head becomes 4.
        used += cell.pos >= 0;
    }
    // The count of occupied cells follows from the cells themselves; a stored count that
    // disagreed would only mislead the cache's bookkeeping.
    kv.head = plan.kv_head;
    kv.used = used;
    // The layer data was read last, so the source stands before the cells; this moves it past the
    // state to agree with the returned size.
    src.seek(plan.end);
    return true;
}

} // namespace

size_t vemba_state_restore(vemba_context & ctx, vemba_byte_source & src, bool exact, const char * fn) {
    vemba_synchronize(&ctx);
    // The source may begin in the middle of a file, as it does for a session, so the result is a
    // difference of two offsets.
    const size_t start = src.tell();
    state_plan plan;
    plan_reader reader(ctx, src, fn);
    if (!reader.read(plan)) {
        return 0;
    }
    // Tested between the two passes, so that surplus bytes are refused while the context is still
    // unchanged.
    if (exact && src.remaining() > 0) {
        VEMBA_LOG_ERROR("%s: %zu bytes follow the state\n", fn, src.remaining());
        return 0;
    }
    try {
        if (!apply(ctx, src, plan, fn)) {
            return 0;
        }
    } catch (...) {
        // A file that fails part-way leaves an empty cache rather than half a state.
        vemba_kv_cache_clear(&ctx);
        // The exception goes on to the caller; for a session file, vemba_state_load_file turns it
        // into a logged false.
        throw;
    }
    return plan.end - start;
}

size_t vemba_state_set_data(vemba_context * ctx, const uint8_t * src, size_t size) {
    // Surplus bytes are allowed here: a buffer sized by vemba_state_get_size, which is an upper
    // bound, is normally longer than the state in it.
    vemba_memory_source source(src, size);
    return vemba_state_restore(*ctx, source, false, "vemba_state_set_data");
}

size_t vemba_set_state_data(vemba_context * ctx, const uint8_t * src, size_t size) {
    return vemba_state_set_data(ctx, src, size);
}
