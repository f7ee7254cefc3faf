// Runs that must fail: each returns 1 with its message, leaves nothing at the output path (nor
// any temporary file beside it) and leaves a file already there as it was.
#include "vemba/quantize/quantize_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace vk_test;
using testing::HasSubstr;

// One failing run. The fixture and the setup are functions because cases() is evaluated when the
// tests are registered, so a model is built just when its own test runs. setup writes into a map
// that the test owns, and the test attaches the map afterwards if it has entries. The message is
// matched with one more newline after it.
struct failure_case {
    const char * label;
    std::function<model_fixture()> fixture;
    std::function<void(vemba_model_quantize_params &, imatrix_map &)> setup;
    const char * message;  // after "vemba_model_quantize: failed to quantize: "
};

// Eight threads, so that a failure inside a worker has to find its way back to the caller. The
// target type is left to each case.
vemba_model_quantize_params base_params() {
    vemba_model_quantize_params p = vemba_model_quantize_default_params();
    p.thread_count = 8;
    return p;
}

model_fixture dense() {
    return tiny_model(dense_spec());
}

// A source that already holds Q8_0 blocks. quantized_fixture throws if its own run fails, so a
// break there shows up as an exception and not as a wrong message.
model_fixture q8_model() {
    return quantized_fixture(moe_spec(), VEMBA_FTYPE_MOSTLY_Q8_0);
}

// Two layers, one without its attention values: the positional rules cannot count them.
model_fixture missing_values() {
    // Clearing the expert counts turns the two-layer expert model into a plain one. Dropping one
    // attn_v leaves a count of 1 against 2 layers; a count of 0 or 2 would be accepted.
    tiny_model_spec s = moe_spec();
    s.n_expert = 0;
    s.n_expert_used = 0;
    model_fixture f = tiny_model(s);
    f.drop("blk.1.attn_v.weight");
    return f;
}

// 31 columns are a multiple of neither 32 nor 256, so no block format and no fallback fits the
// rows. 31 is also prime, so a single head avoids an uneven split of the width.
model_fixture narrow() {
    tiny_model_spec s;
    s.n_embd = 31;
    s.n_head = 1;
    s.n_head_kv = 1;
    s.n_ff = 64;
    s.n_layer = 1;
    return tiny_model(s);
}

// Values whose Q8_0 scale is beyond half precision in the last rows of a matrix that eight
// threads share: only the worker that takes them fails.
model_fixture huge_rows() {
    model_fixture f = dense();
    // A copy and not a reference, because its name, shape and type are still needed while the
    // tensor is dropped and added again.
    const model_fixture::tensor t = f.get("blk.0.ffn_up.weight");
    // Takes the data as 4-byte floats, which holds for the f32 fixture that dense() builds.
    std::vector<float> v(t.data.size() / 4);
    memcpy(v.data(), t.data.data(), t.data.size());
    // The last 256 values are one full row of this 256 x 4544 matrix. With a maximum of 1.0e7 the
    // Q8_0 scale is about 1.0e7 / 127 = 78740, above the half-precision limit of 65504, while the
    // other rows keep ordinary scales.
    for (size_t i = v.size() - 256; i < v.size(); i++) {
        v[i] = 1.0e7f;
    }
    std::vector<uint8_t> bytes(t.data.size());
    memcpy(bytes.data(), v.data(), bytes.size());
    f.drop(t.name).add_data(t.name, t.ne, t.type, bytes);
    return f;
}

// A NaN near the end of a tensor large enough to be read in pieces by several threads.
model_fixture nan_source() {
    model_fixture f = dense();
    // The matrix has 256 * 4544 = 1163264 values, so this index, 1163261, is the third from the
    // end.
    f.inject("blk.0.ffn_up.weight", 256 * 4544 - 3);
    return f;
}

