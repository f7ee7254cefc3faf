// Code points for the tokenizers: classification flags, UTF-8 in both directions, the first
// code point of a canonical decomposition, lower-casing, the byte-level maps of byte-pair
// vocabularies and the pre-tokenizer splitter. Internal to the model library.
//
// Every function may be called from any number of threads: the lookup structures are built
// once, on first use, under thread-safe one-time initialisation and are read-only afterwards.
// Errors are standard exceptions, as documented per function; nothing here catches them, so the
// tokenizer entry points must.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Classification of one code point: exactly one category bit (the low byte) plus properties.
struct codepoint_flags {
    enum : uint16_t {
        UNDEFINED       = 0x0001,  // no table entry (>= 0x110000), or outside the piece examined
        NUMBER          = 0x0002,  // Nd, Nl, No
        LETTER          = 0x0004,  // Lu, Ll, Lt, Lm, Lo
        SEPARATOR       = 0x0008,  // Zs, Zl, Zp
        ACCENT_MARK     = 0x0010,  // Mn, Mc, Me
        PUNCTUATION     = 0x0020,  // Pc, Pd, Ps, Pe, Pi, Pf, Po
        SYMBOL          = 0x0040,  // Sm, Sc, Sk, So
        CONTROL         = 0x0080,  // Cc, Cf, Cs, Co, Cn
        MASK_CATEGORIES = 0x00FF,
        WHITESPACE      = 0x0100,  // White_Space property
        LOWERCASE       = 0x0200,  // target of some lower-case mapping
        UPPERCASE       = 0x0400,  // target of some upper-case mapping
        NFD             = 0x0800,  // first code point of some decomposition
    };

    uint16_t value = UNDEFINED;

    constexpr codepoint_flags() = default;
    constexpr codepoint_flags(uint16_t v) : value(v) {}  // NOLINT: a flags value is its bits
    constexpr operator uint16_t() const { return value; }

    constexpr uint16_t category_flag() const { return value & MASK_CATEGORIES; }
    constexpr bool is_undefined() const { return value & UNDEFINED; }
    constexpr bool is_number() const { return value & NUMBER; }
    constexpr bool is_letter() const { return value & LETTER; }
    constexpr bool is_separator() const { return value & SEPARATOR; }
    constexpr bool is_accent_mark() const { return value & ACCENT_MARK; }
    constexpr bool is_punctuation() const { return value & PUNCTUATION; }
    constexpr bool is_symbol() const { return value & SYMBOL; }
    constexpr bool is_control() const { return value & CONTROL; }
    constexpr bool is_whitespace() const { return value & WHITESPACE; }
    constexpr bool is_lowercase() const { return value & LOWERCASE; }
    constexpr bool is_uppercase() const { return value & UPPERCASE; }
    constexpr bool is_nfd() const { return value & NFD; }
};

// UTF-8 of one code point; surrogates encode like any three-byte value.
// Throws std::invalid_argument "invalid codepoint" above 0x10FFFF.
std::string unicode_cpt_to_utf8(uint32_t cpt);

// Decodes the sequence at `offset` (which must lie inside `utf8`) and advances past it. Lenient:
// overlong forms, encoded surrogates and values up to 0x1FFFFF are returned as decoded.
// Throws std::invalid_argument "invalid character" for a stray continuation byte, a cut-off
// sequence or a missing continuation byte, "failed to convert utf8 to codepoint" for 0xF8..0xFF.
uint32_t unicode_cpt_from_utf8(const std::string & utf8, size_t & offset);

// Every code point of `utf8` in order; errors of unicode_cpt_from_utf8 propagate.
std::vector<uint32_t> unicode_cpts_from_utf8(const std::string & utf8);

// Each code point replaced by the first code point of its canonical decomposition (not a full
// normalisation: the result has the input's length, so "é" becomes "e" and marks stay).
std::vector<uint32_t> unicode_cpts_normalize_nfd(const std::vector<uint32_t> & cpts);

// Flags of a code point; UNDEFINED (0x0001) from 0x110000 upward.
codepoint_flags unicode_cpt_flags(uint32_t cpt);
// Flags of the first code point of `utf8`; UNDEFINED for an empty string; decoding errors propagate.
codepoint_flags unicode_cpt_flags(const std::string & utf8);

// UTF-8 text of the printable code point that byte-level vocabularies assign to `byte`.
std::string unicode_byte_to_utf8(uint8_t byte);
// The byte whose assigned code point has exactly the text `utf8`.
// Throws std::out_of_range "unordered_map::at: key not found" for any other text.
uint8_t unicode_utf8_to_byte(const std::string & utf8);

// The Unicode 13.0 simple lower case (first code point of the full mapping), or `cpt` itself.
char32_t unicode_tolower(char32_t cpt);

// Strict UTF-8 to one 32-bit unit per code point: only well-formed UTF-8 up to U+10FFFF (no
// overlong forms, no encoded surrogates). Throws std::range_error
// "wstring_convert: from_bytes error" for anything else.
std::wstring unicode_wstring_from_utf8(const std::string & utf8);

// The three expression texts the splitter serves with hand-written rules instead of a matcher
// (compared byte for byte): the GPT-2 expression and both spellings of the vemba3 expression.
// The second spelling works only here: ECMAScript has no inline modifier groups.
inline constexpr std::string_view UNICODE_EXPR_GPT2 =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)";
inline constexpr std::string_view UNICODE_EXPR_VEMBA3 =
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}|"
    " ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
inline constexpr std::string_view UNICODE_EXPR_VEMBA3_INLINE_CASE =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}|"
    " ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

// Cuts `text` into words by each expression in turn (each cuts the pieces of the previous one
// further) and returns the words in text order, every byte replaced by the text of its assigned
// code point (unicode_byte_to_utf8). No expression gives the whole text as one word. The GPT-2 and
// vemba3 expressions run as hand-written splitters; others through a regular-expression matcher.
// Throws std::invalid_argument for malformed UTF-8 or (when building words) code points above
// 0x10FFFF, std::range_error for text the strict decoder rejects on the path without categories,
// std::runtime_error "Regex includes both unicode categories and non-ASCII characters - not
// supported" and "Failed to process regex" (after two lines on standard error) for unusable
// expressions.
std::vector<std::string> unicode_regex_split(const std::string & text,
                                             const std::vector<std::string> & regex_exprs);
