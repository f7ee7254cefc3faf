// The model information print: the whole block a load logs for a factory model, and the size,
// count and special-token rules on their edges.
#include "load/load_steps.h"
#include "load/model_loader.h"
#include "model/model.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "vemba/context_fixture.h"
#include "vemba/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the block of model information that llm_load_print_meta logs, whose lines start with the
// prefix P. One test loads a complete model file and compares the whole block, in order. The
// others use print_fixture, overwrite single fields of the loader or the vocabulary and call the
// print directly, so edge values need no model file of their own. In both cases print_lines picks
// the block out of the captured log, and lines_starting narrows it to one label.
const std::string P = "llm_load_print_meta: ";

// The lines of the print among everything logged.
std::vector<std::string> print_lines(const vk_test::log_capture & logs) {
    std::vector<std::string> lines;
    for (const auto & m : logs.messages) {
        // rfind with position 0 can match only at the start, so a message that merely contains the
        // prefix is left out.
        if (m.second.rfind(P, 0) == 0) {
            EXPECT_EQ(m.first, TEZO_LOG_LEVEL_INFO) << m.second;
            lines.push_back(m.second);
        }
    }
    return lines;
}

// The format must take exactly one double. Text beyond 63 characters would be cut off by the
// buffer.
std::string fmt(const char * format, double v) {
    char buf[64];
    snprintf(buf, sizeof(buf), format, v);
    return buf;
}

TEST(ModelPrint, TheWholeBlockOfAFactoryModelAsTheLoadLogsIt) {
    vk_test::tiny_model_spec spec;
    spec.vocab = vk_test::tiny_vocab::spm;
    spec.n_vocab = 300;  // room for every byte token, so the line feed has its own
    const vk_test::model_fixture f = vk_test::tiny_model(spec);
    vk_test::temp_dir dir;
    const std::string path = f.write(dir, "m.zekt");

    // The factory weights are all F32, so the parameter count is the byte total divided by four.
    // The wanted block relies on the same fact when it gives 32.00 bits per weight.
    uint64_t bytes = 0;
    for (const auto & t : f.tensors()) {
        bytes += t.data.size();
    }
    const double n_params = (double) (bytes / sizeof(float));

    vemba_model_params params = vemba_model_default_params();
    params.progress_callback = vk_test::quiet_progress;
    vk_test::model_handle model;
    std::vector<std::string> lines;
    {
        // The capture covers the load only and ends with this block. The lines are copied out
        // first, so they stay usable for the comparison.
        vk_test::log_capture logs;
        model.reset(vemba_load_model_from_file(path.c_str(), params));
        lines = print_lines(logs);
    }
    ASSERT_NE(model, nullptr);

    // Looks the line feed up in the factory's own token list, so the id in the expected block is
    // shown to stand for "<0x0A>" and is not just whatever the model returned. The check for a
    // negative id must come first, because lf is used as an index.
    const std::vector<std::string> tokens = vk_test::tiny_vocab_tokens(vk_test::tiny_vocab::spm, spec.n_vocab);
    const vemba_token lf = vemba_token_nl(model.get());
    ASSERT_GE(lf, 0);
    ASSERT_EQ(tokens[lf], "<0x0A>");

    // Several rows follow from others: n_rot and the head sizes are 64 / 4 = 16, n_gqa is 4 / 2 =
    // 2, and the two gqa widths are 16 * 2 = 32. A change to the default spec has to be carried
    // through all of them.
    const std::vector<std::string> want = {
        P + "format           = ZEKT V3 (latest)\n",
        P + "arch             = vemba\n",
        P + "vocab type       = SPM\n",
        P + "n_vocab          = 300\n",
        P + "n_merges         = 0\n",
        P + "n_ctx_train      = 512\n",
        P + "n_embd           = 64\n",
        P + "n_head           = 4\n",
        P + "n_head_kv        = 2\n",
        P + "n_layer          = 2\n",
        P + "n_rot            = 16\n",
        P + "n_embd_head_k    = 16\n",
        P + "n_embd_head_v    = 16\n",
        P + "n_gqa            = 2\n",
        P + "n_embd_k_gqa     = 32\n",
        P + "n_embd_v_gqa     = 32\n",
        P + "f_norm_eps       = 0.0e+00\n",
        P + "f_norm_rms_eps   = 1.0e-06\n",
        P + "f_clamp_kqv      = 0.0e+00\n",
        P + "f_max_alibi_bias = 0.0e+00\n",
        P + "f_logit_scale    = 0.0e+00\n",
        P + "n_ff             = 128\n",
        P + "n_expert         = 0\n",
        P + "n_expert_used    = 0\n",
        P + "causal attn      = 1\n",
        P + "pooling type     = 0\n",
        P + "rope type        = 0\n",
        P + "rope scaling     = linear\n",
        P + "freq_base_train  = 10000.0\n",
        P + "freq_scale_train = 1\n",
        P + "n_yarn_orig_ctx  = 512\n",
        P + "rope_finetuned   = unknown\n",
        P + "ssm_d_conv       = 0\n",
        P + "ssm_d_inner      = 0\n",
        P + "ssm_d_state      = 0\n",
        P + "ssm_dt_rank      = 0\n",
        P + "model type       = ?B\n",
        P + "model ftype      = all F32 (guessed)\n",
        P + fmt("model params     = %.2f K\n", n_params * 1e-3),
        P + "model size       = " + fmt("%.2f", (double) bytes / 1024.0 / 1024.0) + " MiB (32.00 BPW) \n",
        P + "general.name     = tiny vemba\n",
        P + "BOS token        = 1 '<s>'\n",
        P + "EOS token        = 2 '</s>'\n",
        P + "UNK token        = 0 '<unk>'\n",
        P + "LF token         = " + std::to_string(lf) + " '<0x0A>'\n",
    };
    // Compares complete lists, so an added, missing or moved line fails just as a changed value
    // does.
    EXPECT_EQ(lines, want);
}

