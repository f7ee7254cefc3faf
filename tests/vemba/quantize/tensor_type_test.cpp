// The type rules of a file type's mix, run over the tensors of a 32-layer model in file order,
// and the row-length check that follows them.
#include "model/model.h"
#include "model/size_class.h"
#include "arch/tensor_names.h"
#include "quantize/quantize.h"
#include "vemba/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;

// The default rows of 4096 and 11008 values are 16 and 43 whole blocks of 256, so this shape needs
// no fallback for its row lengths. Each test changes a single field, which keeps the rule under
// test apart from the others.
struct shape_variant {
    llm_arch         arch = LLM_ARCH_VEMBA;
    uint32_t         n_head = 32;
    uint32_t         n_head_kv = 32;   // n_gqa 1
    uint32_t         n_expert = 0;
    vemba_size_class size = VEMBA_SIZE_7B;
    int64_t          n_embd = 4096;
    int64_t          n_ff = 11008;
};

// The weights of a 32-layer model in file order, with headers only.
class model_under_test {
public:
    explicit model_under_test(const shape_variant & v) {
        model.arch = v.arch;
        model.type = v.size;
        model.hparams.n_layer = 32;
        model.hparams.n_head = v.n_head;
        model.hparams.n_head_kv = v.n_head_kv;
        model.hparams.n_expert = v.n_expert;
        // One F32 tensor of 4096 x 4096 would need 64 MiB, so this 1 MiB pool has room for headers
        // alone. No test here reads weight data.
        tezo_init_params ip = { 1024 * 1024, nullptr, true };
        ctx.reset(tezo_init(ip));
        add("token_embd.weight", v.n_embd, 32000);
        // Must stay the second entry: tests that want a model without an output tensor erase index
        // 1 of the list.
        add("output.weight", v.n_embd, 32000);
        for (int il = 0; il < 32; il++) {
            const std::string b = "blk." + std::to_string(il) + ".";
            add(b + "attn_q.weight", v.n_embd, v.n_embd);
            add(b + "attn_k.weight", v.n_embd, v.n_embd);
            add(b + "attn_v.weight", v.n_embd, v.n_embd);
            add(b + "attn_output.weight", v.n_embd, v.n_embd);
            add(b + "ffn_gate.weight", v.n_embd, v.n_ff);
            add(b + "ffn_down.weight", v.n_ff, v.n_embd);
            add(b + "ffn_up.weight", v.n_embd, v.n_ff);
        }
    }

    // The context owns the tensor and the list keeps a bare pointer, valid as long as ctx lives.
    // Tests also add tensors after choose() and reach them through tensors.back().
    void add(const std::string & name, int64_t ne0, int64_t ne1) {
        tezo_tensor * t = tezo_new_tensor_2d(ctx.get(), TEZO_TYPE_F32, ne0, ne1);
        tezo_set_name(t, name.c_str());
        tensors.push_back(t);
    }

    // Every tensor's type under ftype, counted as the driver counts.
    std::map<std::string, tezo_type> choose(vemba_ftype ftype, vemba_model_quantize_params p,
                                            bool with_imatrix = false) {
        // The assignment yields the member, so the state is built from params and not from p,
        // which is gone once this call returns while qs stays in use. A new state per call also
        // restarts the counters.
        qs = std::make_unique<quantize_state_internal>(model, params = p);
        qs->imatrix_given = with_imatrix;
        qs->ffn_layer_count = 32;
        // The totals need a pass of their own before any type is chosen. token_embd.weight comes
        // ahead of output.weight in the list, yet its type depends on whether an output tensor
        // exists.
        for (const tezo_tensor * t : tensors) {
            const std::string n = t->name;
            if (n.find("attn_v.weight") != std::string::npos) {
                qs->n_attention_wv++;
            } else if (n == "output.weight") {
                qs->output_present = true;
            }
        }
        std::map<std::string, tezo_type> out;
        for (const tezo_tensor * t : tensors) {
            out[t->name] = vemba_tensor_get_type(*qs, vemba_ftype_default_type(ftype), t, ftype);
        }
        return out;
    }

