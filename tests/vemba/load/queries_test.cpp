// What a loaded model tells its callers: the metadata printout of the load, the size and parameter
// totals, metadata by key and by index, the description and the system-information line.
#include "model/model.h"
#include "support/temp_dir.h"
#include "vemba/log_capture.h"
#include "vemba/arch_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using testing::HasSubstr;

namespace {

// Loads one small model file through the public API and checks what the query functions and the
// load's log report about it. load_vemba returns the model together with the logged lines and the
// fixture it was written from, so a test can compare the answers with the source data. Text
// queries are tested for their return value and for what they leave in the caller's buffer,
// including short buffers and failed lookups. The description test fills in a bare vemba_model
// instead, and the system-information tests need no model at all.
struct model_deleter {
    void operator()(vemba_model * m) const { vemba_free_model(m); }
};
using model_ptr = std::unique_ptr<vemba_model, model_deleter>;

// Keeps the fixture next to the model so that expected sizes can be summed from the weights that
// were written. The model is freed with this object, so pointers taken from it are good only as
// long as the object lives.
struct loaded {
    model_ptr                model;
    std::vector<std::string> lines;  // every logged message
    vk_test::model_fixture   file;
};

// With vocab_only set the same file is read without its weights, which lets two tests contrast the
// outcomes. A failed load gives a null model, so callers check that first; the lines are filled in
// either way.
loaded load_vemba(bool vocab_only) {
    loaded out{nullptr, {}, vk_test::arch_fixture(vk_test::arch_case_of("vemba"))};
    vk_test::temp_dir dir;
    const std::string path = out.file.write(dir, "m.zekt");
    vemba_model_params p = vemba_model_default_params();
    p.vocab_only = vocab_only;
    // Ignores the progress value and returns true, so the load runs through to its end.
    p.progress_callback = [](float, void *) { return true; };
    // Created just before the load, so lines holds the load's messages and nothing from the setup.
    vk_test::log_capture logs;
    out.model.reset(vemba_load_model_from_file(path.c_str(), p));
    for (const auto & m : logs.messages) {
        out.lines.push_back(m.second);
    }
    return out;
}

// Each expected line appears, in this order.
void expect_in_order(const std::vector<std::string> & lines, const std::vector<std::string> & want) {
    // at is where the search for the next wanted line starts. Other lines may stand in between:
    // with lines a, x, b and wanted a, b, the first match moves at to 1, x is skipped, and b is
    // found at 2. Since at moves past each match, a line wanted twice has to be logged twice.
    size_t at = 0;
    for (const std::string & w : want) {
        while (at < lines.size() && lines[at] != w) {
            at++;
        }
        EXPECT_LT(at, lines.size()) << "missing or out of order: " << w;
        // After a missing line the search starts again from the top. Otherwise at would stay at
        // the end and all the later lines would be reported as missing too.
        at = at < lines.size() ? at + 1 : 0;
    }
}

} // namespace

TEST(ModelQueries, TheMetadataPrintout) {
    const loaded l = load_vemba(false);
    ASSERT_NE(l.model, nullptr);
    const std::string p = "llm_load_print_meta: ";
    // The list leaves out some lines of the block, which expect_in_order allows. The derived rows
    // follow from the small sizes: n_rot is 8 / 2 = 4, n_gqa is 2 / 1 = 2, and n_embd_k_gqa is 4 *
    // 1 = 4.
    expect_in_order(l.lines, {
        p + "format           = ZEKT V3 (latest)\n",
        p + "arch             = vemba\n",
        p + "vocab type       = no vocab\n",
        p + "n_vocab          = 10\n",
        p + "n_merges         = 0\n",
        p + "n_ctx_train      = 16\n",
        p + "n_embd           = 8\n",
        p + "n_head           = 2\n",
        p + "n_head_kv        = 1\n",
        p + "n_layer          = 2\n",
        p + "n_rot            = 4\n",
        p + "n_gqa            = 2\n",
        p + "n_embd_k_gqa     = 4\n",
        p + "f_norm_eps       = 0.0e+00\n",  // vemba reads the RMS epsilon only
        p + "f_norm_rms_eps   = 1.0e-06\n",
        p + "n_ff             = 12\n",
        p + "causal attn      = 1\n",
        p + "rope type        = 0\n",
        p + "rope scaling     = linear\n",
        p + "freq_base_train  = 10000.0\n",
        p + "freq_scale_train = 1\n",
        p + "rope_finetuned   = unknown\n",
        p + "model type       = ?B\n",
        p + "model ftype      = all F32 (guessed)\n",
        p + "general.name     = tiny vemba\n",
    });
    // 1160 weights of four bytes each.
    EXPECT_THAT(l.lines, testing::Contains(p + "model params     = 1.16 K\n"));
    // 1160 * 4 = 4640 bytes is about 0.004 MiB, which rounds to 0.00, while the bits per weight
    // still come out as 32.
    EXPECT_THAT(l.lines, testing::Contains(p + "model size       = 0.00 MiB (32.00 BPW) \n"));
    // A model without a vocabulary has no special tokens to show.
    for (const std::string & line : l.lines) {
        // Searches for the padded label, spaces included, so that another message with the word
        // "token" in it does not fail the test.
        EXPECT_THAT(line, testing::Not(HasSubstr(" token        = ")));
    }
}

