// The vocabulary step of a model load: reads the tokenizer metadata into model.vocab, checks it
// and builds the lookup structures the tokenizers use. A file that describes its vocabulary
// badly fails the load with a message naming the key; nothing is read beyond what it holds.
#include "arch/arch.h"
#include "vocab/pre_tokenizer.h"
#include "vocab/vocab_build.h"

#include "load/model_loader.h"
#include "log.h"
#include "load/load_steps.h"
#include "model/model.h"
#include "string_format.h"
#include "unicode/unicode.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Prefix of the warnings below, so those raised in helpers still name the load step.
const char * const FN = "llm_load_vocab";

// The record of key when the file holds it as an array of elem; -1 when absent. Any other value
// or element type fails the load.
int array_record(const zekt_context * ctx, const std::string & key, zekt_type elem) {
    const int i = zekt_find_key(ctx, key.c_str());
    if (i < 0) {
        return -1;
    }
    const zekt_type type = zekt_get_kv_type(ctx, i);
    // The type is settled before the element type and length are asked for, since those questions
    // only make sense for an array.
    if (type != ZEKT_TYPE_ARRAY) {
        throw std::runtime_error(format("%s must be an array of %s, not a %s", key.c_str(), zekt_type_name(elem),
                                        zekt_type_name(type)));
    }
    const zekt_type have = zekt_get_arr_type(ctx, i);
    // read_tokens casts the raw array data to float or int32_t on the strength of this check.
    if (have != elem) {
        throw std::runtime_error(format("%s must be an array of %s, not of %s", key.c_str(), zekt_type_name(elem),
                                        zekt_type_name(have)));
    }
    // The length later sizes the token table, where a negative number would turn into a huge
    // unsigned one.
    if (zekt_get_arr_n(ctx, i) < 0) {
        throw std::runtime_error(format("%s has an invalid array length", key.c_str()));
    }
    return i;
}

// Element j of a string array, required to be a non-empty text of well-formed code points.
std::string checked_text(const zekt_context * ctx, int record, int j, const std::string & key, const char * what) {
    std::string text = zekt_get_arr_str(ctx, record, j);
    if (text.empty()) {
        throw std::runtime_error(format("%s: %s %d is empty", key.c_str(), what, j));
    }
    try {
        // Called only for the exception it throws on malformed input; the decoded code points are
        // discarded.
        unicode_cpts_from_utf8(text);
    } catch (const std::exception & e) {
        throw std::runtime_error(format("%s: %s %d is not valid UTF-8 (%s)", key.c_str(), what, j, e.what()));
    }
    return text;
}

// llm_load_vocab returns straight after this, so the linefeed id is cleared here too instead of
// being left to find_linefeed. An id of -1 means the vocabulary has no such token.
void set_no_vocab(vemba_vocab & vocab) {
    vocab.type            = VEMBA_VOCAB_TYPE_NONE;
    vocab.special_bos_id  = -1;
    vocab.special_eos_id  = -1;
    vocab.special_unk_id  = -1;
    vocab.special_sep_id  = -1;
    vocab.special_pad_id  = -1;
    vocab.special_cls_id  = -1;
    vocab.special_mask_id = -1;
    vocab.linefeed_id     = -1;
}

