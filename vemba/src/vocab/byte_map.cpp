/*
 * Builds both directions of the byte map together: each byte's text is decoded back to its code
 * point, which then indexes the reverse table.
 */
#include "vocab/byte_map.h"

#include "unicode/unicode.h"

const vemba_byte_map_tables & vemba_byte_map() {
    static const vemba_byte_map_tables tables = [] {
        vemba_byte_map_tables t;
        t.byte_of.fill(-1);
        for (int b = 0; b < 256; ++b) {
            t.text[b] = unicode_byte_to_utf8(static_cast<uint8_t>(b));
            const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(t.text[b]);
            t.byte_of.at(cpts.at(0)) = static_cast<int16_t>(b);
        }
        return t;
    }();
    return tables;
}
