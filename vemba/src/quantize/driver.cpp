// The quantization driver: a model read one tensor at a time and written again with the types
// of another file type, into one file or one per input split.
#include "quantize/quantize.h"

#include "load/load_steps.h"
#include "load/model_loader.h"
#include "log.h"
#include "model/model.h"
#include "string_format.h"
#include "arch/tensor_names.h"
#include "quantize/output_files.h"
#include "quantize/output_metadata.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace {

const char * const FN = "vemba_model_quantize_internal";

constexpr size_t OUTPUT_ALIGNMENT = ZEKT_DEFAULT_ALIGNMENT;

// Chunks of at least this many values, so that threads take work dynamically.
constexpr int64_t MIN_CHUNK_SIZE = 32 * 512;

struct zekt_context_list {
    std::vector<zekt_context *> ctxs;
    ~zekt_context_list() {
        for (zekt_context * c : ctxs) {
            zekt_free(c);
        }
    }
};

bool contains(const std::string & s, const char * text) {
    return s.find(text) != std::string::npos;
}

// Whether the tensor is one the file type may change at all.
bool should_quantize(const std::string & name, const tezo_tensor * tensor, const vemba_model_quantize_params & params,
                     llm_arch arch) {
    const LLM_TN tn(arch);
    bool quantize = name.size() >= 6 && name.compare(name.size() - 6, 6, "weight") == 0;
    quantize = quantize && tezo_n_dims(tensor) >= 2;
    quantize = quantize && !contains(name, "_norm.weight");
    quantize = quantize && (params.quantize_output || name != "output.weight");
    quantize = quantize && !params.copy_only;
    // Expert routing gates are small and every token goes through them.
    quantize = quantize && !contains(name, "ffn_gate_inp.weight");
    quantize = quantize && name != tn(LLM_TENSOR_POS_EMBD, "weight");
    quantize = quantize && name != tn(LLM_TENSOR_TOKEN_TYPES, "weight");
    // The state-space model's small per-channel matrices.
    quantize = quantize && !contains(name, "ssm_conv1d.weight");
    quantize = quantize && !contains(name, "ssm_x.weight");
    quantize = quantize && !contains(name, "ssm_dt.weight");
    return quantize;
}

// The types tezo_quantize_chunk can write; anything else would be a fatal precondition there.
bool can_quantize_to(tezo_type type) {
    switch (type) {
        case TEZO_TYPE_F32:     case TEZO_TYPE_F16:     case TEZO_TYPE_BF16:
        case TEZO_TYPE_Q4_0:    case TEZO_TYPE_Q4_1:    case TEZO_TYPE_Q5_0:    case TEZO_TYPE_Q5_1:
        case TEZO_TYPE_Q8_0:    case TEZO_TYPE_Q2_K:    case TEZO_TYPE_Q3_K:    case TEZO_TYPE_Q4_K:
        case TEZO_TYPE_Q5_K:    case TEZO_TYPE_Q6_K:    case TEZO_TYPE_IQ2_XXS: case TEZO_TYPE_IQ2_XS:
        case TEZO_TYPE_IQ2_S:   case TEZO_TYPE_IQ3_XXS: case TEZO_TYPE_IQ3_S:   case TEZO_TYPE_IQ1_S:
        case TEZO_TYPE_IQ1_M:   case TEZO_TYPE_IQ4_NL:  case TEZO_TYPE_IQ4_XS:
            return true;
        default:
            return false;
    }
}

// The new type of a tensor that is quantized: the rules (unless uniform or the default is not a
// block type), then the forced types by exact name, every result checked against the row length.
tezo_type choose_type(quantize_state_internal & qs, tezo_type default_type, const tezo_tensor * tensor,
                      vemba_ftype ftype) {
    const vemba_model_quantize_params & params = qs.params;
    const std::string name = tezo_get_name(tensor);
    tezo_type new_type = default_type;
    bool checked = false;
    if (!params.uniform_type && tezo_is_quantized(default_type)) {
        new_type = vemba_tensor_get_type(qs, default_type, tensor, ftype);
        checked = true;
    }
    const tezo_type before = new_type;
    if (params.embedding_type < TEZO_TYPE_COUNT && name == "token_embd.weight") {
        new_type = params.embedding_type;
    }
    if (params.output_type < TEZO_TYPE_COUNT && name == "output.weight") {
        new_type = params.output_type;
    }
    if (!checked || new_type != before) {
        new_type = vemba_tensor_fit_type(qs, new_type, tensor);
    }
    return new_type;
}

