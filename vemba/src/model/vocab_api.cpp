// The model-level entry points of the vocabulary: the token table's getters, tokenization and
// token pieces over a model, each a thin call into the vocabulary (vocab/) it holds.
#include "log.h"
#include "model/model.h"
#include "vocab/vocab.h"

#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <vector>

namespace {

// Shared by the per-token getters. An absent special token is stored as -1 and fails the range
// assertion, so callers must test for it before asking. The reference points into the model's own
// table.
const vemba_vocab::token_data & entry(const vemba_model * model, vemba_token token) {
    TEZO_ASSERT(model->vocab.type != VEMBA_VOCAB_TYPE_NONE);
    TEZO_ASSERT(token >= 0 && (size_t) token < model->vocab.id_to_token.size());
    return model->vocab.id_to_token[token];
}

}  // namespace

// Comes from the hyper-parameters, not from the size of the token table.
int32_t vemba_n_vocab(const vemba_model * model) {
    return (int32_t) model->hparams.n_vocab;
}

// The function has the same name as its return type and hides it, hence the "enum" keyword.
enum vemba_vocab_type vemba_vocab_type(const vemba_model * model) {
    return model->vocab.type;
}

// The pointer is into the model's string, not a copy: it must not be freed or used after the model
// is gone.
const char * vemba_token_get_text(const vemba_model * model, vemba_token token) {
    return entry(model, token).text.c_str();
}

float vemba_token_get_score(const vemba_model * model, vemba_token token) {
    return entry(model, token).score;
}

enum vemba_token_kind vemba_token_get_type(const vemba_model * model, vemba_token token) {
    return entry(model, token).type;
}

// This and the getters below read the stored id unchecked; -1 means the model has no such token.
vemba_token vemba_token_bos(const vemba_model * model) { return model->vocab.special_bos_id; }
vemba_token vemba_token_eos(const vemba_model * model) { return model->vocab.special_eos_id; }
vemba_token vemba_token_eot(const vemba_model * model) { return model->vocab.special_eot_id; }
vemba_token vemba_token_cls(const vemba_model * model) { return model->vocab.special_cls_id; }
vemba_token vemba_token_sep(const vemba_model * model) { return model->vocab.special_sep_id; }
vemba_token vemba_token_nl(const vemba_model * model) { return model->vocab.linefeed_id; }
vemba_token vemba_token_prefix(const vemba_model * model) { return model->vocab.special_prefix_id; }
vemba_token vemba_token_middle(const vemba_model * model) { return model->vocab.special_middle_id; }
vemba_token vemba_token_suffix(const vemba_model * model) { return model->vocab.special_suffix_id; }

// Three-valued: used as a bool, the -1 for "not stated" would count as yes.
int32_t vemba_add_bos_token(const vemba_model * model) { return model->vocab.special_add_bos; }
int32_t vemba_add_eos_token(const vemba_model * model) { return model->vocab.special_add_eos; }

bool vemba_token_is_eog(const vemba_model * model, vemba_token token) {
    // Without the first test, -1 would count as end of generation whenever either id is unset.
    return token != -1 && (token == model->vocab.special_eos_id || token == model->vocab.special_eot_id);
}

// Returns the token count, or its negative when the room is too small, leaving tokens untouched. A
// caller can pass null with room 0, get -5 for five tokens, then call again with room for 5.
int32_t vemba_tokenize(const vemba_model * model, const char * text, int32_t text_len, vemba_token * tokens,
                       int32_t n_tokens_max, bool add_special, bool parse_special) {
    const char * const FN = "vemba_tokenize";
    // Null pointers are accepted only with a length or room of zero.
    if (model == nullptr || text_len < 0 || (text == nullptr && text_len > 0) || n_tokens_max < 0 ||
        (tokens == nullptr && n_tokens_max > 0)) {
        VEMBA_LOG_ERROR("%s: invalid arguments (text length %d, room for %d tokens)\n", FN, (int) text_len,
                        (int) n_tokens_max);
        return VEMBA_TOKENIZE_FAILED;
    }
    std::vector<vemba_token> result;
    try {
        // Built from pointer and length, so the text needs no terminator and may contain zero
        // bytes.
        result = vemba_tokenize_internal(model->vocab, std::string(text == nullptr ? "" : text, (size_t) text_len),
                                         add_special, parse_special);
    } catch (const std::exception & e) {
        VEMBA_LOG_ERROR("%s: cannot tokenize the text: %s\n", FN, e.what());
        return VEMBA_TOKENIZE_FAILED;
    } catch (...) {
        VEMBA_LOG_ERROR("%s: cannot tokenize the text\n", FN);
        return VEMBA_TOKENIZE_FAILED;
    }
    // Checked before narrowing, so that both n and -n are representable.
    if (result.size() > (size_t) std::numeric_limits<int32_t>::max()) {
        VEMBA_LOG_ERROR("%s: %zu tokens are more than one call can return\n", FN, result.size());
        return VEMBA_TOKENIZE_FAILED;
    }
    const int32_t n = static_cast<int32_t>(result.size());
    if (n > n_tokens_max) {
        return -n;
    }
    // With no tokens the output pointer may be null, which memcpy does not allow even for zero
    // bytes.
    if (n > 0) {
        memcpy(tokens, result.data(), result.size() * sizeof(vemba_token));
    }
    return n;
}

// Writes the piece without a terminating zero and returns its length in bytes. 0 can mean an empty
// piece, an invalid argument or a failure.
int32_t vemba_token_to_piece(const vemba_model * model, vemba_token token, char * buf, int32_t length,
                             bool special) {
    if (model == nullptr || token < 0 || (int64_t) token >= (int64_t) model->hparams.n_vocab) {
        return 0;
    }
    try {
        const std::string piece = vemba_vocab_token_piece(model->vocab, token, special);
        const int32_t n = static_cast<int32_t>(piece.size());
        // A null buffer asks for the size whatever length says: a three-byte piece gives -3.
        if (buf == nullptr || length < n) {
            return -n;
        }
        memcpy(buf, piece.data(), piece.size());
        return n;
    } catch (const std::exception & e) {
        VEMBA_LOG_ERROR("%s: %s\n", "vemba_token_to_piece", e.what());
        return 0;
    }
}