// A vocabulary-only model and a loader over its file, for calling the print directly.
struct print_fixture {
    // Declared first and so destroyed last: the model is released while the directory object still
    // exists.
    vk_test::temp_dir       dir;
    std::string             path;
    vk_test::model_handle   model;

    // The file and the model are made separately from one spec, so the loader opened on path and
    // the model describe the same thing. A constructor cannot use ASSERT, so each test checks that
    // model is not null before going on.
    explicit print_fixture(vk_test::tiny_vocab vocab) {
        vk_test::tiny_model_spec spec;
        spec.vocab = vocab;
        spec.n_vocab = vocab == vk_test::tiny_vocab::bpe ? 300 : 64;
        path = vk_test::write_tiny_model(dir, spec);
        model = vk_test::load_tiny_model(spec, true);
    }

    // A loader over the file, opened without its metadata listing in the test's output.
    std::unique_ptr<vemba_model_loader> open_loader() const {
        vemba_log_set(vk_test::quiet_log, nullptr);
        std::unique_ptr<vemba_model_loader> ml(new vemba_model_loader(path, false, false, nullptr));
        vemba_log_set(nullptr, nullptr);
        return ml;
    }

    // Each call has its own capture, so a test can change a field and print again without seeing
    // the earlier lines.
    std::vector<std::string> print(vemba_model_loader & ml) const {
        vk_test::log_capture logs;
        llm_load_print_meta(ml, *model);
        return print_lines(logs);
    }
};