std::vector<failure_case> cases() {
    std::vector<failure_case> c;
    // Label and message are plain char pointers that must outlive this function, hence the
    // literals picked by condition instead of strings built in the loop. ftype is captured by
    // value because the lambda runs long after the loop. These messages end in a newline of their
    // own, so the log must show two.
    for (const int ftype : { 4, 5, 6, 33 }) {
        c.push_back({ ftype == 4 ? "ftype_4" : ftype == 5 ? "ftype_5" : ftype == 6 ? "ftype_6" : "ftype_33", dense,
                      [ftype](vemba_model_quantize_params & p, imatrix_map &) { p.target_ftype = (vemba_ftype) ftype; },
                      ftype == 4 ? "invalid output file type 4\n" : ftype == 5 ? "invalid output file type 5\n"
                                 : ftype == 6 ? "invalid output file type 6\n" : "invalid output file type 33\n" });
    }
    // The map stays empty, so the test leaves the imatrix parameter at its default.
    c.push_back({ "missing_imatrix", dense,
                  [](vemba_model_quantize_params & p, imatrix_map &) { p.target_ftype = VEMBA_FTYPE_MOSTLY_IQ2_XXS; },
                  "Missing importance matrix for tensor blk.0.attn_q.weight in a very low-bit quantization" });
    c.push_back({ "imatrix_entry_missing", dense,
                  [](vemba_model_quantize_params & p, imatrix_map & m) {
                      // The data comes from a second model of the same spec, whose tensor names
                      // match. With an entry for attn_q present the run gets past the tensor that
                      // stopped the case above, and stops at attn_k.
                      m = build_imatrix(dense());
                      m.erase("blk.0.attn_k.weight");
                      p.target_ftype = VEMBA_FTYPE_MOSTLY_IQ2_XXS;
                  },
                  "Missing importance matrix for tensor blk.0.attn_k.weight in a very low-bit quantization" });
    // This file type does not need importance data, but an entry of the wrong length still ends
    // the run. attn_output has 256 columns and no experts, so 256 values are expected.
    c.push_back({ "imatrix_wrong_length", dense,
                  [](vemba_model_quantize_params & p, imatrix_map & m) {
                      m = build_imatrix(dense());
                      m["blk.0.attn_output.weight"].resize(100);
                      p.target_ftype = VEMBA_FTYPE_MOSTLY_Q4_K_M;
                  },
                  "imatrix size 100 is different from tensor size 256 for blk.0.attn_output.weight" });
    // requantize_ok stays at its default here; the same conversion goes through in the model
    // tests, which set it.
    c.push_back({ "requantize", q8_model,
                  [](vemba_model_quantize_params & p, imatrix_map &) { p.target_ftype = VEMBA_FTYPE_MOSTLY_Q4_0; },
                  "requantizing from type q8_0 is disabled" });
    // The message is the failed condition itself, spacing included, so rewording that condition in
    // the library needs the same change here.
    c.push_back({ "attention_values_not_one_per_layer", missing_values,
                  [](vemba_model_quantize_params & p, imatrix_map &) { p.target_ftype = VEMBA_FTYPE_MOSTLY_Q8_0; },
                  "(qs.n_attention_wv == 0 || qs.n_attention_wv == (int)model.hparams.n_layer) && "
                  "\"n_attention_wv is unexpected\"" });
    c.push_back({ "q4_0_on_31_columns", narrow,
                  [](vemba_model_quantize_params & p, imatrix_map &) { p.target_ftype = VEMBA_FTYPE_MOSTLY_Q4_0; },
                  "\nUnsupported tensor size encountered\n" });
    // F16 has no blocks, so 31 columns suit it; the failure comes from the type forced on the
    // embedding alone.
    c.push_back({ "forced_type_that_does_not_fit", narrow,
                  [](vemba_model_quantize_params & p, imatrix_map &) {
                      p.target_ftype = VEMBA_FTYPE_MOSTLY_F16;
                      p.embedding_type = TEZO_TYPE_Q4_K;
                  },
                  "\nUnsupported tensor size encountered\n" });
    c.push_back({ "invalid_source_data", nan_source,
                  [](vemba_model_quantize_params & p, imatrix_map &) { p.target_ftype = VEMBA_FTYPE_MOSTLY_Q8_0; },
                  "tensor 'blk.0.ffn_up.weight' has invalid data" });
    c.push_back({ "validation_in_one_worker", huge_rows,
                  [](vemba_model_quantize_params & p, imatrix_map &) { p.target_ftype = VEMBA_FTYPE_MOSTLY_Q8_0; },
                  "quantized data validation failed" });
    return c;
}

