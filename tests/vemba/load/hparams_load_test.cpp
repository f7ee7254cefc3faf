// The architecture and hyper-parameter steps over metadata-only files: size classes, the keys each
// architecture reads, the derived values and the refusals.
#include "arch/arch.h"
#include "load/model_loader.h"
#include "load/load_steps.h"
#include "model/model.h"
#include "model/size_class.h"
#include "support/temp_dir.h"
#include "vemba/log_capture.h"
#include "vemba/arch_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

using vk_test::model_fixture;

namespace {

// The metadata of the architecture's fixture without its weights.
model_fixture keys_of(const std::string & arch, uint32_t n_layer = 2) {
    vk_test::arch_case c = vk_test::arch_case_of(arch == "gptj" ? "internlm2" : arch);
    c.arch    = arch;
    c.weights = {};
    return vk_test::arch_fixture(c, n_layer);
}

// One file and what loading it must give. edit changes the metadata before it is written. An empty
// error means that both steps must succeed, and check then looks at the model; refused cases pass
// nullptr for check.
struct hparams_case {
    const char *                                     what;
    std::string                                      arch;
    uint32_t                                         n_layer;
    std::function<void(model_fixture &)>             edit;
    std::function<void(const vemba_model &)>         check;    // when the steps succeed
    std::string                                      error;    // else the error text
};

// Runs both steps; the error text, or "" when they succeed.
std::string run_steps(const model_fixture & f, vemba_model & model, bool vocab_only = false) {
    // Declared before the loader so that it is destroyed after it: the file is closed by the time
    // its directory is removed.
    vk_test::temp_dir  dir;
    vk_test::log_capture quiet;
    const std::string  path = f.write(dir, "m.zekt");
    try {
        vemba_model_loader ml(path, false, false, nullptr);
        // Set before the second step, which decides by this flag how far to read. The architecture
        // step has to run first, because the hyper-parameter keys begin with the architecture's
        // name.
        model.hparams.vocab_only = vocab_only;
        llm_load_arch(ml, model);
        llm_load_hparams(ml, model);
    } catch (const std::exception & e) {
        // The exception's text is handed back for comparison. The model keeps whatever was filled
        // in before the throw, so callers look at it only when the returned text is empty.
        return e.what();
    }
    return "";
}

// Both the value and the printed name are compared because names are shared: VEMBA_SIZE_UNKNOWN
// and VEMBA_SIZE_CLASS_11 both print "?B", and the name alone could not tell them apart.
void expect_type(const vemba_model & m, vemba_size_class type, const char * name) {
    EXPECT_EQ(m.type, type);
    EXPECT_STREQ(vemba_size_class_name(m.type), name);
}

} // namespace

