// Pre-tokenizer names and expressions. Expressions with characters outside ASCII are built from
// code points, so the source stays ASCII and every range is readable as numbers.
#include "vocab/pre_tokenizer.h"

#include "unicode/unicode.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

namespace {

// Pairs one accepted spelling with the type it selects. Several spellings may share a type, so the
// mapping can't be reversed to recover the name.
struct pre_name {
    const char *             name;
    vemba_pre_tokenizer_type type;
};

// Scanned from top to bottom until the first exact match, so if a name were listed twice only its
// earlier row would count.
constexpr pre_name PRE_NAMES[] = {
    {"default", VEMBA_VOCAB_PRE_TYPE_DEFAULT},
    {"vemba3", VEMBA_VOCAB_PRE_TYPE_VEMBA3},
    {"vemba-v3", VEMBA_VOCAB_PRE_TYPE_VEMBA3},
    {"vemba-bpe", VEMBA_VOCAB_PRE_TYPE_VEMBA3},
    {"deepseek-llm", VEMBA_VOCAB_PRE_TYPE_DEEPSEEK_LLM},
    {"deepseek-coder", VEMBA_VOCAB_PRE_TYPE_DEEPSEEK_CODER},
    {"falcon", VEMBA_VOCAB_PRE_TYPE_FALCON},
    {"mpt", VEMBA_VOCAB_PRE_TYPE_MPT},
    {"starcoder", VEMBA_VOCAB_PRE_TYPE_STARCODER},
    {"gpt-2", VEMBA_VOCAB_PRE_TYPE_GPT2},
    {"jina-es", VEMBA_VOCAB_PRE_TYPE_GPT2},
    {"jina-de", VEMBA_VOCAB_PRE_TYPE_GPT2},
    {"jina-v2-es", VEMBA_VOCAB_PRE_TYPE_GPT2},
    {"jina-v2-de", VEMBA_VOCAB_PRE_TYPE_GPT2},
    {"refact", VEMBA_VOCAB_PRE_TYPE_REFACT},
    {"command-r", VEMBA_VOCAB_PRE_TYPE_COMMAND_R},
    {"stablelm2", VEMBA_VOCAB_PRE_TYPE_STABLELM2},
    {"qwen2", VEMBA_VOCAB_PRE_TYPE_QWEN2},
    {"olmo", VEMBA_VOCAB_PRE_TYPE_OLMO},
    {"dbrx", VEMBA_VOCAB_PRE_TYPE_DBRX},
};

// A bracket class body from single code points and ranges (first == last for a single one).
std::string class_of(std::initializer_list<std::pair<uint32_t, uint32_t>> items) {
    std::string out;
    for (const auto & [first, last] : items) {
        out += unicode_cpt_to_utf8(first);
        if (last != first) {
            out += '-';
            out += unicode_cpt_to_utf8(last);
        }
    }
    return out;
}

// Members are initialised in declaration order and by_type copies the strings before it, so each
// pattern must stay declared above by_type.
struct pattern_set {
    std::string p1 = std::string(UNICODE_EXPR_GPT2);
    std::string p2 = std::string(UNICODE_EXPR_VEMBA3);
    // The vemba3 expression with its digit group cut down to a single digit: "2024" gives "202"
    // and "4" under p2, but four one-digit words here. The count 10 is the length of "\p{N}{1,3}".
    // If that text ever left the vemba3 expression, find would return npos and replace would throw
    // std::out_of_range while the set is being built.
    std::string p3 = [] {
        std::string p(UNICODE_EXPR_VEMBA3);
        return p.replace(p.find("\\p{N}{1,3}"), 10, "\\p{N}");
    }();
    std::string p4 = "[\\p{P}\\$\\+<=>\\^~\\|]+";
    std::string p5 = "[0-9][0-9][0-9]";
    std::string p6 = "\\p{N}+";
    std::string p7 = "\\p{N}";
    std::string p8 = "\\s?\\p{L}+";
    std::string p9 = "\\s?\\p{P}+";
    std::string p10 = "\\s+$";
    // The compiler turns these escapes into real CR and LF characters, whereas the doubled
    // backslashes above leave the escape for the regex to read.
    std::string p11 = "[\r\n]";
    // CJK ideographs, the scripts from Samaritan up to them, and Hangul.
    std::string p12 = "[" + class_of({{0x4E00, 0x9FA5}, {0x0800, 0x4E00}, {0xAC00, 0xD7FF}}) + "]+";
    // ASCII punctuation and symbols, their full-width forms, curly quotes, CJK punctuation.
    std::string p13 = "\\s?[!-/:-~" + class_of({{0xFF01, 0xFF0F}, {0xFF1A, 0xFF5E}, {0x2018, 0x201F}, {0x3000, 0x3002}}) +
                      "]+";
    // Cased letters of the alphabetic scripts.
    std::string p14 = "\\s?[" + class_of({
        {'A', 'Z'}, {'a', 'z'}, {0x00B5, 0x00B5}, {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x01BA},
        {0x01BC, 0x01BF}, {0x01C4, 0x0293}, {0x0295, 0x02AF}, {0x0370, 0x0373}, {0x0376, 0x0376},
        {0x0377, 0x0377}, {0x037B, 0x037D}, {0x037F, 0x037F}, {0x0386, 0x0386}, {0x0388, 0x038A},
        {0x038C, 0x038C}, {0x038E, 0x03A1}, {0x03A3, 0x03F5}, {0x03F7, 0x0481}, {0x048A, 0x052F},
        {0x0531, 0x0556}, {0x10A0, 0x10C5}, {0x13A0, 0x13F5}, {0x13F8, 0x13FD}, {0x1C90, 0x1CBA},
        {0x1CBD, 0x1CBF}, {0x1D00, 0x1D2B}, {0x1D6B, 0x1D77}, {0x1D79, 0x1D9A}, {0x1E00, 0x1F15},
        {0x1F18, 0x1F1D}, {0x1F20, 0x1F45}, {0x1F48, 0x1F4D}, {0x1F50, 0x1F57}, {0x1F59, 0x1F59},
        {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4}, {0x1FB6, 0x1FBC},
        {0x1FBE, 0x1FBE}, {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FCC}, {0x1FD0, 0x1FD3}, {0x1FD6, 0x1FDB},
        {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFC}, {0x2102, 0x2102}, {0x2107, 0x2107},
        {0x210A, 0x2113}, {0x2115, 0x2115}, {0x2119, 0x211D}, {0x2124, 0x2124}, {0x2126, 0x2126},
        {0x2128, 0x2128}, {0x212A, 0x212D}, {0x212F, 0x2134}, {0x2139, 0x2139}, {0x213C, 0x213F},
        {0x2145, 0x2149}, {0x214E, 0x214E}, {0x2183, 0x2183}, {0x2184, 0x2184}, {0x2C00, 0x2C7B},
        {0x2C7E, 0x2CE4}, {0x2CEB, 0x2CEE}, {0x2CF2, 0x2CF2}, {0x2CF3, 0x2CF3}, {0xA640, 0xA66D},
        {0xA680, 0xA69B}, {0xA722, 0xA76F}, {0xA771, 0xA787}, {0xA78B, 0xA78E}, {0xAB70, 0xABBF},
        {0xFB00, 0xFB06}, {0xFB13, 0xFB17}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}, {0x10400, 0x1044F},
        {0x104B0, 0x104D3}, {0x104D8, 0x104FB}, {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2}, {0x118A0, 0x118DF},
        {0x1E900, 0x1E943},
    }) + "]+";

