/*
 * Checks how tensor names are built from an architecture, a tensor kind, an optional suffix and up
 * to two indices, and which kinds each architecture has. LLM_TN looks the kind up for its
 * architecture, fills the kind's template and appends the suffix; a kind the architecture lacks
 * gives a marker text, while an architecture outside the table throws. Two hand-written count
 * tables cross-check the membership data by architecture and by kind. Both tables follow enum
 * order, and several tests use raw kind numbers, so inserting or moving an enum value means
 * updating them together.
 */
#include "arch/arch.h"
#include "arch/tensor_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Kinds per architecture, in architecture order; they add up to 397.
const int KINDS_PER_ARCH[LLM_ARCH_COUNT] = {
    21, 9, 14, 20, 10, 1, 9, 13, 10, 12, 12, 10, 14, 10, 15, 11, 12,
    17, 11, 12, 13, 15, 14, 12, 18, 11, 13, 11, 14, 12, 11, 9, 1,
};

// Architectures per kind, in kind order; they add up to 397 too.
const int ARCHS_PER_KIND[LLM_TENSOR_COUNT] = {
    33, 4, 3, 4, 26, 27, 11, 21, 21, 21, 12, 30, 27, 1, 5, 9, 5, 1, 21, 17, 27,
    27, 1, 3, 3, 3, 4, 4, 4, 1, 1, 1, 4, 4, 4, 1, 1, 1, 1, 1, 1, 1,
};

} // namespace

TEST(TensorNames, TheFourForms) {
    const LLM_TN vemba(LLM_ARCH_VEMBA);
    EXPECT_EQ(vemba(LLM_TENSOR_ATTN_Q, "weight", 3), "blk.3.attn_q.weight");
    // The indices fill the template from left to right, block first and expert second, so 1 and 7
    // give "blk.1.ffn_gate.7".
    EXPECT_EQ(vemba(LLM_TENSOR_FFN_GATE_EXP, "weight", 1, 7), "blk.1.ffn_gate.7.weight");
    EXPECT_EQ(vemba(LLM_TENSOR_FFN_GATE_EXPS, "weight", 1), "blk.1.ffn_gate_exps.weight");
    EXPECT_EQ(vemba(LLM_TENSOR_OUTPUT, "weight"), "output.weight");
    // The suffix form leaves the template unfilled.
    EXPECT_EQ(vemba(LLM_TENSOR_ATTN_Q, "weight"), "blk.%d.attn_q.weight");
    // A second index the caller did not give stays as it stands.
    EXPECT_EQ(vemba(LLM_TENSOR_FFN_GATE_EXP, "weight", 1), "blk.1.ffn_gate.%d.weight");
    // The index is not checked against a range; a negative one is simply printed.
    EXPECT_EQ(vemba(LLM_TENSOR_ATTN_K, "weight", -1), "blk.-1.attn_k.weight");
    EXPECT_EQ(vemba(LLM_TENSOR_ATTN_K, "bias.part", 2), "blk.2.attn_k.bias.part");

    EXPECT_EQ(LLM_TN(LLM_ARCH_MPT)(LLM_TENSOR_FFN_ACT, "scales", 0), "blk.0.ffn.act.scales");
    // This form takes an index without a suffix, so no dot or further text follows the filled
    // template.
    EXPECT_EQ(LLM_TN(LLM_ARCH_MAMBA)(LLM_TENSOR_SSM_CONV1D, 2), "blk.2.ssm_conv1d");
    EXPECT_EQ(LLM_TN(LLM_ARCH_GROK)(LLM_TENSOR_FFN_UP_EXP, "weight", 4, 0), "blk.4.ffn_up.0.weight");

    for (int a = 0; a < LLM_ARCH_COUNT; a++) {
        // Extra indices are ignored by a template without conversions.
        EXPECT_EQ(LLM_TN((llm_arch) a)(LLM_TENSOR_TOKEN_EMBD, "weight", 5), "token_embd.weight") << a;
    }
}

TEST(TensorNames, MissingKinds) {
    const LLM_TN gemma(LLM_ARCH_GEMMA);
    // The four calls cover the four forms. In each the marker comes back alone, with neither
    // suffix nor index added, so callers can compare against it directly.
    EXPECT_EQ(gemma(LLM_TENSOR_OUTPUT, "weight"), "__missing__");
    EXPECT_EQ(gemma(LLM_TENSOR_FFN_GATE_EXP, "weight", 1, 2), "__missing__");
    EXPECT_EQ(gemma(LLM_TENSOR_ATTN_QKV, "weight", 1), "__missing__");
    EXPECT_EQ(gemma(LLM_TENSOR_SSM_A, 1), "__missing__");
    for (llm_arch a : { LLM_ARCH_GPTJ, LLM_ARCH_UNKNOWN }) {
        // Starts at 1 because kind 0, the token embedding, is the one kind both of these
        // architectures do have.
        for (int k = 1; k < LLM_TENSOR_COUNT; k++) {
            EXPECT_EQ(LLM_TN(a)((llm_tensor) k, "weight", 0), "__missing__") << a << " " << k;
        }
    }
}

