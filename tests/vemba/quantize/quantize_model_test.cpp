// Whole models quantized to several file types and read back through the loader: the blocks of
// every quantized tensor are those of the quantization entry for its source, within the
// format's error, every other tensor is unchanged, and the thread count changes no byte.
#include "vemba/quantize/quantize_fixture.h"

#include "tezo-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace vk_test;

// Root-mean-square error of the decoded values over the root-mean-square of the source, for
// uniform data: about step / sqrt(12) against amax / sqrt(3), with room for the formats whose
// scales are themselves rounded.
double error_bound(tezo_type type) {
    // The estimate reduces to half the step relative to the maximum: steps of 1/8 give 0.0625,
    // which the limit of 0.08 leaves room for.
    switch (type) {
        case TEZO_TYPE_Q8_0:    return 0.006;  // 1/127 steps: 0.0045
        case TEZO_TYPE_Q6_K:    return 0.02;
        case TEZO_TYPE_Q5_0:
        case TEZO_TYPE_Q5_1:
        case TEZO_TYPE_Q5_K:    return 0.04;
        case TEZO_TYPE_Q4_0:                   // 1/8 steps: 0.0625
        case TEZO_TYPE_Q4_1:
        case TEZO_TYPE_Q4_K:
        case TEZO_TYPE_IQ4_NL:  return 0.08;
        case TEZO_TYPE_Q3_K:    return 0.16;
        case TEZO_TYPE_Q2_K:    return 0.3;
        case TEZO_TYPE_IQ2_XXS: return 0.4;
        // A type without an entry gets a limit of zero, so any rounding error fails until a limit
        // is added for it.
        default:                return 0.0;
    }
}

// expect names just the tensors whose type matters to the case. The others are checked too, but
// against whatever type the file gives them.
struct case_spec {
    const char *    label;
    tiny_model_spec spec;
    vemba_ftype  ftype;
    bool         with_imatrix;
    // Types some tensors must have, by name.
    std::map<std::string, tezo_type> expect;
};

// The i-quant cases use smaller models: their quantizer is the slow one.
tiny_model_spec dense_small() {
    // 512 is a multiple of 256, so ffn_down fits the large blocks and needs no fallback, unlike
    // the 4544 of the full spec.
    tiny_model_spec s = dense_spec();
    s.n_ff = 512;
    return s;
}

// Two experts are the fewest that still show whether each slice is given its own blocks and its
// own importance values.
tiny_model_spec moe_small() {
    tiny_model_spec s = moe_spec();
    s.n_layer = 1;
    s.n_expert = 2;
    s.n_expert_used = 1;
    return s;
}

// The IQ2_XXS cases carry importance data because that file type is refused without it; the others
// run without, so both paths of the quantizer are covered.
std::vector<case_spec> cases() {
    const tiny_model_spec dense = dense_spec(), moe = moe_spec();
    return {
        { "dense_q8_0", dense, VEMBA_FTYPE_MOSTLY_Q8_0, false,
          { { "output.weight", TEZO_TYPE_Q8_0 }, { "token_embd.weight", TEZO_TYPE_Q8_0 },
            { "blk.0.ffn_down.weight", TEZO_TYPE_Q8_0 }, { "blk.0.attn_q.weight", TEZO_TYPE_Q8_0 } } },
        { "dense_q4_0", dense, VEMBA_FTYPE_MOSTLY_Q4_0, false,
          { { "output.weight", TEZO_TYPE_Q6_K }, { "blk.0.ffn_down.weight", TEZO_TYPE_Q4_0 },
            { "blk.0.ffn_up.weight", TEZO_TYPE_Q4_0 } } },
        // 4544 columns: Q6_K for the layer that gets more bits falls back to Q8_0.
        { "dense_q4_k_m", dense, VEMBA_FTYPE_MOSTLY_Q4_K_M, false,
          { { "output.weight", TEZO_TYPE_Q6_K }, { "blk.0.attn_v.weight", TEZO_TYPE_Q6_K },
            { "blk.0.ffn_down.weight", TEZO_TYPE_Q8_0 }, { "blk.0.ffn_gate.weight", TEZO_TYPE_Q4_K } } },
        { "dense_iq2_xxs", dense_small(), VEMBA_FTYPE_MOSTLY_IQ2_XXS, true,
          { { "output.weight", TEZO_TYPE_Q5_K }, { "token_embd.weight", TEZO_TYPE_Q2_K },
            { "blk.0.attn_v.weight", TEZO_TYPE_Q2_K }, { "blk.0.ffn_down.weight", TEZO_TYPE_IQ2_XXS },
            { "blk.0.ffn_up.weight", TEZO_TYPE_IQ2_XXS } } },
        { "moe_q8_0", moe, VEMBA_FTYPE_MOSTLY_Q8_0, false,
          { { "blk.1.ffn_down_exps.weight", TEZO_TYPE_Q8_0 }, { "blk.0.ffn_gate_inp.weight", TEZO_TYPE_F32 } } },
        { "moe_q4_0", moe, VEMBA_FTYPE_MOSTLY_Q4_0, false, { { "blk.1.ffn_up_exps.weight", TEZO_TYPE_Q4_0 } } },
        // Layer 1 of 2 is in the last eighth: Q6_K; layer 0 is not.
        { "moe_q4_k_m", moe, VEMBA_FTYPE_MOSTLY_Q4_K_M, false,
          { { "blk.0.ffn_down_exps.weight", TEZO_TYPE_Q4_K }, { "blk.1.ffn_down_exps.weight", TEZO_TYPE_Q6_K } } },
        { "moe_iq2_xxs", moe_small(), VEMBA_FTYPE_MOSTLY_IQ2_XXS, true,
          { { "blk.0.attn_v.weight", TEZO_TYPE_Q2_K }, { "blk.0.ffn_gate_exps.weight", TEZO_TYPE_IQ2_XXS },
            { "blk.0.ffn_down_exps.weight", TEZO_TYPE_IQ2_XXS } } },
    };
}

