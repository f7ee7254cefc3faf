/*
 * Formats by measuring the output first and printing it second, and replaces by building a new
 * string from left to right, so neither relies on a buffer of fixed size.
 */
#include "string_format.h"

#include "tezo.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <vector>

std::string format(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The measuring call uses up ap, so the printing call needs a copy taken before it.
    va_list ap2;
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    TEZO_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf((size_t) size + 1);
    const int size2 = vsnprintf(buf.data(), (size_t) size + 1, fmt, ap2);
    TEZO_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), (size_t) size);
}

void replace_all(std::string & s, const std::string & search, const std::string & replace) {
    if (search.empty()) {
        return;
    }
    std::string result;
    size_t pos = 0;
    for (size_t found; (found = s.find(search, pos)) != std::string::npos; pos = found + search.size()) {
        result.append(s, pos, found - pos);
        result.append(replace);
    }
    result.append(s, pos, std::string::npos);
    s = std::move(result);
}