// Adds nothing to the base class but ties the suite to its parameter type. The plain tests further
// down share the name without clashing, because the instantiated ones are registered under the
// Cases/ prefix.
class QuantizeFailure : public testing::TestWithParam<failure_case> {};

TEST_P(QuantizeFailure, ReturnsOneAndLeavesTheOutputPathAlone) {
    const failure_case & c = GetParam();
    temp_dir dir;
    const std::string in = c.fixture().write(dir, "in.zekt");
    imatrix_map imatrix;
    vemba_model_quantize_params p = base_params();
    c.setup(p, imatrix);
    // The parameters keep a bare pointer to this local map, so the map has to live through both
    // runs below. Cases without data leave the pointer alone.
    if (!imatrix.empty()) {
        p.imatrix = &imatrix;
    }
    // The added newline makes the match cover the end of the message, so extra text after it would
    // fail.
    const std::string expected = std::string("vemba_model_quantize: failed to quantize: ") + c.message + "\n";

    const std::string out = dir.path() + "/out.zekt";
    const quantize_run r = run_quantize(in, out, p);
    EXPECT_EQ(r.status, 1u);
    EXPECT_THAT(r.log, HasSubstr(expected));
    // list_dir leaves out just "." and "..", so a forgotten temporary file would appear here under
    // whatever name it had.
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{ "in.zekt" });

    // The second run starts with a file already at the output path; opening that path for writing
    // too early would truncate it.
    const std::string before = "an earlier output";
    dir.write_file("out.zekt", before);
    const quantize_run again = run_quantize(in, out, p);
    EXPECT_EQ(again.status, 1u);
    const std::vector<uint8_t> after = read_file(out);
    EXPECT_EQ(std::string(after.begin(), after.end()), before);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{ "in.zekt", "out.zekt" }));
}

// The label becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, QuantizeFailure, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<failure_case> & i) { return std::string(i.param.label); });

// The counterpart of imatrix_wrong_length: the same kind of mismatch, 7 values against 256, is
// only logged when it concerns the embedding, and the run succeeds.
TEST(QuantizeFailure, WrongImportanceLengthForTheEmbeddingIsReportedAndIgnored) {
    temp_dir dir;
    const model_fixture f = dense();
    const std::string in = f.write(dir, "in.zekt");
    imatrix_map m = build_imatrix(f);
    m["token_embd.weight"].resize(7);
    vemba_model_quantize_params p = base_params();
    p.target_ftype = VEMBA_FTYPE_MOSTLY_Q4_K_M;
    p.imatrix = &m;
    const quantize_run r = run_quantize(in, dir.path() + "/out.zekt", p);
    EXPECT_EQ(r.status, 0u) << r.log;
    EXPECT_THAT(r.log, HasSubstr("imatrix size 7 is different from tensor size 256 for token_embd.weight\n"));
    // Nine matrices have an entry: the embedding, the output and seven in the one layer. The
    // shortened entry is still counted, and the norms have none because build_imatrix skips
    // vectors.
    EXPECT_THAT(r.log, HasSubstr("Have weights data with 9 entries\n"));
}

