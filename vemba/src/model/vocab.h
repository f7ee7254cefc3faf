// A model's vocabulary as the vocabulary step fills it; the tokenizers read it.
#pragma once

#include "vemba.h"

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct vemba_vocab {
    struct token_data {
        std::string      text;
        float            score;
        vemba_token_kind type;
    };

    vemba_vocab_type         type     = VEMBA_VOCAB_TYPE_SPM;
    vemba_pre_tokenizer_type type_pre = vemba_pre_tokenizer_type(0);  // the default

    std::unordered_map<std::string, vemba_token> token_to_id;
    std::vector<token_data>                      id_to_token;

    // Tokens the split test of the vocabulary step found special.
    std::unordered_map<std::string, vemba_token> special_tokens_cache;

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

    bool add_space_prefix = true;  // SentencePiece-style: a space before the text
};
