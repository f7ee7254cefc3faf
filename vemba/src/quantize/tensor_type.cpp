// The type of one tensor in a file type's mix: most weights get the default type, some get more
// bits (output, embeddings, attention values, chosen feed-forward layers), a few fewer; then
// the row length must fit the type's blocks.
#include "quantize/quantize.h"

#include "log.h"
#include "model/model.h"
#include "model/size_class.h"
#include "string_format.h"
#include "arch/tensor_names.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

bool has(const std::string & name, const char * text) {
    return name.find(text) != std::string::npos;
}

bool ftype_in(vemba_ftype f, std::initializer_list<int> set) {
    for (int v : set) {
        if ((int) f == v) {
            return true;
        }
    }
    return false;
}

// The layers that get more bits: the first and last eighth and every third one between.
bool more_bits(int i, int n) {
    return i < n / 8 || i >= 7 * n / 8 || (i - n / 8) % 3 == 2;
}

bool very_low_bit(vemba_ftype f) {
    return ftype_in(f, { 19, 20, 24, 28, 29, 31 });
}

// (i, n) for the feed-forward rules: with experts the layer comes from the name, since the
// tensors of one layer's experts are not counted one per layer.
std::pair<int, int> layer_info(const quantize_state_internal & qs, int counter, const std::string & name) {
    const int n = qs.ffn_layer_count;
    const uint32_t n_expert = qs.model.hparams.n_expert < 1 ? 1 : qs.model.hparams.n_expert;
    if (n_expert <= 1) {
        return { counter, n };
    }
    int layer = 0;
    if (sscanf(name.c_str(), "blk.%d.", &layer) != 1) {
        throw std::runtime_error(format("Failed to determine layer for tensor %s", name.c_str()));
    }
    if (layer < 0 || layer >= n) {
        throw std::runtime_error(format("Bad layer %d for tensor %s. Must be in [0, %d)", layer, name.c_str(), n));
    }
    return { layer, n };
}

// The type a 256-block type falls back to when the rows are not a multiple of 256; COUNT: none.
tezo_type fallback_of(tezo_type type) {
    switch (type) {
        case TEZO_TYPE_Q2_K:
        case TEZO_TYPE_Q3_K:
        case TEZO_TYPE_IQ2_XXS:
        case TEZO_TYPE_IQ2_XS:
        case TEZO_TYPE_IQ3_XXS:
        case TEZO_TYPE_IQ1_S:
        case TEZO_TYPE_IQ3_S:
        case TEZO_TYPE_IQ2_S:
        case TEZO_TYPE_IQ4_XS:
        case TEZO_TYPE_IQ1_M: return TEZO_TYPE_IQ4_NL;
        case TEZO_TYPE_Q4_K:  return TEZO_TYPE_Q5_0;
        case TEZO_TYPE_Q5_K:  return TEZO_TYPE_Q5_1;
        case TEZO_TYPE_Q6_K:  return TEZO_TYPE_Q8_0;
        default:              return TEZO_TYPE_COUNT;
    }
}

} // namespace

tezo_type vemba_tensor_fit_type(quantize_state_internal & qs, tezo_type type, const tezo_tensor * tensor) {
    const int64_t nx = tensor->ne[0];
    const int64_t ny = tensor->ne[1];
    const int     blck = tezo_blck_size(type);
    if (nx % blck == 0) {
        if (blck == 256) {
            qs.kquant_count++;
        }
        return type;
    }
    VEMBA_LOG_WARN("\n\n%s : tensor cols %d x %d are not divisible by %d, required for %s", "vemba_tensor_get_type",
                   (int) nx, (int) ny, blck, tezo_type_name(type));
    const tezo_type fallback = fallback_of(type);
    if (fallback == TEZO_TYPE_COUNT || nx % tezo_blck_size(fallback) != 0) {
        VEMBA_LOG_WARN("\n");
        throw std::runtime_error("\nUnsupported tensor size encountered\n");
    }
    VEMBA_LOG_WARN(" - using fallback quantization %s\n", tezo_type_name(fallback));
    qs.fallback_count++;
    return fallback;
}

