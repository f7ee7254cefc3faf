// The two string helpers with which the model library builds names and messages.
#pragma once

#include <string>

// printf-style formatting into a new string. A length the C library cannot produce (an encoding
// error, or INT_MAX characters or more) is fatal.
std::string format(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

// Rewrites s so that every occurrence of search becomes replace. Matches never overlap and text
// that came from replace is not searched again. An empty search leaves s unchanged.
void replace_all(std::string & s, const std::string & search, const std::string & replace);
