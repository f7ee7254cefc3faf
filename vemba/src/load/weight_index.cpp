// The weight index: every weight of every file with its absolute offset, checked against the
// real size of its file, and what the whole index says about the model (totals, duplicates,
// the file type the weights suggest).
#include "load/model_loader.h"

#include "log.h"
#include "string_format.h"

#include <map>
#include <set>
#include <stdexcept>

namespace {

const char * const FN = "vemba_model_loader";

// The file type that a model whose weights are mostly of this type has; false for a type no
// file type stands for.
bool ftype_of_majority(tezo_type type, vemba_ftype * ftype) {
    switch (type) {
        case TEZO_TYPE_F32:     *ftype = VEMBA_FTYPE_ALL_F32;        return true;
        case TEZO_TYPE_F16:     *ftype = VEMBA_FTYPE_MOSTLY_F16;     return true;
        case TEZO_TYPE_Q4_0:    *ftype = VEMBA_FTYPE_MOSTLY_Q4_0;    return true;
        case TEZO_TYPE_Q4_1:    *ftype = VEMBA_FTYPE_MOSTLY_Q4_1;    return true;
        case TEZO_TYPE_Q5_0:    *ftype = VEMBA_FTYPE_MOSTLY_Q5_0;    return true;
        case TEZO_TYPE_Q5_1:    *ftype = VEMBA_FTYPE_MOSTLY_Q5_1;    return true;
        case TEZO_TYPE_Q8_0:    *ftype = VEMBA_FTYPE_MOSTLY_Q8_0;    return true;
        case TEZO_TYPE_Q2_K:    *ftype = VEMBA_FTYPE_MOSTLY_Q2_K;    return true;
        case TEZO_TYPE_Q3_K:    *ftype = VEMBA_FTYPE_MOSTLY_Q3_K_M;  return true;
        case TEZO_TYPE_Q4_K:    *ftype = VEMBA_FTYPE_MOSTLY_Q4_K_M;  return true;
        case TEZO_TYPE_Q5_K:    *ftype = VEMBA_FTYPE_MOSTLY_Q5_K_M;  return true;
        case TEZO_TYPE_Q6_K:    *ftype = VEMBA_FTYPE_MOSTLY_Q6_K;    return true;
        case TEZO_TYPE_IQ2_XXS: *ftype = VEMBA_FTYPE_MOSTLY_IQ2_XXS; return true;
        case TEZO_TYPE_IQ2_XS:  *ftype = VEMBA_FTYPE_MOSTLY_IQ2_XS;  return true;
        case TEZO_TYPE_IQ3_XXS: *ftype = VEMBA_FTYPE_MOSTLY_IQ3_XXS; return true;
        case TEZO_TYPE_IQ1_S:   *ftype = VEMBA_FTYPE_MOSTLY_IQ1_S;   return true;
        case TEZO_TYPE_IQ4_NL:  *ftype = VEMBA_FTYPE_MOSTLY_IQ4_NL;  return true;
        case TEZO_TYPE_IQ3_S:   *ftype = VEMBA_FTYPE_MOSTLY_IQ3_S;   return true;
        case TEZO_TYPE_IQ2_S:   *ftype = VEMBA_FTYPE_MOSTLY_IQ2_S;   return true;
        case TEZO_TYPE_IQ4_XS:  *ftype = VEMBA_FTYPE_MOSTLY_IQ4_XS;  return true;
        case TEZO_TYPE_IQ1_M:   *ftype = VEMBA_FTYPE_MOSTLY_IQ1_M;   return true;
        case TEZO_TYPE_BF16:    *ftype = VEMBA_FTYPE_MOSTLY_BF16;    return true;
        default:                return false;
    }
}

} // namespace

bool vemba_weight_within_file(uint64_t data_offset, uint64_t tensor_offset, uint64_t size, uint64_t file_size) {
    uint64_t start;
    uint64_t end;
    if (__builtin_add_overflow(data_offset, tensor_offset, &start) || __builtin_add_overflow(start, size, &end)) {
        return false;
    }
    return end <= file_size;  // data ending exactly at the end of the file is whole
}

