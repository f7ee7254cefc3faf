// The vocabularies of the tiny-model factory: small but complete tables of the three tokenizer
// families, every text distinct and valid UTF-8, with the metadata keys the vocabulary loader
// reads.
#include "support/tiny_model.h"

#include <cstdio>
#include <set>
#include <stdexcept>

namespace vk_test {
namespace {

// Token kinds as the files store them.
enum : int32_t { KIND_NORMAL = 1, KIND_UNKNOWN = 2, KIND_CONTROL = 3, KIND_BYTE = 6 };

// The order matters: vocabularies draw from this list by index, so inserting or moving a word
// shifts the ids of the word tokens after it. None of the entries ends in "q", which keeps them
// apart from the generated words that follow the list.
const char * const WORDS[] = {
    "the", "of", "and", "to", "in", "is", "that", "it", "was", "for", "on", "are", "with", "as", "be",
    "at", "one", "have", "this", "from", "or", "had", "by", "word", "but", "what", "some", "we", "can",
    "out", "other", "were", "all", "there", "when", "up", "use", "your", "how", "said", "an", "each",
    "she", "which", "do", "their", "time", "if", "will", "way", "about", "many", "then", "them", "write",
    "would", "like", "so", "these", "her", "long", "make", "thing", "see", "him", "two", "has", "look",
    "more", "day", "could", "go", "come", "did", "number", "sound", "no", "most", "people", "my", "over",
    "know", "water", "than", "call", "first", "who", "may", "down", "side", "been", "now", "find", "any",
    "new", "work", "part", "take", "get", "place", "made", "live", "where", "after", "back", "little",
    "only", "round", "man", "year", "came", "show", "every", "good", "me", "give", "our", "under", "name",
    "very", "through", "just", "form", "sentence", "great", "think", "say", "help", "low", "line",
};

// Picks the length from the code point: below 0x80 one byte, below 0x800 two, else three. For
// example 0x120 gives 0xC0 | 4 and 0x80 | 0x20, the bytes C4 A0. There is no four-byte form, so cp
// must stay below 0x10000; byte_symbols goes no higher than 323.
std::string utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += (char) cp;
    } else if (cp < 0x800) {
        s += (char) (0xC0 | (cp >> 6));
        s += (char) (0x80 | (cp & 0x3F));
    } else {
        s += (char) (0xE0 | (cp >> 12));
        s += (char) (0x80 | ((cp >> 6) & 0x3F));
        s += (char) (0x80 | (cp & 0x3F));
    }
    return s;
}

// The byte-level alphabet: printable bytes stand for themselves, the others for 256 upwards.
std::vector<std::string> byte_symbols() {
    // Indexed by byte value. The 68 bytes outside the printable ranges take 256 to 323 in
    // ascending byte order, so the space, which has 32 such bytes before it, becomes code point
    // 288. The ranges and the order must match the byte-level alphabet of BPE tokenizers, or text
    // would map to other symbols.
    std::vector<std::string> symbols(256);
    uint32_t next = 256;
    for (uint32_t b = 0; b < 256; b++) {
        const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
        symbols[b] = utf8(printable ? b : next++);
    }
    return symbols;
}

// An endless supply of distinct lower-case words: the list, then two- and three-letter strings.
std::string synthetic_word(size_t i) {
    const size_t n_list = sizeof(WORDS) / sizeof(WORDS[0]);
    if (i < n_list) {
        return WORDS[i];
    }
    // Past the list, the index is written in base 26 with the lowest digit first, then "q" is
    // appended: 0 gives "aq", 25 gives "zq", 26 gives "abq". Distinct indices give distinct
    // strings, which the filling loops rely on to come to an end.
    i -= n_list;
    std::string w;
    do {
        w += (char) ('a' + i % 26);
        i /= 26;
    } while (i > 0);
    return w + "q";
}

// A vocabulary under construction. tokens, scores and kinds grow together, and the index into them
// is the token id; merges is filled for bpe alone.
struct table {
    std::vector<std::string> tokens;
    std::vector<float>       scores;
    std::vector<int32_t>     kinds;
    std::vector<std::string> merges;
    std::set<std::string>    seen;

    bool full(uint32_t n) const { return tokens.size() >= n; }
    // A text that is already present is dropped silently and takes no id, so the first entry wins.
    // The size limit is not checked here; callers test it before adding.
    void add(const std::string & text, float score, int32_t kind) {
        if (seen.insert(text).second) {
            tokens.push_back(text);
            scores.push_back(score);
            kinds.push_back(kind);
        }
    }
};