// Valid for f32 sources; the test of other source types decodes them through the type traits
// instead.
std::vector<float> floats_of(const model_fixture::tensor & t) {
    std::vector<float> v(t.data.size() / sizeof(float));
    memcpy(v.data(), t.data.data(), t.data.size());
    return v;
}

// What the quantization entry makes of the source, one expert slice at a time.
std::vector<uint8_t> reference_blocks(tezo_type type, const std::vector<float> & src, const model_fixture::tensor & t,
                                      const std::vector<float> * imatrix) {
    // Dimension 0 is the columns, 1 the rows and 2, when present, the experts. For 256 x 256 x 4,
    // slice e starts at float e * 65536 and its importance values at e * 256.
    const int64_t n_per_row = (int64_t) t.ne[0];
    const int64_t nrows = (int64_t) t.ne[1];
    const int64_t n_slice = t.ne.size() > 2 ? (int64_t) t.ne[2] : 1;
    const size_t row_size = tezo_row_size(type, n_per_row);
    std::vector<uint8_t> out(row_size * (size_t) (nrows * n_slice));
    for (int64_t e = 0; e < n_slice; e++) {
        // The start argument stays 0 because the source and output pointers are already moved to
        // the slice. Passing all slices in one call would apply the first expert's importance
        // values to every row.
        tezo_quantize_chunk(type, src.data() + e * n_per_row * nrows, out.data() + e * nrows * row_size, 0, nrows,
                            n_per_row, imatrix ? imatrix->data() + e * n_per_row : nullptr);
    }
    return out;
}

double relative_rms_error(tezo_type type, const std::vector<uint8_t> & blocks, const std::vector<float> & src) {
    std::vector<float> decoded(src.size());
    // One call decodes the whole tensor, which works because rows consist of whole blocks and
    // follow each other without padding.
    tezo_internal_get_type_traits(type).to_float(blocks.data(), decoded.data(), (int64_t) src.size());
    double err = 0.0, ref = 0.0;
    for (size_t i = 0; i < src.size(); i++) {
        // One factor is widened before the multiplication, so the products and the sums are kept
        // in double; a float sum over a million values would lose precision. The source must not
        // be all zero, or the final division has no meaning.
        err += (decoded[i] - src[i]) * (double) (decoded[i] - src[i]);
        ref += src[i] * (double) src[i];
    }
    return std::sqrt(err / ref);
}

// A negative result means the key is missing. The 64-byte buffer is enough for the short numbers
// read here, and the text is copied into the returned string before the buffer goes.
std::string meta(const vemba_model * m, const char * key) {
    char buf[64] = {};
    return vemba_model_meta_val_str(m, key, buf, sizeof(buf)) < 0 ? "(absent)" : buf;
}

class QuantizeModel : public testing::TestWithParam<case_spec> {};

