// The help text against its reviewed golden file, and the layout rules it follows.
#include "common.h"
#include "usage_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Calls usage_text with a program name, a parameter record and a set of feature flags, and checks
// the string it returns. One test compares that string byte for byte with the golden file. The
// layout and feature tests cut it into lines with lines_of and recognise entries by their leading
// spaces and dash, and the last test searches it for values set in the record. golden_params is
// the starting record throughout, so the tests differ only in the flags they pass and the fields
// they change.
const std::string k_golden = std::string(VK_COMMON_TEST_DIR) + "/usage_golden.txt";

// The record the golden file shows: built-in defaults with a fixed thread count, so that the file
// does not depend on the machine.
gpt_params golden_params() {
    gpt_params params;
    params.n_threads = 8;
    return params;
}

std::string read_golden() {
    // Binary mode keeps line endings as they are on disk, so the comparison is of exact bytes. A
    // file that can't be opened gives an empty string, which then shows up as a mismatch in the
    // golden test.
    std::ifstream in(k_golden, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string & text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the line feed, and a final one starts no further line: "a\n\n" gives "a" and
    // "". Empty text gives no lines, so callers must check the size before indexing.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// An entry's first line: two spaces, then a spelling.
bool is_entry_head(const std::string & line) {
    // The size test comes first, so index 2 is in range. Continuation lines have a space there and
    // are not taken for entries.
    return line.size() > 3 && line.compare(0, 2, "  ") == 0 && line[2] == '-';
}

// Whether line is the first line of the entry for spellings.
bool heads_entry(const std::string & line, const std::string & spellings) {
    const std::string head = "  " + spellings;
    // The spelling must end at the line's end or at a space, otherwise "--hellaswag" would also
    // match the entry "--hellaswag-tasks N". A line shorter than head already fails the compare,
    // so the index stays in range.
    return line.compare(0, head.size(), head) == 0 && (line.size() == head.size() || line[head.size()] == ' ');
}

const usage_features k_all  = { true, true, true };
const usage_features k_none = { false, false, false };

TEST(UsageText, MatchesTheGoldenFile) {
    const std::string text = usage_text("main", golden_params(), k_all);
    if (getenv("VK_UPDATE_GOLDEN") != nullptr) {
        // The variable only has to exist; its value is not read. The temporary stream is closed at
        // the end of this statement, so read_golden below already sees the new content.
        std::ofstream(k_golden, std::ios::binary) << text;
    }
    EXPECT_EQ(text, read_golden()) << "run with VK_UPDATE_GOLDEN=1 to rewrite " << k_golden << " and review the diff";
}

TEST(UsageText, EntriesInOrderWithDescriptionsInColumn25) {
    // The order is part of the check: a new option has to be inserted here at the place where the
    // help prints it, with its full spelling, placeholders included.
    const std::vector<std::string> expected_order = {
        "-h, --help", "--version", "-i, --interactive", "--interactive-specials", "--interactive-first",
        "-cnv, --conversation", "-ins, --instruct", "-cml, --chatml", "--multiline-input",
        "-r PROMPT, --reverse-prompt PROMPT", "--color", "-s SEED, --seed SEED", "-t N, --threads N",
        "-tb N, --threads-batch N", "-td N, --threads-draft N", "-tbd N, --threads-batch-draft N",
        "-p PROMPT, --prompt PROMPT", "-e, --escape", "--prompt-cache FNAME", "--prompt-cache-all",
        "--prompt-cache-ro", "--random-prompt", "--in-prefix-bos", "--in-prefix STRING", "--in-suffix STRING",
        "-f FNAME, --file FNAME", "-bf FNAME, --binary-file FNAME", "-n N, --n-predict N", "-c N, --ctx-size N",
        "-b N, --batch-size N", "-ub N, --ubatch-size N", "--samplers", "--sampling-seq", "--top-k N", "--top-p N",
        "--min-p N", "--tfs N", "--typical N", "--repeat-last-n N", "--repeat-penalty N", "--presence-penalty N",
        "--frequency-penalty N", "--dynatemp-range N", "--dynatemp-exp N", "--mirostat N", "--mirostat-lr N",
        "--mirostat-ent N", "-l TOKEN_ID(+/-)BIAS, --logit-bias TOKEN_ID(+/-)BIAS", "--grammar GRAMMAR",
        "--grammar-file FNAME", "-j SCHEMA, --json-schema SCHEMA", "--cfg-negative-prompt PROMPT",
        "--cfg-negative-prompt-file FNAME", "--cfg-scale N", "--rope-scaling {none,linear,yarn}", "--rope-scale N",
        "--rope-freq-base N", "--rope-freq-scale N", "--yarn-orig-ctx N", "--yarn-ext-factor N",
        "--yarn-attn-factor N", "--yarn-beta-slow N", "--yarn-beta-fast N", "--pooling {none,mean,cls}",
        "-dt N, --defrag-thold N", "--ignore-eos", "--penalize-nl", "--temp N", "--all-logits", "--hellaswag",
        "--hellaswag-tasks N", "--winogrande", "--winogrande-tasks N", "--multiple-choice",
        "--multiple-choice-tasks N", "--kl-divergence", "--keep N", "--draft N", "--chunks N",
        "-np N, --parallel N", "-ns N, --sequences N", "-ps N, --p-split N", "-cb, --cont-batching",
        "-fa, --flash-attn", "--mmproj MMPROJ_FILE", "--image IMAGE_FILE", "--mlock", "--no-mmap", "--numa TYPE",
        "-ngl N, --n-gpu-layers N", "-ngld N, --n-gpu-layers-draft N", "-sm SPLIT_MODE, --split-mode SPLIT_MODE",
        "-ts SPLIT, --tensor-split SPLIT", "-mg i, --main-gpu i", "--rpc SERVERS", "--verbose-prompt",
        "--no-display-prompt", "-gan N, --grp-attn-n N", "-gaw N, --grp-attn-w N", "-dkvc, --dump-kv-cache",
        "-nkvo, --no-kv-offload", "-ctk TYPE, --cache-type-k TYPE", "-ctv TYPE, --cache-type-v TYPE",
        "--simple-io", "--lora FNAME", "--lora-scaled FNAME S", "--lora-base FNAME", "--control-vector FNAME",
        "--control-vector-scaled FNAME S", "--control-vector-layer-range START END", "-m FNAME, --model FNAME",
        "-md FNAME, --model-draft FNAME", "-mu MODEL_URL, --model-url MODEL_URL", "-hfr REPO, --hf-repo REPO",
        "-hff FILE, --hf-file FILE", "-ld LOGDIR, --logdir LOGDIR", "-lcs FNAME, --lookup-cache-static FNAME",
        "-lcd FNAME, --lookup-cache-dynamic FNAME", "--override-kv KEY=TYPE:VALUE",
        "-ptc N, --print-token-count N", "--check-tensors",
        "--log-test", "--log-disable", "--log-enable", "--log-file", "--log-new", "--log-append",
    };

    const std::vector<std::string> lines = lines_of(usage_text("main", golden_params(), k_all));
    // Stops the test here if the text is too short for the four indexed reads that follow.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "usage: main [options]");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "options:");

    size_t next = 0;  // the entry expected next
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string & line = lines[i];
        if (is_entry_head(line)) {
            ASSERT_LT(next, expected_order.size()) << "an extra entry: " << line;
            const std::string & spellings = expected_order[next++];
            // Fatal on purpose of the pairing: after one mismatch, next and the lines would be out
            // of step and each later entry would fail as well.
            ASSERT_TRUE(heads_entry(line, spellings)) << "expected " << spellings << ", found: " << line;
            // The index just past the spellings. "-h, --help" ends at 12, leaving room before the
            // description at index 24 (column 25). "--interactive-specials" has 22 characters and
            // ends at 24, with no space left for a gap, so its description must move to the next
            // line.
            const size_t head = 2 + spellings.size();
            if (line.size() == head) {
                // Long spellings: the description stands on the next line, in the column.
                EXPECT_GE(head, 24u) << "short spellings keep the description on their line: " << line;
                ASSERT_LT(i + 1, lines.size());
                EXPECT_EQ(lines[i + 1].find_first_not_of(' '), 24u) << line;
            } else {
                EXPECT_LT(head, 24u) << line;
                // Also catches a placeholder left out of the list: with "--top-k" for "--top-k N"
                // the search would start at 9 and stop at the N, at 10.
                EXPECT_EQ(line.find_first_not_of(' ', head), 24u) << line;
            }
        } else if (!line.empty() && line != "options:" && line != "log options:" && line.rfind("usage:", 0) != 0) {
            // A line with fewer than 24 characters fails too, while deeper indentation passes.
            EXPECT_EQ(line.compare(0, 24, std::string(24, ' ')), 0) << "continuation lines start in the column: "
                                                                     << line;
        }
    }
    // The loop catches extra and misplaced entries; only this count notices when the text ends
    // before the list does.
    EXPECT_EQ(next, expected_order.size()) << "entries missing from the end";

    // The log section stands after an empty line and is followed by one.
    const std::string text = usage_text("main", golden_params(), k_all);
    EXPECT_NE(text.find("\n\nlog options:\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

TEST(UsageText, OptionalEntriesFollowTheBuild) {
    // Without the three features the text is the full one less exactly those entries.
    const std::vector<std::string> full = lines_of(usage_text("main", golden_params(), k_all));
    std::vector<std::string> expected;
    // Carries the decision from an entry's first line over its continuation lines, so an optional
    // entry is dropped whole.
    bool skipping = false;
    for (const std::string & line : full) {
        if (is_entry_head(line)) {
            skipping = false;
            for (const char * optional : { "--mlock", "--no-mmap", "-ngl N", "-ngld N", "-sm SPLIT_MODE",
                                           "-ts SPLIT", "-mg i" }) {
                // Searching backwards from position 0 makes rfind a plain prefix test.
                skipping = skipping || line.rfind(std::string("  ") + optional, 0) == 0;
            }
        } else if (line.empty() || line.compare(0, 24, std::string(24, ' ')) != 0) {
            // A blank line or section heading belongs to no entry, so it is kept even right after
            // a dropped one.
            skipping = false;
        }
        if (!skipping) {
            expected.push_back(line);
        }
    }
    // Pins the number of dropped lines, 15 in all, so a prefix above that no longer matches its
    // entry is noticed here. expected is a subset of full, so the unsigned subtraction can't wrap.
    EXPECT_EQ(full.size() - expected.size(), 1u + 1u + 2u + 2u + 5u + 2u + 2u)
        << "mlock, no-mmap, then ngl, ngld, sm with its three modes, ts and mg, each with its second line";
    EXPECT_EQ(lines_of(usage_text("main", golden_params(), k_none)), expected);

    const std::string only_mmap = usage_text("main", golden_params(), { false, true, false });
    // The two leading spaces aim at the entry itself, not at a mention of the option after a
    // single space in some description.
    EXPECT_EQ(only_mmap.find("  --mlock"), std::string::npos);
    EXPECT_NE(only_mmap.find("  --no-mmap"), std::string::npos);
    EXPECT_EQ(only_mmap.find("--split-mode"), std::string::npos);
}

TEST(UsageText, ShowsTheDefaultsOfTheRecordPassedIn) {
    gpt_params params = golden_params();
    params.n_ctx         = 1024;
    params.n_threads     = 3;
    params.sparams.temp  = 0.5f;
    params.sparams.top_k = 7;
    // One list is expected in two forms below, as names joined by semicolons and as the letters
    // "kt", both in the order given here.
    params.sparams.samplers = { VEMBA_SAMPLER_TYPE_TOP_K, VEMBA_SAMPLER_TYPE_TEMPERATURE };
    params.flash_attn    = true;
    params.cache_type_k  = "q8_0";
    params.grp_attn_w    = 256;
    params.winogrande_tasks = 17;
    const std::string text = usage_text("main", params, k_all);
    for (const char * shown : {
             "(default: 1024, 0 = loaded from model)", "during generation (default: 3)", "temperature (default: 0.5)",
             "top-k sampling (default: 7, 0 = disabled)", "(default: top_k;temperature)", "(default: kt)",
             "flash attention (default: enabled)", "K cache (default: q8_0)", "(default: 256.0)",
             "Winogrande score (default: 17)", "otherwise models/kjv-7m-q8_0.zekt)" }) {
        // Not fatal, so one run reports each missing string. The search covers the entire text,
        // which is why several strings carry words of their description along with the value.
        EXPECT_NE(text.find(shown), std::string::npos) << shown;
    }
}

} // namespace