TEST(QuantizeFailure, OutputDirectoryMissingOrNotWritable) {
    temp_dir dir;
    const std::string in = dense().write(dir, "in.zekt");
    vemba_model_quantize_params p = base_params();
    p.target_ftype = VEMBA_FTYPE_MOSTLY_Q8_0;

    // The first path lies in a directory that does not exist; the second uses a regular file as if
    // it were a directory.
    std::vector<std::string> outs = { dir.path() + "/missing/out.zekt", dir.path() + "/in.zekt/out.zekt" };
    // A directory without write permission; the superuser may write anywhere, but not into /proc.
    const std::string locked = dir.path() + "/locked";
    // 0555 leaves reading and searching allowed, so list_dir can still open the directory
    // afterwards.
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    outs.push_back(geteuid() == 0 ? "/proc/out.zekt" : locked + "/out.zekt");
    for (const std::string & out : outs) {
        const quantize_run r = run_quantize(in, out, p);
        EXPECT_EQ(r.status, 1u) << out;
        // The name in the message is that of the temporary file beside the output; its ending
        // after ".tmp-" is left unchecked.
        EXPECT_THAT(r.log, HasSubstr("vemba_model_quantize: failed to quantize: failed to create " + out + ".tmp-"));
    }
    // For the superuser no run was aimed at this directory, so this check carries weight for other
    // users.
    EXPECT_EQ(list_dir(locked), std::vector<std::string>{});
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{ "in.zekt", "locked" }));
}

} // namespace

// An output that is the input file itself, under its own name or another (a hard link, a
// symbolic link, a path through "."), or one file of a split input, is refused before anything
// is written: the input keeps every byte and no temporary file is left beside it.
TEST(QuantizeFailure, RefusesAnOutputThatIsTheInputFile) {
    temp_dir dir;
    const std::string in = dense().write(dir, "in.zekt");
    const std::vector<uint8_t> original = read_file(in);
    ASSERT_EQ(link(in.c_str(), (dir.path() + "/hard.zekt").c_str()), 0);
    ASSERT_EQ(symlink(in.c_str(), (dir.path() + "/soft.zekt").c_str()), 0);
    vemba_model_quantize_params p = base_params();
    p.target_ftype = VEMBA_FTYPE_MOSTLY_Q8_0;
    // The four names reach one file in different ways. Comparing path strings would catch just the
    // first, and resolving links would still miss the hard link, which has a real path of its own.
    const std::string names[] = { in, dir.path() + "/hard.zekt", dir.path() + "/soft.zekt",
                                  dir.path() + "/./in.zekt" };
    for (const std::string & out : names) {
        SCOPED_TRACE(out);
        const quantize_run r = run_quantize(in, out, p);
        EXPECT_EQ(r.status, 1u);
        EXPECT_THAT(r.log, HasSubstr("vemba_model_quantize: failed to quantize: output file is the input file\n"));
        // Checked after each attempt, so a damaged input is reported with the name that caused it.
        EXPECT_EQ(read_file(in), original);
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{ "hard.zekt", "in.zekt", "soft.zekt" }));
    }
    // Quantizing the link into a new file still works.
    EXPECT_EQ(run_quantize(dir.path() + "/hard.zekt", dir.path() + "/out.zekt", p).status, 0u);

    // Split outputs named like the split input.
    temp_dir split;
    // Both input files are kept in memory before the run, since either one could be overwritten by
    // an output of the same name.
    const std::vector<std::string> inputs = tiny_model(moe_spec()).write_split(split, "in", 2);
    std::vector<std::vector<uint8_t>> before;
    for (const std::string & path : inputs) {
        before.push_back(read_file(path));
    }
    p.split_output = true;
    // With split_output the output argument is a prefix: "in" grows into in-00001-of-00002.zekt
    // and its sibling, exactly the input names.
    const quantize_run r = run_quantize(inputs[0], split.path() + "/in", p);
    EXPECT_EQ(r.status, 1u);
    EXPECT_THAT(r.log, HasSubstr("vemba_model_quantize: failed to quantize: output file is the input file\n"));
    for (size_t i = 0; i < inputs.size(); i++) {
        EXPECT_EQ(read_file(inputs[i]), before[i]) << inputs[i];
    }
    EXPECT_EQ(list_dir(split.path()), (std::vector<std::string>{ "in-00001-of-00002.zekt", "in-00002-of-00002.zekt" }));
}
