// The vocabulary step of the load driver. Models without a vocabulary ("no_vocab") are complete
// here; reading token tables belongs to the vocabulary work, which fills in the other types.
#include "load/model-loader.h"
#include "log.h"
#include "model/load-steps.h"
#include "model/model.h"

#include <stdexcept>
#include <string>

void llm_load_vocab(vemba_model_loader & ml, vemba_model & model) {
    vemba_vocab & vocab = model.vocab;

    std::string tokenizer_model;
    std::string tokenizer_pre;
    ml.get_key(LLM_KV_TOKENIZER_MODEL, tokenizer_model);
    ml.get_key(LLM_KV_TOKENIZER_PRE, tokenizer_pre, false);

    if (tokenizer_model == "no_vocab") {
        vocab.type            = VEMBA_VOCAB_TYPE_NONE;
        vocab.special_bos_id  = -1;
        vocab.special_eos_id  = -1;
        vocab.special_unk_id  = -1;
        vocab.special_sep_id  = -1;
        vocab.special_pad_id  = -1;
        vocab.special_cls_id  = -1;
        vocab.special_mask_id = -1;
        vocab.linefeed_id     = -1;
        return;
    }
    if (tokenizer_model == "vemba" || tokenizer_model == "bert" || tokenizer_model == "gpt2") {
        // Refused rather than loaded with an empty token table that every tokenizer would misread.
        throw std::runtime_error("loading a '" + tokenizer_model + "' vocabulary is not supported yet");
    }
    // An unknown tokenizer falls back to the default type with no tokens; the driver's size check
    // then refuses every model that claims a vocabulary.
    VEMBA_LOG_WARN("%s: unknown tokenizer: '%s'", "llm_load_vocab", tokenizer_model.c_str());
    VEMBA_LOG_WARN("%s: using default tokenizer: 'vemba'", "llm_load_vocab");
    vocab.type = VEMBA_VOCAB_TYPE_SPM;
}
