/*
 * Looks up one named field of a parsed request body and turns it into the type the caller asked
 * for. json_value finds the field, convert tries the conversion, and type_name_of words the
 * warning logged when convert gives nothing; the caller's default is then returned instead of an
 * error. The conversions are lenient between numbers and booleans but never parse strings.
 */
#include "http/json_value.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace {

// A floating value truncated toward zero, held to the range of I (NaN gives 0): a request's 1e30
// must not be undefined behaviour. The integer then keeps its low 32 bits like any other.
template <typename I> I truncate_to(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    const double t = std::trunc(v);
    if (t <= (double) std::numeric_limits<I>::min()) {
        return std::numeric_limits<I>::min();
    }
    // For int64_t the maximum has no exact double and rounds up to 2^63, itself out of range, so
    // equality must clamp too; the cast below would otherwise be undefined for it.
    if (t >= (double) std::numeric_limits<I>::max()) {
        return std::numeric_limits<I>::max();
    }
    return (I) t;
}

template <typename T> std::optional<T> convert(const json & v) {
    if constexpr (std::is_same_v<T, bool>) {
        // A bool accepts nothing but true or false: 1 or "true" gives no value, though a numeric T
        // does take true as 1.
        if (v.is_boolean()) return v.get<bool>();
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (v.is_string()) return v.get<std::string>();
        return std::nullopt;
    } else {
        if (v.is_boolean()) return (T) (v.get<bool>() ? 1 : 0);
        // Tested before is_number_integer, which the library also answers true for unsigned
        // values; 18446744073709551615 read as int64_t would turn into -1.
        if (v.is_number_unsigned()) {
            const uint64_t u = v.get<uint64_t>();
            if constexpr (std::is_integral_v<T>) return (T) (uint32_t) u;  // low 32 bits
            else return (T) u;
        }
        if (v.is_number_integer()) {
            const int64_t i = v.get<int64_t>();
            if constexpr (std::is_integral_v<T>) return (T) (uint32_t) (uint64_t) i;
            else return (T) i;
        }
        if (v.is_number_float()) {
            const double d = v.get<double>();
            // For example 3.9 gives 3 and -2.7 gives -2, while 1e30 is clamped to the int64_t
            // maximum, whose low 32 bits are all ones: -1 as an int, 4294967295 as an unsigned
            // int.
            if constexpr (std::is_integral_v<T>) return (T) (uint32_t) (uint64_t) truncate_to<int64_t>(d);
            else return (T) d;
        }
        return std::nullopt;
    }
}

template <typename T> const char * type_name_of() {
    if constexpr (std::is_same_v<T, bool>) return "boolean";
    else if constexpr (std::is_same_v<T, std::string>) return "string";
    else return "number";
}

} // namespace

template <typename T> T json_value(const json & body, const std::string & key, const T & default_value) {
    if (!body.is_object()) {
        return default_value;
    }
    const auto it = body.find(key);
    // An explicit null counts as absent, so it takes the default without a warning.
    if (it == body.end() || it->is_null()) {
        return default_value;
    }
    if (std::optional<T> v = convert<T>(*it)) {
        return *v;
    }
    const std::string message = "Wrong type supplied for parameter '" + key + "'. Expected '" +
                                type_name_of<T>() + "', using default value.";
    LOG_WARNING(message.c_str(), body);
    return default_value;
}

template bool         json_value<bool>(const json &, const std::string &, const bool &);
template int          json_value<int>(const json &, const std::string &, const int &);
template unsigned int json_value<unsigned int>(const json &, const std::string &, const unsigned int &);
template float        json_value<float>(const json &, const std::string &, const float &);
template double       json_value<double>(const json &, const std::string &, const double &);
template std::string  json_value<std::string>(const json &, const std::string &, const std::string &);
