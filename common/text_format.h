// printf-style formatting into a new string, for the toolkit's own sources.
#pragma once

#include <cstdarg>
#include <string>

// The text fmt and args make; empty when the C library cannot render the format.
std::string text_vformat(const char * fmt, va_list args);
std::string text_format(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