// The importance values for tensor, or null when there are none to use.
const float * find_imatrix(const vemba_imatrix_map * imatrix, const std::string & name, const tezo_tensor * tensor,
                           llm_arch arch) {
    if (imatrix == nullptr) {
        return nullptr;
    }
    const auto it = imatrix->find(name);
    if (it == imatrix->end()) {
        VEMBA_LOG_INFO("\n====== %s: did not find weights for %s\n", FN, name.c_str());
        return nullptr;
    }
    const int64_t expected = tensor->ne[0] * tensor->ne[2];
    if ((int64_t) it->second.size() == expected) {
        return it->second.data();
    }
    VEMBA_LOG_INFO("\n====== %s: imatrix size %d is different from tensor size %d for %s\n", FN,
                   (int) it->second.size(), (int) expected, name.c_str());
    // The embedding is only looked up by row, so it is quantized without them.
    if (name != LLM_TN(arch)(LLM_TENSOR_TOKEN_EMBD, "weight")) {
        throw std::runtime_error(format("imatrix size %d is different from tensor size %d for %s",
                                        (int) it->second.size(), (int) expected, name.c_str()));
    }
    return nullptr;
}

// The very-low-bit types give garbage without importance values.
void require_imatrix(tezo_type type, const std::string & name, vemba_ftype target) {
    const bool missing =
        type == TEZO_TYPE_IQ2_XXS || type == TEZO_TYPE_IQ2_XS || type == TEZO_TYPE_IQ1_S || type == TEZO_TYPE_IQ2_S ||
        (type == TEZO_TYPE_Q2_K && target == VEMBA_FTYPE_MOSTLY_Q2_K_S && name != "token_embd.weight") ||
        (type == TEZO_TYPE_IQ1_M && name != "token_embd.weight" && name != "output.weight");
    if (!missing) {
        return;
    }
    VEMBA_LOG_ERROR("\n\n============================================================\n");
    VEMBA_LOG_ERROR("Missing importance matrix for tensor %s in a very low-bit quantization\n", name.c_str());
    VEMBA_LOG_ERROR("The result will be garbage, so bailing out\n");
    VEMBA_LOG_ERROR("============================================================\n\n");
    throw std::runtime_error(format("Missing importance matrix for tensor %s in a very low-bit quantization",
                                    name.c_str()));
}

// The path of output file k of n.
std::string output_path(const std::string & fname_out, bool split_output, int k, int n) {
    if (!split_output) {
        return fname_out;
    }
    char split_path[1024];
    vemba_split_path(split_path, sizeof(split_path), fname_out.c_str(), k, n);
    return split_path;
}

// Refuses an output path that names one of the files being read (the same device and inode,
// whatever the name: a hard link, a symbolic link, another spelling of the path). The output
// replaces its path only at the end, but the input would be gone then.
void refuse_input_as_output(const vemba_model_loader & ml, const std::string & path) {
    struct stat out;
    if (stat(path.c_str(), &out) != 0) {
        return;  // nothing there yet, so not an input
    }
    for (const auto & file : ml.files) {
        struct stat in;
        if (file != nullptr && fstat(fileno(file->stream), &in) == 0 && in.st_dev == out.st_dev &&
            in.st_ino == out.st_ino) {
            throw std::runtime_error("output file is the input file");
        }
    }
}

} // namespace