    struct ctx_deleter {
        void operator()(tezo_context * c) const { tezo_free(c); }
    };

    // Members are destroyed from last to first, so qs goes before the model and params it was
    // built from, and the context outlives the list of pointers into it.
    vemba_model model;
    std::unique_ptr<tezo_context, ctx_deleter> ctx;
    std::vector<tezo_tensor *> tensors;
    vemba_model_quantize_params params = vemba_model_quantize_default_params();
    // Null until choose() has run. It is kept afterwards so that tests can read its counters or
    // pass it to the type functions directly.
    std::unique_ptr<quantize_state_internal> qs;
};

// Gives the names the constructor uses: blk(5, "ffn_down") is "blk.5.ffn_down.weight". Lookups go
// through at(), so a name that is not in the map throws instead of comparing a default value.
std::string blk(int il, const char * kind) {
    return "blk." + std::to_string(il) + "." + kind + ".weight";
}

const vemba_model_quantize_params DEFAULTS = vemba_model_quantize_default_params();

// The message of the runtime error f throws, or "(no error)".
template <typename F> std::string error_of(F && f) {
    // Other exception types pass through and fail the test in gtest, so a wrong kind of error is
    // not mistaken for a message.
    try {
        f();
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "(no error)";
}

TEST(TensorType, Q4KMediumGivesTheFfnDownOfTheOuterAndEveryThirdLayerQ6K) {
    model_under_test m({});
    const auto types = m.choose(VEMBA_FTYPE_MOSTLY_Q4_K_M, DEFAULTS);
    // The first four layers, the last four, and every third one from 6 to 27 between them: 4 + 4 +
    // 8, half of the 32.
    const std::set<int> more = { 0, 1, 2, 3, 6, 9, 12, 15, 18, 21, 24, 27, 28, 29, 30, 31 };
    for (int il = 0; il < 32; il++) {
        EXPECT_EQ(types.at(blk(il, "ffn_down")), more.count(il) ? TEZO_TYPE_Q6_K : TEZO_TYPE_Q4_K) << il;
        EXPECT_EQ(types.at(blk(il, "attn_v")), more.count(il) ? TEZO_TYPE_Q6_K : TEZO_TYPE_Q4_K) << il;
        // The control: ffn_up keeps the default type in the layers where its neighbours get more
        // bits.
        EXPECT_EQ(types.at(blk(il, "ffn_up")), TEZO_TYPE_Q4_K) << il;
    }
    EXPECT_EQ(types.at("output.weight"), TEZO_TYPE_Q6_K);
    EXPECT_EQ(types.at("token_embd.weight"), TEZO_TYPE_Q4_K);
}

TEST(TensorType, Q3KMediumAttentionValuesBySizeAndExperts) {
    struct row {
        const char * label;
        shape_variant v;
        tezo_type first_two, rest;
    };
    // Only the size differs from the plain row. The head counts stay equal, so the higher type of
    // the later layers comes from the size alone.
    shape_variant big;
    big.size = VEMBA_SIZE_70B;
    shape_variant experts;
    experts.n_expert = 8;
    for (const row & r : { row{ "plain", {}, TEZO_TYPE_Q5_K, TEZO_TYPE_Q4_K },
                           row{ "70B", big, TEZO_TYPE_Q5_K, TEZO_TYPE_Q5_K },
                           row{ "8 experts", experts, TEZO_TYPE_Q8_0, TEZO_TYPE_Q8_0 } }) {
        model_under_test m(r.v);
        if (r.v.n_expert == 0) {
            const auto types = m.choose(VEMBA_FTYPE_MOSTLY_Q3_K_M, DEFAULTS);
            for (int il = 0; il < 32; il++) {
                EXPECT_EQ(types.at(blk(il, "attn_v")), il < 2 ? r.first_two : r.rest) << r.label << " " << il;
            }
        } else {
            // With experts the feed-forward rules read the layer from the name; the dense names
            // here have it, so the run goes through.
            const auto types = m.choose(VEMBA_FTYPE_MOSTLY_Q3_K_M, DEFAULTS);
            for (int il = 0; il < 32; il++) {
                EXPECT_EQ(types.at(blk(il, "attn_v")), r.rest) << r.label << " " << il;
                EXPECT_EQ(types.at(blk(il, "attn_k")), TEZO_TYPE_Q8_0) << il;
            }
        }
    }
}

TEST(TensorType, Iq2XxsRulesForValuesFfnDownOutputAndEmbedding) {
    // 32 heads over 4 key-value heads give 8. The tensors keep their full width in both runs, so
    // the hyperparameters alone make the difference for attn_v.
    for (const uint32_t n_head_kv : { 32u, 4u }) {
        shape_variant v;
        v.n_head_kv = n_head_kv;  // n_gqa 1 or 8
        model_under_test m(v);
        const auto types = m.choose(VEMBA_FTYPE_MOSTLY_IQ2_XXS, DEFAULTS, true);
        for (int il = 0; il < 32; il++) {
            EXPECT_EQ(types.at(blk(il, "attn_v")), n_head_kv == 4 ? TEZO_TYPE_Q4_K : TEZO_TYPE_Q2_K) << il;
            // Layers 0 to 3 are the first eighth of 32. The later ones keep the file type's
            // default, as attn_q does throughout.
            EXPECT_EQ(types.at(blk(il, "ffn_down")), il < 4 ? TEZO_TYPE_Q2_K : TEZO_TYPE_IQ2_XXS) << il;
            EXPECT_EQ(types.at(blk(il, "attn_q")), TEZO_TYPE_IQ2_XXS) << il;
        }
        EXPECT_EQ(types.at("token_embd.weight"), TEZO_TYPE_Q2_K);
        EXPECT_EQ(types.at("output.weight"), TEZO_TYPE_Q5_K);
    }
}

TEST(TensorType, OutputAndEmbeddingRules) {
    struct row {
        const char *  label;
        llm_arch      arch;
        bool          drop_output;
        vemba_ftype   ftype;
        tezo_type     output, embedding;
    };
    const row rows[] = {
        { "q4_k_m", LLM_ARCH_VEMBA, false, VEMBA_FTYPE_MOSTLY_Q4_K_M, TEZO_TYPE_Q6_K, TEZO_TYPE_Q4_K },
        { "q8_0 keeps q8_0", LLM_ARCH_VEMBA, false, VEMBA_FTYPE_MOSTLY_Q8_0, TEZO_TYPE_Q8_0, TEZO_TYPE_Q8_0 },
        { "falcon", LLM_ARCH_FALCON, false, VEMBA_FTYPE_MOSTLY_Q4_K_M, TEZO_TYPE_Q8_0, TEZO_TYPE_Q4_K },
        { "iq3_xxs", LLM_ARCH_VEMBA, false, VEMBA_FTYPE_MOSTLY_IQ3_XXS, TEZO_TYPE_Q5_K, TEZO_TYPE_IQ3_S },
        // Without an output tensor the embedding takes the output's type, never the embedding's own.
        { "tied", LLM_ARCH_VEMBA, true, VEMBA_FTYPE_MOSTLY_IQ2_XXS, TEZO_TYPE_COUNT, TEZO_TYPE_Q5_K },
    };
    for (const row & r : rows) {
        shape_variant v;
        v.arch = r.arch;
        model_under_test m(v);
        if (r.drop_output) {
            // Takes the pointer out of the list and leaves the tensor in the context. The counting
            // pass then finds no output.weight and output_present is not set.
            m.tensors.erase(m.tensors.begin() + 1);
        }
        const auto types = m.choose(r.ftype, DEFAULTS, true);
        // The map has no output entry in the tied row and at() would throw, so the TEZO_TYPE_COUNT
        // given there is never compared.
        if (!r.drop_output) {
            EXPECT_EQ(types.at("output.weight"), r.output) << r.label;
        }
        EXPECT_EQ(types.at("token_embd.weight"), r.embedding) << r.label;
    }

    // An architecture whose table has no output tensor never sees one.
    ASSERT_FALSE(llm_arch_has_tensor(LLM_ARCH_BERT, LLM_TENSOR_OUTPUT));
    shape_variant bert;
    bert.arch = LLM_ARCH_BERT;
    model_under_test m(bert);
    m.tensors.erase(m.tensors.begin() + 1);
    // Q6_K is what output.weight gets for this file type in the first row above, where the
    // embedding gets Q4_K. Seeing it here shows that the embedding is treated as the output.
    EXPECT_EQ(m.choose(VEMBA_FTYPE_MOSTLY_Q4_K_M, DEFAULTS).at("token_embd.weight"), TEZO_TYPE_Q6_K);
}

TEST(TensorType, ForcedOutputAndEmbeddingTypes) {
    model_under_test m({});
    vemba_model_quantize_params p = DEFAULTS;
    // Both forced types differ from what the rules give for this file type, Q6_K and Q4_K, so the
    // checks cannot pass by the rules alone.
    p.output_type = TEZO_TYPE_Q8_0;
    p.embedding_type = TEZO_TYPE_Q4_0;
    const auto types = m.choose(VEMBA_FTYPE_MOSTLY_Q4_K_M, p);
    EXPECT_EQ(types.at("output.weight"), TEZO_TYPE_Q8_0);
    EXPECT_EQ(types.at("token_embd.weight"), TEZO_TYPE_Q4_0);
    // Falcon's Q8_0 output gives way to a forced type too.
    shape_variant falcon;
    falcon.arch = LLM_ARCH_FALCON;
    model_under_test f(falcon);
    // Changed from Q8_0 because that is already Falcon's own choice and would prove nothing.
    p.output_type = TEZO_TYPE_Q6_K;
    EXPECT_EQ(f.choose(VEMBA_FTYPE_MOSTLY_Q4_K_M, p).at("output.weight"), TEZO_TYPE_Q6_K);
}

TEST(TensorType, RowsNotAMultipleOfTheBlockFallBackWithAWarningOrFail) {
    shape_variant v;
    // 4544 is 17 x 256 + 192, so blocks of 256 do not fit, but it is 142 x 32, so the fallbacks
    // with blocks of 32 do. Only ffn_down has rows of this length; ffn_gate and ffn_up have 4544
    // rows of 4096.
    v.n_ff = 4544;
    model_under_test m(v);
    vk_test::log_capture log;
    const auto types = m.choose(VEMBA_FTYPE_MOSTLY_Q4_K_M, DEFAULTS);
    // Q4_K becomes Q5_0, Q6_K (the layers with more bits) Q8_0.
    EXPECT_EQ(types.at(blk(5, "ffn_down")), TEZO_TYPE_Q5_0);
    EXPECT_EQ(types.at(blk(0, "ffn_down")), TEZO_TYPE_Q8_0);
    EXPECT_EQ(types.at(blk(5, "ffn_up")), TEZO_TYPE_Q4_K);
    EXPECT_THAT(log.text(), HasSubstr("\n\nvemba_tensor_get_type : tensor cols 4544 x 4096 are not divisible by 256, "
                                      "required for q4_K - using fallback quantization q5_0\n"));
    // One fallback per ffn_down. The two tensors outside the layers and the other six of each
    // layer make 194, and with the 32 that is all 226. Both counters are read before the probes
    // below, which go through the same state.
    EXPECT_EQ(m.qs->fallback_count, 32);
    EXPECT_EQ(m.qs->kquant_count, 2 + 32 * 6);

    // The fit check itself, for the 32-value types and the fallbacks that do not fit either.
    struct row {
        tezo_type type;
        int64_t   cols;
        tezo_type result;  // TEZO_TYPE_COUNT: fails
    };
    // The fallback must fit as well: 96 is 3 x 32, so IQ2_XXS can become IQ4_NL, but 100 leaves 4
    // over and Q4_K has nowhere to go. F16 has no blocks and takes 31 columns as they are.
    const row rows[] = {
        { TEZO_TYPE_Q4_0, 64, TEZO_TYPE_Q4_0 },    { TEZO_TYPE_Q4_0, 31, TEZO_TYPE_COUNT },
        { TEZO_TYPE_Q8_0, 48, TEZO_TYPE_COUNT },   { TEZO_TYPE_IQ4_NL, 16, TEZO_TYPE_COUNT },
        { TEZO_TYPE_IQ2_XXS, 96, TEZO_TYPE_IQ4_NL }, { TEZO_TYPE_Q5_K, 4544, TEZO_TYPE_Q5_1 },
        { TEZO_TYPE_Q4_K, 100, TEZO_TYPE_COUNT },  { TEZO_TYPE_F16, 31, TEZO_TYPE_F16 },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(tezo_type_name(r.type)) + " x " + std::to_string(r.cols));
        m.add("probe.weight", r.cols, 8);
        if (r.result == TEZO_TYPE_COUNT) {
            EXPECT_EQ(error_of([&] { vemba_tensor_fit_type(*m.qs, r.type, m.tensors.back()); }),
                      "\nUnsupported tensor size encountered\n");
        } else {
            EXPECT_EQ(vemba_tensor_fit_type(*m.qs, r.type, m.tensors.back()), r.result);
        }
    }
}

