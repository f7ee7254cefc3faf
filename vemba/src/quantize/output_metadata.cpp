/*
 * Builds the metadata for a quantized output by layering records: the input's own, then the values
 * quantization fixes, then the caller's overrides, and last the alignment. The order decides which
 * value wins, since a later step replaces what an earlier one set for the same key. The new
 * context is returned to the caller, who frees it.
 */
#include "quantize/output_metadata.h"

#include "log.h"
#include "model/names.h"

#include <cstring>
#include <string>

namespace {

// An integer override of a record the file already has keeps the record's type: a reader asks
// for a key by its type, so a file-type override written as i32 would make the file unreadable.
void set_int(zekt_context * ctx, const char * key, int64_t v) {
    const int id = zekt_find_key(ctx, key);
    // A key the context does not have yet becomes an i32 record, as does one whose present type is
    // not an integer type.
    const zekt_type type = id >= 0 ? zekt_get_kv_type(ctx, id) : ZEKT_TYPE_INT32;
    switch (type) {
        // The casts keep only the low bits that fit the record: 300 written to a u8 record is
        // stored as 44.
        case ZEKT_TYPE_UINT8:  zekt_set_val_u8(ctx, key, (uint8_t) v);   break;
        case ZEKT_TYPE_INT8:   zekt_set_val_i8(ctx, key, (int8_t) v);    break;
        case ZEKT_TYPE_UINT16: zekt_set_val_u16(ctx, key, (uint16_t) v); break;
        case ZEKT_TYPE_INT16:  zekt_set_val_i16(ctx, key, (int16_t) v);  break;
        case ZEKT_TYPE_UINT32: zekt_set_val_u32(ctx, key, (uint32_t) v); break;
        case ZEKT_TYPE_UINT64: zekt_set_val_u64(ctx, key, (uint64_t) v); break;
        case ZEKT_TYPE_INT64:  zekt_set_val_i64(ctx, key, v);            break;
        default:               zekt_set_val_i32(ctx, key, (int32_t) v);  break;
    }
}

} // namespace

zekt_context * quantize_output_metadata(const zekt_context * input, vemba_ftype ftype,
                                        const std::vector<vemba_model_kv_override> * overrides) {
    zekt_context * ctx = zekt_init_empty();
    zekt_set_kv(ctx, input);
    zekt_set_val_u32(ctx, llm_kv_pattern(LLM_KV_GENERAL_QUANTIZATION_VERSION), 2);
    zekt_set_val_u32(ctx, "general.file_type", (uint32_t) ftype);
    // Removed before the overrides are applied, so an override naming one of these keys would add
    // it again.
    zekt_remove_key(ctx, llm_kv_pattern(LLM_KV_SPLIT_NO));
    zekt_remove_key(ctx, llm_kv_pattern(LLM_KV_SPLIT_COUNT));
    zekt_remove_key(ctx, llm_kv_pattern(LLM_KV_SPLIT_TENSORS_COUNT));

    if (overrides != nullptr) {
        for (const vemba_model_kv_override & o : *overrides) {
            // An empty key ends the list, and entries after it are ignored.
            if (o.key[0] == '\0') {
                break;
            }
            // The length is bounded by the array, so a key that fills it without a terminating
            // zero is still read correctly.
            const std::string key(o.key, strnlen(o.key, sizeof(o.key)));
            if (key == ZEKT_KEY_GENERAL_ALIGNMENT) {
                continue;  // set below
            }
            switch (o.value_type) {
                case VEMBA_KV_OVERRIDE_TYPE_INT:   set_int(ctx, key.c_str(), o.int_value); break;
                case VEMBA_KV_OVERRIDE_TYPE_FLOAT: zekt_set_val_f32(ctx, key.c_str(), (float) o.float_value); break;
                case VEMBA_KV_OVERRIDE_TYPE_BOOL:  zekt_set_val_bool(ctx, key.c_str(), o.bool_value); break;
                case VEMBA_KV_OVERRIDE_TYPE_STR:
                    zekt_set_val_str(ctx, key.c_str(), std::string(o.str_value, strnlen(o.str_value, sizeof(o.str_value))).c_str());
                    break;
                // An unknown type costs only this one override; the loop goes on with the next.
                default:
                    VEMBA_LOG_WARN("%s: unknown KV override type for key %s\n", "vemba_model_quantize_internal", key.c_str());
                    break;
            }
        }
    }

    // The data is laid out with 32-byte padding; any other value would not read back.
    bool alignment_given = zekt_find_key(ctx, ZEKT_KEY_GENERAL_ALIGNMENT) >= 0;
    // The loop above skipped alignment overrides, so the list is searched again when the input has
    // no such record. Only the key matters: an override of 64, or one of another type, still ends
    // up as 32.
    if (!alignment_given && overrides != nullptr) {
        for (const vemba_model_kv_override & o : *overrides) {
            if (o.key[0] == '\0') {
                break;
            }
            alignment_given = alignment_given || strncmp(o.key, ZEKT_KEY_GENERAL_ALIGNMENT, sizeof(o.key)) == 0;
        }
    }
    // When neither the input nor an override names the key, no record is added.
    if (alignment_given) {
        zekt_set_val_u32(ctx, ZEKT_KEY_GENERAL_ALIGNMENT, ZEKT_DEFAULT_ALIGNMENT);
    }
    return ctx;
}
