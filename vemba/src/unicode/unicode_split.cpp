// The pre-tokenizer splitter: hand-written splitters for the common byte-pair expressions, and a
// regular-expression path for every other expression.
#include "unicode.h"

#include "regex_matcher.h"

#include <array>
#include <cstdio>
#include <regex>
#include <stdexcept>

namespace {

using vemba_unicode::regex_matcher;

// The categories an expression may name, and how they survive collapsing: every non-ASCII code
// point becomes one byte standing for its category, and the name becomes a class of that byte
// and the ASCII members of the category.
struct category_name {
    // Must be five characters long, as collapse_expression cuts five out of the expression before
    // looking a name up.
    const char * name;
    uint16_t     flag;
    // Above 0x7F, so it cannot be mistaken for an ASCII character that collapse_text copied
    // unchanged.
    char         byte;
    // The body of a bracket class without its brackets, so that it can also be inserted into a
    // class the expression has already opened; literal brackets and braces are escaped.
    const char * ascii_class;
};

constexpr std::array<category_name, 3> CATEGORY_NAMES = {{
    {"\\p{N}", codepoint_flags::NUMBER, '\xD1', "0-9"},
    {"\\p{L}", codepoint_flags::LETTER, '\xD2', "A-Za-z"},
    {"\\p{P}", codepoint_flags::PUNCTUATION, '\xD3', "!-#%-*,-/:-;?-@\\[-\\]_\\{\\}"},
}};
// Stands for a non-ASCII code point whose category is none of the three. No category class
// contains it, so a negated class such as [^\p{L}] accepts it.
constexpr char OTHER_CATEGORY_BYTE = '\xD0';

const category_name * find_category(const std::string & name) {
    for (const category_name & c : CATEGORY_NAMES) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

// Decides which text an expression runs on: the collapsed bytes when one of the names occurs, the
// wide text otherwise.
bool names_category(const std::string & expr) {
    for (const category_name & c : CATEGORY_NAMES) {
        if (expr.find(c.name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// One byte per code point keeps lengths measured here valid for the code-point array too. For
// example, é7 becomes the two bytes D2 37, although its UTF-8 form has three.
std::string collapse_text(const std::vector<uint32_t> & cpts) {
    std::string out(cpts.size(), OTHER_CATEGORY_BYTE);
    for (size_t i = 0; i < cpts.size(); ++i) {
        if (cpts[i] < 128) {
            out[i] = static_cast<char>(cpts[i]);
            continue;
        }
        const uint16_t category = unicode_cpt_flags(cpts[i]).category_flag();
        for (const category_name & c : CATEGORY_NAMES) {
            if (category == c.flag) {
                out[i] = c.byte;
            }
        }
    }
    return out;
}

// Rewrites the category names of `expr` into byte classes; only the preceding byte is examined
// for escaping, as the collapsed text has no other context.
std::string collapse_expression(const std::string & expr) {
    // Outside brackets a name becomes a class of its own, so \p{L}+ turns into [\xD2A-Za-z]+.
    // Inside brackets only the body is added, so [^\s\p{L}] turns into [^\s\xD2A-Za-z]; a second
    // pair of brackets there would end the class early.
    std::string out;
    bool in_class = false;
    for (size_t i = 0; i < expr.size(); ++i) {
        const char c = expr[i];
        const bool escaped = i > 0 && expr[i - 1] == '\\';
        if (c == '[' && !escaped) {
            in_class = true;
            out += c;
            continue;
        }
        if (in_class && c == ']' && !escaped) {
            in_class = false;
            out += c;
            continue;
        }
        if (c == '\\' && i + 4 < expr.size() && expr[i + 1] == 'p' && expr[i + 2] == '{' && expr[i + 4] == '}') {
            const category_name * cat = find_category(expr.substr(i, 5));
            if (cat != nullptr) {
                if (!in_class) {
                    out += '[';
                }
                out += cat->byte;
                out += cat->ascii_class;
                if (!in_class) {
                    out += ']';
                }
                // With the loop's own increment this steps over all five characters of the name.
                i += 4;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// Shared frame of the hand-written splitters: one piece at a time, positions outside the piece
// read as code point 0 with undefined flags so every run stops at the piece end.
class piece_cursor {
public:
    piece_cursor(const std::vector<uint32_t> & cpts, size_t begin, size_t end, std::vector<size_t> & out)
        : cpts_(cpts), begin_(begin), end_(end), prev_end_(begin), out_(out) {}

    uint32_t cpt(size_t p) const { return inside(p) ? cpts_[p] : 0; }
    codepoint_flags flags(size_t p) const {
        return inside(p) ? unicode_cpt_flags(cpts_[p]) : codepoint_flags(codepoint_flags::UNDEFINED);
    }
    bool inside(size_t p) const { return p >= begin_ && p < end_; }

    // Ends the current word at `e` (dropping it when empty) and returns the new position.
    size_t emit(size_t e) {
        // Words are stored as lengths from the previous end, not as positions, so a caller may
        // move past a leading space and still have it counted in the word.
        if (e != prev_end_) {
            out_.push_back(e - prev_end_);
        }
        prev_end_ = e;
        return e;
    }

    size_t whitespace_run(size_t p) const {
        size_t n = 0;
        while (flags(p + n).is_whitespace()) {
            ++n;
        }
        return n;
    }

    // A whitespace run leaves its last code point to the next word, unless the run ends the
    // piece or is followed by U+0000, which reads like the piece end.
    size_t emit_whitespace(size_t p) {
        // Three spaces before ab give n = 3: two spaces are emitted, and the third is left to
        // begin the next word.
        const size_t n = whitespace_run(p);
        if (n >= 2 && inside(p + n) && cpt(p + n) != 0) {
            return emit(p + n - 1);
        }
        // A code point that no rule took has n = 0 here and still becomes a word of one, so the
        // position advances.
        return emit(p + (n >= 1 ? n : 1));
    }

private:
    const std::vector<uint32_t> & cpts_;
    size_t                        begin_;
    size_t                        end_;
    size_t                        prev_end_;
    std::vector<size_t> &         out_;
};

// UNDEFINED is in the mask because the symbol runs test for the absence of these flags: without
// that bit such a run would not stop at the piece end.
constexpr uint16_t NOT_OTHER = codepoint_flags::UNDEFINED | codepoint_flags::NUMBER | codepoint_flags::LETTER |
                               codepoint_flags::WHITESPACE;

bool is_short_contraction(uint32_t c) { return c == 's' || c == 't' || c == 'm' || c == 'd'; }
bool is_long_contraction(uint32_t c1, uint32_t c2) {
    return (c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l');
}

// The rules must return a position beyond the one they were given, or the loop does not end, and
// must have emitted everything up to it. The resulting lengths then add up to the same total as
// the input; empty pieces disappear.
template <typename Rules>
std::vector<size_t> split_pieces(const std::vector<uint32_t> & cpts, const std::vector<size_t> & offsets,
                                 Rules rules) {
    std::vector<size_t> out;
    out.reserve(offsets.size());
    size_t start = 0;
    for (size_t len : offsets) {
        piece_cursor cur(cpts, start, start + len, out);
        for (size_t pos = start; pos < start + len;) {
            pos = rules(cur, pos);
        }
        start += len;
    }
    return out;
}

// Contractions are tried first because the apostrophe would otherwise start a symbol run. They are
// matched in lower case only and without a look at what follows, so 'sun gives 's and un.
size_t gpt2_step(piece_cursor & cur, size_t pos) {
    const uint32_t c = cur.cpt(pos);
    const codepoint_flags f = cur.flags(pos);
    if (c == '\'' && cur.inside(pos + 1)) {
        const uint32_t c1 = cur.cpt(pos + 1);
        if (is_short_contraction(c1)) {
            return cur.emit(pos + 2);
        }
        if (cur.inside(pos + 2) && is_long_contraction(c1, cur.cpt(pos + 2))) {
            return cur.emit(pos + 3);
        }
    }
    const size_t space = c == ' ' ? 1 : 0;
    // A single space joins the word after it, so the class of the next code point picks the
    // branch. When that is whitespace or the piece end, the space falls through to the whitespace
    // rule.
    const codepoint_flags f2 = space ? cur.flags(pos + 1) : f;
    if (f2.is_letter()) {
        pos += space;
        while (cur.flags(pos).is_letter()) {
            ++pos;
        }
        return cur.emit(pos);
    }
    if (f2.is_number()) {
        pos += space;
        while (cur.flags(pos).is_number()) {
            ++pos;
        }
        return cur.emit(pos);
    }
    if (!(f2 & NOT_OTHER)) {
        pos += space;
        while (!(cur.flags(pos) & NOT_OTHER)) {
            ++pos;
        }
        return cur.emit(pos);
    }
    return cur.emit_whitespace(pos);
}

// Unlike gpt2_step, this ignores the case of contractions, lets one symbol lead a word, cuts digit
// runs into threes and ties line breaks to what precedes them. The contraction test must stay
// ahead of the letter rule, which would accept an apostrophe as the leading symbol.
size_t vemba3_step(piece_cursor & cur, size_t pos) {
    const uint32_t c = cur.cpt(pos);
    const codepoint_flags f = cur.flags(pos);
    if (c == '\'' && cur.inside(pos + 1)) {
        const uint32_t c1 = unicode_tolower(cur.cpt(pos + 1));
        if (is_short_contraction(c1)) {
            return cur.emit(pos + 2);
        }
        if (cur.inside(pos + 2) && is_long_contraction(c1, unicode_tolower(cur.cpt(pos + 2)))) {
            return cur.emit(pos + 3);
        }
    }
    // One code point other than a line break or number may lead the letters, so !cat is one word
    // here but two under gpt2_step.
    if (c != '\r' && c != '\n' && !f.is_number() && (f.is_letter() || cur.flags(pos + 1).is_letter())) {
        ++pos;
        while (cur.flags(pos).is_letter()) {
            ++pos;
        }
        return cur.emit(pos);
    }
    if (f.is_number()) {
        size_t group = pos;
        while (cur.flags(pos).is_number()) {
            ++pos;
            // 12345 is emitted as 123 and 45. With exactly three digits the final emit ends where
            // this one did and adds nothing.
            if (pos - group >= 3) {
                cur.emit(pos);
                group = pos;
            }
        }
        return cur.emit(pos);
    }
    const size_t space = c == ' ' ? 1 : 0;
    const codepoint_flags f2 = space ? cur.flags(pos + 1) : f;
    if (!(f2 & NOT_OTHER)) {
        pos += space;
        while (!(cur.flags(pos) & NOT_OTHER)) {
            ++pos;
        }
        while (cur.cpt(pos) == '\r' || cur.cpt(pos) == '\n') {
            ++pos;
        }
        return cur.emit(pos);
    }
    const size_t n = cur.whitespace_run(pos);
    // Zero can mean "no line break", because a position just past one is at least 1. For two
    // spaces, a newline, two spaces and x, starting at 0, this becomes 3, and the words are 3, 1
    // and 2 long.
    size_t after_break = 0;
    for (size_t k = 0; k < n; ++k) {
        const uint32_t w = cur.cpt(pos + k);
        if (w == '\r' || w == '\n') {
            after_break = pos + k + 1;
        }
    }
    if (after_break != 0) {
        return cur.emit(after_break);
    }
    return cur.emit_whitespace(pos);
}

// Cuts each piece of `target` by the matches of `expr` (ECMAScript), keeping the gaps between
// matches as pieces and zero-length matches as zero-length pieces, the way successive matches
// of a regex iterator fall. The standard library compiles the expression first, so it alone
// decides what is a valid expression.
template <typename CharT>
std::vector<size_t> split_by_regex(const std::basic_string<CharT> & target, const std::basic_string<CharT> & expr,
                                   const std::vector<size_t> & offsets) {
    const std::basic_regex<CharT> re(expr, std::regex_constants::ECMAScript);
    regex_matcher<CharT> matcher;
    const bool own = matcher.compile(expr);

    std::vector<size_t> out;
    out.reserve(offsets.size());
    size_t start = 0;
    for (size_t len : offsets) {
        const CharT * piece = target.data() + start;
        size_t last_end = 0;
        // For a piece of 10 with one match at 3 of length 4, this stores 3 and 4, and the tail
        // after the loop stores another 3.
        auto add_match = [&](size_t pos, size_t mlen) {
            if (pos > last_end) {
                out.push_back(pos - last_end);
            }
            out.push_back(mlen);
            last_end = pos + mlen;
        };
        if (own) {
            for (const auto & [pos, mlen] : matcher.matches(piece, len)) {
                add_match(pos, mlen);
            }
        } else {
            using iterator = std::regex_iterator<const CharT *>;
            // Positions count from the start of the piece, as last_end does. The range ends with
            // the piece, so no match crosses an earlier cut.
            for (iterator it(piece, piece + len, re), end; it != end; ++it) {
                add_match(static_cast<size_t>(it->position()), static_cast<size_t>(it->length()));
            }
        }
        if (last_end < len) {
            out.push_back(len - last_end);
        }
        start += len;
    }
    return out;
}

const std::array<std::string, 256> & byte_texts() {
    static const std::array<std::string, 256> texts = [] {
        std::array<std::string, 256> t;
        for (int b = 0; b < 256; ++b) {
            t[b] = unicode_byte_to_utf8(static_cast<uint8_t>(b));
        }
        return t;
    }();
    return texts;
}

}  // namespace

// Each expression cuts the pieces left by the one before it, so their order matters. Between steps
// only lengths in code points are kept, and these must fit cpts, the collapsed text and the wide
// text alike, which therefore need one element per code point. Without expressions the whole text
// is one word.
std::vector<std::string> unicode_regex_split(const std::string & text, const std::vector<std::string> & regex_exprs) {
    bool need_collapsed = false;
    for (const std::string & expr : regex_exprs) {
        need_collapsed = need_collapsed || names_category(expr);
    }

    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    const std::string collapsed = need_collapsed ? collapse_text(cpts) : std::string();
    std::wstring wide_text;
    bool have_wide_text = false;

    std::vector<size_t> offsets = {cpts.size()};
    for (const std::string & expr : regex_exprs) {
        if (expr == UNICODE_EXPR_GPT2 || expr == UNICODE_EXPR_VEMBA3 || expr == UNICODE_EXPR_VEMBA3_INLINE_CASE) {
            std::vector<size_t> pieces =
                split_pieces(cpts, offsets, expr == UNICODE_EXPR_GPT2 ? gpt2_step : vemba3_step);
            if (!pieces.empty()) {
                offsets = std::move(pieces);
                continue;
            }
        }
        try {
            if (names_category(expr)) {
                // The collapsed text holds no non-ASCII character that a literal could match. The
                // exception is not a std::regex_error, so it passes the handler below with its
                // message intact.
                for (uint32_t c : unicode_cpts_from_utf8(expr)) {
                    if (c >= 128) {
                        throw std::runtime_error(
                            "Regex includes both unicode categories and non-ASCII characters - not supported");
                    }
                }
                offsets = split_by_regex(collapsed, collapse_expression(expr), offsets);
            } else {
                if (!have_wide_text) {
                    wide_text = unicode_wstring_from_utf8(text);
                    have_wide_text = true;
                }
                offsets = split_by_regex(wide_text, unicode_wstring_from_utf8(expr), offsets);
            }
        } catch (const std::regex_error & e) {
            std::fprintf(stderr, "Failed to process regex: '%s'\n", expr.c_str());
            std::fprintf(stderr, "Regex error: %s\n", e.what());
            throw std::runtime_error("Failed to process regex");
        }
    }

    // Words go straight to the byte-level encoding, one byte text per UTF-8 byte.
    const auto & texts = byte_texts();
    std::vector<std::string> words;
    words.reserve(offsets.size());
    size_t start = 0;
    for (size_t len : offsets) {
        std::string word;
        word.reserve(len * 2);
        for (size_t i = start; i < start + len; ++i) {
            const uint32_t cpt = cpts[i];
            if (cpt < 0x80) {
                word += texts[cpt];
                continue;
            }
            // One code point can give several byte texts: é is C3 A9 in UTF-8 and adds two.
            for (char b : unicode_cpt_to_utf8(cpt)) {
                word += texts[static_cast<uint8_t>(b)];
            }
        }
        words.push_back(std::move(word));
        start += len;
    }
    return words;
}
