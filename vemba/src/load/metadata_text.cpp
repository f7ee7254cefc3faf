// Metadata values and tensor shapes as the text of log lines and of the model's metadata map.
#include "load/model_loader.h"

#include "string_format.h"

#include <cinttypes>
#include <cstring>
#include <stdexcept>

namespace {

// Elements may sit unaligned in the reader's storage, so they are copied out rather than cast.
template <typename T> T element(const void * data, int i) {
    // No bounds check is made: callers keep i inside the stored elements. The index is widened to
    // size_t before it is multiplied, so the byte offset is not computed in int; element 3 of an
    // int32_t array starts at byte 12.
    T value;
    memcpy(&value, (const char *) data + (size_t) i * sizeof(T), sizeof(T));
    return value;
}

// Backslashes first, so that a quote gains exactly one.
std::string quote(const char * s) {
    // s must not be null, since std::string is built straight from it.
    std::string text(s);
    replace_all(text, "\\", "\\\\");
    replace_all(text, "\"", "\\\"");
    return "\"" + text + "\"";
}

} // namespace

std::string zekt_data_to_str(zekt_type type, const void * data, int i) {
    switch (type) {
        // std::to_string has no overload for the 8-bit types, so they promote to int and print as
        // digits, not characters: 65 gives "65", not "A".
        case ZEKT_TYPE_UINT8:   return std::to_string(element<uint8_t>(data, i));
        case ZEKT_TYPE_INT8:    return std::to_string(element<int8_t>(data, i));
        case ZEKT_TYPE_UINT16:  return std::to_string(element<uint16_t>(data, i));
        case ZEKT_TYPE_INT16:   return std::to_string(element<int16_t>(data, i));
        case ZEKT_TYPE_UINT32:  return std::to_string(element<uint32_t>(data, i));
        case ZEKT_TYPE_INT32:   return std::to_string(element<int32_t>(data, i));
        case ZEKT_TYPE_UINT64:  return std::to_string(element<uint64_t>(data, i));
        case ZEKT_TYPE_INT64:   return std::to_string(element<int64_t>(data, i));
        // "%f" keeps six decimals, so 0.0000001 prints as "0.000000".
        case ZEKT_TYPE_FLOAT32: return format("%f", (double) element<float>(data, i));
        case ZEKT_TYPE_FLOAT64: return format("%f", element<double>(data, i));
        // The stored byte is read as uint8_t because a bool holding anything but 0 or 1 is
        // undefined; every nonzero byte counts as true.
        case ZEKT_TYPE_BOOL:    return element<uint8_t>(data, i) != 0 ? "true" : "false";
        default:                return format("unknown type %d", (int) type);
    }
}

std::string zekt_kv_to_str(const zekt_context * ctx, int i) {
    const zekt_type type = zekt_get_kv_type(ctx, i);
    if (type == ZEKT_TYPE_STRING) {
        return zekt_get_val_str(ctx, i);
    }
    if (type != ZEKT_TYPE_ARRAY) {
        // A scalar is treated as an array of one, hence index 0.
        return zekt_data_to_str(type, zekt_get_val_data(ctx, i), 0);
    }
    const zekt_type etype = zekt_get_arr_type(ctx, i);
    const int n = zekt_get_arr_n(ctx, i);
    // Used for scalar elements only; strings are fetched one by one through zekt_get_arr_str.
    const void * data = zekt_get_arr_data(ctx, i);
    std::string text = "[";
    // A count of zero or below skips the loop and gives "[]".
    for (int j = 0; j < n; j++) {
        if (j > 0) {
            text += ", ";
        }
        if (etype == ZEKT_TYPE_STRING) {
            text += quote(zekt_get_arr_str(ctx, i, j));
        } else if (etype == ZEKT_TYPE_ARRAY) {
            text += "???";
        } else {
            text += zekt_data_to_str(etype, data, j);
        }
    }
    return text + "]";
}

std::string vemba_format_tensor_shape(const std::vector<int64_t> & ne) {
    char buf[256];
    // Width 5 pads short extents on the left: {4096, 32000} becomes " 4096, 32000".
    snprintf(buf, sizeof(buf), "%5" PRId64, ne.at(0));
    for (size_t i = 1; i < ne.size(); i++) {
        const size_t len = strlen(buf);
        // snprintf terminates within the space it is given, so len stays at most 255 and the
        // remaining size at least 1. Extents that no longer fit are cut off, not written past buf.
        snprintf(buf + len, sizeof(buf) - len, ", %5" PRId64, ne[i]);
    }
    return buf;
}

std::string vemba_format_tensor_shape(const tezo_tensor * t) {
    return vemba_format_tensor_shape(std::vector<int64_t>(t->ne, t->ne + TEZO_MAX_DIMS));
}
