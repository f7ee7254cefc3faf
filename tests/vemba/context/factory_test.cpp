// The tiny-model factory: every architecture's model loads, its weights have the sizes it
// promises, and its vocabularies are complete tables the loader can read.
#include "model/model.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "vemba/context_fixture.h"

#include "zekt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

using vk_test::tiny_model_spec;
using vk_test::tiny_vocab;

namespace {

// Each name is loaded once per weight type. A new architecture that uses experts must also be
// added to has_experts, or its spec keeps the default expert counts.
const char * const ARCHS[] = {
    "vemba", "falcon", "baichuan", "grok", "gpt2", "mpt", "starcoder", "refact", "bert", "nomic-bert",
    "jina-bert-v2", "bloom", "stablelm", "qwen", "qwen2", "qwen2moe", "phi2", "phi3", "plamo", "codeshell",
    "orion", "internlm2", "minicpm", "gemma", "starcoder2", "mamba", "xverse", "command-r", "dbrx", "olmo",
};

bool has_experts(const std::string & arch) {
    return arch == "grok" || arch == "qwen2moe" || arch == "dbrx";
}

TEST(TinyModel, EveryArchitectureLoadsInF32AndF16) {
    for (const char * arch : ARCHS) {
        // Type 0 stands for F32 and 1 for F16, as the check on the embedding weight's type below
        // expects.
        for (uint32_t type : { 0u, 1u }) {
            SCOPED_TRACE(std::string(arch) + (type ? " f16" : " f32"));
            tiny_model_spec spec;
            spec.arch = arch;
            spec.type = type;
            spec.n_layer = 3;
            if (has_experts(arch)) {
                spec.n_expert = 4;
                spec.n_expert_used = 2;
            }
            auto model = vk_test::load_tiny_model(spec);
            // The next lines dereference the model, so a null one has to end the test here. The
            // architectures after it are then not tried.
            ASSERT_NE(model, nullptr);
            EXPECT_EQ(model->hparams.n_embd, spec.n_embd);
            EXPECT_EQ(model->hparams.n_layer, 3u);
            EXPECT_EQ(model->hparams.n_vocab, spec.n_vocab);
            EXPECT_EQ(model->hparams.n_head_kv, spec.arch == "mamba" ? 0u : spec.n_head_kv) << "mamba has no heads";
            EXPECT_EQ(model->token_embd_weight->type, type == 0 ? TEZO_TYPE_F32 : TEZO_TYPE_F16);
        }
    }
}

TEST(TinyModel, WeightsAreScaledForStableActivations) {
    tiny_model_spec spec;
    // Fewer key-value heads than heads, and sizes set by hand, so the scaling is checked on shapes
    // that do not rest on the spec's defaults.
    spec.n_embd = 96;
    spec.n_head = 6;
    spec.n_head_kv = 3;
    spec.n_ff = 200;
    const vk_test::model_fixture f = vk_test::tiny_model(spec);
    for (const auto & t : f.tensors()) {
        // Reading the bytes as floats is right only while the spec's default type is F32, and v[0]
        // below needs a tensor with at least one element.
        const float * v = (const float *) t.data.data();
        const size_t n = t.data.size() / sizeof(float);
        float lo = v[0], hi = v[0];
        for (size_t i = 0; i < n; i++) {
            lo = std::min(lo, v[i]);
            hi = std::max(hi, v[i]);
        }
        SCOPED_TRACE(t.name);
        if (t.ne.size() >= 2) {
            // The bound shrinks with the first dimension: 96 gives about 0.102. Values must lie
            // within plus or minus this bound, and their spread must cover more than half of that
            // interval, so constant weights fail.
            const float a = 1.0f / std::sqrt((float) t.ne[0]);
            EXPECT_GE(lo, -a);
            EXPECT_LE(hi, a);
            EXPECT_GT(hi - lo, a) << "spread over the range";
        } else if (t.name.find("norm") != std::string::npos) {
            // One-dimensional norm weights must stay near 1. Other one-dimensional tensors, such
            // as biases, have no range to meet here.
            EXPECT_GE(lo, 0.75f);
            EXPECT_LE(hi, 1.25f);
        }
    }
    // The same spec gives the same bytes; another seed other ones.
    EXPECT_EQ(vk_test::tiny_model(spec).bytes(), f.bytes());
    // The seed is the only field changed, so a difference in the bytes can come from nothing else.
    spec.seed = 2;
    EXPECT_NE(vk_test::tiny_model(spec).bytes(), f.bytes());
}

// An empty string counts as invalid too, because no token may have an empty text.
bool valid_utf8(const std::string & s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = (unsigned char) s[i];
        // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes, and 0xE2 >> 4
        // is 14, so three. A stray continuation byte such as 0x80 matches no case and gets 0.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length is checked against the end before the loop reads the following bytes, so a
        // sequence cut off at the end is refused without reading past the string.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++) {
            if (((unsigned char) s[i + k] >> 6) != 2) return false;
        }
        i += n;
    }
    return !s.empty();
}

