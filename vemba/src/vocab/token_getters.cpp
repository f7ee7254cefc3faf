// The public questions about a model's vocabulary.
#include "model/model.h"

namespace {

// Answers questions about a loaded model by reading its vocabulary and hyperparameters, changing
// nothing. Questions about one token's text, score or kind go through entry, which asserts that
// the vocabulary has a type and that the id lies in the table before it hands out a reference into
// that table. The other getters read their field directly, so an absent special token comes back
// as -1.
const vemba_vocab::token_data & entry(const vemba_model * model, vemba_token token) {
    TEZO_ASSERT(model->vocab.type != VEMBA_VOCAB_TYPE_NONE);
    TEZO_ASSERT(token >= 0 && (size_t) token < model->vocab.id_to_token.size());
    return model->vocab.id_to_token[token];
}

}  // namespace

int32_t vemba_n_vocab(const vemba_model * model) {
    return (int32_t) model->hparams.n_vocab;
}

enum vemba_vocab_type vemba_vocab_type(const vemba_model * model) {
    return model->vocab.type;
}

const char * vemba_token_get_text(const vemba_model * model, vemba_token token) {
    // The pointer is into the string held by the model's table, so the caller must not free it or
    // use it after the model is gone.
    return entry(model, token).text.c_str();
}

float vemba_token_get_score(const vemba_model * model, vemba_token token) {
    return entry(model, token).score;
}

enum vemba_token_kind vemba_token_get_type(const vemba_model * model, vemba_token token) {
    return entry(model, token).type;
}

vemba_token vemba_token_bos(const vemba_model * model) { return model->vocab.special_bos_id; }
vemba_token vemba_token_eos(const vemba_model * model) { return model->vocab.special_eos_id; }
vemba_token vemba_token_eot(const vemba_model * model) { return model->vocab.special_eot_id; }
vemba_token vemba_token_cls(const vemba_model * model) { return model->vocab.special_cls_id; }
vemba_token vemba_token_sep(const vemba_model * model) { return model->vocab.special_sep_id; }
vemba_token vemba_token_nl(const vemba_model * model) { return model->vocab.linefeed_id; }
vemba_token vemba_token_prefix(const vemba_model * model) { return model->vocab.special_prefix_id; }
vemba_token vemba_token_middle(const vemba_model * model) { return model->vocab.special_middle_id; }
vemba_token vemba_token_suffix(const vemba_model * model) { return model->vocab.special_suffix_id; }

// The raw setting is returned: tokenization adds BOS for a non-zero value, but EOS only for
// exactly 1.
int32_t vemba_add_bos_token(const vemba_model * model) { return model->vocab.special_add_bos; }
int32_t vemba_add_eos_token(const vemba_model * model) { return model->vocab.special_add_eos; }

bool vemba_token_is_eog(const vemba_model * model, vemba_token token) {
    // An absent EOS or EOT is stored as -1, so without the first test the id -1 would match it and
    // count as an end.
    return token != -1 && (token == model->vocab.special_eos_id || token == model->vocab.special_eot_id);
}
