// Reading one metadata record as a C++ value with a strict type check, and deciding whether a
// caller's override applies to such a read.
#pragma once

#include "vemba.h"
#include "zekt.h"

#include <cstddef>
#include <string>

// The override tag's name: "int", "float", "bool", "str", "unknown" for any other number.
const char * vemba_kv_override_type_name(vemba_model_kv_override_type type);

namespace ZEKTMeta {

// What an array record holds: element type, element count and the raw elements (for string
// arrays the reader's string records).
struct ArrayInfo {
    zekt_type    gt;
    size_t       length;
    const void * data;
};

// For each value kind T (std::string, uint16_t, int32_t, uint32_t, float, bool, ArrayInfo):
//   GKV<T>::type                       the zekt type the file must store
//   GKV<T>::tag                        the override tag that applies (none for ArrayInfo)
//   GKV<T>::get_kv(ctx, i)             record i as T; a record of another type throws
//                                      "key %s has wrong type %s but expected type %s"
//   GKV<T>::validate_override(tag, o)  whether override o (may be null) applies; logs it, and
//                                      warns about a record of another tag
//   GKV<T>::from_override(o)           the override's value as T
template <typename T> struct GKV;

namespace detail {

// Throws the wrong-type error unless record i has type want.
void check_type(const zekt_context * ctx, int i, zekt_type want);
// Logs an applying override, warns about a mismatching one; false for null or a mismatch.
bool validate_override(vemba_model_kv_override_type expected, const vemba_model_kv_override * ovrd);
// The override's string, read no further than its array.
std::string override_str(const vemba_model_kv_override & o);

template <typename T, zekt_type Type, vemba_model_kv_override_type Tag> struct kind {
    static constexpr zekt_type                    type = Type;
    static constexpr vemba_model_kv_override_type tag  = Tag;

    static T get_kv(const zekt_context * ctx, int i) {
        check_type(ctx, i, Type);
        return GKV<T>::read(ctx, i);
    }
    static bool validate_override(vemba_model_kv_override_type expected, const vemba_model_kv_override * ovrd) {
        return detail::validate_override(expected, ovrd);
    }
};

} // namespace detail

template <> struct GKV<std::string> : detail::kind<std::string, ZEKT_TYPE_STRING, VEMBA_KV_OVERRIDE_TYPE_STR> {
    static std::string read(const zekt_context * ctx, int i) { return zekt_get_val_str(ctx, i); }
    static std::string from_override(const vemba_model_kv_override & o) { return detail::override_str(o); }
};

// Integer overrides are narrowed without a range check: the caller asked for that exact value.
template <> struct GKV<uint16_t> : detail::kind<uint16_t, ZEKT_TYPE_UINT16, VEMBA_KV_OVERRIDE_TYPE_INT> {
    static uint16_t read(const zekt_context * ctx, int i) { return zekt_get_val_u16(ctx, i); }
    static uint16_t from_override(const vemba_model_kv_override & o) { return (uint16_t) o.int_value; }
};

template <> struct GKV<int32_t> : detail::kind<int32_t, ZEKT_TYPE_INT32, VEMBA_KV_OVERRIDE_TYPE_INT> {
    static int32_t read(const zekt_context * ctx, int i) { return zekt_get_val_i32(ctx, i); }
    static int32_t from_override(const vemba_model_kv_override & o) { return (int32_t) o.int_value; }
};

template <> struct GKV<uint32_t> : detail::kind<uint32_t, ZEKT_TYPE_UINT32, VEMBA_KV_OVERRIDE_TYPE_INT> {
    static uint32_t read(const zekt_context * ctx, int i) { return zekt_get_val_u32(ctx, i); }
    static uint32_t from_override(const vemba_model_kv_override & o) { return (uint32_t) o.int_value; }
};

template <> struct GKV<float> : detail::kind<float, ZEKT_TYPE_FLOAT32, VEMBA_KV_OVERRIDE_TYPE_FLOAT> {
    static float read(const zekt_context * ctx, int i) { return zekt_get_val_f32(ctx, i); }
    static float from_override(const vemba_model_kv_override & o) { return (float) o.float_value; }
};

template <> struct GKV<bool> : detail::kind<bool, ZEKT_TYPE_BOOL, VEMBA_KV_OVERRIDE_TYPE_BOOL> {
    static bool read(const zekt_context * ctx, int i) { return zekt_get_val_bool(ctx, i); }
    static bool from_override(const vemba_model_kv_override & o) { return o.bool_value; }
};

// Array lengths are never overridden.
template <> struct GKV<ArrayInfo> {
    static constexpr zekt_type type = ZEKT_TYPE_ARRAY;
    // The reader keeps counts in 64 bits and hands them out as int: a count that does not come
    // back as a non-negative number is refused with "key %s has an invalid array length %d".
    static ArrayInfo get_kv(const zekt_context * ctx, int i);
};

} // namespace ZEKTMeta
