// A model's vocabulary: the token table, the special ids, the special-token cache and the
// byte-pair merge ranks that the vocabulary step fills, plus the lookup tables the byte-pair
// tokenizer merges with. Nothing changes it after loading, so any number of threads may
// tokenize with one vocabulary at once.
#pragma once

#include "vemba.h"
#include "vocab/pair_set.h"
#include "vocab/text_index.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The word marker of SPM and word-piece texts (U+2581): a space on the way in,
// shown as a space on the way out.
inline constexpr std::string_view VEMBA_WORD_MARKER = "\xE2\x96\x81";

// Text maps that answer lookups by std::string_view without building a string.
struct vemba_text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using vemba_text_map = std::unordered_map<std::string, vemba_token, vemba_text_hash, std::equal_to<>>;

// The byte-pair merges restated over symbol ids, so merging compares integers instead of texts.
// Every text a byte-pair symbol can hold has one id: the token's id when the text is a token,
// otherwise an id from the token count upward whose text `extra_texts` keeps. Since token texts
// are distinct and extra ids are given once per text, ids and texts correspond one to one, and
// a pair of ids has a rank exactly when the pair of texts has one.
struct vemba_bpe_table {
    struct merge {
        int32_t rank;    // from bpe_ranks: the lower, the earlier
        int32_t result;  // symbol id of the joined text
    };

    int32_t                  n_tokens = 0;
    std::array<int32_t, 256> byte_symbol{};  // symbol of each raw byte's byte-map character
    std::vector<std::string> extra_texts;    // text of symbol n_tokens + i

    // Raw bytes of every token whose text is all byte-map characters, for the whole-word test
    // of the pre-tokenizers that take a word that is a token as it is (built only for them).
    std::vector<std::string> raw_texts;
    std::vector<vemba_token> raw_ids;
    vemba_text_index         raw_index;

    // The token whose text is the raw bytes in byte-map form, or -1.
    vemba_token find_raw(std::string_view raw) const {
        const int32_t k = raw_index.find(raw, [&](size_t i) { return std::string_view(raw_texts[i]); });
        return k < 0 ? -1 : raw_ids[k];
    }

    // The merges as an open-addressing table keyed by the pair of ids: merging looks up every
    // pair of neighbours, and a flat table keeps that to one or two cache lines.
    void add_merge(int32_t left, int32_t right, merge m);
    const merge * find(int32_t left, int32_t right) const {
        if (slots_.empty()) {
            return nullptr;
        }
        const uint64_t k = key(left, right);
        for (size_t i = slot_of(k);; i = (i + 1) & mask_) {
            const slot & s = slots_[i];
            if (s.key == k) {
                return &s.value;
            }
            if (s.key == EMPTY) {
                return nullptr;
            }
        }
    }

private:
    static constexpr uint64_t EMPTY = ~uint64_t(0);  // ids are never negative, so no pair is this
    struct slot {
        uint64_t key;
        merge    value;
    };
    static uint64_t key(int32_t left, int32_t right) { return (uint64_t) (uint32_t) left << 32 | (uint32_t) right; }
    size_t slot_of(uint64_t k) const { return (size_t) ((k * 0x9E3779B97F4A7C15ull) >> shift_); }
    void grow();

    std::vector<slot> slots_;
    size_t            mask_     = 0;
    int               shift_    = 64;
    size_t            n_merges_ = 0;
};

struct grammar_token_texts;  // grammar/grammar.h

struct vemba_vocab {
    struct token_data {
        std::string      text;
        float            score;
        vemba_token_kind type;
    };

    enum vemba_vocab_type    type     = VEMBA_VOCAB_TYPE_SPM;
    vemba_pre_tokenizer_type type_pre = VEMBA_VOCAB_PRE_TYPE_DEFAULT;

    vemba_text_map          token_to_id;
    std::vector<token_data> id_to_token;

    // Texts the tokenizer cuts out of raw text as whole tokens when asked to parse special
    // tokens: every text of two characters or more that no cut splits into two tokens.
    vemba_text_map special_tokens_cache;