// Sets defaults only: read_special_ids later replaces those the file names, and
// drop_missing_defaults clears those beyond the token table.
void set_spm(vemba_model_loader & ml, vemba_model & model) {
    vemba_vocab & vocab = model.vocab;
    vocab.type            = VEMBA_VOCAB_TYPE_SPM;
    vocab.special_bos_id  = 1;
    vocab.special_eos_id  = 2;
    vocab.special_unk_id  = 0;
    vocab.special_sep_id  = -1;
    vocab.special_pad_id  = -1;
    vocab.special_cls_id  = -1;
    vocab.special_mask_id = -1;

    // Code models of these two families keep their fill-in-the-middle tokens at fixed ids.
    std::string general_name;
    // The name is optional; when absent it stays empty and the search for "code" below finds
    // nothing.
    ml.get_key(LLM_KV_GENERAL_NAME, general_name, false);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 are where char is signed.
    std::transform(general_name.begin(), general_name.end(), general_name.begin(),
                   [](unsigned char c) { return (char) std::tolower(c); });
    if (general_name.find("code") != std::string::npos) {
        // These ids may lie beyond a smaller table. With 32000 tokens, all four are reset to -1 by
        // drop_missing_defaults, after which llm_load_vocab looks for an end-of-turn token by its
        // text.
        if (model.arch == LLM_ARCH_VEMBA) {
            vocab.special_prefix_id = 32007;
            vocab.special_suffix_id = 32008;
            vocab.special_middle_id = 32009;
            vocab.special_eot_id    = 32010;
        } else if (model.arch == LLM_ARCH_GEMMA) {
            vocab.special_prefix_id = 67;
            vocab.special_suffix_id = 69;
            vocab.special_middle_id = 68;
            vocab.special_eot_id    = 107;
        }
    }

    const std::string key = llm_kv_name(ml.architecture, LLM_KV_TOKENIZER_ADD_PREFIX);
    const int i = zekt_find_key(ml.metadata, key.c_str());
    // Without the key, add_space_prefix keeps the value it already had.
    if (i >= 0) {
        if (zekt_get_kv_type(ml.metadata, i) != ZEKT_TYPE_BOOL) {
            throw std::runtime_error(format("%s must be a bool, not a %s", key.c_str(),
                                            zekt_type_name(zekt_get_kv_type(ml.metadata, i))));
        }
        vocab.add_space_prefix = zekt_get_val_bool(ml.metadata, i);
    }
}

// Fixed defaults for this tokenizer, which has no BOS or EOS of its own here. The pad id 0 also
// serves as the linefeed in find_linefeed, which runs before the file's own pad id is read.
void set_wpm(vemba_vocab & vocab) {
    vocab.type             = VEMBA_VOCAB_TYPE_WPM;
    vocab.special_bos_id   = -1;
    vocab.special_eos_id   = -1;
    vocab.special_unk_id   = 100;
    vocab.special_sep_id   = 102;
    vocab.special_pad_id   = 0;
    vocab.special_cls_id   = 101;
    vocab.special_mask_id  = 103;
    vocab.add_space_prefix = false;
}

// Merges are mandatory for this type. The position of a merge in the array becomes its rank in
// bpe_ranks, so the file's order has to be kept.
void set_bpe(vemba_model_loader & ml, vemba_vocab & vocab) {
    vocab.type = VEMBA_VOCAB_TYPE_BPE;
    const std::string key = llm_kv_name(ml.architecture, LLM_KV_TOKENIZER_MERGES);
    const int record = array_record(ml.metadata, key, ZEKT_TYPE_STRING);
    if (record < 0) {
        throw std::runtime_error("cannot find tokenizer merges in model file\n");
    }
    const int n = zekt_get_arr_n(ml.metadata, record);
    for (int i = 0; i < n; ++i) {
        const std::string merge = checked_text(ml.metadata, record, i, key, "merge");
        // The parts are cut at the first space after the first byte, so a left part may itself
        // begin with a space.
        const size_t pos = merge.find(' ', 1);
        if (pos == std::string::npos) {
            throw std::runtime_error(format("%s: merge %d has no space between its two parts: '%s'", key.c_str(), i,
                                            merge.c_str()));
        }
        // "ab c" is cut at 2 into "ab" and "c"; " a b" is also cut at 2, into " a" and "b",
        // because the search skips byte 0. emplace leaves an existing pair alone, so a merge
        // listed at 5 and again at 9 keeps rank 5.
        vocab.bpe_ranks.emplace(std::make_pair(merge.substr(0, pos), merge.substr(pos + 1)), i);
    }
    // BOS and EOS share one default id; either can be replaced separately by its key in the file.
    vocab.special_bos_id  = 11;
    vocab.special_eos_id  = 11;
    vocab.special_unk_id  = -1;
    vocab.special_sep_id  = -1;
    vocab.special_pad_id  = -1;
    vocab.special_cls_id  = -1;
    vocab.special_mask_id = -1;
}

