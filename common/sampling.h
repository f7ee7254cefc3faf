// The sampling context: one sequence's sampler. It holds the sequence's settings, its compiled
// grammar, the window of its latest tokens and its candidate buffer, and turns one row of logits
// into one token: logit bias, guidance, repetition penalties and the grammar apply, then a token
// is picked greedily, by mirostat or through the chain of samplers.
//
// Calling order: vemba_sampling_init once per sequence; per generated token
// vemba_sampling_sample, then vemba_sampling_accept with apply_grammar set; tokens that enter the
// sequence without being sampled (the prompt) go through vemba_sampling_accept with apply_grammar
// clear; vemba_sampling_reset when the sequence starts over; vemba_sampling_free at the end.
//
// Threading: a sampling context belongs to one sequence and is used by one thread at a time,
// together with its inference context. It takes no locks.
#pragma once

#include "common.h"
#include "grammar_parser.h"
#include "vemba.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// What vemba_sampling_sample returns when it cannot pick a token: the grammar admits none of the
// candidates, is too ambiguous to follow, or there is no logits row to sample from. The reason is
// on standard error and in the context's fault; the caller decides how the sequence goes on.
// Never pass it to vemba_sampling_accept.
inline constexpr vemba_token VEMBA_SAMPLING_NO_TOKEN = -1;

// Why the last vemba_sampling_sample returned VEMBA_SAMPLING_NO_TOKEN, or why the last
// vemba_sampling_accept took nothing.
enum class vemba_sampling_fault {
    none,
    no_logits,              // sample: there is no logits row for the output asked for
    grammar_dead_end,       // sample: the grammar admits none of the candidates
    grammar_too_ambiguous,  // sample or accept: following the grammar further passes the grammar engine's bounds
    grammar_refused,        // accept: the grammar does not admit the token
};

// A short description of a fault ("" for none), for messages.
const char * vemba_sampling_fault_text(vemba_sampling_fault fault);

struct vemba_sampling_context {
    vemba_sampling_params params;  // the settings it was made with, its own copy

    float mirostat_mu = 0.0f;  // mirostat's state; changed only by the mirostat pickers

    vemba_grammar * grammar = nullptr;        // owned; null without a grammar
    grammar_parser::parse_state parsed_grammar;  // the grammar text's rules; reset rebuilds from them

    std::vector<vemba_token> prev;  // the latest n_prev tokens, oldest first

    // One entry per vocabulary token after a sample; the first n_valid are the candidates the last
    // sample left, with their probabilities (0 after a greedy pick).
    std::vector<vemba_token_data> cur;
    size_t n_valid = 0;

    // Set by every sample and accept: none after a pick or a token taken.
    vemba_sampling_fault fault = vemba_sampling_fault::none;

    std::mt19937 rng;
};

// A new context with its own copy of params, or null after a message on standard error: the
// grammar text does not parse or has no "root" rule, n_prev is below 1, or a logit-bias entry names
// a token outside [0, vemba_n_vocab(model)) (model may be null when no vocabulary is at hand; then
// only negative ids are refused). A grammar the engine cannot run (left recursion) throws its
// std::runtime_error out of here. Free the result with vemba_sampling_free.
vemba_sampling_context * vemba_sampling_init(const vemba_sampling_params & params, const vemba_model * model);

// Frees the grammar and the context. Null does nothing.
void vemba_sampling_free(vemba_sampling_context * ctx);

// The grammar back at its start and the window back to zeros (token id 0); mirostat's state, the
// generator and the settings stay.
void vemba_sampling_reset(vemba_sampling_context * ctx);

// Reseeds the generator; 0xFFFFFFFF takes a seed from the system's random device.
void vemba_sampling_set_rng_seed(vemba_sampling_context * ctx, uint32_t seed);

// Gives dst a copy of src's grammar (none when src has none) and src's window. Nothing else.
void vemba_sampling_cp(vemba_sampling_context * src, vemba_sampling_context * dst);

// The newest token of the window.
vemba_token vemba_sampling_last(vemba_sampling_context * ctx);

// The pieces of the last n tokens of the window (all of it when n is larger), oldest first, with
// special tokens rendered; empty for n <= 0.
std::string vemba_sampling_prev_str(vemba_sampling_context * ctx_sampling, vemba_context * ctx_main, int n);

// The penalty, chain and mirostat settings as three tab-indented lines.
std::string vemba_sampling_print(const vemba_sampling_params & params);

// The order the settings are applied in: "CFG -> Penalties ", then "-> mirostat " or one
// "-> <name> " per named sampler of the chain.
std::string vemba_sampling_order_print(const vemba_sampling_params & params);

// Picks the next token from the logits row of output idx of ctx_main (a negative idx counts back
// from the last output), with guidance from the same row of ctx_cfg when it is not null. The
// grammar filters the candidates before the pick; a pick it still rejects (a draw can land on a
// candidate of probability 0) is drawn once more from the saved row. Returns
// VEMBA_SAMPLING_NO_TOKEN, with a message and the context's fault set, when the grammar admits no
// candidate or is too ambiguous to follow, or when there is no logits row. Afterwards cur holds
// the candidates as described there.
vemba_token vemba_sampling_sample(vemba_sampling_context * ctx_sampling, vemba_context * ctx_main,
                                  vemba_context * ctx_cfg, int idx = 0);

// The candidate list of output idx before the pick: the logits row with the bias added and
// guidance applied (both change the row in place), then one candidate per token with the
// repetition penalties (the newline token exempt unless penalize_nl is set) and, when
// apply_grammar is set, the grammar's rejections at minus infinity. With apply_grammar set and
// original_logits not null, original_logits first receives a copy of the untouched row. The list is over ctx_sampling->cur, in id
// order, unsorted; it is empty when the row cannot be read (the reason is logged).
vemba_token_data_array vemba_sampling_prepare(vemba_sampling_context * ctx_sampling, vemba_context * ctx_main,
                                              vemba_context * ctx_cfg, int idx = 0, bool apply_grammar = true,
                                              std::vector<float> * original_logits = nullptr);

// Slides the window over id and, with apply_grammar set and a grammar present, advances the
// grammar over it. False, with nothing changed, for an id below 0 or a token the grammar does not
// take (the fault says why, the model library's log the details): a token that sample picked is
// refused only where following it would pass the grammar engine's bounds.
bool vemba_sampling_accept(vemba_sampling_context * ctx_sampling, vemba_context * ctx_main, vemba_token id,
                           bool apply_grammar);
