#include "text_format.h"

#include <cstdio>

std::string text_vformat(const char * fmt, va_list args) {
    va_list args_copy;
    va_copy(args_copy, args);
    // Most texts are one short line: measure and format on the stack, and only go to the heap for
    // longer ones.
    char small[256];
    const int len = vsnprintf(small, sizeof(small), fmt, args);
    std::string text;
    if (len >= (int) sizeof(small)) {
        text.resize((size_t) len);
        vsnprintf(text.data(), (size_t) len + 1, fmt, args_copy);
    } else if (len > 0) {
        text.assign(small, (size_t) len);
    }
    va_end(args_copy);
    return text;
}

std::string text_format(const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = text_vformat(fmt, args);
    va_end(args);
    return text;
}
