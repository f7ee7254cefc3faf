// Typed metadata reads: the caller's override of the right kind first, then the file's value,
// which must have exactly the type asked for. Also the metadata dump of a freshly opened model.
#include "load/model_loader.h"

#include "arch/arch.h"
#include "log.h"
#include "string_format.h"

#include <cinttypes>
#include <cstring>
#include <stdexcept>

// The switch has no default, so a compiler can warn when a new enumerator is not handled. A value
// outside the enumeration falls through to "unknown".
const char * vemba_kv_override_type_name(vemba_model_kv_override_type type) {
    switch (type) {
        case VEMBA_KV_OVERRIDE_TYPE_INT:   return "int";
        case VEMBA_KV_OVERRIDE_TYPE_FLOAT: return "float";
        case VEMBA_KV_OVERRIDE_TYPE_BOOL:  return "bool";
        case VEMBA_KV_OVERRIDE_TYPE_STR:   return "str";
    }
    return "unknown";
}

namespace ZEKTMeta {

namespace detail {

// Compares the stored type before a value is read and converts nothing. The index must be that of
// an existing entry, since the message looks up its key.
void check_type(const zekt_context * ctx, int i, zekt_type want) {
    const zekt_type have = zekt_get_kv_type(ctx, i);
    if (have != want) {
        throw std::runtime_error(format("key %s has wrong type %s but expected type %s", zekt_get_key(ctx, i),
                                        zekt_type_name(have), zekt_type_name(want)));
    }
}

// The length is bounded by the field's size, so text that fills the field with no terminator is
// still read within bounds.
std::string override_str(const vemba_model_kv_override & o) {
    return std::string(o.str_value, strnlen(o.str_value, sizeof(o.str_value)));
}

// True only when there is an override and its kind is the expected one. A mismatch is warned about
// and then treated like no override, so get_key goes on to the file: an int override for a key
// read as a float is ignored, not converted.
bool validate_override(vemba_model_kv_override_type expected, const vemba_model_kv_override * ovrd) {
    if (ovrd == nullptr) {
        return false;
    }
    const std::string key(ovrd->key, strnlen(ovrd->key, sizeof(ovrd->key)));
    if (ovrd->value_type != expected) {
        VEMBA_LOG_WARN("%s: Warning: Bad metadata override type for key '%s', expected %s but got %s\n",
                       "validate_override", key.c_str(), vemba_kv_override_type_name(expected),
                       vemba_kv_override_type_name(ovrd->value_type));
        return false;
    }
    // Leaves the line open; the matching case below prints the value and ends it.
    VEMBA_LOG_INFO("%s: Using metadata override (%5s) '%s' = ", "validate_override",
                   vemba_kv_override_type_name(ovrd->value_type), key.c_str());
    switch (ovrd->value_type) {
        case VEMBA_KV_OVERRIDE_TYPE_INT:
            VEMBA_LOG_INFO("%" PRId64 "\n", ovrd->int_value);
            break;
        case VEMBA_KV_OVERRIDE_TYPE_FLOAT:
            VEMBA_LOG_INFO("%.6f\n", ovrd->float_value);
            break;
        case VEMBA_KV_OVERRIDE_TYPE_BOOL:
            VEMBA_LOG_INFO("%s\n", ovrd->bool_value ? "true" : "false");
            break;
        case VEMBA_KV_OVERRIDE_TYPE_STR:
            VEMBA_LOG_INFO("%s\n", override_str(*ovrd).c_str());
            break;
    }
    return true;
}

} // namespace detail

ArrayInfo GKV<ArrayInfo>::get_kv(const zekt_context * ctx, int i) {
    detail::check_type(ctx, i, ZEKT_TYPE_ARRAY);
    // A negative length has to be refused before the cast to size_t, which would turn -1 into the
    // largest possible length.
    const int n = zekt_get_arr_n(ctx, i);
    if (n < 0) {
        throw std::runtime_error(format("key %s has an invalid array length %d", zekt_get_key(ctx, i), n));
    }
    return { zekt_get_arr_type(ctx, i), (size_t) n, zekt_get_arr_data(ctx, i) };
}

} // namespace ZEKTMeta