// Depends on vocab.type, so one of the set_ functions must have run. Only BPE looks at the name;
// the other types get the default whatever the file says.
void set_pre_tokenizer(vemba_vocab & vocab, const std::string & name) {
    if (vocab.type != VEMBA_VOCAB_TYPE_BPE) {
        vocab.type_pre = VEMBA_VOCAB_PRE_TYPE_DEFAULT;
        return;
    }
    // A missing key and an empty value both arrive here as an empty name. The load goes on with
    // the default, and the warning is made large because the effect shows only in the output.
    if (name.empty()) {
        VEMBA_LOG_WARN("%s: missing pre-tokenizer type, using: 'default'\n", FN);
        VEMBA_LOG_WARN("%s:                                             \n", FN);
        VEMBA_LOG_WARN("%s: ************************************        \n", FN);
        VEMBA_LOG_WARN("%s: GENERATION QUALITY WILL BE DEGRADED!        \n", FN);
        VEMBA_LOG_WARN("%s: CONSIDER REGENERATING THE MODEL             \n", FN);
        VEMBA_LOG_WARN("%s: ************************************        \n", FN);
        VEMBA_LOG_WARN("%s:                                             \n", FN);
        vocab.type_pre = VEMBA_VOCAB_PRE_TYPE_DEFAULT;
        return;
    }
    vocab.type_pre = vemba_pre_tokenizer_from_name(name);
}

// Fills id_to_token, token_to_id and token_index from up to three parallel arrays, where position
// i describes token i. The texts are required, while scores and types are optional.
void read_tokens(vemba_model_loader & ml, vemba_vocab & vocab) {
    const zekt_context * ctx = ml.metadata;
    const std::string tokens_key = llm_kv_name(ml.architecture, LLM_KV_TOKENIZER_LIST);
    const std::string scores_key = llm_kv_name(ml.architecture, LLM_KV_TOKENIZER_SCORES);
    const std::string types_key = llm_kv_name(ml.architecture, LLM_KV_TOKENIZER_TOKEN_TYPE);

    const int tokens = array_record(ctx, tokens_key, ZEKT_TYPE_STRING);
    if (tokens < 0) {
        throw std::runtime_error("cannot find tokenizer vocab in model file\n");
    }
    const int n = zekt_get_arr_n(ctx, tokens);
    const int scores = array_record(ctx, scores_key, ZEKT_TYPE_FLOAT32);
    const int types = array_record(ctx, types_key, ZEKT_TYPE_INT32);
    // A shorter array would be read past its end in the loop below, which indexes it by token id.
    // A longer one is accepted and its surplus entries are ignored.
    if (scores >= 0 && zekt_get_arr_n(ctx, scores) < n) {
        throw std::runtime_error(format("%s has %d entries for %d tokens", scores_key.c_str(),
                                        zekt_get_arr_n(ctx, scores), n));
    }
    if (types >= 0 && zekt_get_arr_n(ctx, types) < n) {
        throw std::runtime_error(format("%s has %d entries for %d tokens", types_key.c_str(),
                                        zekt_get_arr_n(ctx, types), n));
    }
    // A null pointer stands for an absent array; the loop tests it for each token and falls back
    // to score 0 and the normal kind.
    const float * score_data = scores >= 0 ? static_cast<const float *>(zekt_get_arr_data(ctx, scores)) : nullptr;
    const int32_t * type_data = types >= 0 ? static_cast<const int32_t *>(zekt_get_arr_data(ctx, types)) : nullptr;

    // Sized up front so that the loop can write each entry at its own id; the reserve spares the
    // map from rehashing as it grows.
    vocab.id_to_token.resize(n);
    vocab.token_to_id.reserve(n);
    for (int i = 0; i < n; ++i) {
        std::string text = checked_text(ctx, tokens, i, tokens_key, "token");
        // The longest text is measured in bytes, not in code points.
        vocab.max_token_len = std::max(vocab.max_token_len, text.size());
        // Must come before text is moved into the table, since the map takes its own copy and the
        // error message prints text. When the insertion fails, it->second is the id that already
        // owns the text; a repeat is refused because the map can give only one id per text.
        auto [it, added] = vocab.token_to_id.emplace(text, i);
        if (!added) {
            throw std::runtime_error(format("%s: token %d repeats the text of token %d: '%s'", tokens_key.c_str(), i,
                                            it->second, text.c_str()));
        }
        vemba_vocab::token_data & t = vocab.id_to_token[i];
        t.text  = std::move(text);
        // Merging orders pairs by score; a NaN would break that order, so it ranks last.
        t.score = score_data == nullptr ? 0.0f : std::isnan(score_data[i]) ? -INFINITY : score_data[i];
        t.type  = type_data != nullptr ? (vemba_token_kind) type_data[i] : VEMBA_TOKEN_KIND_NORMAL;
    }
    // The callback hands out views into the strings held by id_to_token, so the table has to be
    // complete before the index is built.
    vocab.token_index.build(vocab.id_to_token.size(), [&](size_t i) { return std::string_view(vocab.id_to_token[i].text); });
}

