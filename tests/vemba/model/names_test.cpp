/*
 * Pins the text names of architectures, metadata keys, rope scaling types and file types, walking
 * tables of expected values through the lookup functions. Some lookups are strict and throw
 * std::out_of_range for an unlisted value, others return a fallback, and the tests fix which is
 * which. The shared helper expect_not_found checks the strict ones.
 */
#include "arch/arch.h"
#include "model/ftype_name.h"
#include "model/names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// The names files store: any change breaks reading existing models.
const char * const ARCHS[LLM_ARCH_COUNT] = {
    "vemba", "falcon", "baichuan", "grok", "gpt2", "gptj", "gptneox", "mpt", "starcoder",
    "refact", "bert", "nomic-bert", "jina-bert-v2", "bloom", "stablelm", "qwen", "qwen2",
    "qwen2moe", "phi2", "phi3", "plamo", "codeshell", "orion", "internlm2", "minicpm", "gemma",
    "starcoder2", "mamba", "xverse", "command-r", "dbrx", "olmo", "(unknown)",
};

// Passes only if f throws std::out_of_range with exactly this text, two spaces included.
// ADD_FAILURE records the failure without throwing, so it does not end up in the catch below.
template <typename F>
void expect_not_found(F && f) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range & e) {
        EXPECT_STREQ(e.what(), "map::at:  key not found");
    }
}

} // namespace

TEST(ArchNames, EveryValueHasItsNameAndComesBackFromIt) {
    // The loop includes the last entry, "(unknown)", so the placeholder too has a name and can be
    // found by it.
    for (int a = 0; a < LLM_ARCH_COUNT; a++) {
        EXPECT_STREQ(llm_arch_name_at((llm_arch) a), ARCHS[a]) << a;
        EXPECT_STREQ(llm_arch_name((llm_arch) a), ARCHS[a]) << a;
        EXPECT_EQ(llm_arch_from_name(ARCHS[a]), (llm_arch) a) << a;
    }
}

TEST(ArchNames, LookupByNameIsExact) {
    // Case, a trailing space and an empty name all miss. The last row passes its length of 7
    // explicitly to keep the embedded zero: a comparison that stopped there would see "gemma" and
    // match.
    const struct { std::string name; llm_arch want; } cases[] = {
        { "vemba", LLM_ARCH_VEMBA },
        { "command-r", LLM_ARCH_COMMAND_R },
        { "olmo", LLM_ARCH_OLMO },
        { "Vemba", LLM_ARCH_UNKNOWN },
        { "gemma ", LLM_ARCH_UNKNOWN },
        { "", LLM_ARCH_UNKNOWN },
        { "(unknown)", LLM_ARCH_UNKNOWN },
        { std::string("gemma\0x", 7), LLM_ARCH_UNKNOWN },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(llm_arch_from_name(c.name), c.want) << c.name;
    }
}

TEST(ArchNames, ValuesOutsideTheTable) {
    // 33 is the first value past the table. llm_arch_name answers with "unknown", without the
    // parentheses of the table entry, while llm_arch_name_at throws.
    EXPECT_STREQ(llm_arch_name((llm_arch) 33), "unknown");
    EXPECT_STREQ(llm_arch_name((llm_arch) -1), "unknown");
    expect_not_found([] { llm_arch_name_at((llm_arch) 33); });
    expect_not_found([] { llm_arch_name_at((llm_arch) -1); });
}

