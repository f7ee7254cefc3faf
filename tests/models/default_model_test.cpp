// The model file that ships in models/: its metadata and weights are what the loader needs, it
// loads through the public entry point, and the pre-tokenizer cuts text the way the training
// script's encoder did (the ids in the expected file rest on that).
#include "model/model.h"
#include "unicode/unicode.h"
#include "vemba/log_capture.h"
#include "zekt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using json = nlohmann::json;

// Holds the shipped model against a JSON file of expected values from three sides: its raw
// metadata read through zekt, the vemba_model the loader builds, and the text splitter run by
// itself. The fixture opens the metadata anew for each test, and its typed readers record a
// failure and return an empty value when a key is missing, so a test can go on. The two load tests
// split the work, one with the vocabulary overridden and one for the vocabulary only, so trouble
// in one does not hide the other.
const std::string kDir = VK_MODELS_DIR;

// Parsed on the first call and then shared by the tests. If parsing throws, the static stays unset
// and the next call tries again. Readers use at(), which throws on a missing key, so a misspelt
// name cannot pass as null.
const json & expected() {
    static const json j = [] {
        std::ifstream in(kDir + "/kjv-7m-q8_0.expected.json");
        return json::parse(in);
    }();
    return j;
}

std::string model_path() {
    return kDir + "/" + expected().at("model").get<std::string>();
}

// Lets unique_ptr free the context even when an ASSERT leaves a test early.
struct zekt_deleter {
    void operator()(zekt_context * c) const { zekt_free(c); }
};
struct model_deleter {
    void operator()(vemba_model * m) const { vemba_free_model(m); }
};
using model_ptr = std::unique_ptr<vemba_model, model_deleter>;

bool quiet(float, void *) {
    return true;
}

class DefaultModelFile : public testing::Test {
protected:
    void SetUp() override {
        // Metadata alone is enough here, so no tensor context is asked for. A fatal failure in
        // SetUp makes gtest skip the test body, so tests may use meta without a null check.
        meta.reset(zekt_init_from_file(model_path().c_str(), {true, nullptr}));
        ASSERT_NE(meta, nullptr) << model_path();
    }

    // Uses EXPECT because ASSERT works only in functions returning void. A missing key thus comes
    // back as a negative id, which callers must test before passing it to a zekt getter.
    int key(const char * name) const {
        const int id = zekt_find_key(meta.get(), name);
        EXPECT_GE(id, 0) << name;
        return id;
    }
    uint32_t u32(const char * name) const {
        const int id = key(name);
        // The failure is already recorded by key(); the zero only keeps the getter from being
        // called with a bad id.
        if (id < 0) {
            return 0;
        }
        EXPECT_EQ(zekt_get_kv_type(meta.get(), id), ZEKT_TYPE_UINT32) << name;
        return zekt_get_val_u32(meta.get(), id);
    }
    std::string str(const char * name) const {
        const int id = key(name);
        if (id < 0) {
            return {};
        }
        EXPECT_EQ(zekt_get_kv_type(meta.get(), id), ZEKT_TYPE_STRING) << name;
        return zekt_get_val_str(meta.get(), id);
    }
    std::vector<std::string> strings(const char * name) const {
        std::vector<std::string> out;
        const int id = key(name);
        if (id < 0) {
            return out;
        }
        EXPECT_EQ(zekt_get_kv_type(meta.get(), id), ZEKT_TYPE_ARRAY) << name;
        EXPECT_EQ(zekt_get_arr_type(meta.get(), id), ZEKT_TYPE_STRING) << name;
        for (int i = 0; i < zekt_get_arr_n(meta.get(), id); i++) {
            out.emplace_back(zekt_get_arr_str(meta.get(), id, i));
        }
        return out;
    }

    std::unique_ptr<zekt_context, zekt_deleter> meta;
};

TEST_F(DefaultModelFile, IsSmallEnoughToShip) {
    std::ifstream in(model_path(), std::ios::binary | std::ios::ate);
    // Opening at the end makes tellg the file size. If the file cannot be opened, tellg gives -1,
    // which turns into a huge unsigned number and fails both checks.
    const auto size = (uint64_t) in.tellg();
    EXPECT_EQ(size, expected().at("size_bytes").get<uint64_t>());
    EXPECT_LT(size, 20u * 1024 * 1024);
}