// Needs the filled token table and the lookup structures of the tokenizer type, because it
// resolves the newline through the tokenizer's own functions.
void find_linefeed(vemba_vocab & vocab) {
    switch (vocab.type) {
        case VEMBA_VOCAB_TYPE_SPM:
            try {
                vocab.linefeed_id = vemba_byte_to_token(vocab, '\n');
            } catch (const std::exception & e) {
                VEMBA_LOG_WARN("%s: SPM vocabulary, but newline token not found: %s! Using special_pad_id instead.",
                               FN, e.what());
                // The file's pad id has not been read yet at this point, so this is the default
                // from set_spm, -1, meaning no linefeed token.
                vocab.linefeed_id = vocab.special_pad_id;
            }
            break;
        case VEMBA_VOCAB_TYPE_WPM:
            vocab.linefeed_id = vocab.special_pad_id;
            break;
        default: {
            // BPE has no fixed byte token to ask for, so the newline is tokenized like ordinary
            // text. If it splits into several tokens the first one stands for it; if it gives none
            // the load fails.
            const std::vector<vemba_token> ids = vemba_tokenize_internal(vocab, "\n", false, false);
            if (ids.empty()) {
                throw std::runtime_error("model vocab missing newline token");
            }
            vocab.linefeed_id = ids[0];
            break;
        }
    }
}

// Ties a metadata key to the vocab field it fills, through a pointer to member, so one loop can
// serve all the special ids. The label is used in warnings.
struct special_key {
    llm_kv                    kv;
    vemba_token vemba_vocab::*id;
    const char *              what;
};

// Both read_special_ids and drop_missing_defaults walk this table, so a new row gets reading and
// range checking together. The linefeed id has no row and is checked on its own.
constexpr special_key SPECIAL_KEYS[] = {
    {LLM_KV_TOKENIZER_BOS_ID, &vemba_vocab::special_bos_id, "BOS"},
    {LLM_KV_TOKENIZER_EOS_ID, &vemba_vocab::special_eos_id, "EOS"},
    {LLM_KV_TOKENIZER_UNK_ID, &vemba_vocab::special_unk_id, "UNK"},
    {LLM_KV_TOKENIZER_SEP_ID, &vemba_vocab::special_sep_id, "SEP"},
    {LLM_KV_TOKENIZER_PAD_ID, &vemba_vocab::special_pad_id, "PAD"},
    {LLM_KV_TOKENIZER_CLS_ID, &vemba_vocab::special_cls_id, "CLS"},
    {LLM_KV_TOKENIZER_MASK_ID, &vemba_vocab::special_mask_id, "MASK"},
    {LLM_KV_TOKENIZER_PREFIX_ID, &vemba_vocab::special_prefix_id, "PRE"},
    {LLM_KV_TOKENIZER_SUFFIX_ID, &vemba_vocab::special_suffix_id, "SUF"},
    {LLM_KV_TOKENIZER_MIDDLE_ID, &vemba_vocab::special_middle_id, "MID"},
    {LLM_KV_TOKENIZER_EOT_ID, &vemba_vocab::special_eot_id, "EOT"},
};

void read_special_ids(vemba_model_loader & ml, vemba_vocab & vocab) {
    const uint32_t n = static_cast<uint32_t>(vocab.id_to_token.size());
    for (const special_key & k : SPECIAL_KEYS) {
        uint32_t value = 0;
        // An absent key leaves the default chosen by the set_ function in place.
        if (!ml.get_key(k.kv, value, false)) {
            continue;
        }
        // With 32000 tokens, 31999 is accepted and 32000 fails the load. An id given by the file
        // is an error when out of range, whereas a bad default is merely dropped. The value is
        // unsigned, so a stored 4294967295 is refused here and is not taken as -1.
        if (value >= n) {
            throw std::runtime_error(format("invalid model: %s = %u: outside the token table (%u tokens)",
                                            llm_kv_name(ml.architecture, k.kv).c_str(), value, n));
        }
        // The member access k.id binds tighter than the .* operator, so this writes the field of
        // vocab that k.id points to.
        vocab.*k.id = static_cast<vemba_token>(value);
    }
}

