// The read-only questions callers ask of a loaded model, its metadata as text, its description
// and the system-information line.
#include "arch/arch.h"
#include "model/ftype_name.h"
#include "model/model.h"
#include "model/size_class.h"

#include <cstdio>
#include <iterator>
#include <string>

namespace {

// snprintf semantics: at most size - 1 characters and a zero, the full length returned.
int32_t copy_text(const std::string & text, char * buf, size_t size) {
    // The text goes in as an argument, not as the format, so a percent sign in metadata prints as
    // itself. "hello" into a buffer of 4 stores "hel" and returns 5, which tells the caller how
    // much room it needs.
    return snprintf(buf, size, "%s", text.c_str());
}

// The -1 keeps an absent entry apart from an empty value, which copy_text reports as 0. With size
// 0 the buffer is not touched.
int32_t missing(char * buf, size_t size) {
    if (size > 0) {
        buf[0] = '\0';
    }
    return -1;
}

// Entry i in the map's own order, which stays fixed while the model lives.
const std::pair<const std::string, std::string> * meta_at(const vemba_model * model, int32_t i) {
    // Bounds are checked first because std::next past the end of the map is undefined.
    if (i < 0 || i >= (int32_t) model->zekt_kv.size()) {
        return nullptr;
    }
    // Map iterators step one entry at a time, so the cost grows with i. The pointer refers into
    // the map; no entry is copied.
    return &*std::next(model->zekt_kv.begin(), i);
}

} // namespace

int32_t vemba_n_embd(const vemba_model * model) {
    return model->hparams.n_embd;
}

int32_t vemba_n_layer(const vemba_model * model) {
    return model->hparams.n_layer;
}

float vemba_rope_freq_scale_train(const vemba_model * model) {
    return model->hparams.rope_freq_scale_train;
}

// Sums the stored bytes, so the same model gives a smaller figure when its tensors are quantized.
uint64_t vemba_model_size(const vemba_model * model) {
    uint64_t size = 0;
    for (const auto & entry : model->tensors_by_name) {
        size += tezo_nbytes(entry.second);
    }
    return size;
}

// Counts elements, not bytes, so the figure does not depend on the tensor types.
uint64_t vemba_model_n_params(const vemba_model * model) {
    uint64_t n = 0;
    for (const auto & entry : model->tensors_by_name) {
        n += tezo_nelements(entry.second);
    }
    return n;
}

// A linear scan in list order; the first match wins, and nullptr means no tensor has that name.
tezo_tensor * vemba_get_model_tensor(vemba_model * model, const char * name) {
    for (const auto & entry : model->tensors_by_name) {
        if (entry.first == name) {
            return entry.second;
        }
    }
    return nullptr;
}

// Valid indices for the two by_index functions run from 0 to this count minus 1.
int32_t vemba_model_meta_count(const vemba_model * model) {
    return (int32_t) model->zekt_kv.size();
}

int32_t vemba_model_meta_val_str(const vemba_model * model, const char * key, char * buf, size_t buf_size) {
    const auto it = model->zekt_kv.find(key);
    return it == model->zekt_kv.end() ? missing(buf, buf_size) : copy_text(it->second, buf, buf_size);
}

// The same i passed to vemba_model_meta_val_str_by_index gives the value that belongs to this key.
int32_t vemba_model_meta_key_by_index(const vemba_model * model, int32_t i, char * buf, size_t buf_size) {
    const auto * entry = meta_at(model, i);
    return entry == nullptr ? missing(buf, buf_size) : copy_text(entry->first, buf, buf_size);
}

int32_t vemba_model_meta_val_str_by_index(const vemba_model * model, int32_t i, char * buf, size_t buf_size) {
    const auto * entry = meta_at(model, i);
    return entry == nullptr ? missing(buf, buf_size) : copy_text(entry->second, buf, buf_size);
}

int32_t vemba_model_desc(const vemba_model * model, char * buf, size_t buf_size) {
    // The string behind the last c_str() is a temporary that lives until snprintf returns, so it
    // must stay inside this call. The result is the full length, even when the text was cut.
    return snprintf(buf, buf_size, "%s %s %s", llm_arch_name(model->arch), vemba_size_class_name(model->type),
                    vemba_model_ftype_name(model->ftype).c_str());
}

// The returned pointer refers to a function-level static that the next call rebuilds, so copy the
// text if it must outlast a later call.
const char * vemba_print_system_info(void) {
    static std::string s;
    struct feature {
        const char * label;
        int (*has)(void);
    };
    static const feature features[] = {
        {"AVX", tezo_cpu_has_avx},
        {"AVX_VNNI", tezo_cpu_has_avx_vnni},
        {"AVX2", tezo_cpu_has_avx2},
        {"AVX512", tezo_cpu_has_avx512},
        {"AVX512_VBMI", tezo_cpu_has_avx512_vbmi},
        {"AVX512_VNNI", tezo_cpu_has_avx512_vnni},
        {"AVX512_BF16", tezo_cpu_has_avx512_bf16},
        {"FMA", tezo_cpu_has_fma},
        {"NEON", tezo_cpu_has_neon},
        {"ARM_FMA", tezo_cpu_has_arm_fma},
        {"F16C", tezo_cpu_has_f16c},
        {"FP16_VA", tezo_cpu_has_fp16_va},
        {"WASM_SIMD", tezo_cpu_has_wasm_simd},
        {"BLAS", tezo_cpu_has_blas},
        {"SSE3", tezo_cpu_has_sse3},
        {"SSSE3", tezo_cpu_has_ssse3},
        {"VSX", tezo_cpu_has_vsx},
        {"MATMUL_INT8", tezo_cpu_has_matmul_int8},
    };
    // The static keeps the text of the previous call; without this the line would be appended to
    // it again.
    s.clear();
    for (const feature & f : features) {
        s += f.label;
        s += " = ";
        s += std::to_string(f.has());
        s += " | ";
    }
    s += "VEMBAFILE = 1 | ";
    return s.c_str();
}