TEST(Hparams, SizeClassesKeysAndRefusals) {
    // Makes an edit that sets a single key. The inner lambda captures by value because it runs
    // after this call has returned, when a reference to the key would dangle.
    auto u32 = [](const std::string & key, uint32_t v) { return [=](model_fixture & f) { f.set_u32(key, v); }; };
    auto f32 = [](const std::string & key, float v) { return [=](model_fixture & f) { f.set_f32(key, v); }; };
    auto none = [](model_fixture &) {};
    // Layer count alone does not settle the size class. 32 layers are 7B with a vocabulary of
    // 32000 and 8B with 128256; 80 layers are 70B with grouped heads and 65B when the key/value
    // heads equal the heads. The rope cases take the inverse of the factor: 4 gives 0.25, a linear
    // scale of 2 gives 0.5, and a factor of 0 gives 1 even with a linear scale present.
    const hparams_case cases[] = {
        {"vemba 32 layers, small vocabulary", "vemba", 32, u32("vemba.vocab_size", 32000),
         [](const vemba_model & m) { expect_type(m, VEMBA_SIZE_7B, "7B"); }, ""},
        {"vemba 32 layers, large vocabulary", "vemba", 32, u32("vemba.vocab_size", 128256),
         [](const vemba_model & m) { expect_type(m, VEMBA_SIZE_8B, "8B"); }, ""},
        {"vemba 80 layers, grouped heads", "vemba", 80, none,
         [](const vemba_model & m) { expect_type(m, VEMBA_SIZE_70B, "70B"); }, ""},
        {"vemba 80 layers, equal heads", "vemba", 80, u32("vemba.attention.head_count_kv", 2),
         [](const vemba_model & m) { expect_type(m, VEMBA_SIZE_65B, "65B"); }, ""},
        {"vemba with 8 experts", "vemba", 56,
         [](model_fixture & f) { f.set_u32("vemba.expert_count", 8).set_u32("vemba.expert_used_count", 2); },
         [](const vemba_model & m) { expect_type(m, VEMBA_SIZE_8x22B, "8x22B"); }, ""},
        {"an unlisted layer count", "vemba", 2, none,
         [](const vemba_model & m) { expect_type(m, VEMBA_SIZE_UNKNOWN, "?B"); }, ""},
        {"qwen2 40 layers of 20 heads", "qwen2", 40, u32("qwen2.attention.head_count", 20),
         [](const vemba_model & m) { expect_type(m, VEMBA_SIZE_CLASS_11, "?B"); }, ""},
        {"mamba 48 layers of 1536", "mamba", 48,
         [](model_fixture & f) { f.set_u32("mamba.embedding_length", 1536).set_u32("mamba.ssm.inner_size", 3072); },
         [](const vemba_model & m) { expect_type(m, VEMBA_SIZE_0_8B, "0.8B"); }, ""},
        {"bloom 30 layers of 4096", "bloom", 30, u32("bloom.embedding_length", 4096),
         [](const vemba_model & m) {
             expect_type(m, VEMBA_SIZE_7B, "7B");
             // The class is not the sole thing at stake for bloom: the attention mask depends on
             // this flag, and it is set without a key in the case's edit.
             EXPECT_TRUE(m.hparams.use_alibi);
         }, ""},
        {"bert 12 layers of 384", "bert", 12, u32("bert.embedding_length", 384),
         [](const vemba_model & m) { expect_type(m, VEMBA_SIZE_33M, "33M"); }, ""},
        {"rope scaling factor 4", "vemba", 2, f32("vemba.rope.scaling.factor", 4.0f),
         [](const vemba_model & m) { EXPECT_EQ(m.hparams.rope_freq_scale_train, 0.25f); }, ""},
        {"rope factor 0 ignores the linear scale", "vemba", 2,
         [](model_fixture & f) { f.set_f32("vemba.rope.scaling.factor", 0.0f).set_f32("vemba.rope.scale_linear", 2.0f); },
         [](const vemba_model & m) { EXPECT_EQ(m.hparams.rope_freq_scale_train, 1.0f); }, ""},
        {"the linear scale without a factor", "vemba", 2, f32("vemba.rope.scale_linear", 2.0f),
         [](const vemba_model & m) { EXPECT_EQ(m.hparams.rope_freq_scale_train, 0.5f); }, ""},
        {"defaults", "vemba", 2, none,
         [](const vemba_model & m) {
             const vemba_hparams & hp = m.hparams;
             // With no key of its own the rotary width is the full head width, 4. Two later cases
             // set it to 2: qwen2 accepts that, while falcon is refused because it expects 4.
             EXPECT_EQ(hp.n_rot, 4u);
             EXPECT_EQ(hp.n_embd_head_k, 4u);
             // The original context length falls back to the training context when the file does
             // not give one.
             EXPECT_EQ(hp.n_yarn_orig_ctx, hp.n_ctx_train);
             EXPECT_EQ(hp.rope_freq_base_train, 10000.0f);
             EXPECT_EQ(hp.rope_scaling_type_train, VEMBA_ROPE_SCALING_TYPE_LINEAR);
             EXPECT_EQ(hp.rope_type, VEMBA_ROPE_TYPE_NORM);
             EXPECT_EQ(hp.pooling_type, VEMBA_POOLING_TYPE_NONE);
             EXPECT_EQ(m.name, "tiny vemba");
             // The extra bit marks a file type that was inferred and not read from the metadata.
             EXPECT_EQ(m.ftype, vemba_ftype(VEMBA_FTYPE_ALL_F32 | VEMBA_FTYPE_GUESSED));
             // Metadata is kept as text, so the block count is compared with the string "2" and
             // not with a number.
             EXPECT_EQ(m.zekt_kv.at("vemba.block_count"), "2");
         }, ""},
        {"bert without pooling", "bert", 2, [](model_fixture & f) { f.remove_key("bert.pooling_type"); },
         [](const vemba_model & m) {
             // A missing pooling key leaves bert unspecified, which is a different value from the
             // explicit NONE of the defaults case. For nomic-bert the same omission is an error,
             // as the next case shows.
             EXPECT_EQ(m.hparams.pooling_type, VEMBA_POOLING_TYPE_UNSPECIFIED);
             EXPECT_FALSE(m.hparams.causal_attn);
             EXPECT_EQ(m.hparams.n_vocab_type, 2u);
             EXPECT_EQ(m.hparams.rope_type, VEMBA_ROPE_TYPE_NEOX);
         }, ""},
        {"nomic-bert without pooling", "nomic-bert", 2, [](model_fixture & f) { f.remove_key("nomic-bert.pooling_type"); },
         nullptr, "key not found in model: nomic-bert.pooling_type"},
        {"qwen2 with a partial rotary width", "qwen2", 2, u32("qwen2.rope.dimension_count", 2),
         [](const vemba_model & m) { EXPECT_EQ(m.hparams.n_rot, 2u); }, ""},
        {"falcon with a partial rotary width", "falcon", 2, u32("falcon.rope.dimension_count", 2), nullptr,
         "invalid n_rot: 2, expected 4"},
        {"mpt alibi", "mpt", 2, none,
         [](const vemba_model & m) {
             EXPECT_TRUE(m.hparams.use_alibi);
             // Positions enter through the ALiBi distances here, so no rotary type applies.
             EXPECT_EQ(m.hparams.rope_type, VEMBA_ROPE_TYPE_NONE);
         }, ""},
        {"too many experts", "vemba", 2,
         [](model_fixture & f) { f.set_u32("vemba.expert_count", 61).set_u32("vemba.expert_used_count", 2); },
         nullptr, "hparams.n_expert <= VEMBA_MAX_EXPERTS"},
        {"more experts used than exist", "vemba", 2,
         [](model_fixture & f) { f.set_u32("vemba.expert_count", 2).set_u32("vemba.expert_used_count", 3); },
         nullptr, "hparams.n_expert_used <= hparams.n_expert"},
        {"experts but none used", "vemba", 2, u32("vemba.expert_count", 8), nullptr, "hparams.n_expert_used > 0"},
        // Checked in order, so the count rule answers before the no-experts rule can.
        {"experts used without experts", "vemba", 2, u32("vemba.expert_used_count", 1), nullptr,
         "hparams.n_expert_used <= hparams.n_expert"},
        {"an unknown rope scaling", "vemba", 2, [](model_fixture & f) { f.set_str("vemba.rope.scaling.type", "cubic"); },
         nullptr, "hparams.rope_scaling_type_train != VEMBA_ROPE_SCALING_TYPE_UNSPECIFIED"},
        {"a missing required key", "vemba", 2, [](model_fixture & f) { f.remove_key("vemba.embedding_length"); },
         nullptr, "key not found in model: vemba.embedding_length"},
        {"command-r without its logit scale", "command-r", 2,
         [](model_fixture & f) { f.remove_key("command-r.logit_scale"); }, nullptr,
         "key not found in model: command-r.logit_scale"},
        {"an unknown architecture", "gptx", 2, none, nullptr, "unknown model architecture: 'gptx'"},
    };
    for (const hparams_case & hc : cases) {
        SCOPED_TRACE(hc.what);
        // There is no fixture for the unknown name, so the file is made as a vemba one and its
        // architecture key is overwritten. Its other keys still start with "vemba.", which does
        // not matter because the first step already refuses the name.
        model_fixture f = hc.arch == "gptx" ? keys_of("vemba", hc.n_layer) : keys_of(hc.arch, hc.n_layer);
        if (hc.arch == "gptx") {
            f.set_str("general.architecture", "gptx");
        }
        // Applied last, so that the case's values replace the fixture's and a removed key stays
        // removed.
        hc.edit(f);
        // A new model for each case keeps values of an earlier one from standing in for keys that
        // this file lacks.
        vemba_model model;
        const std::string error = run_steps(f, model);
        // The whole text is compared, so a refusal for another reason fails as well. If a case
        // fails unexpectedly, the check below is skipped, since the model would be half filled.
        EXPECT_EQ(error, hc.error);
        if (error.empty() && hc.check) {
            hc.check(model);
        }
    }
}