TEST_F(DefaultModelFile, HyperParametersMatchTheTraining) {
    const json & hp = expected().at("hparams");
    EXPECT_EQ(str("general.architecture"), "vemba");
    EXPECT_FALSE(str("general.name").empty());
    EXPECT_EQ(u32("general.file_type"), (uint32_t) VEMBA_FTYPE_MOSTLY_Q8_0);
    EXPECT_EQ(u32("vemba.vocab_size"), hp.at("n_vocab").get<uint32_t>());
    EXPECT_EQ(u32("vemba.context_length"), hp.at("n_ctx").get<uint32_t>());
    EXPECT_EQ(u32("vemba.embedding_length"), hp.at("n_embd").get<uint32_t>());
    EXPECT_EQ(u32("vemba.feed_forward_length"), hp.at("n_ff").get<uint32_t>());
    EXPECT_EQ(u32("vemba.block_count"), hp.at("n_layer").get<uint32_t>());
    EXPECT_EQ(u32("vemba.attention.head_count"), hp.at("n_head").get<uint32_t>());
    // Compared with n_head on purpose: this model has as many key/value heads as query heads.
    EXPECT_EQ(u32("vemba.attention.head_count_kv"), hp.at("n_head").get<uint32_t>());
    // The rotary dimension is the full width of one head, so 256 split over 8 heads would give 32.
    EXPECT_EQ(u32("vemba.rope.dimension_count"), hp.at("n_embd").get<uint32_t>() / hp.at("n_head").get<uint32_t>());
    const int eps = key("vemba.attention.layer_norm_rms_epsilon");
    ASSERT_GE(eps, 0);
    EXPECT_EQ(zekt_get_kv_type(meta.get(), eps), ZEKT_TYPE_FLOAT32);
    EXPECT_FLOAT_EQ(zekt_get_val_f32(meta.get(), eps), hp.at("rms_eps").get<float>());
}

// What the vocabulary loader insists on: distinct non-empty tokens, one kind per token, merges of
// two texts whose join is a token, special ids inside the table, and a template the chat
// formatter recognises.
TEST_F(DefaultModelFile, VocabularyIsConsistent) {
    EXPECT_EQ(str("tokenizer.tezo.model"), "gpt2");
    EXPECT_EQ(str("tokenizer.tezo.pre"), "gpt-2");
    const std::vector<std::string> tokens = strings("tokenizer.tezo.tokens");
    ASSERT_EQ(tokens.size(), expected().at("hparams").at("n_vocab").get<size_t>());
    // The set drops duplicates, so any repeated text makes it smaller than the list.
    const std::unordered_set<std::string> table(tokens.begin(), tokens.end());
    EXPECT_EQ(table.size(), tokens.size()) << "repeated token texts";
    for (const std::string & t : tokens) {
        EXPECT_FALSE(t.empty());
        EXPECT_NO_THROW(unicode_cpts_from_utf8(t)) << t;
    }
    // Every byte has its token, so no piece can fail to encode.
    for (int b = 0; b < 256; b++) {
        // Tokens hold GPT-2's printable substitutes for raw bytes, with a space written as U+0120,
        // so the byte is mapped before the lookup.
        EXPECT_TRUE(table.count(unicode_byte_to_utf8((uint8_t) b))) << b;
    }

    const int types = key("tokenizer.tezo.token_type");
    ASSERT_GE(types, 0);
    ASSERT_EQ(zekt_get_arr_type(meta.get(), types), ZEKT_TYPE_INT32);
    // Fatal, because the loop below indexes kinds by token number and would read past a shorter
    // array.
    ASSERT_EQ((size_t) zekt_get_arr_n(meta.get(), types), tokens.size());
    const auto * kinds = (const int32_t *) zekt_get_arr_data(meta.get(), types);
    std::set<std::string> control;
    for (size_t i = 0; i < tokens.size(); i++) {
        EXPECT_TRUE(kinds[i] == 1 || kinds[i] == 3) << i;
        if (kinds[i] == 3) {
            control.insert(tokens[i]);
        }
    }
    // Comparing whole sets catches an extra control token as well as a missing one.
    EXPECT_EQ(control, (std::set<std::string>{"<|endoftext|>", "<|im_start|>", "<|im_end|>"}));

    const std::vector<std::string> merges = strings("tokenizer.tezo.merges");
    // Tokens that are neither single bytes nor control tokens have to come from a merge. A table
    // of 1000 with 3 control tokens needs at least 741.
    EXPECT_GE(merges.size(), tokens.size() - 256 - control.size());
    for (const std::string & m : merges) {
        // The search starts at 1 so that the left half cannot be empty. For "t he" the separator
        // is at 1, the halves are "t" and "he", and "the" must be a token too.
        const size_t sp = m.find(' ', 1);
        ASSERT_NE(sp, std::string::npos) << m;
        EXPECT_EQ(m.find(' ', sp + 1), std::string::npos) << m;
        EXPECT_TRUE(table.count(m.substr(0, sp)) && table.count(m.substr(sp + 1))) << m;
        EXPECT_TRUE(table.count(m.substr(0, sp) + m.substr(sp + 1))) << m;
    }

    const json & special = expected().at("special");
    EXPECT_EQ(u32("tokenizer.tezo.bos_token_id"), special.at("bos").get<uint32_t>());
    EXPECT_EQ(u32("tokenizer.tezo.eos_token_id"), special.at("eos").get<uint32_t>());
    // at() throws for an id outside the table, so these two lines check the range as well as the
    // text.
    EXPECT_EQ(tokens.at(u32("tokenizer.tezo.eot_token_id")), "<|im_end|>");
    EXPECT_EQ(tokens.at(u32("tokenizer.tezo.bos_token_id")), "<|endoftext|>");
    EXPECT_NE(str("tokenizer.chat_template").find("<|im_start|>"), std::string::npos);
}