tezo_type vemba_tensor_get_type(quantize_state_internal & qs, tezo_type default_type, const tezo_tensor * tensor,
                                vemba_ftype ftype) {
    const std::string name = tezo_get_name(tensor);
    const vemba_model & model = qs.model;
    const vemba_hparams & hp = model.hparams;
    const LLM_TN tn(model.arch);
    const vemba_ftype F = ftype;
    const tezo_type D = default_type;
    const bool falcon = model.arch == LLM_ARCH_FALCON;
    const uint32_t n_gqa = hp.n_head_kv == 0 ? 0 : hp.n_head / hp.n_head_kv;
    const uint32_t n_expert = hp.n_expert;
    const bool forced_output = qs.params.output_type < TEZO_TYPE_COUNT;
    const bool forced_embedding = qs.params.embedding_type < TEZO_TYPE_COUNT;

    tezo_type T = D;
    if (name == tn(LLM_TENSOR_OUTPUT, "weight") || (!qs.output_present && name == tn(LLM_TENSOR_TOKEN_EMBD, "weight"))) {
        // The output projection, or the embedding that stands in for it: the most bits.
        if (forced_output) {
            T = qs.params.output_type;
        } else if (falcon || tensor->ne[0] % 256 != 0) {
            T = TEZO_TYPE_Q8_0;
        } else if (ftype_in(F, { 19, 20, 23, 24, 28, 29, 31 })) {
            T = TEZO_TYPE_Q5_K;
        } else if (D == TEZO_TYPE_Q8_0) {
            T = TEZO_TYPE_Q8_0;
        } else {
            T = TEZO_TYPE_Q6_K;
        }
    } else if (name == "token_embd.weight") {
        // The token embedding: read one row at a time, so the lowest-bit mixes squeeze it.
        if (forced_embedding) {
            T = qs.params.embedding_type;
        } else if (ftype_in(F, { 19, 20, 24, 31 })) {
            T = TEZO_TYPE_Q2_K;
        } else if (ftype_in(F, { 23, 28, 29 })) {
            T = TEZO_TYPE_IQ3_S;
        }
    } else if (very_low_bit(F)) {
        // The very-low-bit mixes: a few tensors kept at more bits so the model stays usable.
        if (has(name, "attn_v.weight")) {
            T = (n_gqa >= 4 || n_expert >= 4) ? TEZO_TYPE_Q4_K : ftype_in(F, { 28, 29 }) ? TEZO_TYPE_IQ3_S : TEZO_TYPE_Q2_K;
            qs.attn_v_done++;
        } else if (n_expert == 8 && has(name, "attn_k.weight")) {
            T = TEZO_TYPE_Q4_K;
        } else if (has(name, "ffn_down")) {
            if (qs.ffn_down_done < qs.ffn_layer_count / 8) {
                T = ftype_in(F, { 28, 29 }) ? TEZO_TYPE_IQ3_S : TEZO_TYPE_Q2_K;
            }
            qs.ffn_down_done++;
        } else if (has(name, "attn_output.weight")) {
            if (n_expert == 8) {
                T = TEZO_TYPE_Q5_K;
            } else if (ftype_in(F, { 24, 31 })) {
                T = TEZO_TYPE_IQ2_XXS;
            } else if (ftype_in(F, { 28, 29 })) {
                T = TEZO_TYPE_IQ3_S;
            }
        }
    } else if (has(name, "attn_v.weight")) {
        // Attention values: few of them and sensitive, so most mixes give them more bits.
        switch ((int) F) {
            case 10: T = n_gqa >= 4 ? TEZO_TYPE_Q4_K : TEZO_TYPE_Q3_K; break;
            case 21: T = n_gqa >= 4 ? TEZO_TYPE_Q4_K : D; break;
            case 23: T = n_gqa >= 4 ? TEZO_TYPE_Q4_K : qs.imatrix_given ? TEZO_TYPE_IQ3_XXS : TEZO_TYPE_IQ3_S; break;
            case 22:
            case 26: T = n_gqa >= 4 ? TEZO_TYPE_Q4_K : D; break;
            case 27: T = TEZO_TYPE_Q4_K; break;
            case 12: T = qs.attn_v_done < 2 ? TEZO_TYPE_Q5_K : TEZO_TYPE_Q4_K; break;
            case 13: T = TEZO_TYPE_Q5_K; break;
            case 25:
            case 30: T = n_gqa >= 4 ? TEZO_TYPE_Q5_K : D; break;
            case 15:
            case 17: T = more_bits(qs.attn_v_done, qs.n_attention_wv) ? TEZO_TYPE_Q6_K : D; break;
            case 14: T = qs.attn_v_done < 4 ? TEZO_TYPE_Q5_K : D; break;
            default: break;
        }
        if (model.type == VEMBA_SIZE_70B && (T == TEZO_TYPE_Q3_K || T == TEZO_TYPE_Q4_K)) {
            // Large models share few value heads among many queries: more bits cost little.
            T = TEZO_TYPE_Q5_K;
        }
        if (n_expert == 8) {
            T = TEZO_TYPE_Q8_0;
        }
        qs.attn_v_done++;
    } else if (has(name, "attn_k.weight")) {
        // Attention keys.
        if (n_expert == 8) {
            T = TEZO_TYPE_Q8_0;
        } else if (F == 22) {
            T = TEZO_TYPE_IQ3_XXS;
        } else if (F == 23) {
            T = TEZO_TYPE_IQ2_S;
        }
    } else if (has(name, "attn_q.weight")) {
        // Attention queries.
        if (F == 22) {
            T = TEZO_TYPE_IQ3_XXS;
        } else if (F == 23) {
            T = TEZO_TYPE_IQ2_S;
        }
    } else if (has(name, "ffn_down")) {
        // The feed-forward down projection: more bits in the layers that matter most.
        const auto [i, n] = layer_info(qs, qs.ffn_down_done, name);
        if (F == 10) {
            T = TEZO_TYPE_Q3_K;
        } else if (F == 21) {
            T = i < n / 8 ? TEZO_TYPE_Q4_K : D;
        } else if (F == 23 && !qs.imatrix_given) {
            T = i < n / 8 ? TEZO_TYPE_Q4_K : TEZO_TYPE_Q3_K;
        } else if (F == 12) {
            T = i < n / 16 ? TEZO_TYPE_Q5_K : (!falcon || more_bits(i, n)) ? TEZO_TYPE_Q4_K : TEZO_TYPE_Q3_K;
        } else if (F == 27) {
            T = (i < n / 8 || (n_expert == 8 && more_bits(i, n))) ? TEZO_TYPE_Q4_K : D;
        } else if (F == 13) {
            T = falcon ? TEZO_TYPE_Q4_K : TEZO_TYPE_Q5_K;
        } else if (F == 15) {
            if (falcon) {
                T = i < n / 16 ? TEZO_TYPE_Q6_K : more_bits(i, n) ? TEZO_TYPE_Q5_K : TEZO_TYPE_Q4_K;
            } else {
                T = more_bits(i, n) ? TEZO_TYPE_Q6_K : D;
            }
        } else if (i < n / 8 && (F == 25 || F == 30) && !qs.imatrix_given) {
            T = TEZO_TYPE_Q5_K;
        } else if (F == 17) {
            T = more_bits(i, n) ? TEZO_TYPE_Q6_K : D;
        } else if (F == 14 && !falcon && i < n / 8) {
            T = TEZO_TYPE_Q5_K;
        } else if ((F == 2 || F == 8) && qs.imatrix_given && i < n / 8) {
            T = F == 2 ? TEZO_TYPE_Q4_1 : TEZO_TYPE_Q5_1;
        }
        qs.ffn_down_done++;
    } else if (has(name, "attn_output.weight")) {
        // The attention output projection.
        if (falcon) {
            T = F == 13 ? TEZO_TYPE_Q4_K : D;
        } else if (n_expert == 8) {
            T = ftype_in(F, { 10, 11, 12, 14, 15, 22, 23, 25, 26, 27, 30 }) ? TEZO_TYPE_Q5_K : D;
        } else {
            switch ((int) F) {
                case 10: T = TEZO_TYPE_Q3_K; break;
                case 12: T = TEZO_TYPE_Q4_K; break;
                case 13: T = TEZO_TYPE_Q5_K; break;
                case 23: T = TEZO_TYPE_IQ3_S; break;
                case 27: T = TEZO_TYPE_Q4_K; break;
                default: break;
            }
        }
    } else if (has(name, "attn_qkv.weight")) {
        // The fused query-key-value projection.
        if (ftype_in(F, { 12, 13, 27 })) {
            T = TEZO_TYPE_Q4_K;
        } else if (F == 15) {
            T = TEZO_TYPE_Q5_K;
        } else if (F == 17) {
            T = TEZO_TYPE_Q6_K;
        }
    } else if (has(name, "ffn_gate") || has(name, "ffn_up")) {
        // The feed-forward gate and up projections.
        int32_t & done = has(name, "ffn_gate") ? qs.ffn_gate_done : qs.ffn_up_done;
        const auto [i, n] = layer_info(qs, done, name);
        if (F == 22 && i >= n / 8 && i < 7 * n / 8) {
            T = TEZO_TYPE_IQ3_XXS;
        }
        done++;
    }

    return vemba_tensor_fit_type(qs, T, tensor);
}
