// Writing the state of one sequence: the positions of its cells and their K and V rows, layer by
// layer, range of consecutive cells after range.
#include "log.h"
#include "state/state.h"

#include "tezo-backend.h"

#include <utility>
#include <vector>

namespace {

using cell_ranges = std::vector<std::pair<uint32_t, uint32_t>>;  // [begin, end)

// Walks the cells in index order and lengthens the last range when it ends exactly at the current
// cell. Cells 2, 3 and 7 give [2, 4) and [7, 8) with a count of 3; a sequence without cells gives
// no range.
cell_ranges ranges_of(const vemba_kv_cache & kv, int32_t seq_id, uint32_t & cell_count) {
    cell_ranges ranges;
    cell_count = 0;
    for (uint32_t i = 0; i < kv.size; i++) {
        if (!kv.cells[i].has_seq_id(seq_id)) {
            continue;
        }
        cell_count++;
        if (!ranges.empty() && ranges.back().second == i) {
            ranges.back().second = i + 1;
        } else {
            ranges.emplace_back(i, i + 1);
        }
    }
    return ranges;
}

// Writes the raw bytes of T, so the argument's type sets the field's width, and the casts at the
// calls are part of the format.
template <typename T> void write_value(vemba_data_context & sink, const T & v) {
    sink.write(&v, sizeof(v));
}

} // namespace

// Refusals return 0 before anything is written. The result is the sink's running total, so it
// equals the size of the state only for a sink that has written nothing before.
size_t vemba_state_seq_write(vemba_context & ctx, vemba_data_context & sink, int32_t seq_id) {
    vemba_synchronize(&ctx);
    vemba_kv_cache & kv = ctx.kv_self;
    if (kv.recurrent) {
        VEMBA_LOG_ERROR("%s: a recurrent cache has no per-sequence state\n", "vemba_state_seq_get_data");
        return 0;
    }
    if (seq_id < 0) {
        VEMBA_LOG_ERROR("%s: invalid sequence id %d\n", "vemba_state_seq_get_data", seq_id);
        return 0;
    }
    if (ctx.sched != nullptr && kv.has_shift) {
        // Positions are stored as they will be and keys as they are: carry out the shift first.
        vemba_kv_cache_update(&ctx);
        vemba_synchronize(&ctx);
    }

    const vemba_hparams & hp = ctx.model.hparams;
    const uint32_t k_width = vemba_state_k_width(hp);
    const uint32_t v_width = vemba_state_v_width(hp);
    uint32_t cell_count = 0;
    // Collected after the shift, so that positions and rows are taken from the cells as the update
    // left them.
    const cell_ranges ranges = ranges_of(kv, seq_id, cell_count);

    write_value(sink, (uint32_t) sizeof(size_t));
    write_value(sink, cell_count);
    write_value(sink, (uint32_t) kv.k_l.size());
    write_value(sink, v_width);
    // Positions leave in the same range order as the rows below. That keeps position i paired with
    // row i when the restore closes the gaps into one run.
    for (const auto & [begin, end] : ranges) {
        for (uint32_t i = begin; i < end; i++) {
            write_value(sink, kv.cells[i].pos);
        }
    }

    std::vector<uint8_t> staging;
    for (const tezo_tensor * k : kv.k_l) {
        const uint64_t row = tezo_row_size(k->type, k_width);
        write_value(sink, (int32_t) k->type);
        write_value(sink, row);
        for (const auto & [begin, end] : ranges) {
            // Since row is 64 bits wide, both products are formed in 64 bits.
            vemba_write_tensor_bytes(sink, k, (size_t) (begin * row), (size_t) ((end - begin) * row), staging);
        }
    }
    for (const tezo_tensor * v : kv.v_l) {
        write_value(sink, (int32_t) v->type);
        if (!kv.v_trans) {
            const uint64_t row = tezo_row_size(v->type, v_width);
            write_value(sink, row);
            for (const auto & [begin, end] : ranges) {
                vemba_write_tensor_bytes(sink, v, (size_t) (begin * row), (size_t) ((end - begin) * row), staging);
            }
        } else {
            const uint64_t elt = tezo_type_size(v->type);
            write_value(sink, elt);
            // One range gives equal pieces at a fixed stride, which a single call can take. The
            // loop below writes the same byte order for several ranges, and nothing for none,
            // where ranges[0] would not exist.
            if (ranges.size() == 1) {
                const auto [begin, end] = ranges[0];
                vemba_write_tensor_pieces(sink, v, (size_t) (begin * elt), (size_t) (kv.size * elt),
                                          (size_t) ((end - begin) * elt), v_width, staging);
            } else {
                for (uint32_t j = 0; j < v_width; j++) {
                    for (const auto & [begin, end] : ranges) {
                        // With size 512, 2-byte elements, begin 10 and j 3 this is (10 + 1536) * 2
                        // = 3092.
                        const uint64_t offset = ((uint64_t) begin + (uint64_t) j * kv.size) * elt;
                        vemba_write_tensor_bytes(sink, v, (size_t) offset, (size_t) ((end - begin) * elt), staging);
                    }
                }
            }
        }
    }
    return sink.get_size_written();
}

// Must be kept in step with the writer, whose buffer sink checks no bounds.
size_t vemba_state_seq_get_size(vemba_context * ctx, int32_t seq_id) {
    const vemba_kv_cache & kv = ctx->kv_self;
    const vemba_hparams & hp = ctx->model.hparams;
    uint64_t cell_count = 0;
    for (uint32_t i = 0; i < kv.size; i++) {
        cell_count += kv.cells[i].has_seq_id(seq_id);
    }
    uint64_t size = 4 * sizeof(uint32_t) + cell_count * sizeof(int32_t);
    for (size_t il = 0; il < kv.k_l.size(); il++) {
        // A type and a unit size for keys and again for values: 24 bytes per layer.
        size += 2 * (sizeof(int32_t) + sizeof(uint64_t));
        size += cell_count * (tezo_row_size(kv.k_l[il]->type, vemba_state_k_width(hp)) +
                              tezo_type_size(kv.v_l[il]->type) * vemba_state_v_width(hp));
    }
    return (size_t) size;
}

// dst must hold the size reported for the same sequence, with no cells added to it in between.
size_t vemba_state_seq_get_data(vemba_context * ctx, uint8_t * dst, int32_t seq_id) {
    vemba_data_buffer_context sink(dst);
    return vemba_state_seq_write(*ctx, sink, seq_id);
}