// The weights, loaded through the public entry point with the file's own hyper-parameters. The
// vocabulary is switched off by an override so that only the weight path is tested here.
TEST(DefaultModelLoad, WeightsHaveTheArchitecturesShapes) {
    // Zero-initialised, and the second entry is left so. The parameters take a bare pointer with
    // no count, so the end of the list must be visible in the array itself.
    vemba_model_kv_override overrides[2] = {};
    overrides[0].value_type = VEMBA_KV_OVERRIDE_TYPE_STR;
    std::strcpy(overrides[0].key, "tokenizer.tezo.model");
    std::strcpy(overrides[0].str_value, "no_vocab");
    vemba_model_params p = vemba_model_default_params();
    p.progress_callback = quiet;
    p.kv_overrides      = overrides;
    // Declared before the model, so it is destroyed after it and also covers the messages of the
    // load.
    vk_test::log_capture logs;
    model_ptr model(vemba_load_model_from_file(model_path().c_str(), p));
    ASSERT_NE(model, nullptr) << logs.text();

    const json & hp = expected().at("hparams");
    const int64_t n_embd = hp.at("n_embd"), n_ff = hp.at("n_ff"), n_vocab = hp.at("n_vocab");
    EXPECT_EQ(model->arch, LLM_ARCH_VEMBA);
    EXPECT_EQ(vemba_n_embd(model.get()), n_embd);
    EXPECT_EQ(vemba_n_layer(model.get()), hp.at("n_layer").get<int>());
    EXPECT_EQ(vemba_model_n_params(model.get()), expected().at("n_params").get<uint64_t>());
    EXPECT_EQ(model->hparams.n_head, hp.at("n_head").get<uint32_t>());
    EXPECT_EQ(model->hparams.n_rot, (uint32_t) (n_embd / hp.at("n_head").get<int64_t>()));

    struct shape {
        int64_t   ne0, ne1;
        tezo_type type;
    };
    // A failed ASSERT leaves only the lambda: a null tensor is reported without being read, and
    // the test goes on to the next one.
    auto check = [](const tezo_tensor * t, shape s, const std::string & what) {
        ASSERT_NE(t, nullptr) << what;
        EXPECT_EQ(t->ne[0], s.ne0) << what;
        EXPECT_EQ(t->ne[1], s.ne1) << what;
        EXPECT_EQ(t->type, s.type) << what;
    };
    check(model->token_embd_weight, {n_embd, n_vocab, TEZO_TYPE_Q8_0}, "token_embd");
    check(model->output_weight, {n_embd, n_vocab, TEZO_TYPE_Q8_0}, "output");
    // Equal shapes would also fit one tensor used twice; the output matrix must be separate from
    // the embedding.
    EXPECT_NE(model->output_weight, model->token_embd_weight);
    check(model->output_norm_weight, {n_embd, 1, TEZO_TYPE_F32}, "output_norm");
    // Without this check an empty layer list would pass, since the loop would run zero times.
    ASSERT_EQ(model->layers.size(), hp.at("n_layer").get<size_t>());
    for (const vemba_layer & L : model->layers) {
        check(L.attn_norm_weight, {n_embd, 1, TEZO_TYPE_F32}, "attn_norm");
        check(L.attn_q_weight, {n_embd, n_embd, TEZO_TYPE_Q8_0}, "attn_q");
        check(L.attn_k_weight, {n_embd, n_embd, TEZO_TYPE_Q8_0}, "attn_k");
        check(L.attn_v_weight, {n_embd, n_embd, TEZO_TYPE_Q8_0}, "attn_v");
        check(L.attn_output_weight, {n_embd, n_embd, TEZO_TYPE_Q8_0}, "attn_output");
        check(L.ffn_norm_weight, {n_embd, 1, TEZO_TYPE_F32}, "ffn_norm");
        check(L.ffn_gate_weight, {n_embd, n_ff, TEZO_TYPE_Q8_0}, "ffn_gate");
        check(L.ffn_up_weight, {n_embd, n_ff, TEZO_TYPE_Q8_0}, "ffn_up");
        // ne[0] is the input width of a matrix and ne[1] its output width, so this one is the
        // reverse of the gate and up matrices.
        check(L.ffn_down_weight, {n_ff, n_embd, TEZO_TYPE_Q8_0}, "ffn_down");
        EXPECT_EQ(L.attn_q_bias, nullptr);
        EXPECT_EQ(L.ffn_gate_inp_weight, nullptr);
    }
}