TEST(KvNames, Examples) {
    // The architecture name appears only in keys whose pattern starts with a placeholder, so
    // general, split and tokenizer keys look the same for every model. LLM_ARCH_UNKNOWN is a valid
    // argument and puts its parentheses into the key.
    const struct { llm_arch arch; llm_kv kv; const char * want; } cases[] = {
        { LLM_ARCH_GEMMA, LLM_KV_CONTEXT_LENGTH, "gemma.context_length" },
        { LLM_ARCH_GEMMA, LLM_KV_GENERAL_NAME, "general.name" },
        { LLM_ARCH_UNKNOWN, LLM_KV_BLOCK_COUNT, "(unknown).block_count" },
        { LLM_ARCH_VEMBA, LLM_KV_GENERAL_SOURCE_HF_REPO, "general.source.huggingface.repository" },
        { LLM_ARCH_MAMBA, LLM_KV_SSM_TIME_STEP_RANK, "mamba.ssm.time_step_rank" },
        { LLM_ARCH_VEMBA, LLM_KV_ROPE_SCALING_ORIG_CTX_LEN, "vemba.rope.scaling.original_context_length" },
        { LLM_ARCH_BERT, LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, "bert.attention.layer_norm_rms_epsilon" },
        { LLM_ARCH_VEMBA, LLM_KV_SPLIT_TENSORS_COUNT, "split.tensors.count" },
        { LLM_ARCH_VEMBA, LLM_KV_TOKENIZER_LIST, "tokenizer.tezo.tokens" },
        { LLM_ARCH_VEMBA, LLM_KV_TOKENIZER_SEP_ID, "tokenizer.tezo.seperator_token_id" },
        { LLM_ARCH_VEMBA, LLM_KV_TOKENIZER_HF_JSON, "tokenizer.huggingface.json" },
        { LLM_ARCH_VEMBA, LLM_KV_TOKENIZER_RWKV, "tokenizer.rwkv.world" },
        { LLM_ARCH_VEMBA, LLM_KV_TOKENIZER_EOT_ID, "tokenizer.tezo.eot_token_id" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(llm_kv_name(c.arch, c.kv), c.want) << c.kv;
    }
    for (int a = 0; a < LLM_ARCH_COUNT; a++) {
        EXPECT_EQ(llm_kv_name((llm_arch) a, LLM_KV_TOKENIZER_MODEL), "tokenizer.tezo.model");
    }
    // The file spelling is the only one: the correctly spelled key is a different key.
    EXPECT_NE(llm_kv_name(LLM_ARCH_VEMBA, LLM_KV_TOKENIZER_SEP_ID), "tokenizer.tezo.separator_token_id");
}

TEST(KvNames, PerArchitectureKeysAreExactlyTheHyperParameterGroups) {
    // The ranges below are positions in the enum, 27 keys in 11 to 37 and four in 41 to 44.
    // Inserting a key shifts them, so this count and the ranges must be updated together.
    EXPECT_EQ(LLM_KV_COUNT, 68);
    for (int k = 0; k < LLM_KV_COUNT; k++) {
        const bool per_arch = (k >= 11 && k <= 37) || (k >= 41 && k <= 44);
        const char * p = llm_kv_pattern((llm_kv) k);
        if (per_arch) {
            EXPECT_EQ(strncmp(p, "%s.", 3), 0) << k << " " << p;
            // The search starts after the leading percent sign, so it finds only a second one. The
            // pattern has a single value to fill in, the architecture name.
            EXPECT_EQ(strchr(p + 1, '%'), nullptr) << k << " " << p;
        } else {
            EXPECT_EQ(strchr(p, '%'), nullptr) << k << " " << p;
        }
    }
}

TEST(KvNames, StrictInBothArguments) {
    expect_not_found([] { llm_kv_name(LLM_ARCH_VEMBA, (llm_kv) 68); });
    // The general.name key does not use the architecture, yet a bad one still throws, so the
    // argument is checked for every key.
    expect_not_found([] { llm_kv_name((llm_arch) 33, LLM_KV_GENERAL_NAME); });
}

TEST(RopeScalingNames, ExactLookupsBothWays) {
    const struct { const char * name; vemba_rope_scaling_type want; } cases[] = {
        { "none", VEMBA_ROPE_SCALING_TYPE_NONE },
        { "linear", VEMBA_ROPE_SCALING_TYPE_LINEAR },
        { "yarn", VEMBA_ROPE_SCALING_TYPE_YARN },
        { "YaRN", VEMBA_ROPE_SCALING_TYPE_UNSPECIFIED },
        { "", VEMBA_ROPE_SCALING_TYPE_UNSPECIFIED },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(rope_scaling_type_from_name(c.name), c.want) << c.name;
        // Unspecified is the answer for names that match nothing, including a different letter
        // case, and has no name of its own. Looking it up in reverse would throw, as the check
        // after the loop shows.
        if (c.want != VEMBA_ROPE_SCALING_TYPE_UNSPECIFIED) {
            EXPECT_STREQ(rope_scaling_type_name(c.want), c.name);
        }
    }
    expect_not_found([] { rope_scaling_type_name(VEMBA_ROPE_SCALING_TYPE_UNSPECIFIED); });
    expect_not_found([] { rope_scaling_type_name((vemba_rope_scaling_type) 3); });
}

TEST(FtypeNames, Table) {
    // Adding 1024 marks the type as guessed: 1024 + 15 is looked up as 15 and gets the suffix.
    // 1023 lies just below that mark and is simply unknown. The gaps 5 and 6 give the fallback
    // text, which takes the suffix as well when the mark is set.
    const struct { int32_t ftype; const char * want; } cases[] = {
        { 0, "all F32" }, { 1, "F16" }, { 2, "Q4_0" }, { 3, "Q4_1" }, { 4, "Q4_1, some F16" },
        { 7, "Q8_0" }, { 8, "Q5_0" }, { 9, "Q5_1" }, { 10, "Q2_K - Medium" },
        { 11, "Q3_K - Small" }, { 12, "Q3_K - Medium" }, { 13, "Q3_K - Large" },
        { 14, "Q4_K - Small" }, { 15, "Q4_K - Medium" }, { 16, "Q5_K - Small" },
        { 17, "Q5_K - Medium" }, { 18, "Q6_K" }, { 19, "IQ2_XXS - 2.0625 bpw" },
        { 20, "IQ2_XS - 2.3125 bpw" }, { 21, "Q2_K - Small" }, { 22, "IQ3_XS - 3.3 bpw" },
        { 23, "IQ3_XXS - 3.0625 bpw" }, { 24, "IQ1_S - 1.5625 bpw" }, { 25, "IQ4_NL - 4.5 bpw" },
        { 26, "IQ3_S - 3.4375 bpw" }, { 27, "IQ3_S mix - 3.66 bpw" }, { 28, "IQ2_S - 2.5 bpw" },
        { 29, "IQ2_M - 2.7 bpw" }, { 30, "IQ4_XS - 4.25 bpw" }, { 31, "IQ1_M - 1.75 bpw" },
        { 32, "BF16" },
        { 5, "unknown, may not work" }, { 6, "unknown, may not work" },
        { 33, "unknown, may not work" }, { 1023, "unknown, may not work" },
        { 1024 + 15, "Q4_K - Medium (guessed)" }, { 1024 + 0, "all F32 (guessed)" },
        { 1024 + 5, "unknown, may not work (guessed)" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(vemba_model_ftype_name((vemba_ftype) c.ftype), c.want) << c.ftype;
    }
}