vemba_model_loader::vemba_tensor_weight::vemba_tensor_weight(const vemba_file * file, uint16_t idx,
                                                             const zekt_context * zekt, int info_index,
                                                             tezo_tensor * tensor)
    : idx(idx), tensor(tensor) {
    // The file's reader counts whole blocks over the tensor; every row must be whole blocks too,
    // or the rows have no stride to be read by.
    const int64_t block = tezo_blck_size(tensor->type);
    if (block > 1 && tensor->ne[0] % block != 0) {
        throw std::runtime_error(format("invalid model: tensor '%s' of type %s has rows of %lld values, not whole "
                                        "blocks of %lld",
                                        tezo_get_name(tensor), tezo_type_name(tensor->type), (long long) tensor->ne[0],
                                        (long long) block));
    }
    const uint64_t data_offset   = zekt_get_data_offset(zekt);
    const uint64_t tensor_offset = zekt_get_tensor_offset(zekt, info_index);
    if (!vemba_weight_within_file(data_offset, tensor_offset, tezo_nbytes(tensor), file->size)) {
        throw std::runtime_error(format("tensor '%s' data is not within the file bounds, model is corrupted or incomplete",
                                        tezo_get_name(tensor)));
    }
    offset = data_offset + tensor_offset;
}

void vemba_model_loader::index_file(uint16_t idx, const zekt_context * zekt, tezo_context * ctx) {
    // The reader makes one header per description, in description order; pairing them by
    // position also holds for names the 64-byte header field had to cut.
    int i = 0;
    for (tezo_tensor * t = tezo_get_first_tensor(ctx); t != nullptr; t = tezo_get_next_tensor(ctx, t), i++) {
        TEZO_ASSERT(i < zekt_get_n_tensors(zekt));
        weight_index.emplace_back(files.at(idx).get(), idx, zekt, i, t);
    }
    TEZO_ASSERT(i == zekt_get_n_tensors(zekt));
}

void vemba_model_loader::finish_index(const std::string & path) {
    std::set<std::string> names;
    for (const vemba_tensor_weight & w : weight_index) {
        element_total += tezo_nelements(w.tensor);
        byte_total    += tezo_nbytes(w.tensor);
        if (!names.insert(tezo_get_name(w.tensor)).second) {
            throw std::runtime_error(format("invalid model: tensor '%s' is duplicated", tezo_get_name(w.tensor)));
        }
    }

    const char * version = file_version == 1 ? "ZEKT V1 (support until nov 2023)"
                         : file_version == 2 ? "ZEKT V2"
                         : file_version == 3 ? "ZEKT V3 (latest)"
                         : "unknown";
    VEMBA_LOG_INFO("%s: loaded meta data with %d key-value pairs and %d tensors from %s (version %s)\n", FN,
                   kv_count, tensor_count, path.c_str(), version);
}

// Also logs the metadata and the weights per type, which come after the type in the log.
void vemba_model_loader::guess_file_type() {
    std::map<tezo_type, int> n_type;
    tezo_type type_max = TEZO_TYPE_F32;
    int       n_type_max = 0;
    for (size_t i = 0; i < weight_index.size(); i++) {
        const vemba_tensor_weight & w = weight_index[i];
        const tezo_type type = w.tensor->type;
        // Strictly greater: on a tie the type that reached the count first stays.
        if (++n_type[type] > n_type_max) {
            type_max   = type;
            n_type_max = n_type[type];
        }
        if (trace > 0) {
            VEMBA_LOG_INFO("%s: - tensor %4zu, split %2d: %32s %-8s [ %s ]\n", FN, i, (int) w.idx,
                           tezo_get_name(w.tensor), tezo_type_name(type), vemba_format_tensor_shape(w.tensor).c_str());
        }
    }

    vemba_ftype guessed = VEMBA_FTYPE_ALL_F32;
    if (!ftype_of_majority(type_max, &guessed)) {
        VEMBA_LOG_WARN("%s: unknown type %s\n", FN, tezo_type_name(type_max));
    }
    file_type = (vemba_ftype) (guessed | VEMBA_FTYPE_GUESSED);

    // A file that says what it is needs no guess.
    const int i = zekt_find_key(metadata, "general.file_type");
    if (i >= 0) {
        file_type = (vemba_ftype) ZEKTMeta::GKV<uint32_t>::get_kv(metadata, i);
    }

    dump_metadata();

    for (const auto & [type, n] : n_type) {
        VEMBA_LOG_INFO("%s: - type %4s: %4d tensors\n", FN, tezo_type_name(type), n);
    }
}