// The whole model, vocabulary included. Until the byte-pair vocabulary loads, the loader refuses
// it with a message that says so, and this test waits for it.
TEST(DefaultModelLoad, LoadsWithItsVocabulary) {
    vemba_model_params p = vemba_model_default_params();
    p.progress_callback = quiet;
    p.vocab_only        = true;
    vk_test::log_capture logs;
    model_ptr model(vemba_load_model_from_file(model_path().c_str(), p));
    // Skips only when the load failed with this very message. Any other failure reaches the ASSERT
    // below with the log.
    if (!model && logs.text().find("is not supported yet") != std::string::npos) {
        GTEST_SKIP() << "the byte-pair vocabulary does not load yet";
    }
    ASSERT_NE(model, nullptr) << logs.text();
    const vemba_vocab & vocab = model->vocab;
    EXPECT_EQ(vocab.type, VEMBA_VOCAB_TYPE_BPE);
    EXPECT_EQ(vocab.id_to_token.size(), expected().at("hparams").at("n_vocab").get<size_t>());
    EXPECT_EQ(vocab.special_bos_id, expected().at("special").at("bos").get<int>());
    EXPECT_EQ(vocab.special_eot_id, expected().at("special").at("eot").get<int>());
    EXPECT_EQ(vocab.special_add_bos, 1);
    EXPECT_EQ(vocab.special_tokens_cache.size(), 3u) << "only the control tokens are special";
    EXPECT_EQ(logs.text().find("mismatch in special tokens"), std::string::npos) << logs.text();
}

// The training script encodes with its own pre-tokenizer; the runtime's splitter must cut the
// same words, or the ids in the expected file mean nothing to it.
TEST(DefaultModelTokenizer, RuntimeSplitterCutsTheSameWords) {
    // Alternatives are tried from left to right: "it's 42" becomes "it", "'s" and " 42". The last
    // one stops a run of blanks before the blank that belongs to the next word, so "a", two spaces
    // and "b" give "a", " " and " b".
    const std::string expr = "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)";
    for (const json & c : expected().at("tokenize")) {
        const std::string text = c.at("text");
        std::vector<std::string> want = c.at("pieces");
        EXPECT_EQ(unicode_regex_split(text, {expr}), want) << text;
    }
    for (const json & w : expected().at("eval_windows")) {
        const std::vector<std::string> pieces = unicode_regex_split(w.at("text").get<std::string>(), {expr});
        EXPECT_EQ(pieces.size(), w.at("pieces").get<size_t>());
        // The long windows are pinned by piece count and a 64-bit FNV-1a hash instead of the full
        // list; this is the standard starting value.
        uint64_t h = 0xcbf29ce484222325ull;
        for (const std::string & p : pieces) {
            // The byte 0xff never occurs in UTF-8, so it marks the end of each piece: "ab", "c"
            // and "a", "bc" hash differently. The loop variable is unsigned because a negative
            // char would be sign-extended and flip the upper bits of h.
            for (unsigned char b : p + '\xff') {
                h = (h ^ b) * 0x100000001b3ull;
            }
        }
        // Sixteen digits and the terminator. Zero padding keeps the width fixed, so a hash with
        // leading zeros still matches as text.
        char hex[17];
        snprintf(hex, sizeof hex, "%016llx", (unsigned long long) h);
        EXPECT_EQ(hex, w.at("pieces_fnv1a64").get<std::string>());
    }
}

} // namespace