    // Indexed by the numeric value of the type, so the rows must follow the enum's numbering, and
    // a new type needs a row, a larger array size and a higher bound in
    // vemba_pre_tokenizer_patterns. A row holding only p1 or p2 is what lets vemba_pre_tokenize
    // use its byte-level cutters; the p3 rows and the longer lists go through the general
    // splitter.
    std::vector<std::string> by_type[14] = {
        {p4, p1, p6, p5},                  // default
        {p2},                              // vemba3
        {p11, p14, p13, p10, p12, p6},     // deepseek-llm
        {p11, p8, p9, p12, p7},            // deepseek-coder
        {p4, p1, p5},                      // falcon
        {p8, p9, p1},                      // mpt
        {p7, p1},                          // starcoder
        {p1},                              // gpt-2
        {p7, p1},                          // refact
        {p7, p1},                          // command-r
        {p3},                              // stablelm2
        {p3},                              // qwen2
        {p1},                              // olmo
        {p2},                              // dbrx
    };
};

const pattern_set & patterns() {
    // Built on the first call, with initialisation that is thread-safe in C++, and never changed
    // afterwards, so references into it stay valid while the program runs.
    static const pattern_set set;
    return set;
}

}  // namespace

// The comparison is exact and case-sensitive, so "GPT-2" is rejected although "gpt-2" is known.
// Unlike the pattern lookup below, an unknown name never falls back to the default.
vemba_pre_tokenizer_type vemba_pre_tokenizer_from_name(const std::string & name) {
    for (const pre_name & p : PRE_NAMES) {
        if (name == p.name) {
            return p.type;
        }
    }
    throw std::runtime_error("unknown pre-tokenizer type: '" + name + "'");
}

const std::vector<std::string> & vemba_pre_tokenizer_patterns(vemba_pre_tokenizer_type type) {
    const int t = static_cast<int>(type);
    // Types outside 1 to 13, negative ones included, read row 0: both 14 and -1 get the default
    // list instead of indexing past the array.
    return patterns().by_type[t >= 1 && t <= 13 ? t : 0];
}

bool vemba_pre_tokenizer_whole_words(vemba_pre_tokenizer_type type) {
    // Sharing an expression is not enough: dbrx uses the same pattern list as vemba3 yet gets
    // false here.
    return type == VEMBA_VOCAB_PRE_TYPE_VEMBA3;
}