TEST(TensorNames, ArchitectureOutsideTheTableThrows) {
    try {
        // The known values run from 0 to 32, so 33 is the first one outside.
        LLM_TN((llm_arch) 33)(LLM_TENSOR_TOKEN_EMBD, "weight");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range & e) {
        EXPECT_STREQ(e.what(), "map::at:  key not found");
    }
}

TEST(TensorNames, EntryCountsPerArchitectureAndKind) {
    int total = 0;
    int per_kind[LLM_TENSOR_COUNT] = {};
    for (int a = 0; a < LLM_ARCH_COUNT; a++) {
        int n = 0;
        for (int k = 0; k < LLM_TENSOR_COUNT; k++) {
            if (llm_arch_has_tensor((llm_arch) a, (llm_tensor) k)) {
                n++;
                per_kind[k]++;
            }
        }
        // Counting in both directions catches errors that one count misses: a kind moved from one
        // architecture to another keeps its per-kind count but breaks two counts here.
        EXPECT_EQ(n, KINDS_PER_ARCH[a]) << llm_arch_name((llm_arch) a);
        total += n;
    }
    for (int k = 0; k < LLM_TENSOR_COUNT; k++) {
        EXPECT_EQ(per_kind[k], ARCHS_PER_KIND[k]) << llm_tensor_template((llm_tensor) k);
    }
    EXPECT_EQ(total, 397);
}

TEST(TensorNames, ExpertAndNormKindsWhereTheyBelong) {
    const auto has = [](llm_arch a, int k) { return llm_arch_has_tensor(a, (llm_tensor) k); };
    for (llm_arch a : { LLM_ARCH_VEMBA, LLM_ARCH_GROK }) {
        // Kinds 23 to 25 have one name per expert and take two indices; 26 to 28 are named once
        // per block. These two architectures have both sets, minicpm just the first, qwen2moe and
        // dbrx just the second. That matches the 3 and 4 in ARCHS_PER_KIND.
        for (int k = 23; k <= 28; k++) EXPECT_TRUE(has(a, k)) << a << " " << k;
    }
    for (int k = 23; k <= 25; k++) {
        EXPECT_TRUE(has(LLM_ARCH_MINICPM, k));
        EXPECT_FALSE(has(LLM_ARCH_QWEN2MOE, k));
        EXPECT_FALSE(has(LLM_ARCH_DBRX, k));
    }
    for (int k = 26; k <= 28; k++) {
        EXPECT_FALSE(has(LLM_ARCH_MINICPM, k));
        EXPECT_TRUE(has(LLM_ARCH_QWEN2MOE, k));
        EXPECT_TRUE(has(LLM_ARCH_DBRX, k));
    }
    EXPECT_FALSE(has(LLM_ARCH_GEMMA, LLM_TENSOR_OUTPUT));
    EXPECT_FALSE(has(LLM_ARCH_COMMAND_R, LLM_TENSOR_OUTPUT));
    for (int k : { 5, 12, 18 }) EXPECT_FALSE(has(LLM_ARCH_OLMO, k)) << k;
    EXPECT_TRUE(has(LLM_ARCH_FALCON, LLM_TENSOR_ATTN_NORM_2));
    EXPECT_TRUE(has(LLM_ARCH_QWEN2MOE, LLM_TENSOR_FFN_GATE_INP_SHEXP));
}

TEST(TensorNames, TemplateShapes) {
    for (int k = 0; k < LLM_TENSOR_COUNT; k++) {
        const std::string t = llm_tensor_template((llm_tensor) k);
        int conversions = 0;
        // The search resumes two characters on, past the "%d" just found, so each conversion
        // counts once.
        for (size_t p = t.find("%d"); p != std::string::npos; p = t.find("%d", p + 2)) conversions++;
        const int want = k <= 6 ? 0 : (k >= 23 && k <= 25 ? 2 : 1);
        EXPECT_EQ(conversions, want) << t;
        // rfind with position 0 can match only at the start, which makes it a prefix test: kinds 0
        // to 6 belong to the whole model, and from 7 on names begin with the block.
        EXPECT_EQ(t.rfind("blk.%d.", 0) == 0, k >= 7) << t;
    }
    EXPECT_STREQ(llm_tensor_template(LLM_TENSOR_FFN_ACT), "blk.%d.ffn.act");
    EXPECT_STREQ(llm_tensor_template(LLM_TENSOR_ATTN_OUT_NORM), "blk.%d.attn_output_norm");
    EXPECT_STREQ(llm_tensor_template(LLM_TENSOR_POS_EMBD), "position_embd");
    // One past the last kind gives null rather than an exception, so the result must be checked
    // before a string is made from it.
    EXPECT_EQ(llm_tensor_template((llm_tensor) LLM_TENSOR_COUNT), nullptr);
}
