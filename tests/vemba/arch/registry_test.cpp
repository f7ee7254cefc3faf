// The list of architectures: one descriptor per value, and what each descriptor says against the
// table of the keys, rope types and layouts of every architecture.
#include "arch/arch.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct key_row {
    std::string name;  // with the architecture's name in place of "%s"
    bool         required;
};

// What a descriptor is expected to say, written out independently of the registry so that a change
// on either side shows as a difference.
struct arch_row {
    llm_arch             arch;
    // The order counts, because the test walks the descriptor's keys and this list in step.
    std::vector<key_row> keys;  // in reading order
    enum vemba_rope_type rope;
    bool                 layout;             // its weights can be created
    bool                 whole_head_rotary;  // n_rot must be n_embd / n_head
};

constexpr auto NORM = VEMBA_ROPE_TYPE_NORM;
constexpr auto NEOX = VEMBA_ROPE_TYPE_NEOX;
constexpr auto NONE = VEMBA_ROPE_TYPE_NONE;

// The two helpers differ only in the key's name, layer_norm_epsilon against
// layer_norm_rms_epsilon; in both the key is required.
std::vector<key_row> eps(const std::string & arch) {
    return {{arch + ".attention.layer_norm_epsilon", true}};
}

std::vector<key_row> rms_eps(const std::string & arch) {
    return {{arch + ".attention.layer_norm_rms_epsilon", true}};
}

// One row for each architecture before LLM_ARCH_UNKNOWN, so a new architecture needs a row here
// too. The gptj and gptneox rows have no keys and no layout, and vemba and falcon alone require
// whole-head rotary.
std::vector<arch_row> table() {
    return {
        {LLM_ARCH_VEMBA, rms_eps("vemba"), NORM, true, true},
        {LLM_ARCH_FALCON, eps("falcon"), NEOX, true, true},
        {LLM_ARCH_BAICHUAN, rms_eps("baichuan"), NORM, true, false},
        {LLM_ARCH_GROK, rms_eps("grok"), NEOX, true, false},
        {LLM_ARCH_GPT2, eps("gpt2"), NONE, true, false},
        {LLM_ARCH_GPTJ, {}, NONE, false, false},
        {LLM_ARCH_GPTNEOX, {}, NONE, false, false},
        {LLM_ARCH_MPT,
         {{"mpt.attention.layer_norm_epsilon", true}, {"mpt.attention.clamp_kqv", false},
          {"mpt.attention.max_alibi_bias", true}},
         NONE, true, false},
        {LLM_ARCH_STARCODER, eps("starcoder"), NORM, true, false},
        {LLM_ARCH_REFACT, rms_eps("refact"), NONE, true, false},
        {LLM_ARCH_BERT,
         {{"bert.attention.layer_norm_epsilon", true}, {"bert.attention.causal", true},
          {"tokenizer.tezo.token_type_count", true}, {"bert.pooling_type", false}},
         NEOX, true, false},
        {LLM_ARCH_NOMIC_BERT,
         {{"nomic-bert.attention.layer_norm_epsilon", true}, {"nomic-bert.attention.causal", true},
          {"tokenizer.tezo.token_type_count", true}, {"nomic-bert.pooling_type", true}},
         NEOX, true, false},
        {LLM_ARCH_JINA_BERT_V2,
         {{"jina-bert-v2.attention.layer_norm_epsilon", true}, {"jina-bert-v2.attention.causal", true},
          {"tokenizer.tezo.token_type_count", true}, {"jina-bert-v2.pooling_type", true}},
         NONE, true, false},
        {LLM_ARCH_BLOOM, eps("bloom"), NONE, true, false},
        {LLM_ARCH_STABLELM, eps("stablelm"), NEOX, true, false},
        {LLM_ARCH_QWEN, rms_eps("qwen"), NEOX, true, false},
        {LLM_ARCH_QWEN2, rms_eps("qwen2"), NEOX, true, false},
        {LLM_ARCH_QWEN2MOE, rms_eps("qwen2moe"), NEOX, true, false},
        {LLM_ARCH_PHI2, eps("phi2"), NEOX, true, false},
        {LLM_ARCH_PHI3, rms_eps("phi3"), NEOX, true, false},
        {LLM_ARCH_PLAMO, rms_eps("plamo"), NORM, true, false},
        {LLM_ARCH_CODESHELL, eps("codeshell"), NORM, true, false},
        {LLM_ARCH_ORION, eps("orion"), NORM, true, false},
        {LLM_ARCH_INTERNLM2, rms_eps("internlm2"), NORM, true, false},
        {LLM_ARCH_MINICPM, rms_eps("minicpm"), NORM, true, false},
        {LLM_ARCH_GEMMA, rms_eps("gemma"), NEOX, true, false},
        {LLM_ARCH_STARCODER2, eps("starcoder2"), NEOX, true, false},
        {LLM_ARCH_MAMBA,
         {{"mamba.ssm.conv_kernel", true}, {"mamba.ssm.inner_size", true}, {"mamba.ssm.state_size", true},
          {"mamba.ssm.time_step_rank", true}, {"mamba.attention.layer_norm_rms_epsilon", true}},
         NONE, true, false},
        {LLM_ARCH_XVERSE, rms_eps("xverse"), NORM, true, false},
        {LLM_ARCH_COMMAND_R,
         {{"command-r.logit_scale", true}, {"command-r.attention.layer_norm_epsilon", true}}, NORM, true, false},
        {LLM_ARCH_DBRX,
         {{"dbrx.attention.layer_norm_epsilon", true}, {"dbrx.attention.clamp_kqv", true}}, NEOX, true, false},
        {LLM_ARCH_OLMO,
         {{"olmo.attention.layer_norm_epsilon", true}, {"olmo.attention.clamp_kqv", false}}, NORM, true, false},
    };
}

