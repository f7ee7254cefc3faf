/*
 * Builds small vocabulary-only model files in memory, has the library load them, and wraps its
 * two-call text conversions for the tests. A fixture from vocab_file or wpm_file goes to
 * load_vocab, whose model then serves tokenize and detokenize. The remaining helpers compute token
 * texts. Nothing is shared between calls, and failed expectations are recorded without ending the
 * helper.
 */
#include "vemba/vocab/vocab_fixture.h"

#include "support/temp_dir.h"
#include "vemba/log_capture.h"

#include <gtest/gtest.h>

namespace vk_test {

namespace {

bool quiet_progress(float, void *) {
    return true;
}

} // namespace

model_fixture vocab_file(const std::string & tokenizer, const std::vector<std::string> & tokens,
                         const std::string & arch) {
    model_fixture f;
    // The size key carries the architecture as its prefix, so "bert" yields "bert.vocab_size".
    f.set_str("general.architecture", arch)
        .set_str("tokenizer.tezo.model", tokenizer)
        .set_u32(arch + ".vocab_size", (uint32_t) tokens.size())
        .set_arr_str("tokenizer.tezo.tokens", tokens);
    return f;
}

loaded_vocab load_vocab(const model_fixture & f) {
    temp_dir dir;
    const std::string path = f.write(dir, "vocab.zekt");
    vemba_model_params params = vemba_model_default_params();
    params.vocab_only = true;
    params.progress_callback = quiet_progress;
    // Capturing has to start before the load, and the text is read while the capture is still
    // alive.
    log_capture logs;
    model_ptr model(vemba_load_model_from_file(path.c_str(), params));
    return {std::move(model), logs.text()};
}

std::vector<vemba_token> tokenize(const vemba_model * model, const std::string & text, bool add_special,
                                  bool parse_special) {
    // With no room for output the call answers minus the count needed: -4 for four tokens.
    const int32_t n = vemba_tokenize(model, text.data(), (int32_t) text.size(), nullptr, 0, add_special,
                                     parse_special);
    EXPECT_NE(n, VEMBA_TOKENIZE_FAILED) << "tokenizing '" << text << "'";
    // The expectation above does not return, so failure must be caught here before -n is used as a
    // size.
    if (n == VEMBA_TOKENIZE_FAILED || n == 0) {
        return {};
    }
    std::vector<vemba_token> tokens(-n);
    const int32_t m = vemba_tokenize(model, text.data(), (int32_t) text.size(), tokens.data(),
                                     (int32_t) tokens.size(), add_special, parse_special);
    EXPECT_EQ(m, -n);
    return tokens;
}

std::string detokenize(const vemba_model * model, const std::vector<vemba_token> & tokens, bool special) {
    std::string out;
    for (vemba_token t : tokens) {
        char buf[8];
        // A piece longer than 8 bytes gives a negative size: -12 leads to a second call with
        // exactly 12 bytes.
        int32_t n = vemba_token_to_piece(model, t, buf, sizeof(buf), special);
        if (n >= 0) {
            out.append(buf, n);
            continue;
        }
        std::string big(-n, '\0');
        EXPECT_EQ(vemba_token_to_piece(model, t, big.data(), -n, special), -n);
        out += big;
    }
    return out;
}

std::string utf8(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += (char) c;
    } else if (c < 0x800) {
        s += (char) (0xC0 | (c >> 6));
        s += (char) (0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+2581 takes this branch and becomes E2 96 81.
        s += (char) (0xE0 | (c >> 12));
        s += (char) (0x80 | ((c >> 6) & 0x3F));
        s += (char) (0x80 | (c & 0x3F));
    } else {
        s += (char) (0xF0 | (c >> 18));
        s += (char) (0x80 | ((c >> 12) & 0x3F));
        s += (char) (0x80 | ((c >> 6) & 0x3F));
        s += (char) (0x80 | (c & 0x3F));
    }
    return s;
}

std::vector<std::string> byte_token_texts() {
    std::vector<std::string> texts;
    for (int b = 0; b < 256; ++b) {
        char buf[8];
        snprintf(buf, sizeof(buf), "<0x%02X>", b);
        texts.push_back(buf);
    }
    return texts;
}

model_fixture wpm_file(const std::vector<std::string> & texts) {
    std::vector<int32_t> kinds;
    uint32_t mask = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string & t = texts[i];
        // "[UNK]" is tested first because it is bracketed too; the length test keeps "[]" and
        // empty texts ordinary.
        kinds.push_back(t == "[UNK]" ? 2 : t.size() > 2 && t.front() == '[' && t.back() == ']' ? 3 : 1);
        // The last "[MASK]" wins; without one the mask id stays 0, the same as padding.
        mask = t == "[MASK]" ? (uint32_t) i : mask;
    }
    model_fixture f = vocab_file("bert", texts, "bert");
    f.set_arr_i32("tokenizer.tezo.token_type", kinds)
        .set_u32("tokenizer.tezo.padding_token_id", 0)
        .set_u32("tokenizer.tezo.unknown_token_id", 1)
        .set_u32("tokenizer.tezo.cls_token_id", 2)
        .set_u32("tokenizer.tezo.seperator_token_id", 3)
        .set_u32("tokenizer.tezo.mask_token_id", mask);
    return f;
}

std::vector<std::string> byte_level_texts() {
    std::vector<std::string> texts(256);
    uint32_t next = 256;
    for (uint32_t b = 0; b < 256; ++b) {
        // 0xAD is left out, so it takes a substitute like the control bytes: 0x00 maps to 256,
        // space to 288 and 0xAD, the last, to 323.
        const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        texts[b] = utf8(printable ? b : next++);
    }
    return texts;
}

} // namespace vk_test
