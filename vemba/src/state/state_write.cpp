// Writing the whole state of a context: the generator's text, the outputs of the last decode and
// the occupied prefix of the cache, and the bound on its size.
#include "state/rng_text.h"
#include "state/state.h"

#include "tezo-backend.h"

#include <algorithm>
#include <vector>

namespace {

template <typename T> void write_value(vemba_data_context & sink, const T & v) {
    sink.write(&v, sizeof(v));
}

// Bytes of the layer data for the first kv_head cells: K rows, then V rows or, transposed, the
// first kv_head values of every V row. Exact, whatever padding the cache's buffers carry.
uint64_t layer_data_size(const vemba_context & ctx, uint32_t kv_head) {
    const vemba_kv_cache & kv = ctx.kv_self;
    const vemba_hparams & hp = ctx.model.hparams;
    const uint32_t k_width = vemba_state_k_width(hp);
    const uint32_t v_width = vemba_state_v_width(hp);
    uint64_t total = 0;
    for (size_t il = 0; il < kv.k_l.size(); il++) {
        total += tezo_row_size(kv.k_l[il]->type, (int64_t) kv_head * k_width);
        if (kv.recurrent || !kv.v_trans) {
            total += tezo_row_size(kv.v_l[il]->type, (int64_t) kv_head * v_width);
        } else {
            total += (uint64_t) v_width * tezo_row_size(kv.v_l[il]->type, kv_head);
        }
    }
    return total;
}

void write_cache(vemba_context & ctx, vemba_data_context & sink) {
    const vemba_kv_cache & kv = ctx.kv_self;
    const vemba_hparams & hp = ctx.model.hparams;
    const uint32_t k_width = vemba_state_k_width(hp);
    const uint32_t v_width = vemba_state_v_width(hp);

    const uint32_t kv_head = vemba_kv_cache_cell_max(kv);
    const uint64_t kv_buf_size = layer_data_size(ctx, kv_head);
    write_value(sink, kv_buf_size);
    write_value(sink, kv_head);
    write_value(sink, (uint32_t) kv.size);
    write_value(sink, (uint32_t) kv.used);
    write_value(sink, (uint32_t) (kv.v_trans ? 1 : 0));

    if (kv_buf_size > 0) {
        const size_t before = sink.get_size_written();
        std::vector<uint8_t> staging;
        for (size_t il = 0; il < kv.k_l.size(); il++) {
            const tezo_tensor * k = kv.k_l[il];
            const tezo_tensor * v = kv.v_l[il];
            vemba_write_tensor_bytes(sink, k, 0, tezo_row_size(k->type, (int64_t) kv_head * k_width), staging);
            if (kv.recurrent || !kv.v_trans) {
                vemba_write_tensor_bytes(sink, v, 0, tezo_row_size(v->type, (int64_t) kv_head * v_width), staging);
            } else {
                vemba_write_tensor_pieces(sink, v, 0, tezo_row_size(v->type, kv.size), tezo_row_size(v->type, kv_head),
                                          v_width, staging);
            }
        }
        TEZO_ASSERT(kv_buf_size == sink.get_size_written() - before);
    }

    std::vector<int32_t> ids;
    for (uint32_t i = 0; i < kv_head; i++) {
        const vemba_kv_cell & cell = kv.cells[i];
        ids.clear();
        cell.seq_id.for_each([&](int32_t id) { ids.push_back(id); });
        write_value(sink, cell.pos);
        write_value(sink, (uint64_t) ids.size());
        sink.write(ids.data(), ids.size() * sizeof(int32_t));
    }
}

} // namespace

size_t vemba_state_write(vemba_context & ctx, vemba_data_context & sink) {
    vemba_synchronize(&ctx);
    // A shift or state copy still pending would be lost: the blob stores positions as they will
    // be, and keys as they are. Carry them out first, as the next decode would.
    if (ctx.sched != nullptr && (ctx.kv_self.has_shift || ctx.kv_self.do_copy)) {
        vemba_kv_cache_update(&ctx);
        vemba_synchronize(&ctx);
    }

    const std::string rng_text = vemba_rng_to_text(ctx.rng);
    TEZO_ASSERT(rng_text.size() <= VEMBA_MAX_RNG_STATE);
    write_value(sink, (uint64_t) rng_text.size());
    sink.write(rng_text.data(), rng_text.size());

    // Which batch position each output row came from; rows no position names are written as 0.
    std::vector<int32_t> rows(ctx.output_size, 0);
    size_t n_outputs = 0;
    const size_t n_batch = std::min<size_t>(ctx.cparams.n_batch, ctx.output_ids.size());
    for (size_t i = 0; i < n_batch; i++) {
        const int32_t r = ctx.output_ids[i];
        if (r >= 0) {
            TEZO_ASSERT((size_t) r < ctx.output_size);
            n_outputs = std::max(n_outputs, (size_t) r + 1);
            rows[r] = (int32_t) i;
        }
    }
    write_value(sink, (uint64_t) n_outputs);
    sink.write(rows.data(), n_outputs * sizeof(int32_t));

    const uint64_t n_logits = std::min<uint64_t>((uint64_t) n_outputs * ctx.model.hparams.n_vocab, ctx.logits_size);
    write_value(sink, n_logits);
    sink.write(ctx.logits, n_logits * sizeof(float));
    const uint64_t n_embd = std::min<uint64_t>((uint64_t) n_outputs * ctx.model.hparams.n_embd, ctx.embd_size);
    write_value(sink, n_embd);
    sink.write(ctx.embd, n_embd * sizeof(float));

    write_cache(ctx, sink);
    return sink.get_size_written();
}

size_t vemba_state_get_size(vemba_context * ctx) {
    const vemba_cparams & cparams = ctx->cparams;
    const vemba_hparams & hp = ctx->model.hparams;
    const vemba_kv_cache & kv = ctx->kv_self;
    const size_t n_batch = cparams.n_batch;

    size_t size = VEMBA_MAX_RNG_STATE + 5 * sizeof(uint64_t) + 4 * sizeof(uint32_t);
    size += n_batch * sizeof(int32_t);
    size += ctx->logits_size > 0 ? n_batch * hp.n_vocab * sizeof(float) : 0;
    size += ctx->embd_size > 0 ? n_batch * hp.n_embd * sizeof(float) : 0;
    size += kv.total_size();
    // Room for n_seq_max ids per cell, or for every id the cells hold when some hold more: the
    // cache itself does not limit how many sequences share a cell.
    const size_t ids = std::max<size_t>((size_t) kv.size * cparams.n_seq_max,
                                        (size_t) vemba_kv_cache_token_count(kv));
    size += (size_t) kv.size * (sizeof(int32_t) + sizeof(uint64_t)) + ids * sizeof(int32_t);
    return size;
}

size_t vemba_state_get_data(vemba_context * ctx, uint8_t * dst) {
    vemba_data_buffer_context sink(dst);
    return vemba_state_write(*ctx, sink);
}

size_t vemba_get_state_size(vemba_context * ctx) {
    return vemba_state_get_size(ctx);
}

size_t vemba_copy_state_data(vemba_context * ctx, uint8_t * dst) {
    return vemba_state_get_data(ctx, dst);
}
