/*
 * Reads a typed value out of JSON, falling back to a default where the type does not fit.
 * json_value handles the missing cases and the warning, while convert picks the accepted JSON
 * types and passes numbers through long double to the two clamp functions. json_convert exposes
 * the same conversion without a default or a warning.
 */
#include "base/json_value.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace {

// A request's integer held to the range of I, never wrapped: 1e12 tokens to predict are as many
// as I can count, not the low 32 bits of the number. For unsigned I a negative value down to the
// smallest int keeps its two's complement, so -1 still names all bits set (the random seed).
template <typename I> I clamp_integer(long double v) {
    // NaN fails every comparison below and would reach the cast, which is undefined for it.
    if (std::isnan(v)) {
        return 0;
    }
    const long double t = std::trunc(v);
    if constexpr (std::is_signed_v<I>) {
        if (t <= (long double) std::numeric_limits<I>::min()) return std::numeric_limits<I>::min();
        if (t >= (long double) std::numeric_limits<I>::max()) return std::numeric_limits<I>::max();
        return (I) t;
    } else {
        using S = std::make_signed_t<I>;
        if (t < 0) {
            // Clamped as signed first, then cast: -1 becomes 4294967295, and -1e12 stops at
            // -2147483648, which becomes 2147483648. A value of -0.5 was truncated to zero and
            // does not come here.
            return (I) clamp_integer<S>(t);
        }
        if (t >= (long double) std::numeric_limits<I>::max()) return std::numeric_limits<I>::max();
        return (I) t;
    }
}

// A floating value held to the finite range of F.
template <typename F> F clamp_floating(long double v) {
    // Infinity is held to the largest finite value, while NaN fails both tests and is returned as
    // it is.
    if (v > (long double) std::numeric_limits<F>::max()) return std::numeric_limits<F>::max();
    if (v < (long double) std::numeric_limits<F>::lowest()) return std::numeric_limits<F>::lowest();
    return (F) v;
}

template <typename T> std::optional<T> convert(const json & v) {
    if constexpr (std::is_same_v<T, bool>) {
        if (v.is_boolean()) return v.get<bool>();
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (v.is_string()) return v.get<std::string>();
        return std::nullopt;
    } else {
        long double value;
        // The unsigned test must precede the integer test, which is also true for unsigned
        // numbers: a value above the int64_t range would otherwise be read as signed.
        if (v.is_boolean()) {
            value = v.get<bool>() ? 1 : 0;
        } else if (v.is_number_unsigned()) {
            value = (long double) v.get<uint64_t>();
        } else if (v.is_number_integer()) {
            value = (long double) v.get<int64_t>();
        } else if (v.is_number_float()) {
            value = (long double) v.get<double>();
        } else {
            return std::nullopt;
        }
        if constexpr (std::is_integral_v<T>) return clamp_integer<T>(value);
        else return clamp_floating<T>(value);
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
    if (it == body.end() || it->is_null()) {
        return default_value;
    }
    if (std::optional<T> v = convert<T>(*it)) {
        return *v;
    }
    const std::string message = "Wrong type supplied for parameter '" + key + "'. Expected '" +
                                type_name_of<T>() + "', using default value.";
    LOG_WARNING(message.c_str(), log_request_fields(body));
    return default_value;
}

template <typename T> std::optional<T> json_convert(const json & value) {
    return convert<T>(value);
}

// The template bodies are visible only here, so another type needs an instance in this list and
// its extern declaration in the header.
template std::optional<float> json_convert<float>(const json &);

template bool         json_value<bool>(const json &, const std::string &, const bool &);
template int          json_value<int>(const json &, const std::string &, const int &);
template unsigned int json_value<unsigned int>(const json &, const std::string &, const unsigned int &);
template float        json_value<float>(const json &, const std::string &, const float &);
template double       json_value<double>(const json &, const std::string &, const double &);
template std::string  json_value<std::string>(const json &, const std::string &, const std::string &);
