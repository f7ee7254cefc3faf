// Tokenization of whole texts: the result contract of vemba_tokenize, the special-token
// partition with parse_special on and off, and what each type adds around the text.
#include "model/model.h"
#include "vemba/log_capture.h"
#include "vemba/vocab/vocab_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using testing::HasSubstr;
using testing::Not;
using tokens = std::vector<vemba_token>;
using vk_test::tokenize;

namespace {

const std::string M = "\xE2\x96\x81";  // the word marker

// The prefixes of two characters or more of a word: the pieces SPM merging climbs through.
void add_chain(std::vector<std::string> & t, const std::string & word) {
    // n counts bytes. A prefix is kept when its last byte is a one-byte character or lead byte and
    // no continuation byte follows, so no character is cut in two. For the marker plus "hello", n
    // = 2 and 3 end inside or at the end of the three-byte marker and are refused; n = 4 to 8 give
    // five pieces, from the marker with "h" up to the whole word.
    for (size_t n = 2; n <= word.size(); ++n) {
        if ((static_cast<uint8_t>(word[n - 1]) & 0xC0) != 0x80 && (n == word.size() || (static_cast<uint8_t>(word[n]) & 0xC0) != 0x80)) {
            t.push_back(word.substr(0, n));
        }
    }
}

// An SPM vocabulary with control tokens, two words and every byte token.
vk_test::model_fixture spm_file(bool byte_tokens = true) {
    // The position in t is the id and kinds runs parallel to it: 0 is unknown, 1 to 5 are control
    // tokens, 6 is the marker as a normal token. The tests write 0, 1 and 2 literally, so these
    // three must stay in front.
    std::vector<std::string> t = {"<unk>", "<s>", "</s>", "<|im_start|>", "<|im_end|>", "<|im", M};
    std::vector<int32_t> kinds = {2, 3, 3, 3, 3, 3, 1};
    for (const char * w : {"hello", "world"}) {
        const size_t before = t.size();
        add_chain(t, M + w);
        // Adds one normal kind for each piece the chain has just appended, which keeps both lists
        // the same length; the existing kinds are untouched.
        kinds.resize(kinds.size() + t.size() - before, 1);
    }
    // The byte tokens come last, so leaving them out does not shift the ids of the others.
    if (byte_tokens) {
        for (const std::string & b : vk_test::byte_token_texts()) {
            t.push_back(b);
            kinds.push_back(6);
        }
    }
    vk_test::model_fixture f = vk_test::vocab_file("vemba", t);
    // With all scores equal, the order of merging is decided by position. Each step of the chain
    // is in the table, so a marked word can still grow into its single token.
    f.set_arr_i32("tokenizer.tezo.token_type", kinds).set_arr_f32("tokenizer.tezo.scores", std::vector<float>(t.size(), 0.0f));
    return f;
}

vk_test::model_ptr load(const vk_test::model_fixture & f) {
    auto r = vk_test::load_vocab(f);
    EXPECT_NE(r.model, nullptr) << r.log;
    return std::move(r.model);
}

// The id of a token text; fails the test when the table lacks it.
vemba_token id(const vemba_model * m, const std::string & text) {
    const vemba_token t = m->vocab.find(text);
    EXPECT_GE(t, 0) << "no token '" << text << "'";
    return t;
}

// The ids expected when a text falls back to bytes: "<" is looked up as "<0x3C>". Going through
// unsigned char keeps 0xC3 from being printed as a sign-extended number, and the six characters
// with their terminator fit the buffer.
tokens bytes_of(const vemba_model * m, const std::string & s) {
    tokens out;
    for (unsigned char c : s) {
        char buf[8];
        snprintf(buf, sizeof(buf), "<0x%02X>", c);
        out.push_back(id(m, buf));
    }
    return out;
}

// Lets an expected result mix literal ids with the lists that bytes_of returns.
tokens join(std::initializer_list<tokens> parts) {
    tokens out;
    for (const tokens & p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

} // namespace

TEST(Tokenize, CountContract) {
    vk_test::model_ptr m = load(spm_file());
    const vemba_token hello = id(m.get(), M + "hello");
    const vemba_token world = id(m.get(), M + "world");
    const std::string text = "hello world";
    // The filler -7 shows which slots a call has written.
    vemba_token out[4] = {-7, -7, -7, -7};
    // BOS and two words make three tokens. Room for two gives minus the needed count, while the
    // exact room of three below succeeds and leaves the fourth slot alone.
    EXPECT_EQ(vemba_tokenize(m.get(), text.data(), (int32_t) text.size(), out, 2, true, false), -3);
    EXPECT_EQ(tokens(out, out + 4), (tokens{-7, -7, -7, -7}));  // nothing written
    EXPECT_EQ(vemba_tokenize(m.get(), text.data(), (int32_t) text.size(), out, 3, true, false), 3);
    EXPECT_EQ(tokens(out, out + 4), (tokens{1, hello, world, -7}));
    // A zero byte is ordinary text.
    EXPECT_EQ(tokenize(m.get(), std::string("hello\0", 6)), join({{hello}, bytes_of(m.get(), std::string(1, '\0'))}));
}

TEST(Tokenize, BadArgumentsFailWithTheErrorValue) {
    vk_test::model_ptr m = load(spm_file());
    vemba_token out[4];
    vk_test::log_capture logs;
    // Each call down to the log check has one invalid argument and is otherwise well-formed, so
    // the error value can be traced to that argument.
    EXPECT_EQ(vemba_tokenize(nullptr, "a", 1, out, 4, false, false), VEMBA_TOKENIZE_FAILED);
    EXPECT_EQ(vemba_tokenize(m.get(), "a", -1, out, 4, false, false), VEMBA_TOKENIZE_FAILED);
    EXPECT_EQ(vemba_tokenize(m.get(), nullptr, 3, out, 4, false, false), VEMBA_TOKENIZE_FAILED);
    EXPECT_EQ(vemba_tokenize(m.get(), "a", 1, out, -1, false, false), VEMBA_TOKENIZE_FAILED);
    EXPECT_EQ(vemba_tokenize(m.get(), "a", 1, nullptr, 4, false, false), VEMBA_TOKENIZE_FAILED);
    EXPECT_THAT(logs.text(), HasSubstr("vemba_tokenize: invalid arguments"));
    // Null pointers are accepted when their lengths are zero: no text gives no tokens.
    EXPECT_EQ(vemba_tokenize(m.get(), nullptr, 0, nullptr, 0, false, false), 0);
}

TEST(Tokenize, TextWithoutAByteTokenFails) {
    vk_test::model_ptr m = load(spm_file(false));
    vemba_token out[16];
    vk_test::log_capture logs;
    // The length 7 is five letters and the two bytes of one accented character. The room for 16
    // rules out a buffer that is too small, and the message names the first byte without a token.
    EXPECT_EQ(vemba_tokenize(m.get(), "hello\xC3\xA9", 7, out, 16, false, false), VEMBA_TOKENIZE_FAILED);
    EXPECT_THAT(logs.text(),
                HasSubstr("vemba_tokenize: cannot tokenize the text: the vocabulary has no token for the byte 0xC3"));
}

TEST(Tokenize, EmptyText) {
    vk_test::model_ptr spm = load(spm_file());
    EXPECT_TRUE(tokenize(spm.get(), "").empty());
    EXPECT_EQ(tokenize(spm.get(), "", true), (tokens{1}));  // BOS: the file does not say no

    // With BOS switched off and EOS on, the empty text gives the end token alone, which shows that
    // the two settings act independently.
    vk_test::model_fixture f = spm_file();
    f.set_bool("tokenizer.tezo.add_bos_token", false).set_bool("tokenizer.tezo.add_eos_token", true);
    vk_test::model_ptr eos_only = load(f);
    EXPECT_EQ(tokenize(eos_only.get(), "", true), (tokens{2}));

    vk_test::model_fixture bpe = vk_test::vocab_file("gpt2", vk_test::byte_level_texts());
    bpe.set_arr_str("tokenizer.tezo.merges", {}).set_str("tokenizer.tezo.pre", "gpt-2");
    vk_test::model_ptr b = load(bpe);
    EXPECT_TRUE(tokenize(b.get(), "").empty());
    EXPECT_EQ(tokenize(b.get(), "", true), (tokens{11}));

    // The table needs at least 103 entries for the expected ids 101 and 102 to lie inside it; 104
    // words give the ids 0 to 103.
    std::vector<std::string> words;
    for (int i = 0; i < 104; ++i) {
        words.push_back("w" + std::to_string(i));
    }
    vk_test::model_ptr w = load(vk_test::vocab_file("bert", words));
    EXPECT_TRUE(tokenize(w.get(), "").empty());
    EXPECT_EQ(tokenize(w.get(), "", true), (tokens{101, 102}));
}

TEST(Tokenize, SpecialPartition) {
    vk_test::model_ptr m = load(spm_file());
    const vemba_model * v = m.get();
    const vemba_token hello = id(v, M + "hello");
    const vemba_token world = id(v, M + "world");
    const vemba_token mark = id(v, M);
    const vemba_token im_start = id(v, "<|im_start|>");
    const vemba_token im_end = id(v, "<|im_end|>");
    // This text is also the beginning of the two longer control tokens. Were it cut out first,
    // "<|im_start|>" would fall apart into this token and the text "_start|>".
    const vemba_token im = id(v, "<|im");

    struct partition_case {
        const char * text;
        tokens       expected;
    };
    const partition_case cases[] = {
        // Whitespace after a control token goes, and the word gets its space prefix.
        {"<|im_start|>\nhello", {im_start, hello}},
        {"<|im_start|>   ", {im_start}},
        // After BOS, EOS or UNK the whitespace stays (the prefix adds one more marker).
        {"<s> hello", {1, mark, hello}},
        {"</s> hello", {2, mark, hello}},
        {"<unk> hello", {0, mark, hello}},
        // Several occurrences in one fragment, words between them.
        {"hello<|im_end|>world<|im_end|>", {hello, im_end, world, im_end}},
        // A special text inside a longer one: the longer is cut out first.
        {"<|im_start|><|im", {im_start, im}},
    };
    // BOS is not added here, so each id in the result comes from the text itself, including the 1
    // of "<s>".
    for (const partition_case & c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenize(v, c.text, false, true), c.expected);
    }

    // Without parse_special the same texts are ordinary characters.
    const tokens plain = tokenize(v, "<|im_start|>hello", false, false);
    // The prefix marker stays alone, as no piece joins it to "<". The letters of "hello" become
    // bytes too: it follows ">" and not a marker, and the chains hold no unmarked letters.
    EXPECT_EQ(plain, join({{mark}, bytes_of(v, "<|im_start|>hello")}));
}

TEST(Tokenize, DoubleBosIsWarnedAbout) {
    vk_test::model_ptr m = load(spm_file());
    const vemba_token hello = id(m.get(), M + "hello");
    vk_test::log_capture logs;
    // The BOS that was added and the one parsed from the text are both kept; the warning does not
    // change the result.
    EXPECT_EQ(tokenize(m.get(), "<s>hello", true, true), (tokens{1, 1, hello}));
    EXPECT_THAT(logs.text(), HasSubstr("vemba_tokenize_internal: Added a BOS token to the prompt as specified by "
                                       "the model but the prompt also starts with a BOS token."));
    // A fresh capture, because the first one already holds the warning that must be absent here.
    vk_test::log_capture quiet;
    EXPECT_EQ(tokenize(m.get(), "hello", true, true), (tokens{1, hello}));
    EXPECT_THAT(quiet.text(), Not(HasSubstr("BOS")));
}

TEST(Tokenize, ThreadsShareOneModel) {
    // Request threads tokenize and render with one model at once; every call keeps its own state.
    vk_test::model_fixture bpe = vk_test::vocab_file("gpt2", vk_test::byte_level_texts());
    bpe.set_arr_str("tokenizer.tezo.merges", {}).set_str("tokenizer.tezo.pre", "gpt-2");
    for (const vk_test::model_fixture & f : {spm_file(), bpe}) {
        vk_test::model_ptr m = load(f);
        std::vector<std::string> texts;
        for (int i = 0; i < 16; ++i) {
            // The texts differ in their number and in the spaces before the last character, so a
            // mix-up between threads would show as wrong ids.
            texts.push_back("hello <|im_start|>world " + std::to_string(i * 7919) + std::string(i, ' ') + "\xC3\xA9");
        }
        // The expected results are computed on this thread before a worker starts, and the workers
        // only read them.
        std::vector<tokens> expected;
        std::vector<std::string> pieces;
        for (const std::string & t : texts) {
            expected.push_back(tokenize(m.get(), t, true, true));
            pieces.push_back(vk_test::detokenize(m.get(), expected.back()));
        }
        // One counter per worker. Different elements of a vector of int may be written at the same
        // time without a lock, which would not hold for a vector of bool.
        std::vector<int> mismatches(4, 0);
        std::vector<std::thread> threads;
        for (int w = 0; w < 4; ++w) {
            // The worker number is captured by value because the loop changes it; everything else
            // is captured by reference and outlives the threads, which are joined below.
            threads.emplace_back([&, w] {
                for (int round = 0; round < 50; ++round) {
                    for (size_t i = 0; i < texts.size(); ++i) {
                        std::vector<vemba_token> out(256);
                        const int32_t n = vemba_tokenize(m.get(), texts[i].data(), (int32_t) texts[i].size(),
                                                         out.data(), (int32_t) out.size(), true, true);
                        // A negative result becomes an empty list, which differs from the expected
                        // one and so counts as a mismatch.
                        out.resize(n < 0 ? 0 : n);
                        mismatches[w] += out != expected[i] || vk_test::detokenize(m.get(), out) != pieces[i];
                    }
                }
            });
        }
        // Joining comes before the counters are read and before the model and texts go out of
        // scope. Each vocabulary gets 4 * 50 * 16 = 3200 checks.
        for (std::thread & t : threads) {
            t.join();
        }
        EXPECT_EQ(mismatches, std::vector<int>(4, 0));
    }
}
