// The byte-level map of byte-pair vocabularies as two tables: each byte to the text of its
// character, and each of those characters (all below U+0144) back to its byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct vemba_byte_map_tables {
    static constexpr uint32_t CPT_LIMIT = 0x144;

    std::array<std::string, 256>     text;     // UTF-8 of the character that stands for the byte
    std::array<int16_t, CPT_LIMIT>   byte_of;  // code point -> byte, -1 for characters of no byte

    // The byte that code point cpt stands for, or -1.
    int byte_of_cpt(uint32_t cpt) const { return cpt < CPT_LIMIT ? byte_of[cpt] : -1; }
};

// Built once on first use; read-only afterwards, so any thread may use it.
const vemba_byte_map_tables & vemba_byte_map();