// The fixture has two layers, so a layer count of 0 shows that reading stopped once the vocabulary
// size was known. The metadata map is already filled by then.
TEST(Hparams, AVocabularyOnlyLoadStopsAfterTheVocabularySize) {
    vemba_model model;
    ASSERT_EQ(run_steps(keys_of("vemba"), model, true), "");
    EXPECT_EQ(model.hparams.n_vocab, 10u);
    EXPECT_EQ(model.hparams.n_layer, 0u);
    // Plain ALL_F32, without the guessed bit that the full load adds in the defaults case, shows
    // that the file type step was not reached.
    EXPECT_EQ(model.ftype, VEMBA_FTYPE_ALL_F32);
    EXPECT_EQ(model.hparams.rope_type, VEMBA_ROPE_TYPE_NONE);
    EXPECT_FALSE(model.zekt_kv.empty());
}

// The type follows from the architecture alone, so no file is written and a model with just its
// arch set is enough. The architecture's name is added to a failure because the loop has no trace
// of its own.
TEST(Hparams, RopeTypeOfEveryArchitecture) {
    struct rope {
        llm_arch             arch;
        enum vemba_rope_type type;
    };
    const rope cases[] = {
        {LLM_ARCH_VEMBA, VEMBA_ROPE_TYPE_NORM},   {LLM_ARCH_FALCON, VEMBA_ROPE_TYPE_NEOX},
        {LLM_ARCH_GPT2, VEMBA_ROPE_TYPE_NONE},    {LLM_ARCH_GPTJ, VEMBA_ROPE_TYPE_NONE},
        {LLM_ARCH_QWEN2MOE, VEMBA_ROPE_TYPE_NEOX}, {LLM_ARCH_OLMO, VEMBA_ROPE_TYPE_NORM},
        {LLM_ARCH_MAMBA, VEMBA_ROPE_TYPE_NONE},   {LLM_ARCH_JINA_BERT_V2, VEMBA_ROPE_TYPE_NONE},
        {LLM_ARCH_DBRX, VEMBA_ROPE_TYPE_NEOX},    {LLM_ARCH_COMMAND_R, VEMBA_ROPE_TYPE_NORM},
    };
    for (const rope & r : cases) {
        vemba_model model;
        model.arch = r.arch;
        EXPECT_EQ(vemba_rope_type(&model), r.type) << llm_arch_name(r.arch);
    }
}

// A suite whose name ends in DeathTest is run by GoogleTest before the others, ahead of tests that
// might leave threads behind. A freshly made model already has the unknown architecture, so
// nothing is set here.
TEST(HparamsDeathTest, TheUnknownArchitectureHasNoRopeType) {
    vemba_model model;
    // The call must abort, and GoogleTest runs it in a child process. The pattern leaves the
    // directory and line number open, so moving the assertion within its file does not break the
    // test.
    EXPECT_DEATH(vemba_rope_type(&model), "TEZO_ASSERT: .*hparams_load.cpp:[0-9]+: false && \"unknown architecture\"");
}