TEST(TensorType, ExpertModelsReadTheLayerFromTheName) {
    shape_variant v;
    v.n_expert = 4;
    model_under_test m(v);
    const auto types = m.choose(VEMBA_FTYPE_MOSTLY_Q4_K_M, DEFAULTS);
    // Layer 6 is one of the every-third layers, so the layer number read from the name leads to
    // the same choice as in a model without experts.
    EXPECT_EQ(types.at(blk(6, "ffn_down")), TEZO_TYPE_Q6_K);

    // The tensor is added at once, but the returned function looks up tensors.back() when it runs,
    // so call it before adding another. It also needs the state that choose() left in qs.
    const auto type_of = [&](const char * name) {
        m.add(name, 4096, 4096);
        return [&] { vemba_tensor_get_type(*m.qs, TEZO_TYPE_Q4_K, m.tensors.back(), VEMBA_FTYPE_MOSTLY_Q4_K_M); };
    };
    EXPECT_EQ(error_of(type_of("ffn_down_exps.weight")), "Failed to determine layer for tensor ffn_down_exps.weight");
    // 32 is the first number past the last layer, 31, which pins the upper bound as exclusive.
    EXPECT_EQ(error_of(type_of("blk.32.ffn_up_exps.weight")),
              "Bad layer 32 for tensor blk.32.ffn_up_exps.weight. Must be in [0, 32)");
}