// Lays out the ids as three special tokens, then byte tokens, then pieces until n_vocab is
// reached. With the minimum of 8 that is 3 special tokens, 2 bytes (line feed and space), the word
// marker, "a" and the marked "a".
table spm_table(uint32_t n_vocab) {
    if (n_vocab < 8) {
        throw std::invalid_argument("tiny_vocab: an spm vocabulary needs at least 8 tokens");
    }
    table t;
    t.add("<unk>", 0.0f, KIND_UNKNOWN);
    t.add("<s>", 0.0f, KIND_CONTROL);
    t.add("</s>", 0.0f, KIND_CONTROL);
    // Every byte when there is room for them and some pieces, else the line feed and ASCII.
    std::vector<int> bytes;
    // From 275 tokens upwards the full byte range fits and leaves at least 16 places for pieces.
    if (n_vocab >= 3 + 256 + 16) {
        for (int b = 0; b < 256; b++) bytes.push_back(b);
    } else {
        bytes.push_back(0x0A);
        // Bytes get at most half of what the special tokens leave, so pieces still find room. For
        // 256 tokens the cap is 126, but printable ASCII ends first, at 96 bytes with the line
        // feed.
        for (int b = 0x20; b < 0x7F && (uint32_t) bytes.size() < (n_vocab - 3) / 2; b++) bytes.push_back(b);
    }
    for (int b : bytes) {
        char text[8];
        snprintf(text, sizeof(text), "<0x%02X>", b);
        t.add(text, 0.0f, KIND_BYTE);
    }
    const std::string space = "\xE2\x96\x81";  // the word marker
    float score = -1.0f;
    // Scores fall by one per piece, starting at -1, so earlier pieces rank higher when a
    // SentencePiece tokenizer chooses what to join. The limit is tested on each call because the
    // loops below add two pieces per round and may fill the table between them.
    const auto piece = [&](const std::string & text) {
        if (!t.full(n_vocab)) {
            t.add(text, score, KIND_NORMAL);
            score -= 1.0f;
        }
    };
    piece(space);
    for (char c = 'a'; c <= 'z'; c++) {
        piece(std::string(1, c));
        piece(space + c);
    }
    for (size_t i = 0; !t.full(n_vocab); i++) {
        const std::string w = synthetic_word(i);
        piece(space + w);
        piece(w);
    }
    return t;
}

// The 256 byte symbols take ids 0 to 255, merged strings follow, and the last place is held back
// for the end-of-text token. With exactly 257 tokens there are no merges.
table bpe_table(uint32_t n_vocab) {
    if (n_vocab < 257) {
        throw std::invalid_argument("tiny_vocab: a bpe vocabulary needs at least 257 tokens");
    }
    table t;
    const std::vector<std::string> symbols = byte_symbols();
    for (const std::string & s : symbols) {
        t.add(s, 0.0f, KIND_NORMAL);
    }
    // Merges that build each word left to right, with and without the leading space.
    const std::string & space = symbols[' '];
    for (size_t i = 0; t.tokens.size() < n_vocab - 1; i++) {
        const std::string w = synthetic_word(i);
        for (const std::string & prefix : { space, std::string() }) {
            // With the space prefix the word grows from the space symbol and its first letter is
            // merged too; without it, the first letter is the start and merging begins at the
            // second. "the" thus yields three merges with the space and two without: "t h" and "th
            // e".
            std::string cur = prefix.empty() ? std::string(1, w[0]) : prefix;
            for (size_t k = prefix.empty() ? 1 : 0; k < w.size() && t.tokens.size() < n_vocab - 1; k++) {
                const std::string next(1, w[k]);
                const std::string merged = cur + next;
                // A prefix shared with an earlier word already has its merge, as "th" does when
                // "that" follows "the", so only the walk continues. A merge and its token are
                // added together, which makes merge m produce token 256 + m.
                if (t.seen.count(merged) == 0) {
                    t.merges.push_back(cur + " " + next);
                    t.add(merged, 0.0f, KIND_NORMAL);
                }
                cur = merged;
            }
        }
    }
    // Must stay last: add_tiny_vocab finds this token's id as the table size minus one.
    t.add("<|endoftext|>", 0.0f, KIND_CONTROL);
    return t;
}

