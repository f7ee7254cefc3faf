// The per-token steps of a grammar over token texts: filtering a candidate list and accepting the
// text of the chosen token. The vocabulary only supplies the texts (token_texts).
#include "grammar.h"

#include "log.h"

#include <cmath>

namespace {

// Generation may end where a parse is complete, but not inside a character begun by the last
// token, which would leave the text cut in the middle of a UTF-8 sequence.
bool may_end(const vemba_grammar & grammar) {
    if (grammar.partial_utf8.n_remain > 0) {
        return false;
    }
    for (const vemba_grammar_stack & stack : grammar.stacks) {
        if (stack.empty()) {
            return true;
        }
    }
    return false;
}

bool can_complete(const vemba_grammar_stacks & stacks, vemba_partial_utf8 partial) {
    for (const vemba_grammar_stack & stack : stacks) {
        if (!stack.empty() && grammar_match_partial_char(stack.back(), partial)) {
            return true;
        }
    }
    return false;
}

} // namespace

void grammar_token_texts_add(grammar_token_texts & texts, std::string_view piece, bool is_eog) {
    uint8_t kind = grammar_token_texts::TEXT;
    if (is_eog) {
        kind = grammar_token_texts::END_OF_GENERATION;
    } else if (piece.empty() || piece[0] == 0) {
        kind = grammar_token_texts::EMPTY;
    }
    texts.kinds.push_back(kind);
    texts.bytes.append(piece);
    texts.byte_begin.push_back(texts.bytes.size());
    texts.cpt_begin.push_back(texts.cpts.size());
    texts.partial.push_back(decode_utf8_append(piece, { 0, 0 }, texts.cpts));
}

vemba_grammar_status grammar_filter_candidates(const vemba_grammar & grammar, vemba_token_data_array * candidates,
                                               const grammar_token_texts & texts, size_t budget) {
    const bool allow_eog = may_end(grammar);
    // A pending character changes how every text decodes; otherwise the texts decoded once serve.
    const bool pending = grammar.partial_utf8.n_remain > 0;

    vemba_grammar_candidates grammar_candidates;
    grammar_candidates.reserve(candidates->size);
    std::vector<uint32_t> decoded;
    std::vector<size_t>   decoded_begin;

    size_t survivors = 0;
    for (size_t i = 0; i < candidates->size; ++i) {
        vemba_token_data & cand = candidates->data[i];
        const bool known = cand.id >= 0 && (size_t) cand.id < texts.size();
        const uint8_t kind = known ? texts.kinds[cand.id] : (uint8_t) grammar_token_texts::EMPTY;
        if (kind == grammar_token_texts::END_OF_GENERATION) {
            if (allow_eog) {
                ++survivors;
            } else {
                cand.logit = -INFINITY;
            }
        } else if (kind == grammar_token_texts::EMPTY) {
            cand.logit = -INFINITY;
        } else if (pending) {
            decoded_begin.push_back(decoded.size());
            const vemba_partial_utf8 end_state = decode_utf8_append(texts.text(cand.id), grammar.partial_utf8, decoded);
            grammar_candidates.push_back({ i, nullptr, end_state });
        } else {
            grammar_candidates.push_back({ i, &texts.cpts[texts.cpt_begin[cand.id]], texts.partial[cand.id] });
        }
    }
    if (pending) {
        for (size_t j = 0; j < grammar_candidates.size(); ++j) {
            grammar_candidates[j].code_points = decoded.data() + decoded_begin[j];
        }
    }

    bool cut_short = false;
    const vemba_grammar_candidates rejects = vemba_grammar_reject_candidates(grammar.rules, grammar.stacks,
                                                                             grammar_candidates, &budget, &cut_short);
    if (budget == 0) {
        VEMBA_LOG_WARN("vemba_sample_grammar: the grammar is too ambiguous to test every candidate in bounded time; "
                       "the untested ones are rejected\n");
    }
    for (const vemba_grammar_candidate & r : rejects) {
        candidates->data[r.index].logit = -INFINITY;
    }
    survivors += grammar_candidates.size() - rejects.size();

    if (survivors == 0 && candidates->size > 0) {
        if (cut_short) {
            VEMBA_LOG_WARN("vemba_sample_grammar: no candidate is left: " GRAMMAR_TOO_AMBIGUOUS "\n");
            return VEMBA_GRAMMAR_TOO_AMBIGUOUS;
        }
        VEMBA_LOG_WARN("vemba_sample_grammar: no candidate can continue the grammar\n");
        return VEMBA_GRAMMAR_DEAD_END;
    }
    return VEMBA_GRAMMAR_OK;
}

vemba_grammar_status grammar_accept_text(vemba_grammar & grammar, std::string_view text, bool is_eog) {
    if (is_eog) {
        if (may_end(grammar)) {
            return VEMBA_GRAMMAR_OK;
        }
        VEMBA_LOG_ERROR("vemba_grammar_accept_token: end of generation where the grammar expects more text\n");
        return VEMBA_GRAMMAR_REJECTED;
    }

    const auto decoded = decode_utf8(text, grammar.partial_utf8);

    // The grammar changes only once every code point has been admitted.
    vemba_grammar_stacks scratch[2];
    vemba_grammar_stacks * current = nullptr;  // null: still the grammar's own stacks
    int next = 0;
    for (const uint32_t * cpt = decoded.first.data(); *cpt != 0; ++cpt) {
        vemba_grammar_stacks & out = scratch[next];
        if (!vemba_grammar_accept(grammar.rules, current ? *current : grammar.stacks, *cpt, out)) {
            VEMBA_LOG_ERROR("vemba_grammar_accept_token: " GRAMMAR_TOO_AMBIGUOUS "\n");
            return VEMBA_GRAMMAR_TOO_AMBIGUOUS;
        }
        if (out.empty()) {
            VEMBA_LOG_ERROR("vemba_grammar_accept_token: the token's text does not continue the grammar\n");
            return VEMBA_GRAMMAR_REJECTED;
        }
        current = &out;
        next ^= 1;
    }
    // A text that ends inside a character is admitted only where the character can still
    // complete, as the filter decides; text that is not UTF-8 never is.
    if (decoded.second.n_remain != 0 && !can_complete(current ? *current : grammar.stacks, decoded.second)) {
        VEMBA_LOG_ERROR("vemba_grammar_accept_token: the token's text does not continue the grammar\n");
        return VEMBA_GRAMMAR_REJECTED;
    }
    if (current) {
        grammar.stacks = std::move(*current);
    }
    grammar.partial_utf8 = decoded.second;
    return VEMBA_GRAMMAR_OK;
}