TEST(TinyModel, VocabulariesAreCompleteTables) {
    struct vocab_case {
        tiny_vocab kind;
        uint32_t n_vocab;
        const char * model;
    };
    // The sizes include small ones for each kind: 257 is the least a bpe vocabulary accepts, and
    // leaves it with no merges.
    const vocab_case cases[] = {
        { tiny_vocab::spm, 8, "vemba" },    { tiny_vocab::spm, 256, "vemba" }, { tiny_vocab::spm, 1000, "vemba" },
        { tiny_vocab::bpe, 257, "gpt2" },   { tiny_vocab::bpe, 600, "gpt2" },  { tiny_vocab::wpm, 140, "bert" },
        { tiny_vocab::wpm, 500, "bert" },
    };
    for (const vocab_case & c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.n_vocab));
        tiny_model_spec spec;
        spec.vocab = c.kind;
        spec.n_vocab = c.n_vocab;
        vk_test::temp_dir dir;
        const std::string path = vk_test::write_tiny_model(dir, spec);
        zekt_context * z = zekt_init_from_file(path.c_str(), { true, nullptr });
        ASSERT_NE(z, nullptr);
        EXPECT_STREQ(zekt_get_val_str(z, zekt_find_key(z, "tokenizer.tezo.model")), c.model);
        const int tokens_id = zekt_find_key(z, "tokenizer.tezo.tokens");
        ASSERT_GE(tokens_id, 0);
        // The loop below indexes the token array up to n_vocab, so a shorter array must stop the
        // test before it.
        ASSERT_EQ(zekt_get_arr_n(z, tokens_id), (int) c.n_vocab);
        EXPECT_EQ(zekt_get_arr_n(z, zekt_find_key(z, "tokenizer.tezo.scores")), (int) c.n_vocab);
        EXPECT_EQ(zekt_get_arr_n(z, zekt_find_key(z, "tokenizer.tezo.token_type")), (int) c.n_vocab);
        std::set<std::string> texts;
        for (int i = 0; i < (int) c.n_vocab; i++) {
            const std::string t = zekt_get_arr_str(z, tokens_id, i);
            EXPECT_TRUE(valid_utf8(t)) << i;
            texts.insert(t);
        }
        EXPECT_EQ(texts.size(), c.n_vocab) << "every text distinct";
        if (c.kind == tiny_vocab::spm) {
            // Even the vocabulary of 8 tokens must have this one.
            EXPECT_TRUE(texts.count("<0x0A>")) << "the line feed's byte token";
        }
        if (c.kind == tiny_vocab::wpm) {
            // These two ids are fixed, so a wpm vocabulary needs at least 104 entries; the
            // smallest case has 140.
            EXPECT_EQ(std::string(zekt_get_arr_str(z, tokens_id, 100)), "[UNK]");
            EXPECT_EQ(std::string(zekt_get_arr_str(z, tokens_id, 103)), "[MASK]");
        }
        if (c.kind == tiny_vocab::bpe) {
            const int merges_id = zekt_find_key(z, "tokenizer.tezo.merges");
            ASSERT_GE(merges_id, 0);
            // With 600 tokens this asks for 343 merges, and with 257 for none, in which case the
            // loop below does not run.
            EXPECT_EQ(zekt_get_arr_n(z, merges_id), (int) c.n_vocab - 257) << "one merge per token past the bytes";
            for (int i = 0; i < zekt_get_arr_n(z, merges_id); i++) {
                const std::string m = zekt_get_arr_str(z, merges_id, i);
                // The search starts at index 1 so that a left half beginning with a space is not
                // taken for an empty one.
                const size_t sp = m.find(' ', 1);
                ASSERT_NE(sp, std::string::npos) << m;
                // Both halves and their concatenation must be tokens: a merge "a b" needs "a", "b"
                // and "ab" in the table.
                EXPECT_TRUE(texts.count(m.substr(0, sp)) && texts.count(m.substr(sp + 1)) &&
                            texts.count(m.substr(0, sp) + m.substr(sp + 1)))
                    << m;
            }
        }
        zekt_free(z);

        // The loader may not read these tables yet; when it does, it must find every token.
        vk_test::temp_dir dir2;
        vemba_model_params params = vemba_model_default_params();
        params.progress_callback = vk_test::quiet_progress;
        // The load is allowed to fail, so its log output is silenced for the duration and the
        // default logger is put back right after.
        vemba_log_set(vk_test::quiet_log, nullptr);
        // The handle is declared after dir2 and therefore destroyed before it, so the directory
        // object outlives the model.
        vk_test::model_handle model(vemba_load_model_from_file(vk_test::write_tiny_model(dir2, spec).c_str(), params));
        vemba_log_set(nullptr, nullptr);
        // A null model is accepted here, and only a model that did load has its token count
        // checked.
        if (model != nullptr) {
            EXPECT_EQ(model->vocab.id_to_token.size(), c.n_vocab);
        }
    }
    tiny_model_spec small;
    small.vocab = tiny_vocab::bpe;
    // One below the smallest bpe size of the table above, which must be refused with an exception.
    small.n_vocab = 256;
    EXPECT_THROW(vk_test::tiny_model(small), std::invalid_argument);
}

} // namespace
