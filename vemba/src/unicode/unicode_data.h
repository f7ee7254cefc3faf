// The constant Unicode tables behind the code-point helpers (generated into unicode_data.cpp by
// scripts/gen-unicode-tables.py). Categories and decompositions follow Unicode 15.1.0, the case
// maps Unicode 13.0.0, so tokenizers trained against those versions see the same classes.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// A run of consecutive code points whose canonical decompositions all begin with `nfd`.
struct range_nfd {
    uint32_t first;  // first code point of the run
    uint32_t last;   // last code point of the run, inclusive
    uint32_t nfd;    // first code point of the decomposition of every member
};

// (start, category flags), sorted by start: each entry covers the code points up to the next
// entry's start; the final (0x110000, 0) only ends the list.
extern const std::vector<std::pair<uint32_t, uint16_t>> unicode_ranges_flags;
// The White_Space property.
extern const std::unordered_set<uint32_t> unicode_set_whitespace;
// Code point -> first code point of its full lower-case mapping, where that differs from it.
extern const std::unordered_map<uint32_t, uint32_t> unicode_map_lowercase;
// Code point -> first code point of its full upper-case mapping, where that differs from it.
extern const std::unordered_map<uint32_t, uint32_t> unicode_map_uppercase;
// Entry 0 is (0, 0, 0), then maximal decomposition runs sorted by first code point.
extern const std::vector<range_nfd> unicode_ranges_nfd;