// The filler tokens put [UNK], [CLS], [SEP] and [MASK] at ids 100 to 103, which add_tiny_vocab
// writes as constants. Digits and letters then end at 140 tokens, the minimum; punctuation and
// continuations reach 198, where whole words begin.
table wpm_table(uint32_t n_vocab) {
    if (n_vocab < 140) {
        throw std::invalid_argument("tiny_vocab: a wpm vocabulary needs at least 140 tokens");
    }
    table t;
    t.add("[PAD]", 0.0f, KIND_CONTROL);
    for (int i = 0; i < 99; i++) {
        t.add("[unused" + std::to_string(i) + "]", 0.0f, KIND_CONTROL);
    }
    t.add("[UNK]", 0.0f, KIND_CONTROL);
    t.add("[CLS]", 0.0f, KIND_CONTROL);
    t.add("[SEP]", 0.0f, KIND_CONTROL);
    t.add("[MASK]", 0.0f, KIND_CONTROL);
    const auto normal = [&](const std::string & text) {
        if (!t.full(n_vocab)) {
            t.add(text, 0.0f, KIND_NORMAL);
        }
    };
    for (char c = '0'; c <= '9'; c++) normal(std::string(1, c));
    for (char c = 'a'; c <= 'z'; c++) normal(std::string(1, c));
    for (char c : std::string("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")) normal(std::string(1, c));
    for (char c = 'a'; c <= 'z'; c++) normal(std::string("##") + c);
    for (size_t i = 0; !t.full(n_vocab); i++) {
        normal(synthetic_word(i));
    }
    return t;
}

table table_of(tiny_vocab kind, uint32_t n_vocab) {
    switch (kind) {
        case tiny_vocab::spm: return spm_table(n_vocab);
        case tiny_vocab::bpe: return bpe_table(n_vocab);
        case tiny_vocab::wpm: return wpm_table(n_vocab);
        case tiny_vocab::none: break;
    }
    throw std::invalid_argument("tiny_vocab: no table for a model without vocabulary");
}

} // namespace

std::vector<std::string> tiny_vocab_tokens(tiny_vocab kind, uint32_t n_vocab) {
    return table_of(kind, n_vocab).tokens;
}

// The table is built before the fixture is touched, so a size that is too small, or a kind of
// none, throws and leaves the fixture unchanged. The special ids set below repeat the order in
// which the table functions add their tokens and must change with it.
void add_tiny_vocab(model_fixture & f, tiny_vocab kind, uint32_t n_vocab) {
    const table t = table_of(kind, n_vocab);
    f.set_arr_str("tokenizer.tezo.tokens", t.tokens)
        .set_arr_f32("tokenizer.tezo.scores", t.scores)
        .set_arr_i32("tokenizer.tezo.token_type", t.kinds);
    switch (kind) {
        case tiny_vocab::spm:
            f.set_str("tokenizer.tezo.model", "vemba")
                .set_u32("tokenizer.tezo.unknown_token_id", 0)
                .set_u32("tokenizer.tezo.bos_token_id", 1)
                .set_u32("tokenizer.tezo.eos_token_id", 2)
                .set_bool("tokenizer.tezo.add_bos_token", true)
                .set_bool("tokenizer.tezo.add_eos_token", false);
            break;
        case tiny_vocab::bpe: {
            const uint32_t eot = (uint32_t) t.tokens.size() - 1;
            f.set_str("tokenizer.tezo.model", "gpt2")
                .set_str("tokenizer.tezo.pre", "default")
                .set_arr_str("tokenizer.tezo.merges", t.merges)
                .set_u32("tokenizer.tezo.bos_token_id", eot)
                .set_u32("tokenizer.tezo.eos_token_id", eot)
                .set_bool("tokenizer.tezo.add_bos_token", false);
            break;
        }
        case tiny_vocab::wpm:
            f.set_str("tokenizer.tezo.model", "bert")
                .set_u32("tokenizer.tezo.padding_token_id", 0)
                .set_u32("tokenizer.tezo.unknown_token_id", 100)
                .set_u32("tokenizer.tezo.cls_token_id", 101)
                .set_u32("tokenizer.tezo.seperator_token_id", 102)
                .set_u32("tokenizer.tezo.mask_token_id", 103);
            break;
        case tiny_vocab::none:
            break;
    }
}

} // namespace vk_test