// Each comparison yields 0 or 1, so the sum is the number of destinations the key names. A key
// must have exactly one, or its value would have nowhere to go or more than one target.
int fields_set(const llm_hparam_key & k) {
    return (k.f32 != nullptr) + (k.u32 != nullptr) + (k.flag != nullptr) + (k.pooling != nullptr);
}

} // namespace

TEST(ArchRegistry, EveryValueHasExactlyOneDescriptor) {
    std::set<std::string> names;
    for (int a = 0; a < LLM_ARCH_COUNT; a++) {
        const llm_arch_desc * d = llm_arch_find((llm_arch) a);
        ASSERT_NE(d, nullptr) << a;
        EXPECT_EQ(d->arch, (llm_arch) a);
        // Both lookups must lead to the same object, not merely to equal descriptors.
        EXPECT_EQ(&llm_arch_at((llm_arch) a), d);
        // insert reports false in second when the name is already in the set, which would mean two
        // architectures share a name.
        EXPECT_TRUE(names.insert(d->name).second) << "a second " << d->name;
        // tensors is a bit mask with one bit per tensor kind, at the position of the kind's value.
        // The shifted 1 must be 64 bits wide because there are more than 32 kinds.
        EXPECT_TRUE(d->tensors & (uint64_t(1) << LLM_TENSOR_TOKEN_EMBD)) << d->name;
    }
    // Values just below, just above and far beyond the range. llm_arch_find answers these with
    // null and llm_arch_at with an exception, so callers of the first must check the result.
    for (int a : {-1, LLM_ARCH_COUNT, 1000}) {
        EXPECT_EQ(llm_arch_find((llm_arch) a), nullptr) << a;
        try {
            llm_arch_at((llm_arch) a);
            // Reached only if the call above returned. The try block is used instead of
            // EXPECT_THROW so that the message can be checked as well.
            ADD_FAILURE() << "no exception for " << a;
        } catch (const std::out_of_range & e) {
            // The text is compared exactly, including the two spaces after the colon.
            EXPECT_STREQ(e.what(), "map::at:  key not found");
        }
    }
    // The unknown architecture names keys but is nothing a file can be loaded as.
    const llm_arch_desc & unknown = llm_arch_at(LLM_ARCH_UNKNOWN);
    EXPECT_STREQ(unknown.name, "(unknown)");
    EXPECT_EQ(unknown.keys.size(), 0u);
    // A null create_tensors is how a descriptor says that it has no layout; code that calls it
    // must test for that first.
    EXPECT_EQ(unknown.create_tensors, nullptr);
}

