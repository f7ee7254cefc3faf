// The per-token grammar functions over an inference context: token texts come from the
// context's vocabulary (pieces with special tokens not rendered, and the end-of-generation test),
// decoded once per model and kept with its vocabulary; the running time goes to the context.
#include "grammar.h"
#include "sample/sample.h"

#include "model/model.h"
#include "vocab/vocab.h"

#include <memory>
#include <mutex>
#include <string>

namespace {

const grammar_token_texts & token_texts_of(const vemba_model * model) {
    const vemba_vocab & vocab = model->vocab;
    std::call_once(vocab.grammar_texts_once, [&] {
        const int32_t n_vocab = vemba_n_vocab(model);
        vocab.grammar_texts = std::make_shared<const grammar_token_texts>(grammar_token_texts_make(
            n_vocab > 0 ? (size_t) n_vocab : 0,
            [&](size_t id) { return vemba_vocab_token_piece(vocab, (vemba_token) id, false); },
            [&](size_t id) { return vemba_token_is_eog(model, (vemba_token) id); }));
    });
    return *vocab.grammar_texts;
}

} // namespace

vemba_grammar_status vemba_sample_grammar(vemba_context * ctx, vemba_token_data_array * candidates,
                                          const vemba_grammar * grammar) {
    TEZO_ASSERT(ctx);
    const int64_t t_start = tezo_time_us();
    const vemba_grammar_status status =
        grammar_filter_candidates(*grammar, candidates, token_texts_of(vemba_get_model(ctx)));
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