TEST(ModelQueries, AVocabularyOnlyLoadPrintsEverythingAndCreatesNoWeights) {
    const loaded l = load_vemba(true);
    ASSERT_NE(l.model, nullptr);
    EXPECT_TRUE(l.model->tensors_by_name.empty());
    EXPECT_TRUE(l.model->ctxs.empty());
    // The file has two blocks, and a full load reports n_layer as 2 and the file type with
    // "(guessed)". Here both lines are still printed, but with the values the fields have when
    // that part of the load is left out.
    EXPECT_THAT(l.lines, testing::Contains("llm_load_print_meta: n_layer          = 0\n"));
    EXPECT_THAT(l.lines, testing::Contains("llm_load_print_meta: model ftype      = all F32\n"));
    EXPECT_THAT(l.lines, testing::Contains("vemba_model_load: vocab only - skipping tensors\n"));
}

TEST(ModelQueries, SizesAndTensors) {
    const loaded l = load_vemba(false);
    ASSERT_NE(l.model, nullptr);
    uint64_t bytes = 0;
    uint64_t elements = 0;
    for (const auto & t : l.file.tensors()) {
        bytes += t.data.size();
        // Holds because the fixture's weights are all F32, four bytes an element.
        elements += t.data.size() / sizeof(float);
    }
    EXPECT_EQ(vemba_model_size(l.model.get()), bytes);
    EXPECT_EQ(vemba_model_n_params(l.model.get()), elements);
    EXPECT_EQ(vemba_n_embd(l.model.get()), 8);
    EXPECT_EQ(vemba_n_layer(l.model.get()), 2);
    EXPECT_EQ(vemba_rope_freq_scale_train(l.model.get()), 1.0f);
    EXPECT_EQ(vemba_rope_type(l.model.get()), VEMBA_ROPE_TYPE_NORM);
    // Compares pointers: the lookup must return the model's own tensor, not an equal one. The next
    // line shows that the name has to match in full, as leaving off ".weight" finds nothing.
    EXPECT_EQ(vemba_get_model_tensor(l.model.get(), "blk.1.attn_q.weight"), l.model->layers[1].attn_q_weight);
    EXPECT_EQ(vemba_get_model_tensor(l.model.get(), "blk.1.attn_q"), nullptr);
}

