// Token pieces and the byte helpers: how a token renders as bytes, by vocabulary type and token
// kind, and how bytes find their byte tokens.
#include "vocab/byte_map.h"
#include "vocab/utf8_runs.h"
#include "vocab/vocab.h"

#include "log.h"

#include <stdexcept>

namespace {

// Renders token ids as bytes and maps bytes to and from their byte tokens. Rendering picks a
// branch by vocabulary type and then by token kind: normal text is rewritten by one of two piece
// helpers, while byte tokens go through byte_of_text, which vemba_token_to_byte also uses.
// vemba_byte_to_token goes the other way, building the text a byte token would have and looking it
// up. A bad id renders as an empty string, but the byte conversions throw when they have no
// answer.
constexpr std::string_view UNKNOWN_PIECE = "\xE2\x96\x85";    // U+2585

// Accepts both letter cases, so 'b' and 'B' give 11; -1 lets the caller reject a text that only
// resembles a byte token.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The byte a byte token's text names: "<0xHH>", a single byte, or (byte-pair and word-piece
// vocabularies) one byte-map character. False when it names none.
bool byte_of_text(const vemba_vocab & vocab, const std::string & text, uint8_t & out) {
    // The length test comes first so that the fixed positions 3 to 5 exist. "<0x0A>" gives 0 * 16
    // + 10 = 10.
    if (text.size() == 6 && text.compare(0, 3, "<0x") == 0 && text[5] == '>') {
        const int hi = hex_digit(text[3]);
        const int lo = hex_digit(text[4]);
        if (hi >= 0 && lo >= 0) {
            out = static_cast<uint8_t>(hi * 16 + lo);
            return true;
        }
    }
    if (text.size() == 1) {
        out = static_cast<uint8_t>(text[0]);
        return true;
    }
    // Joins the payload bits of a two-byte UTF-8 character: C4 A0 gives 4 << 6 | 0x20 = 0x120.
    if (vocab.type != VEMBA_VOCAB_TYPE_SPM && text.size() == 2) {
        const uint32_t cpt = (static_cast<uint8_t>(text[0]) & 0x1Fu) << 6 | (static_cast<uint8_t>(text[1]) & 0x3Fu);
        // The lead-byte test keeps two plain characters such as "ab" from being decoded as one
        // code point.
        const int b = (static_cast<uint8_t>(text[0]) & 0xE0) == 0xC0 ? vemba_byte_map().byte_of_cpt(cpt) : -1;
        if (b >= 0) {
            out = static_cast<uint8_t>(b);
            return true;
        }
    }
    return false;
}

// A byte-pair normal token: every byte-map character becomes its byte. Characters outside the
// map (a file may hold them) keep their own UTF-8 bytes, so nothing of the text is lost.
std::string bpe_piece(const std::string & text) {
    const vemba_byte_map_tables & map = vemba_byte_map();
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const uint8_t b0 = static_cast<uint8_t>(text[i]);
        // The cap keeps a sequence cut off at the end of the text from being read past its last
        // byte.
        const size_t n = std::min(utf8_len(b0), text.size() - i);
        int b = -1;
        if (n == 1) {
            b = map.byte_of_cpt(b0);
        } else if (n == 2) {
            b = map.byte_of_cpt((b0 & 0x1Fu) << 6 | (static_cast<uint8_t>(text[i + 1]) & 0x3Fu));
        }
        if (b >= 0) {
            out += static_cast<char>(b);
        } else {
            // Three- and four-byte characters always land here, since b is only looked up for
            // lengths 1 and 2.
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

// Undoes the marking of spaces done before SPM tokenization. Other bytes are copied singly, which
// leaves multi-byte characters intact because their bytes stay in order.
std::string spm_normal_piece(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, VEMBA_WORD_MARKER.size(), VEMBA_WORD_MARKER) == 0) {
            out += ' ';
            i += VEMBA_WORD_MARKER.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

enum vemba_vocab_type vemba_vocab_get_type(const vemba_vocab & vocab) {
    return vocab.type;
}

bool vemba_is_byte_token(const vemba_vocab & vocab, vemba_token id) {
    TEZO_ASSERT(vocab.type != VEMBA_VOCAB_TYPE_NONE);
    // at() throws std::out_of_range for an id outside the table.
    return vocab.id_to_token.at(id).type == VEMBA_TOKEN_KIND_BYTE;
}

uint8_t vemba_token_to_byte(const vemba_vocab & vocab, vemba_token id) {
    TEZO_ASSERT(vemba_vocab_get_type(vocab) != VEMBA_VOCAB_TYPE_NONE);
    if (id < 0 || (size_t) id >= vocab.id_to_token.size()) {
        throw std::out_of_range("token id outside the vocabulary");
    }
    uint8_t byte = 0;
    // The kind is tested before the text, so a normal token that happens to be one character long
    // is refused; a byte token with an unreadable text is refused too.
    if (!vemba_is_byte_token(vocab, id) || !byte_of_text(vocab, vocab.id_to_token[id].text, byte)) {
        throw std::invalid_argument("token " + std::to_string(id) + " is not a byte token");
    }
    return byte;
}

vemba_token vemba_byte_to_token(const vemba_vocab & vocab, uint8_t ch) {
    static const char * HEX = "0123456789ABCDEF";
    TEZO_ASSERT(vemba_vocab_get_type(vocab) != VEMBA_VOCAB_TYPE_NONE);
    vemba_token id = -1;
    if (vocab.type == VEMBA_VOCAB_TYPE_SPM) {
        // For 0x0A the digits are HEX[0] and HEX[10], giving "<0x0A>". The lookup takes 6
        // characters, leaving out the closing zero.
        const char buf[7] = {'<', '0', 'x', HEX[ch >> 4], HEX[ch & 15], '>', 0};
        id = vocab.find(std::string_view(buf, 6));
        // Falls back to a token whose text is the bare byte itself.
        if (id < 0) {
            id = vocab.find(std::string_view(reinterpret_cast<const char *>(&ch), 1));
        }
    } else {
        id = vocab.find(vemba_byte_map().text[ch]);
    }
    if (id < 0) {
        char msg[64];
        snprintf(msg, sizeof(msg), "the vocabulary has no token for the byte 0x%02X", ch);
        throw std::out_of_range(msg);
    }
    return id;
}

std::string vemba_vocab_token_piece(const vemba_vocab & vocab, vemba_token token, bool special) {
    if (token < 0 || (size_t) token >= vocab.id_to_token.size()) {
        return {};
    }
    const vemba_vocab::token_data & t = vocab.id_to_token[token];
    switch (vocab.type) {
        case VEMBA_VOCAB_TYPE_SPM:
        case VEMBA_VOCAB_TYPE_WPM:
            switch (t.type) {
                case VEMBA_TOKEN_KIND_NORMAL:       return spm_normal_piece(t.text);
                // Goes out verbatim: a word marker in a user-defined token is not turned into a
                // space.
                case VEMBA_TOKEN_KIND_USER_DEFINED: return t.text;
                // Control tokens stay invisible unless the caller asks for special texts.
                case VEMBA_TOKEN_KIND_CONTROL:      return special ? t.text : std::string();
                case VEMBA_TOKEN_KIND_UNKNOWN:      return std::string(UNKNOWN_PIECE);
                case VEMBA_TOKEN_KIND_BYTE: {
                    // A byte token whose text names no byte still shows what it says.
                    uint8_t byte = 0;
                    return byte_of_text(vocab, t.text, byte) ? std::string(1, static_cast<char>(byte)) : t.text;
                }
                default: return {};
            }
        case VEMBA_VOCAB_TYPE_BPE:
            switch (t.type) {
                case VEMBA_TOKEN_KIND_NORMAL:       return bpe_piece(t.text);
                case VEMBA_TOKEN_KIND_USER_DEFINED: return t.text;
                case VEMBA_TOKEN_KIND_CONTROL:      return special ? t.text : std::string();
                // Byte and unknown tokens render as nothing here, unlike in the branch above.
                default: return {};
            }
        default:
            return {};
    }
}
