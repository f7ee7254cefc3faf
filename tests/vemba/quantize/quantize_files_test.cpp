// What a run writes besides the blocks: split files and their keys, a copy that changes nothing,
// metadata overrides, the alignment record, and the log's totals.
#include "vemba/quantize/quantize_fixture.h"

#include "zekt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace vk_test;
using testing::HasSubstr;

// Opens a file's metadata for the length of a scope. The constructor does not report a failed
// open, so the tests that keep such an object assert ctx before reading from it. Copying is
// disabled because two owners would free the same context twice.
struct zekt_file {
    explicit zekt_file(const std::string & path) {
        zekt_init_params p = { false, nullptr };
        ctx = zekt_init_from_file(path.c_str(), p);
    }
    ~zekt_file() { zekt_free(ctx); }
    zekt_file(const zekt_file &) = delete;
    zekt_file & operator=(const zekt_file &) = delete;

    // The value of an integer record as text, or "(absent)".
    std::string value(const char * key) const {
        const int i = zekt_find_key(ctx, key);
        if (i < 0) {
            return "(absent)";
        }
        // The stored type is written in front of the value, so "u16 3" and "u32 3" count as
        // different. It also selects the getter, which has to match the type of the record.
        switch (zekt_get_kv_type(ctx, i)) {
            case ZEKT_TYPE_UINT16: return "u16 " + std::to_string(zekt_get_val_u16(ctx, i));
            case ZEKT_TYPE_UINT32: return "u32 " + std::to_string(zekt_get_val_u32(ctx, i));
            case ZEKT_TYPE_INT32:  return "i32 " + std::to_string(zekt_get_val_i32(ctx, i));
            case ZEKT_TYPE_STRING: return std::string("str ") + zekt_get_val_str(ctx, i);
            default:               return "other";
        }
    }

    zekt_context * ctx;
};

// Sets just the type and four threads, and leaves the other parameters at the library's defaults.
vemba_model_quantize_params params_for(vemba_ftype ftype) {
    vemba_model_quantize_params p = vemba_model_quantize_default_params();
    p.target_ftype = ftype;
    p.thread_count = 4;
    return p;
}

TEST(QuantizeFiles, SplitOutputWritesOneFilePerInputSplit) {
    temp_dir dir;
    const model_fixture f = tiny_model(moe_spec());
    const std::vector<std::string> inputs = f.write_split(dir, "in", 3);
    ASSERT_EQ(inputs.size(), 3u);

    vemba_model_quantize_params p = params_for(VEMBA_FTYPE_MOSTLY_Q8_0);
    p.split_output = true;
    const quantize_run r = run_quantize(inputs[0], dir.path() + "/out", p);
    ASSERT_EQ(r.status, 0u) << r.log;
    // File names count from 1 and split.no from 0: k = 0 checks out-00001-of-00003.zekt for "u16
    // 0".
    for (int k = 0; k < 3; k++) {
        char name[64];
        snprintf(name, sizeof(name), "out-%05d-of-00003.zekt", k + 1);
        const zekt_file z(dir.path() + "/" + name);
        ASSERT_NE(z.ctx, nullptr) << name;
        EXPECT_EQ(z.value("split.no"), "u16 " + std::to_string(k));
        EXPECT_EQ(z.value("split.count"), "u16 3");
        // Each file carries the tensor count of the whole model, not the number it holds itself.
        EXPECT_EQ(z.value("split.tensors.count"), "i32 " + std::to_string(f.tensors().size()));
    }
    // Only the first file is named; the load has to find the other two from it.
    const model_ptr m = load_model(dir.path() + "/out-00001-of-00003.zekt");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(vemba_get_model_tensor(m.get(), "blk.1.ffn_down_exps.weight")->type, TEZO_TYPE_Q8_0);

    // Without split_output: one file, no split keys.
    p.split_output = false;
    // A full file name this time, whereas with split_output the argument was a prefix.
    const std::string single = dir.path() + "/single.zekt";
    const quantize_run r1 = run_quantize(inputs[0], single, p);
    ASSERT_EQ(r1.status, 0u) << r1.log;
    const zekt_file z(single);
    ASSERT_NE(z.ctx, nullptr);
    // The tensors of all three input files must end up in this one.
    EXPECT_EQ(zekt_get_n_tensors(z.ctx), (int) f.tensors().size());
    // Split keys carried over from the input would describe a set of three files to which this
    // output does not belong.
    for (const char * key : { "split.no", "split.count", "split.tensors.count" }) {
        EXPECT_EQ(z.value(key), "(absent)") << key;
    }
    EXPECT_NE(load_model(single), nullptr);
}

