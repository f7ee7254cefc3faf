// The arithmetic of `main`'s start-up and generation loop, apart from the model so that it can be
// checked on its own: how many prompt tokens survive a shift, how a context shift and a
// self-extend round move the cache, where a reverse prompt is looked for, how a session file
// matches a prompt, and how long input is cut.
#pragma once

#include "vemba.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Room left in the context for anything but the prompt or the input.
inline constexpr int32_t MAIN_INPUT_MARGIN = 4;
// Tokens of recent output searched for reverse prompts.
inline constexpr int32_t MAIN_ANTIPROMPT_WINDOW = 32;

// The smallest context `main` runs with: a request of 1..7 becomes 8, others stay.
int32_t main_min_ctx(int32_t n_ctx);

// The keep count after the prompt is known: the whole prompt for a negative count, a count above
// the prompt size, or the instruction and chatml modes; otherwise the count plus the begin token.
int32_t main_keep_count(int32_t n_keep, size_t n_prompt, bool whole_prompt_mode, bool add_bos);

// Whether a prompt of n_prompt tokens fits a context of n_ctx.
bool main_prompt_fits(size_t n_prompt, int32_t n_ctx);

// A context shift: the n_discard cells after the first n_keep go, and later ones move down.
struct main_context_shift {
    int32_t n_left;
    int32_t n_discard;
};
main_context_shift main_plan_context_shift(int32_t n_past, int32_t n_keep);

// One round of self-extend over positions [ga_i, n_past) with group size ga_n and window ga_w.
struct main_self_extend_round {
    int32_t ib_bd;    // ib * bd: added to [ga_i, n_past)
    int32_t bd;       // subtracted from n_past
    int32_t dd;       // added to what follows the divided window
    int32_t div_p0;   // [div_p0, div_p1) is divided by ga_n
    int32_t div_p1;
    int32_t next_ga_i;
};
main_self_extend_round main_plan_self_extend(int32_t ga_i, int32_t n_past, int32_t ga_n, int32_t ga_w);

// Whether reverse prompt ap ends last_output: it is searched from the length minus
// (ap length + padding), padding 0 in interactive mode and 2 otherwise.
bool main_reverse_prompt_found(const std::string & last_output, const std::string & ap, bool interactive);

// The start-up's verdict on a loaded session.
enum class main_session_match {
    full_prompt_from_session,  // empty prompt, all of it from the session
    exact,
    low_similarity,
    partial,
};
size_t main_count_session_match(const std::vector<vemba_token> & session_tokens,
                                const std::vector<vemba_token> & embd_inp);
main_session_match main_classify_session_match(size_t n_matching, size_t n_inp, bool prompt_empty);

// Cuts embd to n_ctx - MAIN_INPUT_MARGIN tokens and returns how many were dropped (0 when it fit).
int32_t main_cut_long_input(std::vector<vemba_token> & embd, int32_t n_ctx);
// "<<input too long: skipped N token(s)>>".
std::string main_input_too_long_notice(int32_t n_dropped);

// The tokens at the front of embd that the loaded session already holds: each one equal to
// session_tokens[n_session_consumed] advances n_past and n_session_consumed and is removed from
// embd; the first that differs cuts session_tokens to n_session_consumed.
void main_reuse_session(std::vector<vemba_token> & embd, std::vector<vemba_token> & session_tokens,
                        int32_t & n_session_consumed, int32_t & n_past);