// A default id that the table does not hold would be handed out as a token the model lacks.
void drop_missing_defaults(vemba_vocab & vocab) {
    const size_t n = vocab.id_to_token.size();
    auto check = [&](vemba_token & id, const char * what) {
        // -1 already means none and passes without a warning. With a table of 101 tokens the WPM
        // default 100 for UNK stays, while 101 for CLS is dropped.
        if (id != -1 && (id < 0 || (size_t) id >= n)) {
            VEMBA_LOG_WARN("%s: the default %s token id %d is not in the vocabulary (%zu tokens), using none\n", FN,
                           what, id, n);
            id = -1;
        }
    };
    for (const special_key & k : SPECIAL_KEYS) {
        check(vocab.*k.id, k.what);
    }
    check(vocab.linefeed_id, "LF");
}

}  // namespace

// The order of steps matters: the tokenizer name sets the type and defaults, the token table
// follows, then the structures built from it, then the linefeed, and last the ids and flags that
// the file overrides.
void llm_load_vocab(vemba_model_loader & ml, vemba_model & model) {
    vemba_vocab & vocab = model.vocab;

    std::string tokenizer_model;
    std::string tokenizer_pre;
    ml.get_key(LLM_KV_TOKENIZER_MODEL, tokenizer_model);
    ml.get_key(LLM_KV_TOKENIZER_PRE, tokenizer_pre, false);

    // Leaves before any token array is looked up, so a file without a vocabulary need not contain
    // one.
    if (tokenizer_model == "no_vocab") {
        set_no_vocab(vocab);
        return;
    }
    if (tokenizer_model == "vemba") {
        set_spm(ml, model);
    } else if (tokenizer_model == "bert") {
        set_wpm(vocab);
    } else if (tokenizer_model == "gpt2") {
        set_bpe(ml, vocab);
    } else {
        // No tokens are read: the driver's size check refuses the model unless it has none.
        VEMBA_LOG_WARN("%s: unknown tokenizer: '%s'", FN, tokenizer_model.c_str());
        VEMBA_LOG_WARN("%s: using default tokenizer: 'vemba'", FN);
        vocab.type = VEMBA_VOCAB_TYPE_SPM;
        return;
    }

    set_pre_tokenizer(vocab, tokenizer_pre);
    read_tokens(ml, vocab);
    // Runs after read_tokens and set_bpe, so both the token table and the merge ranks are filled,
    // and before find_linefeed, which tokenizes text.
    if (vocab.type == VEMBA_VOCAB_TYPE_BPE) {
        vemba_vocab_build_bpe_table(vocab);
    }
    if (vocab.type == VEMBA_VOCAB_TYPE_SPM) {
        vemba_vocab_build_spm_pairs(vocab);
    }
    find_linefeed(vocab);
    read_special_ids(ml, vocab);

    bool add_bos = false;
    // The flag is written only when the key exists; otherwise special_add_bos keeps its earlier
    // value, which lets an explicit false be told from silence. The EOS flag works the same way.
    if (ml.get_key(LLM_KV_TOKENIZER_ADD_BOS, add_bos, false)) {
        vocab.special_add_bos = add_bos ? 1 : 0;
    }
    bool add_eos = false;
    if (ml.get_key(LLM_KV_TOKENIZER_ADD_EOS, add_eos, false)) {
        vocab.special_add_eos = add_eos ? 1 : 0;
    }
    // Placed after read_special_ids, so an id from the file can replace an unusable default
    // without a warning, and before the search below, so a dropped end-of-turn default can still
    // be found by text.
    drop_missing_defaults(vocab);

    // End of turn by text, in this order of preference when a table holds several.
    if (vocab.special_eot_id == -1) {
        // A table with both "<|im_end|>" and "<|endoftext|>" gets the former. An id from the file,
        // or a default that survived the check, skips this search.
        for (const char * text : {"<|eot_id|>", "<|im_end|>", "<|end|>", "<end_of_turn>", "<|endoftext|>"}) {
            const vemba_token id = vocab.find(text);
            if (id >= 0) {
                vocab.special_eot_id = id;
                break;
            }
        }
    }

    // Comes last, when the token table and the special ids have their final values.
    vemba_vocab_build_special_cache(vocab);
}