    // Byte-pair merges: (left, right) to rank.
    std::map<std::pair<std::string, std::string>, int> bpe_ranks;

    vemba_token special_bos_id  = 1;
    vemba_token special_eos_id  = 2;
    vemba_token special_unk_id  = 0;
    vemba_token special_sep_id  = -1;
    vemba_token special_pad_id  = -1;
    vemba_token special_cls_id  = -1;
    vemba_token special_mask_id = -1;

    int special_add_bos = -1;  // -1 the file does not say, 0 no, 1 yes
    int special_add_eos = -1;

    vemba_token linefeed_id       = 13;
    vemba_token special_prefix_id = -1;  // fill-in-the-middle
    vemba_token special_suffix_id = -1;
    vemba_token special_middle_id = -1;
    vemba_token special_eot_id    = -1;  // end of turn

    bool add_space_prefix = true;  // SPM: a space before the text

    // Derived at load time from the fields above.

    // The special-token cache in the order the partition tries it: longer texts first (so a
    // special text that contains another wins over it), then by id.
    std::vector<std::pair<std::string, vemba_token>> special_tokens_ordered;
    // Bytes of the longest token text; word-piece matching never looks further.
    size_t max_token_len = 0;
    // Byte-pair vocabularies only.
    vemba_bpe_table bpe;
    // SPM vocabularies only: the neighbouring characters inside token texts.
    vemba_pair_set spm_pairs;

    // The same map as token_to_id, flat, for the tokenizers' lookups (built with the table).
    vemba_text_index token_index;

    // Every token's text decoded for the grammar engine, made once on the first grammar filter
    // over this vocabulary (grammar/grammar_tokens.cpp) and shared by all grammars after it.
    mutable std::once_flag                              grammar_texts_once;
    mutable std::shared_ptr<const grammar_token_texts> grammar_texts;

    // The id of a text, or -1.
    vemba_token find(std::string_view text) const {
        if (!token_index.empty()) {
            return token_index.find(text, [&](size_t i) { return std::string_view(id_to_token[i].text); });
        }
        auto it = token_to_id.find(text);
        return it == token_to_id.end() ? -1 : it->second;
    }
    // The rank of the pair of texts in bpe_ranks, or -1.
    int find_bpe_rank(const std::string & left, const std::string & right) const;
};

// The vocabulary's type.
enum vemba_vocab_type vemba_vocab_get_type(const vemba_vocab & vocab);

// --- Bytes and byte tokens (token_piece.cpp)

// Whether the token's kind is byte. The vocabulary must not be of type none (fatal otherwise).
bool vemba_is_byte_token(const vemba_vocab & vocab, vemba_token id);
// The byte a byte token stands for: "<0xHH>" texts (any vocabulary), one-byte texts and
// byte-map characters. Throws std::out_of_range for an id outside the table and
// std::invalid_argument for a token that is no byte token or whose text names no byte.
uint8_t vemba_token_to_byte(const vemba_vocab & vocab, vemba_token id);
// The token of one byte: SPM "<0xHH>" or else the one-byte text; BPE and WPM the byte-map
// character. Throws std::out_of_range when the vocabulary has none.
vemba_token vemba_byte_to_token(const vemba_vocab & vocab, uint8_t ch);

// The token's piece as bytes ("" for ids outside the table and for tokens that render as
// nothing); the rules of vemba_token_to_piece.
std::string vemba_vocab_token_piece(const vemba_vocab & vocab, vemba_token token, bool special);

// --- Tokenization (tokenize.cpp)

// The tokens of text: special-token texts cut out first when parse_special is set, each
// remaining piece by the vocabulary's tokenizer, BOS/EOS or CLS/SEP added when add_special is
// set and the vocabulary has them. Throws std::exception subclasses for text the vocabulary
// cannot express (no byte token for a byte) and std::invalid_argument for a vocabulary of type
// none.
std::vector<vemba_token> vemba_tokenize_internal(const vemba_vocab & vocab, const std::string & text,
                                                 bool add_special, bool parse_special);