// Returns a list, not a flag: an empty result proves that the line is absent, and comparing with a
// list of one proves that it was printed exactly once.
std::vector<std::string> lines_starting(const std::vector<std::string> & lines, const std::string & label) {
    std::vector<std::string> out;
    for (const std::string & l : lines) {
        if (l.rfind(P + label, 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

TEST(ModelPrint, SpecialIdsTheTableLacksPrintAsAbsent) {
    print_fixture fx(vk_test::tiny_vocab::spm);
    ASSERT_NE(fx.model, nullptr);
    const std::unique_ptr<vemba_model_loader> loader = fx.open_loader();
    vemba_model_loader & ml = *loader;
    vemba_vocab & vocab = fx.model->vocab;
    // With 64 tokens the ids run from 0 to 63, so 64 is the first that must not be looked up. The
    // valid id 5 below is the counterpart that does print, and -1 covers the lower side.
    vocab.special_eot_id = (vemba_token) vocab.id_to_token.size();  // one past the table
    vocab.special_prefix_id = 5;
    vocab.special_mask_id = -1;
    const std::vector<std::string> lines = fx.print(ml);
    EXPECT_TRUE(lines_starting(lines, "EOT token").empty());
    EXPECT_TRUE(lines_starting(lines, "MASK token").empty());
    EXPECT_EQ(lines_starting(lines, "PRE token"),
              std::vector<std::string>{ P + "PRE token        = 5 '" + vocab.id_to_token[5].text + "'\n" });
}

TEST(ModelPrint, CountAndSizeUnitsAtTheirThresholds) {
    print_fixture fx(vk_test::tiny_vocab::spm);
    ASSERT_NE(fx.model, nullptr);
    const std::unique_ptr<vemba_model_loader> loader = fx.open_loader();
    vemba_model_loader & ml = *loader;
    struct row {
        int64_t     n;
        uint64_t    bytes;
        std::string params, size;
    };
    // The unit is chosen from the raw number, before rounding. 999999 is still below a million, so
    // it prints as 1000.00 K, and one byte less than 1 GiB prints as 1024.00 MiB. Bits per weight
    // are bytes * 8 / n: in the third row about 8.59e9 / 1e9 = 8.59, in the last 8.59e9 / 1e12,
    // rounded to 0.01.
    const row rows[] = {
        { 999999, 999999 * 4, "model params     = 1000.00 K\n", "model size       = 3.81 MiB (32.00 BPW) \n" },
        { 1000000, 1000000 * 2, "model params     = 1.00 M\n", "model size       = 1.91 MiB (16.00 BPW) \n" },
        { 1000000000, (1ull << 30) - 1, "model params     = 1.00 B\n", "model size       = 1024.00 MiB (8.59 BPW) \n" },
        { 1000000000000, 1ull << 30, "model params     = 1.00 T\n", "model size       = 1.00 GiB (0.01 BPW) \n" },
    };
    for (const row & r : rows) {
        // The print takes its totals from these loader fields, so setting them stands in for a
        // file of a trillion weights.
        ml.element_total = r.n;
        ml.byte_total = r.bytes;
        const std::vector<std::string> lines = fx.print(ml);
        EXPECT_EQ(lines_starting(lines, "model params"), std::vector<std::string>{ P + r.params }) << r.n;
        EXPECT_EQ(lines_starting(lines, "model size"), std::vector<std::string>{ P + r.size }) << r.bytes;
    }
}

TEST(ModelPrint, FormatVersionsAndByteLevelTexts) {
    print_fixture fx(vk_test::tiny_vocab::bpe);
    ASSERT_NE(fx.model, nullptr);
    const std::unique_ptr<vemba_model_loader> loader = fx.open_loader();
    vemba_model_loader & ml = *loader;
    // Indexed by version number. 0 and 4 lie just outside the known versions and must both give
    // "unknown".
    const char * names[] = { "unknown", "ZEKT V1 (support until nov 2023)", "ZEKT V2", "ZEKT V3 (latest)", "unknown" };
    for (int version = 0; version <= 4; version++) {
        ml.file_version = version;
        EXPECT_EQ(lines_starting(fx.print(ml), "format"),
                  std::vector<std::string>{ P + "format           = " + names[version] + "\n" });
    }
    // Byte-pair texts print as stored, in their byte-map characters.
    const std::vector<std::string> lines = fx.print(ml);
    EXPECT_EQ(lines_starting(lines, "vocab type"), std::vector<std::string>{ P + "vocab type       = BPE\n" });
    const vemba_token eos = vemba_token_eos(fx.model.get());
    EXPECT_EQ(lines_starting(lines, "EOS token"),
              std::vector<std::string>{ P + "EOS token        = " + std::to_string(eos) + " '<|endoftext|>'\n" });
    const vemba_token lf = vemba_token_nl(fx.model.get());
    // The two bytes are the UTF-8 form of U+010A, the character that stands for byte 0x0A in the
    // byte map. The print must not turn it back into a real line feed, which would break the line
    // in two.
    EXPECT_EQ(lines_starting(lines, "LF token"),
              std::vector<std::string>{ P + "LF token         = " + std::to_string(lf) + " '\xC4\x8A'\n" });
}

} // namespace
