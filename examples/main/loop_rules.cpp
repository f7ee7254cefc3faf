// The arithmetic of the start-up and the generation loop.
#include "loop_rules.h"

int32_t main_min_ctx(int32_t n_ctx) {
    return (n_ctx != 0 && n_ctx < 8) ? 8 : n_ctx;
}

int32_t main_keep_count(int32_t n_keep, size_t n_prompt, bool whole_prompt_mode, bool add_bos) {
    // The begin token is added to partial counts only: with 10 prompt tokens and add_bos, 3 gives
    // 4, while -1 or 11 gives 10.
    if (n_keep < 0 || (size_t) n_keep > n_prompt || whole_prompt_mode) {
        return (int32_t) n_prompt;
    }
    return n_keep + (add_bos ? 1 : 0);
}

bool main_prompt_fits(size_t n_prompt, int32_t n_ctx) {
    // Signed 64-bit operands let an n_ctx below the margin go negative instead of wrapping to a
    // huge limit; n_ctx 8 admits up to 4 tokens.
    return (int64_t) n_prompt <= (int64_t) n_ctx - MAIN_INPUT_MARGIN;
}

main_context_shift main_plan_context_shift(int32_t n_past, int32_t n_keep) {
    const int32_t n_left = n_past - n_keep;
    // Halving rounds down: n_past 100 and n_keep 11 give 89 left and 44 to discard.
    return {n_left, n_left / 2};
}

main_self_extend_round main_plan_self_extend(int32_t ga_i, int32_t n_past, int32_t ga_n, int32_t ga_w) {
    (void) n_past;
    // Each round moves ga_i on by ga_w / ga_n, so from 0 ib counts the rounds done. With ga_n 4
    // and ga_w 512, ga_i 128 gives ib 1, bd 384, dd -768, the range 512 to 1024 and next_ga_i 256.
    // Neither ga_n nor ga_w may be zero.
    const int32_t ib = (ga_n * ga_i) / ga_w;
    const int32_t bd = (ga_w / ga_n) * (ga_n - 1);
    const int32_t dd = (ga_w / ga_n) - ib * bd - ga_w;
    main_self_extend_round r{};
    r.ib_bd = ib * bd;
    r.bd = bd;
    r.dd = dd;
    r.div_p0 = ga_i + ib * bd;
    r.div_p1 = ga_i + ib * bd + ga_w;
    r.next_ga_i = ga_i + ga_w / ga_n;
    return r;
}

bool main_reverse_prompt_found(const std::string & last_output, const std::string & ap, bool interactive) {
    // Outside interactive mode up to two characters may follow the match: 20 characters of output
    // and a 5-character ap start the search at 13, not 15.
    const size_t extra_padding = interactive ? 0 : 2;
    const size_t search_start = last_output.length() > ap.length() + extra_padding
                                    ? last_output.length() - (ap.length() + extra_padding)
                                    : 0;
    return last_output.find(ap, search_start) != std::string::npos;
}

size_t main_count_session_match(const std::vector<vemba_token> & session_tokens,
                                const std::vector<vemba_token> & embd_inp) {
    size_t n = 0;
    for (const vemba_token id : session_tokens) {
        if (n >= embd_inp.size() || id != embd_inp[n]) {
            break;
        }
        n++;
    }
    return n;
}

main_session_match main_classify_session_match(size_t n_matching, size_t n_inp, bool prompt_empty) {
    if (prompt_empty && n_matching == n_inp) {
        return main_session_match::full_prompt_from_session;
    }
    if (n_matching >= n_inp) {
        return main_session_match::exact;
    }
    // Half rounds down: of 9 prompt tokens, 3 matches are low similarity and 4 are partial.
    if (n_matching < n_inp / 2) {
        return main_session_match::low_similarity;
    }
    return main_session_match::partial;
}

int32_t main_cut_long_input(std::vector<vemba_token> & embd, int32_t n_ctx) {
    const int32_t max_embd_size = n_ctx - MAIN_INPUT_MARGIN;
    if ((int32_t) embd.size() <= max_embd_size) {
        return 0;
    }
    // The tail is dropped: n_ctx 512 keeps the first 508 of 600 tokens and returns 92.
    const int32_t skipped = (int32_t) embd.size() - max_embd_size;
    embd.resize((size_t) max_embd_size);
    return skipped;
}

std::string main_input_too_long_notice(int32_t n_dropped) {
    return "<<input too long: skipped " + std::to_string(n_dropped) + " token" + (n_dropped != 1 ? "s" : "") + ">>";
}

void main_reuse_session(std::vector<vemba_token> & embd, std::vector<vemba_token> & session_tokens,
                        int32_t & n_session_consumed, int32_t & n_past) {
    if (n_session_consumed >= (int32_t) session_tokens.size()) {
        return;
    }
    size_t i = 0;
    for (; i < embd.size(); i++) {
        if (embd[i] != session_tokens[(size_t) n_session_consumed]) {
            session_tokens.resize((size_t) n_session_consumed);
            break;
        }
        n_past++;
        n_session_consumed++;
        if (n_session_consumed >= (int32_t) session_tokens.size()) {
            // The break skips the loop's own increment; without this the token just matched would
            // stay in embd although n_past already counts it.
            ++i;
            break;
        }
    }
    if (i > 0) {
        embd.erase(embd.begin(), embd.begin() + (ptrdiff_t) i);
    }
}
