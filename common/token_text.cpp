// Text to token vectors and token vectors back to text, over a model or an inference context.
#include "common.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

std::vector<vemba_token> vemba_tokenize(const vemba_model * model, const std::string & text, bool add_special,
                                        bool parse_special) {
    const int32_t extra = add_special ? 2 : 0;
    // The bound leaves room for extra, so that text_len + extra below still fits an int32_t: with
    // add_special the longest accepted text has 2147483645 bytes.
    if (text.size() > (size_t) (std::numeric_limits<int32_t>::max() - extra)) {
        throw std::runtime_error("vemba_tokenize: a text of " + std::to_string(text.size()) +
                                 " bytes is too long to tokenize");
    }
    const int32_t text_len = (int32_t) text.size();

    // Room for one token per byte and the special ones covers most texts in one call.
    std::vector<vemba_token> result((size_t) (text_len + extra));
    const int32_t n_tokens = vemba_tokenize(model, text.data(), text_len, result.data(), (int32_t) result.size(),
                                            add_special, parse_special);
    // Tested before the sign, so that the failure code is not taken for a token count or a request
    // for room.
    if (n_tokens == VEMBA_TOKENIZE_FAILED) {
        throw std::runtime_error("vemba_tokenize: the model cannot tokenize the text");
    }
    // A negative count is the room needed: -12 resizes the vector to 12 and repeats the call with
    // the same text and flags, which then has to return exactly 12.
    if (n_tokens < 0) {
        result.resize((size_t) -n_tokens);
        const int32_t check = vemba_tokenize(model, text.data(), text_len, result.data(), (int32_t) result.size(),
                                             add_special, parse_special);
        TEZO_ASSERT(check == -n_tokens);
    } else {
        result.resize((size_t) n_tokens);
    }
    return result;
}

std::vector<vemba_token> vemba_tokenize(const vemba_context * ctx, const std::string & text, bool add_special,
                                        bool parse_special) {
    return vemba_tokenize(vemba_get_model(ctx), text, add_special, parse_special);
}

std::string vemba_detokenize_spm(const vemba_context * ctx, const std::vector<vemba_token> & tokens) {
    if (tokens.empty()) {
        return std::string();
    }
    // The tokenizer put a space before the first word; the text begins without it.
    const vemba_token bos   = vemba_token_bos(vemba_get_model(ctx));
    // Reading tokens[0] relies on the early return for an empty vector. After a leading
    // begin-of-sequence token the first word's piece is at index 1, otherwise at 0.
    const size_t      first = tokens[0] == bos ? 1 : 0;
    std::string text;
    for (size_t i = 0; i < tokens.size(); i++) {
        const std::string piece = vemba_token_to_piece(ctx, tokens[i]);
        // At most one space goes, and only from this piece: "  a" becomes " a", and spaces in
        // later pieces stay as word separators.
        if (i == first && !piece.empty() && piece[0] == ' ') {
            text.append(piece, 1, std::string::npos);
        } else {
            text += piece;
        }
    }
    return text;
}

// Joins the pieces unchanged; unlike the SPM form, a leading space is kept as part of the text.
std::string vemba_detokenize_bpe(const vemba_context * ctx, const std::vector<vemba_token> & tokens) {
    std::string text;
    for (const vemba_token token : tokens) {
        text += vemba_token_to_piece(ctx, token);
    }
    return text;
}

bool vemba_should_add_bos_token(const vemba_model * model) {
    const int32_t add_bos = vemba_add_bos_token(model);
    // -1 means the model states no preference, and the vocabulary type decides: yes for SPM, no
    // for the others. A stated 0 or 1 wins over the type.
    if (add_bos != -1) {
        return add_bos != 0;
    }
    return vemba_vocab_type(model) == VEMBA_VOCAB_TYPE_SPM;
}
