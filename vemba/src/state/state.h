// What the state functions share: the row widths of the cache, the whole-state writer and
// restore over any sink or source, and the sequence writer and restore.
#pragma once

#include "context/context.h"
#include "model/model.h"
#include "state/data_context.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t VEMBA_MAX_RNG_STATE = 64 * 1024;

// Values of one cache row: attention rows, plus the convolution and scan states of a
// state-space model.
inline uint32_t vemba_state_k_width(const vemba_hparams & hp) {
    return hp.n_embd_head_k * hp.n_head_kv + (hp.ssm_d_conv > 0 ? hp.ssm_d_conv - 1 : 0) * hp.ssm_d_inner;
}
inline uint32_t vemba_state_v_width(const vemba_hparams & hp) {
    return hp.n_embd_head_v * hp.n_head_kv + hp.ssm_d_state * hp.ssm_d_inner;
}

// The whole state of the context through the sink; returns the bytes written.
size_t vemba_state_write(vemba_context & ctx, vemba_data_context & sink);

// Restores the whole state from the source's current position. Every field is checked against
// what remains and against the context before anything changes; a refusal is logged under fn
// and returns 0 with the context as it was. With exact set, bytes left after the state are a
// refusal too. Returns the bytes consumed.
size_t vemba_state_restore(vemba_context & ctx, vemba_byte_source & src, bool exact, const char * fn);

// The state of one sequence through the sink; 0 after a message when there is none to write (a
// recurrent cache, a negative id).
size_t vemba_state_seq_write(vemba_context & ctx, vemba_data_context & sink, int32_t seq_id);

// Restores one sequence into dest_seq_id, which is emptied first. 0 after a message when the
// state does not fit; the destination then holds no cells and nothing else has changed.
size_t vemba_state_seq_restore(vemba_context & ctx, vemba_byte_source & src, int32_t dest_seq_id, bool exact,
                               const char * fn);