void vemba_model_quantize_internal(const std::string & fname_inp, const std::string & fname_out,
                                   const vemba_model_quantize_params & params) {
    const tezo_type default_type = vemba_ftype_default_type(params.target_ftype);
    for (const tezo_type forced : { params.output_type, params.embedding_type }) {
        if (forced < TEZO_TYPE_COUNT && !can_quantize_to(forced)) {
            throw std::runtime_error(format("cannot quantize to type %d", (int) forced));
        }
    }

    int nthread = params.thread_count;
    if (nthread < 1) {
        nthread = (int) std::thread::hardware_concurrency();
        nthread = nthread < 1 ? 1 : nthread;
    }

    const auto * imatrix = (const vemba_imatrix_map *) params.imatrix;
    // The loader reads overrides up to an empty key: a list that lacks one gets it here rather
    // than being read past its end.
    std::vector<vemba_model_kv_override> overrides;
    if (params.kv_overrides != nullptr) {
        overrides = *(const std::vector<vemba_model_kv_override> *) params.kv_overrides;
    }
    overrides.emplace_back();
    overrides.back().key[0] = '\0';
    const std::vector<vemba_model_kv_override> * kv_overrides = params.kv_overrides != nullptr ? &overrides : nullptr;

    vemba_model_loader ml(fname_inp, /*use_mmap*/ false, /*check_tensors*/ true,
                          kv_overrides != nullptr ? overrides.data() : nullptr);
    ml.init_mappings(false);

    vemba_model model;
    llm_load_arch(ml, model);
    llm_load_hparams(ml, model);

    quantize_state_internal qs(model, params);
    if (imatrix != nullptr) {
        qs.imatrix_given = true;
        VEMBA_LOG_INFO("================================ Have weights data with %d entries\n", (int) imatrix->size());
    }
    const vemba_ftype ftype = params.copy_only ? model.ftype : params.target_ftype;

    zekt_context_list outs;
    outs.ctxs.push_back(quantize_output_metadata(ml.metadata, ftype, kv_overrides));

    const std::string output_name = LLM_TN(model.arch)(LLM_TENSOR_OUTPUT, "weight");
    for (const auto & w : ml.weight_index) {
        const std::string name = tezo_get_name(w.tensor);
        if (contains(name, "attn_v.weight") || contains(name, "attn_qkv.weight")) {
            qs.n_attention_wv++;
        } else if (name == output_name) {
            qs.output_present = true;
        }
    }
    qs.ffn_layer_count = (int32_t) model.hparams.n_layer;
    // The positional rules count attention-value tensors against the layers.
    if (!(qs.n_attention_wv == 0 || qs.n_attention_wv == (int) model.hparams.n_layer)) {
        throw std::runtime_error(
            "(qs.n_attention_wv == 0 || qs.n_attention_wv == (int)model.hparams.n_layer) && \"n_attention_wv is unexpected\"");
    }

    std::vector<std::thread> workers;
    workers.reserve((size_t) nthread);

    int n_split = 1;
    if (params.split_output) {
        for (const auto & w : ml.weight_index) {
            n_split = std::max(n_split, (int) w.idx + 1);
        }
    }
    outs.ctxs.resize((size_t) n_split, nullptr);
    for (const auto & w : ml.weight_index) {
        const size_t k = params.split_output ? w.idx : 0;
        if (outs.ctxs[k] == nullptr) {
            outs.ctxs[k] = zekt_init_empty();
        }
        zekt_add_tensor(outs.ctxs[k], w.tensor);
    }
    if (n_split > 1) {
        for (int i = 0; i < n_split; i++) {
            if (outs.ctxs[(size_t) i] == nullptr) {
                continue;  // a split without tensors gets no file
            }
            zekt_set_val_u16(outs.ctxs[(size_t) i], llm_kv_pattern(LLM_KV_SPLIT_NO), (uint16_t) i);
            zekt_set_val_u16(outs.ctxs[(size_t) i], llm_kv_pattern(LLM_KV_SPLIT_COUNT), (uint16_t) n_split);
            zekt_set_val_i32(outs.ctxs[(size_t) i], llm_kv_pattern(LLM_KV_SPLIT_TENSORS_COUNT), ml.tensor_count);
        }
    }

    for (int k = 0; k < n_split; k++) {
        if (outs.ctxs[(size_t) k] != nullptr) {
            refuse_input_as_output(ml, output_path(fname_out, params.split_output, k, n_split));
        }
    }

    quantize_output_files files;
    int cur_split = 0;
    files.open(output_path(fname_out, params.split_output, cur_split, n_split), outs.ctxs[0]);

    quantize_buffer<uint8_t> read_data;  // each tensor as stored
    quantize_buffer<float>   f32_conv;   // a non-f32 source expanded
    quantize_buffer<uint8_t> work;       // the quantized result
    size_t total_size_org = 0;
    size_t total_size_new = 0;

    for (int i = 0; i < ml.tensor_count; i++) {
        const auto & weight = ml.weight_index[(size_t) i];
        tezo_tensor * tensor = weight.tensor;
        const std::string name = tezo_get_name(tensor);

        if (params.split_output && (int) weight.idx != cur_split) {
            files.close(outs.ctxs[(size_t) cur_split]);
            cur_split = weight.idx;
            TEZO_ASSERT(outs.ctxs[(size_t) cur_split] && "Find uninitialized zekt_context");
            files.open(output_path(fname_out, true, cur_split, n_split), outs.ctxs[(size_t) cur_split]);
        }

        const size_t nbytes = tezo_nbytes(tensor);
        tensor->data = read_data.grow(nbytes);
        vemba_quantize_read_tensor(ml, tensor, workers, nthread);

        VEMBA_LOG_INFO("[%4d/%4d] %36s - [%s], type = %6s, ", i + 1, ml.tensor_count, name.c_str(),
                       vemba_format_tensor_shape(tensor).c_str(), tezo_type_name(tensor->type));

        tezo_type new_type = tensor->type;
        bool quantize = should_quantize(name, tensor, params, model.arch);
        if (quantize) {
            new_type = choose_type(qs, default_type, tensor, ftype);
            quantize = tensor->type != new_type;
        }

        const void * new_data;
        size_t new_size;
        if (!quantize) {
            new_type = tensor->type;
            new_data = tensor->data;
            new_size = nbytes;
            VEMBA_LOG_INFO("size = %8.3f MB\n", nbytes / 1024.0 / 1024.0);
        } else {
            const int64_t nelements = tezo_nelements(tensor);
            const float * imatrix_values = find_imatrix(imatrix, name, tensor, model.arch);
            if (imatrix_values == nullptr) {
                require_imatrix(new_type, name, params.target_ftype);
            }

            const float * f32_data;
            if (tensor->type == TEZO_TYPE_F32) {
                f32_data = (const float *) tensor->data;
            } else if (tezo_is_quantized(tensor->type) && !params.requantize_ok) {
                throw std::runtime_error(format("requantizing from type %s is disabled", tezo_type_name(tensor->type)));
            } else {
                vemba_tensor_dequantize_internal(tensor, f32_conv, workers, nelements, nthread);
                f32_data = f32_conv.data();
            }

            VEMBA_LOG_INFO("converting to %s .. ", tezo_type_name(new_type));
            fflush(stdout);

            const int64_t n_per_row = tensor->ne[0];
            const int64_t nrows = tensor->ne[1];
            const int64_t n_slice = tensor->ne[2] * tensor->ne[3];
            const size_t row_size = tezo_row_size(new_type, n_per_row);
            // Exactly the result's size rather than 4 bytes per value: the peak memory of a run
            // is then little more than its largest tensor.
            uint8_t * new_buffer = work.grow(row_size * (size_t) (nrows * n_slice));
            const int64_t chunk_size =
                n_per_row >= MIN_CHUNK_SIZE ? n_per_row : n_per_row * ((MIN_CHUNK_SIZE + n_per_row - 1) / n_per_row);
            const int64_t nchunk = (n_per_row * nrows + chunk_size - 1) / chunk_size;
            const int nthread_use = nthread > 1 ? std::max(1, (int) std::min((int64_t) nthread, nchunk)) : 1;

            // Each expert's matrix separately: the importance values are per expert. (A fourth
            // extent, which no model has, is taken as more slices with the same values.)
            const int64_t n_expert = tensor->ne[2];
            new_size = 0;
            for (int64_t e = 0; e < n_slice; e++) {
                const float * f32_slice = f32_data + e * n_per_row * nrows;
                const float * imatrix_slice = imatrix_values ? imatrix_values + (e % n_expert) * n_per_row : nullptr;
                new_size += vemba_tensor_quantize_internal(new_type, f32_slice, new_buffer + e * nrows * row_size,
                                                           chunk_size, nrows, n_per_row, imatrix_slice, workers,
                                                           nthread_use);
            }
            new_data = new_buffer;
            VEMBA_LOG_INFO("size = %8.2f MiB -> %8.2f MiB\n", nbytes / 1024.0 / 1024.0, new_size / 1024.0 / 1024.0);
        }
        total_size_org += nbytes;
        total_size_new += new_size;

        zekt_context * out = outs.ctxs[(size_t) cur_split];
        zekt_set_tensor_type(out, name.c_str(), new_type);
        zekt_set_tensor_data(out, name.c_str(), new_data, new_size);
        files.write_padded(new_data, new_size, OUTPUT_ALIGNMENT);
    }
    files.close(outs.ctxs[(size_t) cur_split]);
    files.commit();

    VEMBA_LOG_INFO("%s: model size  = %8.2f MB\n", FN, total_size_org / 1024.0 / 1024.0);
    VEMBA_LOG_INFO("%s: quant size  = %8.2f MB\n", FN, total_size_new / 1024.0 / 1024.0);
    if (qs.fallback_count > 0) {
        VEMBA_LOG_WARN("%s: WARNING: %d of %d tensor(s) required fallback quantization\n", FN, qs.fallback_count,
                       qs.kquant_count + qs.fallback_count);
    }
}

vemba_model_quantize_params vemba_model_quantize_default_params(void) {
    vemba_model_quantize_params result = {
        /*.thread_count    =*/ 0,
        /*.target_ftype    =*/ VEMBA_FTYPE_MOSTLY_Q5_1,
        /*.output_type     =*/ TEZO_TYPE_COUNT,
        /*.embedding_type  =*/ TEZO_TYPE_COUNT,
        /*.requantize_ok   =*/ false,
        /*.quantize_output =*/ true,
        /*.copy_only       =*/ false,
        /*.uniform_type    =*/ false,
        /*.split_output    =*/ false,
        /*.imatrix         =*/ nullptr,
        /*.kv_overrides    =*/ nullptr,
    };
    return result;
}

uint32_t vemba_model_quantize(const char * fname_inp, const char * fname_out,
                              const vemba_model_quantize_params * params) {
    try {
        vemba_model_quantize_internal(fname_inp, fname_out, *params);
    } catch (const std::exception & err) {
        VEMBA_LOG_ERROR("%s: failed to quantize: %s\n", "vemba_model_quantize", err.what());
        return 1;
    }
    return 0;
}