TEST(TensorType, FileTypeTable) {
    EXPECT_EQ(vemba_ftype_default_type(VEMBA_FTYPE_MOSTLY_Q8_0), TEZO_TYPE_Q8_0);
    EXPECT_EQ(vemba_ftype_default_type(VEMBA_FTYPE_MOSTLY_Q5_0), TEZO_TYPE_Q5_0);
    // A file type need not share its name with its default tensor type: IQ2_S, IQ2_M and IQ3_XS
    // each map to a differently named one.
    EXPECT_EQ(vemba_ftype_default_type(VEMBA_FTYPE_MOSTLY_IQ2_S), TEZO_TYPE_IQ2_XS);
    EXPECT_EQ(vemba_ftype_default_type(VEMBA_FTYPE_MOSTLY_IQ2_M), TEZO_TYPE_IQ2_S);
    EXPECT_EQ(vemba_ftype_default_type(VEMBA_FTYPE_MOSTLY_IQ3_XS), TEZO_TYPE_IQ3_S);
    EXPECT_EQ(vemba_ftype_default_type(VEMBA_FTYPE_MOSTLY_BF16), TEZO_TYPE_BF16);
    for (const int bad : { 4, 5, 6, 33, -1 }) {
        EXPECT_EQ(error_of([&] { vemba_ftype_default_type((vemba_ftype) bad); }),
                  "invalid output file type " + std::to_string(bad) + "\n");
    }
}

} // namespace
