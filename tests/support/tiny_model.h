// The tiny-model factory: random models of any supported architecture and size, with real
// weights (uniform, scaled by their fan-in, norms near 1) in f32 or f16 and, when asked, a real
// vocabulary, written as zekt files by the fixture writer. Tests of contexts, decoding, sampling
// and the programs make their models here.
#pragma once

#include "support/model_fixture.h"
#include "support/temp_dir.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vk_test {

enum class tiny_vocab {
    none,  // "no_vocab": token ids only
    spm,   // SentencePiece-style: control tokens, byte tokens, word pieces with scores
    bpe,   // byte-pair: the 256 byte symbols, merges, an end-of-text token
    wpm,   // word-piece: [PAD], [UNK], [CLS], [SEP], [MASK], characters, continuations, words
};

struct tiny_model_spec {
    std::string arch = "vemba";

    uint32_t n_embd      = 64;
    uint32_t n_head      = 4;  // mamba files have no heads: both counts are written as 0
    uint32_t n_head_kv   = 2;
    uint32_t n_layer     = 2;
    uint32_t n_vocab     = 256;
    uint32_t n_ff        = 128;
    uint32_t n_ctx_train = 512;

    // Experts of the architectures that have them (vemba: every layer when n_expert > 0).
    uint32_t n_expert      = 0;
    uint32_t n_expert_used = 0;

    // State-space widths (mamba).
    uint32_t ssm_d_inner = 128;
    uint32_t ssm_d_conv  = 4;
    uint32_t ssm_d_state = 16;
    uint32_t ssm_dt_rank = 4;

    uint32_t type = 0;  // tezo type of the matrices: 0 f32 or 1 f16; vectors and the tables used
                        // element by element (token types, convolution, state decay) stay f32
    uint64_t seed = 1;

    float rope_freq_base = 10000.0f;

    // vemba: biases on the Q, K, V and output projections.
    bool attn_biases = false;
    // vemba: no "output.weight"; the token embedding serves as the output projection.
    bool tied_output = false;

    tiny_vocab vocab = tiny_vocab::none;
};

// The model as a fixture, for tests that change it further before writing it.
model_fixture tiny_model(const tiny_model_spec & spec);

// Writes the model as dir/name and returns its path.
std::string write_tiny_model(const temp_dir & dir, const tiny_model_spec & spec,
                             const std::string & name = "tiny.zekt");

// A model of n_vocab tokens of a kind whose weights are as small as they can be, for loading with
// only its vocabulary.
tiny_model_spec vocab_only_spec(tiny_vocab kind, uint32_t n_vocab);

// The vocabulary of n_vocab tokens of a kind, as its metadata keys (tokens, scores, token types,
// merges, special ids) on the fixture. Throws std::invalid_argument when n_vocab is too small for
// the kind (bpe needs 257 tokens, wpm 140, spm 8).
void add_tiny_vocab(model_fixture & f, tiny_vocab kind, uint32_t n_vocab);

// The token texts add_tiny_vocab writes, in id order.
std::vector<std::string> tiny_vocab_tokens(tiny_vocab kind, uint32_t n_vocab);

} // namespace vk_test
