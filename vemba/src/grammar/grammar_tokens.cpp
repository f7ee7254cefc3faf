// The per-token grammar functions over an inference context: token texts come from the
// context's vocabulary (pieces with special tokens not rendered, and the end-of-generation test),
// decoded once per vocabulary and kept with the grammar; the running time goes to the context.
#include "grammar.h"
#include "sample/sample.h"

#include "model/model.h"
#include "vocab/vocab.h"

#include <memory>
#include <string>

namespace {

const grammar_token_texts & token_texts_of(vemba_context * ctx, const vemba_grammar & grammar) {
    const vemba_model * model = vemba_get_model(ctx);
    if (!grammar.token_texts || grammar.token_texts->owner != model) {
        const int32_t n_vocab = vemba_n_vocab(model);
        grammar.token_texts = std::make_shared<const grammar_token_texts>(grammar_token_texts_make(
            n_vocab > 0 ? (size_t) n_vocab : 0,
            [&](size_t id) { return vemba_vocab_token_piece(model->vocab, (vemba_token) id, false); },
            [&](size_t id) { return vemba_token_is_eog(model, (vemba_token) id); }, model));
    }
    return *grammar.token_texts;
}

} // namespace

vemba_grammar_status vemba_sample_grammar(vemba_context * ctx, vemba_token_data_array * candidates,
                                          const vemba_grammar * grammar) {
    TEZO_ASSERT(ctx);
    const int64_t t_start = tezo_time_us();
    const vemba_grammar_status status = grammar_filter_candidates(*grammar, candidates, token_texts_of(ctx, *grammar));
    vemba_context_add_sample_time(ctx, tezo_time_us() - t_start);
    return status;
}

vemba_grammar_status vemba_grammar_accept_token(vemba_context * ctx, vemba_grammar * grammar, vemba_token token) {
    TEZO_ASSERT(ctx);
    const int64_t t_start = tezo_time_us();
    const vemba_model * model = vemba_get_model(ctx);
    const bool is_eog = vemba_token_is_eog(model, token);
    const std::string piece = is_eog ? std::string() : vemba_vocab_token_piece(model->vocab, token, false);
    const vemba_grammar_status status = grammar_accept_text(*grammar, piece, is_eog);
    if (!is_eog) {
        vemba_context_add_sample_time(ctx, tezo_time_us() - t_start);
    }
    return status;
}
