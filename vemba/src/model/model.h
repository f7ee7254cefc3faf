// The loaded model: identity, hyper-parameters, vocabulary, weight tensors and everything that
// holds their memory. Created by the load driver, released only by vemba_free_model (or by the
// driver after a failed load), which frees what the model owns in a fixed order.
#pragma once

#include "vemba.h"
#include "file/mlock.h"
#include "file/mmap.h"
#include "model/hparams.h"
#include "model/layer.h"
#include "model/names.h"
#include "vocab/vocab.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct tezo_backend_buffer_type;
struct tezo_backend_buffer;

// Completed by the hyper-parameter step, which decides it; 0 prints as "?B".
enum vemba_size_class : int32_t;

struct vemba_model {
    vemba_model() = default;
    vemba_model(const vemba_model &) = delete;
    vemba_model & operator=(const vemba_model &) = delete;
    ~vemba_model();

    // Where a group of weights lives: matrices in buft_matrix, everything else (norms, biases,
    // embeddings) in buft. Both hold the same buffer type in this system.
    struct layer_buft {
        tezo_backend_buffer_type * buft_matrix = nullptr;
        tezo_backend_buffer_type * buft        = nullptr;
    };

    vemba_size_class type  = vemba_size_class(0);
    llm_arch         arch  = LLM_ARCH_UNKNOWN;
    vemba_ftype      ftype = VEMBA_FTYPE_ALL_F32;

    std::string name = "n/a";

    vemba_hparams hparams;
    vemba_vocab   vocab;

    // Model-wide weights; null when the architecture has no such tensor.
    tezo_tensor * token_embd_weight      = nullptr;
    tezo_tensor * token_types_weight     = nullptr;
    tezo_tensor * position_embd_weight   = nullptr;
    tezo_tensor * token_embd_norm_weight = nullptr;
    tezo_tensor * token_embd_norm_bias   = nullptr;
    tezo_tensor * output_norm_weight     = nullptr;
    tezo_tensor * output_norm_bias       = nullptr;
    tezo_tensor * output_weight          = nullptr;  // may be a duplicate of token_embd
    tezo_tensor * output_bias            = nullptr;

    std::vector<vemba_layer> layers;

    // Copied from the parameters when the weights are created.
    int32_t split_mode   = 0;
    int32_t main_gpu     = 0;
    int32_t n_gpu_layers = 0;

    std::vector<std::string> rpc_servers;

    // Every non-array metadata entry of the model file, as text.
    std::unordered_map<std::string, std::string> zekt_kv;

    // Weight placement.
    layer_buft              buft_input;
    layer_buft              buft_output;
    std::vector<layer_buft> buft_layer;

    // What the model owns and releases in its destructor.
    std::vector<tezo_context *>                ctxs;         // weight tensor headers
    std::vector<tezo_backend_buffer *>         bufs;         // weight data
    std::vector<std::unique_ptr<vemba_mmap>>   mappings;     // one per mapped split file
    std::vector<std::unique_ptr<vemba_mlock>>  mlock_bufs;   // over allocated weight buffers
    std::vector<std::unique_ptr<vemba_mlock>>  mlock_mmaps;  // over mappings

    // Every weight tensor, in load order.
    std::vector<std::pair<std::string, tezo_tensor *>> tensors_by_name;

    int64_t t_load_us  = 0;  // microseconds the weight step took
    int64_t t_start_us = 0;  // clock value when the weight step began
};
