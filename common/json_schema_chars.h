// Sets of characters as sorted code-point ranges, and the grammar text that matches one character
// of such a set inside a JSON string.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The code points lo to hi, both included.
struct cp_range {
    uint32_t lo;
    uint32_t hi;
};

// The UTF-8 bytes of cp.
std::string utf8_of(uint32_t cp);

// Sorted by lo, overlapping and adjacent ranges merged.
std::vector<cp_range> normalize_ranges(std::vector<cp_range> ranges);

// Every code point up to U+10FFFF that set (normalized) lacks.
std::vector<cp_range> complement_ranges(const std::vector<cp_range> & set);

// The code points of set that minus lacks (both normalized).
std::vector<cp_range> subtract_ranges(const std::vector<cp_range> & set, const std::vector<cp_range> & minus);

// Alternatives of grammar text that together match the JSON text of any one character of set
// (normalized, not empty): a bracket class for the characters JSON writes as they are, and the
// escapes for '"', '\' and control characters when set holds them.
std::vector<std::string> json_string_char_alternatives(const std::vector<cp_range> & set);
