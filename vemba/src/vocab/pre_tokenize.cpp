// Byte-level cutting for the GPT-2 and vemba3 expressions. The rules are those of the
// splitter's hand-written paths, stated over UTF-8 bytes: a word ends where the first of the
// expression's alternatives that matches at its start stops. ASCII characters take their flags
// from a table; others are decoded where they are met.
#include "vocab/pre_tokenize.h"

#include "vocab/pre_tokenizer.h"

#include "unicode/unicode.h"

#include <array>
#include <stdexcept>
#include <string>

namespace {

constexpr uint16_t NOT_OTHER = codepoint_flags::UNDEFINED | codepoint_flags::NUMBER | codepoint_flags::LETTER |
                               codepoint_flags::WHITESPACE;

// One character of the text: its code point, its byte length and its flags. Past the end of
// the text: code point 0, length 0, undefined flags, so every run stops there.
struct chr {
    uint32_t cpt;
    uint32_t len;
    uint16_t flags;

    bool letter() const { return flags & codepoint_flags::LETTER; }
    bool number() const { return flags & codepoint_flags::NUMBER; }
    bool whitespace() const { return flags & codepoint_flags::WHITESPACE; }
    bool other() const { return !(flags & NOT_OTHER); }
};

const std::array<uint16_t, 128> & ascii_flags() {
    static const std::array<uint16_t, 128> table = [] {
        std::array<uint16_t, 128> t{};
        for (uint32_t c = 0; c < 128; ++c) {
            t[c] = unicode_cpt_flags(c);
        }
        return t;
    }();
    return table;
}

class cutter {
public:
    cutter(std::string_view text, std::vector<std::string_view> & words)
        : s_(reinterpret_cast<const uint8_t *>(text.data())), n_(text.size()), text_(text), words_(words),
          ascii_(ascii_flags()) {}

    chr at(size_t b) const {
        if (b >= n_) {
            return {0, 0, codepoint_flags::UNDEFINED};
        }
        const uint8_t c = s_[b];
        if (c < 0x80) {
            return {c, 1, ascii_[c]};
        }
        // Well-formed text: the lead byte gives the length and every continuation byte is there.
        uint32_t cpt;
        uint32_t len;
        if (c < 0xE0) {
            cpt = (c & 0x1Fu) << 6 | (s_[b + 1] & 0x3Fu);
            len = 2;
        } else if (c < 0xF0) {
            cpt = (c & 0x0Fu) << 12 | (s_[b + 1] & 0x3Fu) << 6 | (s_[b + 2] & 0x3Fu);
            len = 3;
        } else {
            cpt = (c & 0x07u) << 18 | (s_[b + 1] & 0x3Fu) << 12 | (s_[b + 2] & 0x3Fu) << 6 | (s_[b + 3] & 0x3Fu);
            len = 4;
        }
        return {cpt, len, unicode_cpt_flags(cpt)};
    }

    bool done() const { return prev_ >= n_; }
    size_t start() const { return prev_; }

    size_t emit(size_t end) {
        if (end != prev_) {
            words_.push_back(text_.substr(prev_, end - prev_));
        }
        prev_ = end;
        return end;
    }

    template <typename Pred> size_t skip_while(size_t b, Pred pred) const {
        for (chr c = at(b); c.len > 0 && pred(c); c = at(b)) {
            b += c.len;
        }
        return b;
    }

