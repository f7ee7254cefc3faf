// Reading one field of a request body with a default: json_value(body, key, default).
//
// An absent or null field, or a body that is not an object, gives the default silently. A field
// of a JSON type the wanted type does not take gives the default and a WARN line naming the key
// and the expected type. Numbers convert as the request format says: floating values are
// truncated toward zero for the integer types, booleans give 0 or 1, and a number outside the
// wanted type's range is held to it (never wrapped); for unsigned int a negative value keeps its
// 32-bit two's complement, so -1 is all bits set. Instances: bool, int, unsigned int, float,
// double, std::string.
#pragma once

#include "base/server_log.h"

#include <optional>
#include <string>

template <typename T> T json_value(const json & body, const std::string & key, const T & default_value);

// One JSON value as json_value converts it (a number or a boolean held to the range of a numeric
// T), or nothing for a JSON type T does not take. Instances: float.
template <typename T> std::optional<T> json_convert(const json & value);
extern template std::optional<float> json_convert<float>(const json &);

extern template bool         json_value<bool>(const json &, const std::string &, const bool &);
extern template int          json_value<int>(const json &, const std::string &, const int &);
extern template unsigned int json_value<unsigned int>(const json &, const std::string &, const unsigned int &);
extern template float        json_value<float>(const json &, const std::string &, const float &);
extern template double       json_value<double>(const json &, const std::string &, const double &);
extern template std::string  json_value<std::string>(const json &, const std::string &, const std::string &);
