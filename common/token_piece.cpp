// The toolkit's string form of a token's text over an inference context.
#include "common.h"

#include <vector>

std::string vemba_token_to_piece(const vemba_context * ctx, vemba_token token, bool special) {
    // Most pieces are short: one call in the common case, a second with the exact room otherwise.
    std::vector<char> result(8, 0);
    const int n_tokens = vemba_token_to_piece(vemba_get_model(ctx), token, result.data(), (int32_t) result.size(), special);
    if (n_tokens < 0) {
        result.resize((size_t) -n_tokens);
        const int check = vemba_token_to_piece(vemba_get_model(ctx), token, result.data(), (int32_t) result.size(), special);
        TEZO_ASSERT(check == -n_tokens);
    } else {
        result.resize((size_t) n_tokens);
    }
    return std::string(result.data(), result.size());
}
