// Model quantization inside the library: the per-run state, the choice of each tensor's type,
// and the conversion and quantization of one tensor's data with worker threads. Every failure is
// a std::runtime_error with a message; vemba_model_quantize turns it into its result 1.
#pragma once

#include "vemba.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct vemba_model;
struct vemba_model_loader;

// The importance data a caller passes in vemba_model_quantize_params::imatrix.
using vemba_imatrix_map = std::unordered_map<std::string, std::vector<float>>;

// A buffer reused from tensor to tensor: it only grows, and new room is left uninitialised, so
// that its pages are first touched by the threads that fill them.
template <typename T> class quantize_buffer {
public:
    T * grow(size_t n) {
        if (n > size_) {
            data_.reset(new T[n]);
            size_ = n;
        }
        return data_.get();
    }
    T * data() const { return data_.get(); }

private:
    std::unique_ptr<T[]> data_;
    size_t               size_ = 0;
};

// One run's counters for the positional type rules (the first attention-value tensors, the first
// eighth of the feed-forward layers, ...). They only grow, so the choice depends on the order of
// the input's tensors.
struct quantize_state_internal {
    quantize_state_internal(const vemba_model & model, const vemba_model_quantize_params & params)
        : model(model), params(params) {}

    const vemba_model &                 model;
    const vemba_model_quantize_params & params;

    int32_t n_attention_wv  = 0;  // weights named "attn_v.weight" or "attn_qkv.weight"
    int32_t attn_v_done     = 0;
    int32_t ffn_down_done   = 0;
    int32_t ffn_gate_done   = 0;
    int32_t ffn_up_done     = 0;
    int32_t ffn_layer_count = 0;  // n_layer: the expected count of each feed-forward kind

    bool output_present = false;  // the model has the architecture's output tensor
    bool imatrix_given  = false;

    int32_t kquant_count   = 0;  // 256-block types whose rows fit
    int32_t fallback_count = 0;  // block types replaced because the rows did not fit
};

// The tensor type most tensors of file type ftype get. File types 4, 5, 6 and any other value
// outside the table throw "invalid output file type %d\n".
tezo_type vemba_ftype_default_type(vemba_ftype ftype);

// The type for tensor by the ordered rules of file type ftype (the run's effective one), starting
// from default_type, then checked by vemba_tensor_fit_type. Updates the state's counters.
// Throws "Failed to determine layer for tensor %s", "Bad layer %d for tensor %s. Must be in [0,
// %d)" (models with experts) and the fit check's error.
tezo_type vemba_tensor_get_type(quantize_state_internal & qs, tezo_type default_type, const tezo_tensor * tensor,
                                vemba_ftype ftype);

// type when the tensor's row length is a multiple of its block size, else its fallback type when
// one exists and fits (with a warning and fallback_count + 1); 256-block types that fit count in
// kquant_count. Otherwise, after the warning, throws "\nUnsupported tensor size encountered\n".
tezo_type vemba_tensor_fit_type(quantize_state_internal & qs, tezo_type type, const tezo_tensor * tensor);

// Reads the weight's data into tensor->data (tezo_nbytes bytes) and, when the loader checks data,
// validates it, as vemba_model_loader::load_data_for does; large tensors in pieces on nthread
// threads. Throws the loader's read errors and "tensor '%s' has invalid data".
void vemba_quantize_read_tensor(const vemba_model_loader & ml, tezo_tensor * tensor,
                                std::vector<std::thread> & workers, int nthread);

// Expands nelements values of tensor (F16, BF16 or a block type with a dequantizer) into out,
// grown to hold them, on nthread threads (workers is left empty). Throws "type %s
// unsupported for integer quantization: no dequantization available" and "cannot
// dequantize/convert tensor type %s".
void vemba_tensor_dequantize_internal(const tezo_tensor * tensor, quantize_buffer<float> & out,
                                      std::vector<std::thread> & workers, int64_t nelements, int nthread);

// Quantizes nrows rows of n_per_row floats from f32_data into new_data as type, in chunks of
// chunk_size values handed out to nthread threads, and validates every chunk. imatrix holds
// n_per_row importance values or is null. Returns the bytes written; throws "quantized data
// validation failed" after every thread has stopped, and "thread constructor failed".
size_t vemba_tensor_quantize_internal(tezo_type type, const float * f32_data, void * new_data, int64_t chunk_size,
                                      int64_t nrows, int64_t n_per_row, const float * imatrix,
                                      std::vector<std::thread> & workers, int nthread);

// The driver: throws on every failure.
void vemba_model_quantize_internal(const std::string & fname_inp, const std::string & fname_out,
                                   const vemba_model_quantize_params & params);