TEST(ArchRegistry, KeysRopeTypesAndLayoutsOfEveryArchitecture) {
    const std::vector<arch_row> rows = table();
    // The enum value doubles as a count: 32 architectures stand before LLM_ARCH_UNKNOWN, which
    // therefore has no row.
    ASSERT_EQ(rows.size(), (size_t) LLM_ARCH_UNKNOWN);
    for (const arch_row & row : rows) {
        const llm_arch_desc & d = llm_arch_at(row.arch);
        SCOPED_TRACE(d.name);
        // This has to stop the test on a mismatch, because the loop below indexes row.keys by the
        // position in d.keys.
        ASSERT_EQ(d.keys.size(), row.keys.size());
        size_t i = 0;
        for (const llm_hparam_key & k : d.keys) {
            // The name is built for the architecture, so the prefix is checked too: the clamp key
            // reads "mpt.attention.clamp_kqv" for mpt and "dbrx.attention.clamp_kqv" for dbrx. The
            // token type count carries no architecture name.
            EXPECT_EQ(llm_kv_name(row.arch, k.kv), row.keys[i].name) << i;
            EXPECT_EQ(k.required, row.keys[i].required) << row.keys[i].name;
            EXPECT_EQ(fields_set(k), 1) << row.keys[i].name;
            i++;
        }
        EXPECT_EQ(d.rope_type, row.rope);
        // Only the presence of a layout function is compared here, not the tensors it creates.
        EXPECT_EQ(d.create_tensors != nullptr, row.layout);
        EXPECT_EQ(d.whole_head_rotary, row.whole_head_rotary);
    }
}

TEST(ArchRegistry, FixedValuesFollowTheSizeClass) {
    // baichuan's 13B shape uses ALiBi; its 7B shape and every other size keep rotary positions.
    const llm_arch_desc & baichuan = llm_arch_at(LLM_ARCH_BAICHUAN);
    // Both pointers are optional in a descriptor and are called below, so a null one must end the
    // test here.
    ASSERT_NE(baichuan.size_class, nullptr);
    ASSERT_NE(baichuan.fixed_hparams, nullptr);
    // 32 and 40 layers stand for the 7B and 13B shapes, and 2 is a size that belongs to neither.
    for (uint32_t n_layer : {32u, 40u, 2u}) {
        vemba_hparams hp;
        hp.n_layer = n_layer;
        // The class is worked out from n_layer, so that field must be set first; the result then
        // decides what fixed_hparams writes.
        const vemba_size_class type = baichuan.size_class(hp);
        baichuan.fixed_hparams(hp, type);
        // With 40 layers the bias becomes 8; with 32 or 2 it keeps the 0 of a fresh vemba_hparams.
        // A new object in each round prevents the 8 from carrying over.
        EXPECT_EQ(hp.f_max_alibi_bias, n_layer == 40 ? 8.0f : 0.0f) << n_layer;
    }
    for (llm_arch a : {LLM_ARCH_REFACT, LLM_ARCH_JINA_BERT_V2, LLM_ARCH_BLOOM}) {
        vemba_hparams hp;
        const llm_arch_desc & d = llm_arch_at(a);
        ASSERT_NE(d.fixed_hparams, nullptr) << d.name;
        // These architectures set the bias whatever the size, which is why an unknown size class
        // is passed and 8 is still expected.
        d.fixed_hparams(hp, VEMBA_SIZE_UNKNOWN);
        EXPECT_EQ(hp.f_max_alibi_bias, 8.0f) << d.name;
    }
}