TEST(ModelQueries, MetadataByKeyAndByIndex) {
    const loaded l = load_vemba(false);
    ASSERT_NE(l.model, nullptr);
    const vemba_model * m = l.model.get();
    char buf[64];

    EXPECT_EQ(vemba_model_meta_val_str(m, "general.name", buf, sizeof(buf)), 10);
    EXPECT_STREQ(buf, "tiny vemba");
    // Cut to size - 1 characters, the full length returned.
    EXPECT_EQ(vemba_model_meta_val_str(m, "general.name", buf, 5), 10);
    EXPECT_STREQ(buf, "tiny");
    // The value is stored in the file as a number and comes back as text. The result is the length
    // of that text, 1, not the value 2.
    EXPECT_EQ(vemba_model_meta_val_str(m, "vemba.block_count", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "2");

    // The marker text shows whether the buffer was written to. With size 0 a failed lookup must
    // not touch it, not even to end the string; with a real size it must leave an empty string, so
    // the caller never reads stale text.
    strcpy(buf, "untouched");
    EXPECT_EQ(vemba_model_meta_val_str(m, "no.such.key", buf, 0), -1);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(vemba_model_meta_val_str(m, "no.such.key", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");

    const int32_t n = vemba_model_meta_count(m);
    EXPECT_EQ(n, (int32_t) m->zekt_kv.size());
    // Goes from index to key and from that key back to a value, which must equal the value at the
    // index. The key buffer has to hold the whole key, since a cut key would not be found again.
    for (int32_t i = 0; i < n; i++) {
        char key[128];
        char val[128];
        char by_key[128];
        ASSERT_GE(vemba_model_meta_key_by_index(m, i, key, sizeof(key)), 0);
        ASSERT_GE(vemba_model_meta_val_str_by_index(m, i, val, sizeof(val)), 0);
        ASSERT_GE(vemba_model_meta_val_str(m, key, by_key, sizeof(by_key)), 0);
        EXPECT_STREQ(val, by_key) << key;
    }
    // n is one past the last index and -1 is below the first. The marker is written again before
    // the second call, because the first call has already emptied the buffer.
    for (int32_t bad : {n, -1}) {
        strcpy(buf, "untouched");
        EXPECT_EQ(vemba_model_meta_key_by_index(m, bad, buf, sizeof(buf)), -1);
        EXPECT_STREQ(buf, "");
        strcpy(buf, "untouched");
        EXPECT_EQ(vemba_model_meta_val_str_by_index(m, bad, buf, sizeof(buf)), -1);
        EXPECT_STREQ(buf, "");
    }
}

TEST(ModelQueries, Description) {
    vemba_model model;
    char buf[64];
    struct desc {
        llm_arch         arch;
        vemba_size_class type;
        vemba_ftype      ftype;
        const char *     text;
    };
    // The expected text is architecture, size and file type, separated by spaces. The last two
    // rows differ in one point: LLM_ARCH_UNKNOWN has a name of its own, "(unknown)", while the
    // number 99 has none and gives plain "unknown". Sizes without a name give "?B".
    const desc cases[] = {
        {LLM_ARCH_VEMBA, vemba_size_class(12), VEMBA_FTYPE_MOSTLY_Q4_0, "vemba 7B Q4_0"},
        {LLM_ARCH_QWEN2MOE, vemba_size_class(30), VEMBA_FTYPE_MOSTLY_F16, "qwen2moe A2.7B F16"},
        {LLM_ARCH_UNKNOWN, vemba_size_class(34), VEMBA_FTYPE_ALL_F32, "(unknown) ?B all F32"},
        {llm_arch(99), vemba_size_class(-1), VEMBA_FTYPE_ALL_F32, "unknown ?B all F32"},
    };
    for (const desc & d : cases) {
        model.arch  = d.arch;
        model.type  = d.type;
        model.ftype = d.ftype;
        EXPECT_EQ(vemba_model_desc(&model, buf, sizeof(buf)), (int32_t) strlen(d.text));
        EXPECT_STREQ(buf, d.text);
    }
    // The model still holds the last row, "unknown ?B all F32", which is 18 characters long. A
    // buffer of 4 takes three of them and the terminator, and the full length is returned all the
    // same.
    EXPECT_EQ(vemba_model_desc(&model, buf, 4), 18);
    EXPECT_STREQ(buf, "unk");
}

// Under the test command's emulated arm64 processors (VK_EXPECT_CPU_FEATURES names the
// extensions of the model), the text reports the model's features.
TEST(ModelQueries, SystemInfoReportsTheProcessorTheTestsRunOn) {
    const char * expect = getenv("VK_EXPECT_CPU_FEATURES");
    if (expect == nullptr) GTEST_SKIP() << "VK_EXPECT_CPU_FEATURES is not set";
    // Commas on both sides let a name match only as a whole entry, including the first and the
    // last one. The variable must therefore hold names separated by commas without spaces.
    const std::string want = std::string(",") + expect + ",";
    const std::string info = vemba_print_system_info();
    const std::pair<const char *, const char *> features[] = {
        { "neon", "NEON" }, { "arm_fma", "ARM_FMA" }, { "fp16_va", "FP16_VA" }, { "i8mm", "MATMUL_INT8" },
    };
    for (const auto & [name, label] : features) {
        // Features that the variable does not name must be reported as 0, so the test also catches
        // a feature claimed wrongly.
        const bool has = want.find(std::string(",") + name + ",") != std::string::npos;
        EXPECT_NE(info.find(std::string(label) + " = " + (has ? "1" : "0") + " | "), std::string::npos) << info;
    }
}

TEST(ModelQueries, SystemInfoListsEveryFeature) {
    std::string want;
    // The order of this table is the order in the text, as the result is compared whole. The
    // wanted values come from the same tezo_cpu_has functions, so the test passes on any processor
    // and checks labels, order and separators; the test above checks the values themselves.
    const std::pair<const char *, int (*)(void)> features[] = {
        {"AVX", tezo_cpu_has_avx},         {"AVX_VNNI", tezo_cpu_has_avx_vnni},
        {"AVX2", tezo_cpu_has_avx2},       {"AVX512", tezo_cpu_has_avx512},
        {"AVX512_VBMI", tezo_cpu_has_avx512_vbmi}, {"AVX512_VNNI", tezo_cpu_has_avx512_vnni},
        {"AVX512_BF16", tezo_cpu_has_avx512_bf16}, {"FMA", tezo_cpu_has_fma},
        {"NEON", tezo_cpu_has_neon},       {"ARM_FMA", tezo_cpu_has_arm_fma},
        {"F16C", tezo_cpu_has_f16c},       {"FP16_VA", tezo_cpu_has_fp16_va},
        {"WASM_SIMD", tezo_cpu_has_wasm_simd}, {"BLAS", tezo_cpu_has_blas},
        {"SSE3", tezo_cpu_has_sse3},       {"SSSE3", tezo_cpu_has_ssse3},
        {"VSX", tezo_cpu_has_vsx},         {"MATMUL_INT8", tezo_cpu_has_matmul_int8},
    };
    for (const auto & [label, has] : features) {
        want += std::string(label) + " = " + std::to_string(has()) + " | ";
    }
    want += "VEMBAFILE = 1 | ";
    EXPECT_EQ(vemba_print_system_info(), want);
    EXPECT_EQ(std::string(vemba_print_system_info()), want);  // rebuilt, not appended
}