// Walks the entries by index and reads them straight from the file's metadata. It relies on
// kv_count, which the constructor sets.
void vemba_model_loader::dump_metadata() const {
    const char * const FN = "vemba_model_loader";
    VEMBA_LOG_INFO("%s: Dumping metadata keys/values. Note: KV overrides do not apply in this output.\n", FN);
    for (int i = 0; i < kv_count; i++) {
        const zekt_type type = zekt_get_kv_type(metadata, i);
        // An array's type also shows its element type and length, as in outer[element,count].
        const std::string type_name = type == ZEKT_TYPE_ARRAY
            ? format("%s[%s,%d]", zekt_type_name(type), zekt_type_name(zekt_get_arr_type(metadata, i)),
                     zekt_get_arr_n(metadata, i))
            : zekt_type_name(type);
        std::string value = zekt_kv_to_str(metadata, i);
        const size_t max_len = 40;
        if (value.size() > max_len) {
            // Keeps 37 characters and adds three dots, 40 in all. A value of exactly 40 stays
            // whole, and one of 41 is cut.
            value = value.substr(0, max_len - 3) + "...";
        }
        // After the cut, so one escaped line end cannot be split in two.
        replace_all(value, "\n", "\\n");
        VEMBA_LOG_INFO("%s: - kv %3d: %42s %-16s = %s\n", FN, i, zekt_get_key(metadata, i), type_name.c_str(),
                       value.c_str());
    }
}

// A usable override wins even when the file lacks the key, so it also satisfies a required read.
// Otherwise a missing key either throws or returns false with the output untouched, which lets
// callers store a default beforehand. A key that is present with the wrong type throws even when
// it is optional.
template <typename T> bool vemba_model_loader::get_key(const std::string & key, T & out, bool required) {
    using kind = ZEKTMeta::GKV<T>;
    const auto it = overrides_by_key.find(key);
    const vemba_model_kv_override * ovrd = it == overrides_by_key.end() ? nullptr : &it->second;
    // Also handles the null pointer of a key without an override, so no separate test is needed.
    if (kind::validate_override(kind::tag, ovrd)) {
        out = kind::from_override(*ovrd);
        return true;
    }
    const int i = zekt_find_key(metadata, key.c_str());
    if (i < 0) {
        if (required) {
            throw std::runtime_error(format("key not found in model: %s", key.c_str()));
        }
        return false;
    }
    out = kind::get_kv(metadata, i);
    return true;
}

// Builds the key's name for the loader's architecture, so that must be known first. The
// constructor therefore reads the architecture's own key through the string overload.
template <typename T> bool vemba_model_loader::get_key(llm_kv kid, T & out, bool required) {
    return get_key(llm_kv_name(architecture, kid), out, required);
}

// The enumeration is read as a uint32_t, so overrides and type checks work as for any integer key.
// Unlike the other reads, an absent optional key overwrites the output, with UNSPECIFIED, so a
// default stored beforehand is lost.
bool vemba_model_loader::get_key(llm_kv kid, enum vemba_pooling_type & out, bool required) {
    uint32_t value = 0;
    const bool found = get_key(kid, value, required);
    out = found ? (enum vemba_pooling_type) value : VEMBA_POOLING_TYPE_UNSPECIFIED;
    return found;
}

// Reads only the file, as overrides are not consulted for arrays. An entry that is not an array
// throws, even when it is optional.
bool vemba_model_loader::get_arr_n(const std::string & key, uint32_t & out, bool required) {
    const int i = zekt_find_key(metadata, key.c_str());
    if (i < 0) {
        if (required) {
            throw std::runtime_error(format("key not found in model: %s", key.c_str()));
        }
        return false;
    }
    // The cast loses nothing: get_kv has already refused negative lengths, and the rest came from
    // an int.
    out = (uint32_t) ZEKTMeta::GKV<ZEKTMeta::ArrayInfo>::get_kv(metadata, i).length;
    return true;
}

bool vemba_model_loader::get_arr_n(llm_kv kid, uint32_t & out, bool required) {
    return get_arr_n(llm_kv_name(architecture, kid), out, required);
}

// The template bodies are in this source file, so other files can link only against the types
// instantiated here. Reading a key into a new type needs a line here as well.
template bool vemba_model_loader::get_key(const std::string &, std::string &, bool);
template bool vemba_model_loader::get_key(const std::string &, uint16_t &, bool);
template bool vemba_model_loader::get_key(const std::string &, int32_t &, bool);
template bool vemba_model_loader::get_key(const std::string &, uint32_t &, bool);
template bool vemba_model_loader::get_key(const std::string &, float &, bool);
template bool vemba_model_loader::get_key(const std::string &, bool &, bool);

// This overload covers fewer types; the 16-bit and signed reads, such as the split counts, go
// through the string overload.
template bool vemba_model_loader::get_key(llm_kv, std::string &, bool);
template bool vemba_model_loader::get_key(llm_kv, uint32_t &, bool);
template bool vemba_model_loader::get_key(llm_kv, float &, bool);
template bool vemba_model_loader::get_key(llm_kv, bool &, bool);