TEST(QuantizeFiles, CopyOnlyKeepsEveryTensorAndTheFileType) {
    temp_dir dir;
    tiny_model_spec s = dense_spec();
    s.type = TEZO_TYPE_F16;
    model_fixture f = tiny_model(s);
    // The fixture's type and its file type record are set separately, so the record has to be
    // brought in line with the F16 data.
    f.set_u32("general.file_type", VEMBA_FTYPE_MOSTLY_F16);
    const std::string in = f.write(dir, "in.zekt");

    // Asks for Q4_0 on purpose: copy_only must win, both for the tensors and for the file type
    // record, which stays at 1.
    vemba_model_quantize_params p = params_for(VEMBA_FTYPE_MOSTLY_Q4_0);
    p.copy_only = true;
    const std::string out = dir.path() + "/out.zekt";
    const quantize_run r = run_quantize(in, out, p);
    ASSERT_EQ(r.status, 0u) << r.log;

    const model_ptr m = load_model(out);
    ASSERT_NE(m, nullptr);
    for (const model_fixture::tensor & t : f.tensors()) {
        const tezo_tensor * q = vemba_get_model_tensor(m.get(), t.name.c_str());
        ASSERT_NE(q, nullptr) << t.name;
        EXPECT_EQ((uint32_t) q->type, t.type) << t.name;
        EXPECT_TRUE(tensor_bytes(q) == t.data) << t.name;
    }
    EXPECT_EQ(zekt_file(out).value("general.file_type"), "u32 1");

    // [^]* matches any run of characters including newlines, which a dot does not, so one
    // expression can span the lines between the two totals. The totals are then compared as
    // printed text.
    const std::regex totals("model size  = +([0-9.]+) MB\n[^]*quant size  = +([0-9.]+) MB\n");
    std::smatch mt;
    ASSERT_TRUE(std::regex_search(r.log, mt, totals)) << r.log;
    EXPECT_EQ(mt[1].str(), mt[2].str());
}

TEST(QuantizeFiles, OverridesWinAndTheAlignmentIsAlways32) {
    temp_dir dir;
    model_fixture f = tiny_model(moe_spec());
    f.alignment(64);
    const std::string in = f.write(dir, "in.zekt");
    // Confirms that the source really says 64, so the 32 found in the output later is a change and
    // not a leftover.
    ASSERT_EQ(zekt_file(in).value("general.alignment"), "u32 64");

    std::vector<vemba_model_kv_override> ov(5);
    // Zero-filling gives every entry an empty key, which is what makes the untouched ov[3] the end
    // marker.
    memset(ov.data(), 0, ov.size() * sizeof(ov[0]));
    strcpy(ov[0].key, "general.file_type");
    ov[0].value_type = VEMBA_KV_OVERRIDE_TYPE_INT;
    ov[0].int_value = VEMBA_FTYPE_MOSTLY_Q5_K_M;
    strcpy(ov[1].key, "general.name");
    ov[1].value_type = VEMBA_KV_OVERRIDE_TYPE_STR;
    strcpy(ov[1].str_value, "renamed");
    strcpy(ov[2].key, "general.alignment");
    ov[2].value_type = VEMBA_KV_OVERRIDE_TYPE_INT;
    ov[2].int_value = 128;
    // ov[3] has an empty key and ends the list: ov[4] is never read.
    strcpy(ov[4].key, "general.name");
    ov[4].value_type = VEMBA_KV_OVERRIDE_TYPE_STR;
    strcpy(ov[4].str_value, "after the end");

    vemba_model_quantize_params p = params_for(VEMBA_FTYPE_MOSTLY_Q8_0);
    // The parameter takes the address of the vector itself, not of its first element, and the
    // vector must live until the run returns.
    p.kv_overrides = &ov;
    const std::string out = dir.path() + "/out.zekt";
    const quantize_run r = run_quantize(in, out, p);
    ASSERT_EQ(r.status, 0u) << r.log;

    const zekt_file z(out);
    ASSERT_NE(z.ctx, nullptr);
    // The override changes the record and not the work done: the file claims type 17, while the
    // tensor checked at the end is Q8_0 as requested.
    EXPECT_EQ(z.value("general.file_type"), "u32 17");
    // "after the end" here would mean that the list was read beyond its empty key.
    EXPECT_EQ(z.value("general.name"), "str renamed");
    // Neither the source's 64 nor the override's 128 survives.
    EXPECT_EQ(z.value("general.alignment"), "u32 32");
    EXPECT_EQ(z.value("general.quantization_version"), "u32 2");
    const model_ptr m = load_model(out);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(vemba_get_model_tensor(m.get(), "blk.0.attn_q.weight")->type, TEZO_TYPE_Q8_0);
}

TEST(QuantizeFiles, TheLogReportsFallbacksAndTotals) {
    temp_dir dir;
    const std::string in = write_tiny_model(dir, dense_spec(), "in.zekt");
    const quantize_run r = run_quantize(in, dir.path() + "/out.zekt", params_for(VEMBA_FTYPE_MOSTLY_Q4_K_M));
    ASSERT_EQ(r.status, 0u) << r.log;
    // 4544 is 17 * 256 + 192, so Q6_K blocks do not fill a row, but it is 142 * 32, which suits
    // Q8_0. The size shown is that of the f32 source: 4544 * 256 * 4 bytes = 4.4375 MiB, rounded
    // to 4.44.
    EXPECT_THAT(r.log, HasSubstr("blk.0.ffn_down.weight - [ 4544,   256,     1,     1], type =    f32, \n\n"
                                 "vemba_tensor_get_type : tensor cols 4544 x 256 are not divisible by 256, required for "
                                 "q6_K - using fallback quantization q8_0\nconverting to q8_0 .. size =     4.44 MiB"));
    // A vector is listed without any conversion. Its 256 floats take 1024 bytes, which prints as
    // 0.001.
    EXPECT_THAT(r.log, HasSubstr("blk.0.attn_norm.weight - [  256,     1,     1,     1], type =    f32, size =    0.001 MB\n"));
    // token_embd, output, and q, k, v, output, gate and up of the one layer fit; ffn_down fell back.
    EXPECT_THAT(r.log, HasSubstr("vemba_model_quantize_internal: WARNING: 1 of 9 tensor(s) required fallback quantization\n"));
}

} // namespace