    // A whitespace run leaves its last character to the next word, unless the run ends the text
    // or a U+0000 follows it (which reads like the end). A non-whitespace character alone is a
    // word of its own.
    size_t emit_whitespace(size_t b) {
        size_t count = 0;
        size_t last = b;
        size_t e = b;
        for (chr c = at(e); c.whitespace(); c = at(e)) {
            last = e;
            e += c.len;
            ++count;
        }
        if (count >= 2) {
            const chr next = at(e);
            if (next.len > 0 && next.cpt != 0) {
                return emit(last);
            }
        }
        return emit(count >= 1 ? e : b + at(b).len);
    }

private:
    const uint8_t *                 s_;
    size_t                          n_;
    std::string_view                text_;
    std::vector<std::string_view> & words_;
    const std::array<uint16_t, 128> & ascii_;
    size_t                          prev_ = 0;
};

bool is_short_contraction(uint32_t c) { return c == 's' || c == 't' || c == 'm' || c == 'd'; }
bool is_long_contraction(uint32_t c1, uint32_t c2) {
    return (c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l');
}

uint32_t lower(uint32_t c) {
    if (c < 0x80) {
        return c >= 'A' && c <= 'Z' ? c + 32 : c;
    }
    return unicode_tolower(c);
}

// The end of the contraction ('s 't 're 've 'm 'll 'd) at b, in any case when fold_case is set,
// or 0 when none starts there.
size_t contraction_end(const cutter & cur, size_t b, bool fold_case) {
    if (cur.at(b).cpt != '\'') {
        return 0;
    }
    const chr c1 = cur.at(b + 1);
    if (c1.len == 0) {
        return 0;
    }
    const uint32_t l1 = fold_case ? lower(c1.cpt) : c1.cpt;
    if (is_short_contraction(l1)) {
        return b + 1 + c1.len;
    }
    const chr c2 = cur.at(b + 1 + c1.len);
    if (c2.len > 0 && is_long_contraction(l1, fold_case ? lower(c2.cpt) : c2.cpt)) {
        return b + 1 + c1.len + c2.len;
    }
    return 0;
}

// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)
void cut_gpt2(cutter & cur) {
    while (!cur.done()) {
        const size_t b = cur.start();
        const chr c = cur.at(b);
        if (const size_t e = contraction_end(cur, b, false)) {
            cur.emit(e);
            continue;
        }
        const size_t space = c.cpt == ' ' ? 1 : 0;
        const chr c2 = space ? cur.at(b + 1) : c;
        if (c2.letter()) {
            cur.emit(cur.skip_while(b + space, [](const chr & x) { return x.letter(); }));
        } else if (c2.number()) {
            cur.emit(cur.skip_while(b + space, [](const chr & x) { return x.number(); }));
        } else if (c2.other()) {
            cur.emit(cur.skip_while(b + space, [](const chr & x) { return x.other(); }));
        } else {
            cur.emit_whitespace(b);
        }
    }
}

// (?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|
//  ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
void cut_vemba3(cutter & cur) {
    while (!cur.done()) {
        const size_t b = cur.start();
        const chr c = cur.at(b);
        if (const size_t e = contraction_end(cur, b, true)) {
            cur.emit(e);
            continue;
        }
        if (c.cpt != '\r' && c.cpt != '\n' && !c.number() && (c.letter() || cur.at(b + c.len).letter())) {
            cur.emit(cur.skip_while(b + c.len, [](const chr & x) { return x.letter(); }));
            continue;
        }
        if (c.number()) {
            size_t e = b;
            int in_group = 0;
            for (chr x = cur.at(e); x.number(); x = cur.at(e)) {
                e += x.len;
                if (++in_group == 3) {
                    cur.emit(e);
                    in_group = 0;
                }
            }
            cur.emit(e);
            continue;
        }
        const size_t space = c.cpt == ' ' ? 1 : 0;
        const chr c2 = space ? cur.at(b + 1) : c;
        if (c2.other()) {
            size_t e = cur.skip_while(b + space, [](const chr & x) { return x.other(); });
            e = cur.skip_while(e, [](const chr & x) { return x.cpt == '\r' || x.cpt == '\n'; });
            cur.emit(e);
            continue;
        }
        // A whitespace run that holds line breaks ends after its last one.
        size_t after_break = 0;
        for (size_t e = b; cur.at(e).whitespace();) {
            const chr x = cur.at(e);
            e += x.len;
            if (x.cpt == '\r' || x.cpt == '\n') {
                after_break = e;
            }
        }
        if (after_break != 0) {
            cur.emit(after_break);
        } else {
            cur.emit_whitespace(b);
        }
    }
}

}  // namespace

void vemba_pre_tokenize_general(std::string_view text, vemba_pre_tokenizer_type type,
                                std::vector<std::string_view> & words) {
    words.clear();
    // The splitter hands back words in byte-map form, one character per byte, so counting the
    // characters of each finds its raw span.
    size_t offset = 0;
    for (const std::string & word : unicode_regex_split(std::string(text), vemba_pre_tokenizer_patterns(type))) {
        size_t n = 0;
        for (char c : word) {
            n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
        }
        if (n == 0) {
            continue;
        }
        if (offset + n > text.size()) {
            throw std::runtime_error("pre-tokenizer words do not cover the text");
        }
        words.push_back(text.substr(offset, n));
        offset += n;
    }
    if (offset != text.size()) {
        throw std::runtime_error("pre-tokenizer words do not cover the text");
    }
}

void vemba_pre_tokenize(std::string_view text, vemba_pre_tokenizer_type type, std::vector<std::string_view> & words) {
    const std::vector<std::string> & patterns = vemba_pre_tokenizer_patterns(type);
    if (patterns.size() == 1 && (patterns[0] == UNICODE_EXPR_GPT2 || patterns[0] == UNICODE_EXPR_VEMBA3)) {
        words.clear();
        cutter cur(text, words);
        if (patterns[0] == UNICODE_EXPR_GPT2) {
            cut_gpt2(cur);
        } else {
            cut_vemba3(cur);
        }
        return;
    }
    vemba_pre_tokenize_general(text, type, words);
}