TEST_P(QuantizeModel, ReloadsWithTheEntrysBlocksAndTheSameBytesAtOneAndEightThreads) {
    const case_spec & c = GetParam();
    temp_dir dir;
    const model_fixture f = tiny_model(c.spec);
    const std::string in = f.write(dir, "in.zekt");
    const imatrix_map imatrix = build_imatrix(f);

    vemba_model_quantize_params p = vemba_model_quantize_default_params();
    p.target_ftype = c.ftype;
    // The parameter is an untyped pointer, so the cast drops const and the type of the map is no
    // longer checked by the compiler. The map has to outlive both runs.
    p.imatrix = c.with_imatrix ? (void *) &imatrix : nullptr;
    p.thread_count = 1;
    const std::string out1 = dir.path() + "/out1.zekt";
    const quantize_run r1 = run_quantize(in, out1, p);
    ASSERT_EQ(r1.status, 0u) << r1.log;
    p.thread_count = 8;
    const std::string out8 = dir.path() + "/out8.zekt";
    const quantize_run r8 = run_quantize(in, out8, p);
    ASSERT_EQ(r8.status, 0u) << r8.log;
    // Compares whole files, metadata included. Since they are equal, the checks below need to load
    // just the first one.
    EXPECT_TRUE(read_file(out1) == read_file(out8)) << "1 and 8 threads wrote different files";

    const model_ptr model = load_model(out1);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(meta(model.get(), "general.file_type"), std::to_string((int) c.ftype));
    EXPECT_EQ(meta(model.get(), "general.quantization_version"), "2");

    int n_quantized = 0;
    for (const model_fixture::tensor & t : f.tensors()) {
        SCOPED_TRACE(t.name);
        const tezo_tensor * q = vemba_get_model_tensor(model.get(), t.name.c_str());
        ASSERT_NE(q, nullptr);
        const std::vector<uint8_t> bytes = tensor_bytes(q);
        const auto want = c.expect.find(t.name);
        if (want != c.expect.end()) {
            EXPECT_EQ(q->type, want->second) << tezo_type_name(q->type);
        }
        // An equal type means the tensor was passed through, so its bytes must match exactly and
        // there is nothing to decode.
        if ((uint32_t) q->type == t.type) {
            EXPECT_TRUE(bytes == t.data) << "an unchanged tensor differs from its source";
            continue;
        }
        n_quantized++;
        const std::vector<float> src = floats_of(t);
        const auto im = imatrix.find(t.name);
        // Follows what the run was given: null without importance data, and null for a tensor that
        // has no entry.
        const std::vector<float> * weights = c.with_imatrix && im != imatrix.end() ? &im->second : nullptr;
        // Exact equality, not a tolerance: however the rows were shared out, the blocks must be
        // those of one undivided call per slice.
        EXPECT_TRUE(bytes == reference_blocks(q->type, src, t, weights)) << tezo_type_name(q->type);
        // The comparison above would also pass if the quantizer were wrong in the same way both
        // times; the decoded error guards against that.
        const double err = relative_rms_error(q->type, bytes, src);
        EXPECT_LE(err, error_bound(q->type)) << tezo_type_name(q->type);
    }
    // Without this, a run that left every tensor as it was could pass on the unchanged branch
    // alone.
    EXPECT_GT(n_quantized, 0);
}

// Sources in f16 or a block type are expanded to floats first (on several threads when there
// are several), then quantized as f32 sources are.
TEST(QuantizeModelSources, OtherSourceTypesAreExpandedAlikeAtAnyThreadCount) {
    tiny_model_spec f16_spec = moe_spec();
    f16_spec.type = TEZO_TYPE_F16;
    struct row {
        const char *  label;
        model_fixture f;
    };
    // The second source is built by a run of the library itself, so its values have already been
    // rounded once to Q8_0.
    const row rows[] = { { "f16", tiny_model(f16_spec) }, { "q8_0", quantized_fixture(moe_spec(), VEMBA_FTYPE_MOSTLY_Q8_0) } };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        temp_dir dir;
        const std::string in = r.f.write(dir, "in.zekt");
        vemba_model_quantize_params p = vemba_model_quantize_default_params();
        p.target_ftype = VEMBA_FTYPE_MOSTLY_Q4_0;
        // Needed for the Q8_0 source, which is refused otherwise.
        p.requantize_ok = true;
        p.thread_count = 1;
        ASSERT_EQ(run_quantize(in, dir.path() + "/out1.zekt", p).status, 0u);
        p.thread_count = 8;
        ASSERT_EQ(run_quantize(in, dir.path() + "/out8.zekt", p).status, 0u);
        EXPECT_TRUE(read_file(dir.path() + "/out1.zekt") == read_file(dir.path() + "/out8.zekt"));

        const model_ptr m = load_model(dir.path() + "/out8.zekt");
        ASSERT_NE(m, nullptr);
        // An expert tensor, so the expansion and the slicing are tested together; the size
        // computed below relies on its third dimension.
        const model_fixture::tensor & t = r.f.get("blk.1.ffn_down_exps.weight");
        const tezo_tensor * q = vemba_get_model_tensor(m.get(), t.name.c_str());
        ASSERT_EQ(q->type, TEZO_TYPE_Q4_0);
        std::vector<float> src((size_t) (t.ne[0] * t.ne[1] * t.ne[2]));
        // The expected blocks start from the decoded source and not from the original floats,
        // because the quantizer never sees what the first rounding lost.
        tezo_internal_get_type_traits((tezo_type) t.type).to_float(t.data.data(), src.data(), (int64_t) src.size());
        EXPECT_TRUE(tensor_bytes(q) == reference_blocks(TEZO_TYPE_Q4_0, src, t, nullptr));
    }
}

// As in the failure tests, the label names the test, so it must be unique and free of spaces and
// punctuation other than underscores.
INSTANTIATE_TEST_SUITE_P(FileTypes, QuantizeModel, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<case_spec> & i) { return std::string(i.param.label); });

} // namespace
