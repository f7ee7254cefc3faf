// Opening models: one file or a split set as one weight index, the faults of files and split
// sets, the file-type guess and the metadata dump.
#include "load/model_loader.h"
#include "support/model_fixture.h"
#include "support/temp_dir.h"
#include "vemba/load/loader_test_util.h"
#include "vemba/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

using vk_test::error_of;
using vk_test::model_fixture;

namespace {

// Writes small ZEKT models into a temporary directory, opens them with vemba_model_loader and
// checks what its constructor stores, logs or throws. The path runs from an in-memory
// model_fixture, through write or write_split, to open, whose loader or exception is compared with
// values worked out again from the fixture. Tests that read the log create a log_capture before
// open, because the messages come out during construction. Expected data offsets are taken from a
// fixture's own layout, so a split set needs one fixture per file. The bounds test calls
// vemba_weight_within_file directly, since its near-overflow sizes could not be written to disk.
std::unique_ptr<vemba_model_loader> open(const std::string & path, const vemba_model_kv_override * ovr = nullptr) {
    return std::make_unique<vemba_model_loader>(path, false, false, ovr);
}

// Where a weight's data should be: the file's data section plus the tensor's layout offset.
void expect_index_matches(const vemba_model_loader & ml, const model_fixture & f,
                          const std::vector<std::vector<std::string>> & groups,
                          const std::vector<model_fixture> & files) {
    // k counts through the loader's flat weight_index while the loops go file by file, so the
    // check also fixes the order: the weights of file 0 first, then those of file 1, and so on.
    size_t k = 0;
    for (size_t idx = 0; idx < groups.size(); idx++) {
        for (const std::string & name : groups[idx]) {
            // Stops the helper before it reads past a weight_index that is too short. ASSERT
            // leaves only this function, so the calling test runs on with the failure recorded.
            ASSERT_LT(k, ml.weight_index.size());
            const auto & w = ml.weight_index[k++];
            EXPECT_STREQ(tezo_get_name(w.tensor), name.c_str());
            EXPECT_EQ(w.idx, idx) << name;
            // The offset comes from the fixture of the file that holds the weight, while the size
            // below comes from the whole model f, as splitting a model moves its weights but does
            // not resize them.
            EXPECT_EQ(w.offset, files[idx].data_offset() + files[idx].offset_of(name)) << name;
            EXPECT_EQ(tezo_nbytes(w.tensor), f.get(name).data.size()) << name;
        }
    }
    // Catches surplus weights in the loader, which the loop above would pass over without
    // noticing.
    EXPECT_EQ(k, ml.weight_index.size());
}

} // namespace

TEST(ModelLoaderOpen, SingleFileIndexesEveryWeight) {
    vk_test::temp_dir dir;
    vk_test::log_capture log;
    const model_fixture f = vk_test::small_model();
    const std::string path = f.write(dir, "model.zekt");
    const auto ml = open(path);

    EXPECT_EQ(ml->kv_count, 3);
    EXPECT_EQ(ml->tensor_count, 6);
    EXPECT_EQ(ml->file_version, 3);
    EXPECT_EQ(ml->architecture_name, "vemba");
    EXPECT_EQ(ml->architecture, LLM_ARCH_VEMBA);
    EXPECT_EQ(ml->files.size(), 1u);
    EXPECT_EQ(ml->tensor_contexts.size(), 1u);
    // Opening by itself creates no tensors, counts no data to load and maps no file. These must
    // still be at their starting values here.
    EXPECT_EQ(ml->created_count, 0);
    EXPECT_EQ(ml->size_data, 0u);
    EXPECT_TRUE(ml->mappings.empty());

    // Recomputes both totals from the fixture instead of fixing them as constants. The elements of
    // a weight are the product of its dimensions, so { 64, 10 } gives 640, and the six weights
    // give 640 + 64 + 4096 + 192 + 640 + 5 = 5637.
    int64_t elements = 0;
    uint64_t bytes = 0;
    for (const auto & t : f.tensors()) {
        bytes += t.data.size();
        int64_t n = 1;
        for (uint64_t e : t.ne) n *= (int64_t) e;
        elements += n;
    }
    EXPECT_EQ(ml->element_total, elements);
    EXPECT_EQ(ml->byte_total, bytes);

    std::vector<std::string> names;
    for (const auto & t : f.tensors()) names.push_back(t.name);
    expect_index_matches(*ml, f, { names }, { f });

    EXPECT_NE(log.text().find("vemba_model_loader: loaded meta data with 3 key-value pairs and 6 tensors from " + path +
                              " (version ZEKT V3 (latest))\n"),
              std::string::npos);
}

TEST(ModelLoaderOpen, ThreeWaySplitIsOneModel) {
    vk_test::temp_dir dir;
    vk_test::log_capture log;
    const model_fixture f = vk_test::small_model();
    // Two weights per file, named explicitly, so that the expected index below can be built from
    // the same lists that decide what goes into each file.
    const std::vector<std::vector<std::string>> groups = {
        { "token_embd.weight", "blk.0.attn_norm.weight" },
        { "blk.0.attn_q.weight", "blk.0.ffn_up.weight" },
        { "output.weight", "output_norm.weight" },
    };
    const auto paths = f.write_split(dir, "model", groups);
    ASSERT_EQ(paths[0], dir.path() + "/model-00001-of-00003.zekt");
    const auto ml = open(paths[0]);

    EXPECT_EQ(ml->tensor_count, 6);
    EXPECT_EQ(ml->files.size(), 3u);
    EXPECT_EQ(ml->tensor_contexts.size(), 3u);
    // All metadata comes from the first file: its own keys plus the three split keys.
    EXPECT_EQ(ml->kv_count, 6);
    EXPECT_NE(log.text().find("vemba_model_loader: additional 2 ZEKTs metadata loaded.\n"), std::string::npos);

    // Each split's offsets come from that split's own layout.
    std::vector<model_fixture> files;
    // Rebuilds each later split in memory to get its layout. split.no stays 1 for the third file
    // too: only the room the key takes affects where the data starts, and a u16 takes the same
    // room whatever its value.
    for (const auto & g : groups) {
        model_fixture one;
        one.set_u16("split.no", 1).set_u16("split.count", 3).set_i32("split.tensors.count", 6);
        for (const auto & name : g) {
            const auto & t = f.get(name);
            one.add(t.name, t.ne, t.type);
        }
        files.push_back(one);
    }
    // The first file holds the model's metadata too, which moves its data section.
    model_fixture first = f;
    first.set_u16("split.no", 0).set_u16("split.count", 3).set_i32("split.tensors.count", 6);
    // Walks f rather than first, because drop changes the tensor list of first. What remains in
    // first is the full metadata with the two weights of the first group.
    for (const auto & t : f.tensors()) {
        if (t.name != groups[0][0] && t.name != groups[0][1]) first.drop(t.name);
    }
    // Replaces the metadata-poor entry that the loop above made for group 0.
    files[0] = first;
    expect_index_matches(*ml, f, groups, files);
}

TEST(ModelLoaderOpen, SplitCountOfOneOrNoneIsOneFile) {
    vk_test::temp_dir dir;
    vk_test::log_capture log;
    // -1 stands for leaving the key out. The file name looks like the first of three in each
    // round, so the test also shows that the name alone does not make the loader look for more
    // files.
    for (int count : { -1, 0, 1 }) {
        model_fixture f = vk_test::small_model();
        if (count >= 0) f.set_u16("split.count", (uint16_t) count);
        const auto ml = open(f.write(dir, "model-00001-of-00003.zekt"));
        EXPECT_EQ(ml->files.size(), 1u) << count;
        EXPECT_EQ(ml->tensor_count, 6) << count;
    }
}

TEST(ModelLoaderOpen, RefusesFaultyFilesWithTheirMessage) {
    vk_test::temp_dir dir;
    vk_test::log_capture log;
    const model_fixture base = vk_test::small_model();
    // The length of the whole written file, including the padding after the last weight.
    const uint64_t end_of_data = base.bytes().size();

    // One row per fault. The files are written by a function that runs just before its row is
    // opened, so rows may reuse the same file names.
    struct fault {
        const char * what;
        // Writes the files and returns the path to open.
        std::function<std::string()> write;
        // The expected message; "@" stands for the path opened.
        std::string message;
    };
    // Builds a writer that applies one change to a fresh copy of base. mutate is captured by value
    // because the returned function runs after this call has ended, when a reference to the
    // parameter would dangle; dir and base outlive the table.
    const auto single = [&](std::function<void(model_fixture &)> mutate) {
        return [&, mutate]() {
            model_fixture f = base;
            mutate(f);
            return f.write(dir, "model.zekt");
        };
    };
    // The same for a split set. open_no is a zero-based index into the written paths, so 1 opens
    // the second file. With empty groups the fixture divides the weights over three files itself;
    // a row passes groups when it must control which file holds which weight.
    const auto split = [&](std::function<void(model_fixture &)> mutate, int open_no,
                           std::vector<std::vector<std::string>> groups = {}) {
        return [&, mutate, open_no, groups]() {
            model_fixture f = base;
            mutate(f);
            const auto paths = groups.empty() ? f.write_split(dir, "sp", 3)
                                              : f.write_split(dir, "sp", groups);
            return paths[open_no];
        };
    };
    const auto none = [](model_fixture &) {};

    const fault faults[] = {
        { "missing file", [&]() { return dir.path() + "/absent.zekt"; },
          "vemba_model_loader: failed to load model from @\n" },
        { "truncated header", single([](model_fixture & f) { f.truncate_at(20); }),
          "vemba_model_loader: failed to load model from @\n" },
        { "data cut short", single([&](model_fixture & f) { f.truncate_at(end_of_data - 20); }),
          "tensor 'output_norm.weight' data is not within the file bounds, model is corrupted or incomplete" },
        { "data cut right after the last byte", single([&](model_fixture & f) {
              // Ends the file one byte before the end of output_norm.weight, the smallest loss of
              // data there can be. DataEndingAtTheEndOfTheFileIsWhole keeps that byte and must
              // load, so the two together pin the exact limit.
              f.truncate_at(f.data_offset() + f.offset_of("output_norm.weight") + f.get("output_norm.weight").data.size() - 1);
          }),
          "tensor 'output_norm.weight' data is not within the file bounds, model is corrupted or incomplete" },
        { "offset past the data", single([](model_fixture & f) { f.patch_offset("output_norm.weight", 1u << 20); }),
          "vemba_model_loader: failed to load model from @\n" },
        { "wrapping offset", single([](model_fixture & f) { f.patch_offset("output_norm.weight", UINT64_MAX - 7); }),
          "vemba_model_loader: failed to load model from @\n" },
        { "architecture of the wrong type", single([](model_fixture & f) { f.set_u32("general.architecture", 1); }),
          "key general.architecture has wrong type u32 but expected type str" },
        { "file type of the wrong type", single([](model_fixture & f) { f.set_str("general.file_type", "q8"); }),
          "key general.file_type has wrong type str but expected type u32" },
        { "split count of the wrong type", single([](model_fixture & f) { f.set_u32("split.count", 2); }),
          "key split.count has wrong type u32 but expected type u16" },
        { "split number missing", single([](model_fixture & f) { f.set_u16("split.count", 2); }),
          "key not found in model: split.no" },
        { "split set under a plain name", single([](model_fixture & f) {
              f.set_u16("split.count", 2).set_u16("split.no", 0).set_i32("split.tensors.count", 6);
          }),
          "invalid split file: @" },
        { "opened through the second split", split(none, 1),
          "illegal split file: 1, model must be loaded with the first split" },
        { "a split missing", [&]() {
              // The first file stays intact and is the one opened. The message must name the third
              // file instead, which is why this row spells out the path and does not use "@".
              const auto paths = base.write_split(dir, "gone", 3);
              remove(paths[2].c_str());
              return paths[0];
          },
          "vemba_model_loader: failed to load ZEKT split from " + dir.path() + "/gone-00003-of-00003.zekt\n" },
        { "a split cut short", [&]() {
              const auto paths = base.write_split(dir, "cut", 3);
              // Shortens the second file in place to 300 bytes. That leaves enough for its
              // metadata to be read, so the load gets as far as the bounds check and fails on the
              // first weight of that split.
              FILE * f = fopen(paths[1].c_str(), "r+b");
              // EXPECT is needed here, as ASSERT returns without a value and would not compile in
              // a lambda that returns a string.
              EXPECT_EQ(ftruncate(fileno(f), 300), 0);
              fclose(f);
              return paths[0];
          },
          "tensor 'blk.0.attn_q.weight' data is not within the file bounds, model is corrupted or incomplete" },
        { "tensor count mismatch", split([](model_fixture & f) { f.set_i32("split.tensors.count", 7); }, 0),
          "corrupted model: 7 tensors expected but 6 found" },
        { "tensor count missing", split([](model_fixture & f) { f.omit_split_key("split.tensors.count"); }, 0),
          "key not found in model: split.tensors.count" },
        { "tensor count of the wrong type", split([](model_fixture & f) { f.set_raw("split.tensors.count", 4, { 6, 0, 0, 0 }); }, 0),
          "key split.tensors.count has wrong type u32 but expected type i32" },
        { "the same tensor in two splits",
          split(none, 0, { { "token_embd.weight", "output.weight" }, { "blk.0.attn_norm.weight", "blk.0.attn_q.weight" },
                           { "blk.0.ffn_up.weight", "output.weight", "output_norm.weight" } }),
          "invalid model: tensor 'output.weight' is duplicated" },
    };
    for (const fault & c : faults) {
        const std::string path = c.write();
        std::string want = c.message;
        // Only the first "@" is replaced, so a message can mention the opened path once.
        if (const size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
        // The whole message is compared, not a part of it, so any rewording in the loader has to
        // be repeated in the table. If nothing is thrown, error_of records a failure and returns
        // an empty string.
        EXPECT_EQ(error_of([&] { open(path); }), want) << c.what;
    }
}

TEST(ModelLoaderOpen, DataEndingAtTheEndOfTheFileIsWhole) {
    vk_test::temp_dir dir;
    vk_test::log_capture log;
    model_fixture f = vk_test::small_model();
    // The end of the last weight's data, before the padding. output_norm.weight is added last in
    // small_model, so nothing but padding follows it.
    const uint64_t end = f.data_offset() + f.offset_of("output_norm.weight") + f.get("output_norm.weight").data.size();
    ASSERT_LT(end, f.bytes().size()) << "the last tensor must be followed by padding for this test";
    f.truncate_at(end);
    EXPECT_EQ(open(f.write(dir, "model.zekt"))->tensor_count, 6);
}

TEST(ModelLoaderOpen, WeightBoundsAreComputedWithoutWrapping) {
    // In the wrapping rows a plain sum would come out small and look valid. For example 32 +
    // (UINT64_MAX - 40) is UINT64_MAX - 8, which still fits, but adding 16 wraps round to 7. The
    // check has to compare against the space left instead of adding first.
    const struct {
        uint64_t data, offset, size, file;
        bool within;
    } cases[] = {
        { 32, 0, 64, 96, true },                         // ends exactly at the end of the file
        { 32, 0, 65, 96, false },
        { 32, 64, 0, 96, true },                         // empty at the very end
        { 32, 65, 0, 96, false },                        // empty past the end
        { 32, UINT64_MAX - 31, 0, UINT64_MAX, false },   // data + offset wraps to 0
        { 32, UINT64_MAX - 40, 16, UINT64_MAX, false },  // start fits, start + size wraps
        { 0, 16, UINT64_MAX - 8, UINT64_MAX, false },    // start + size wraps below start
    };
    for (const auto & c : cases) {
        EXPECT_EQ(vemba_weight_within_file(c.data, c.offset, c.size, c.file), c.within)
            << c.data << " + " << c.offset << " + " << c.size << " in " << c.file;
    }
}

TEST(ModelLoaderOpen, GuessesTheFileTypeFromTheMajorityOfWeights) {
    vk_test::temp_dir dir;
    // The expected value is the guessed bit, 1024, plus the number of the file type. On a tie the
    // type that reached the top count first wins, so the order within a row matters. No weights,
    // or a winner with no matching file type, leaves 1024 alone.
    const struct {
        std::vector<tezo_type> types;
        int32_t file_type;
        const char * warning;
    } cases[] = {
        { {}, 1024, nullptr },
        { { TEZO_TYPE_F16, TEZO_TYPE_Q4_0, TEZO_TYPE_F16, TEZO_TYPE_Q4_0 }, 1025, nullptr },  // F16 reached 2 first
        { { TEZO_TYPE_F16, TEZO_TYPE_Q4_0, TEZO_TYPE_Q4_0, TEZO_TYPE_F16 }, 1026, nullptr },  // Q4_0 reached 2 first
        { { TEZO_TYPE_F32, TEZO_TYPE_Q8_0, TEZO_TYPE_Q8_0 }, 1024 + 7, nullptr },
        { { TEZO_TYPE_Q3_K }, 1024 + 12, nullptr },
        { { TEZO_TYPE_BF16 }, 1024 + 32, nullptr },
        { { TEZO_TYPE_Q8_K }, 1024, "vemba_model_loader: unknown type q8_K\n" },
        { { TEZO_TYPE_I32, TEZO_TYPE_F16 }, 1024, "vemba_model_loader: unknown type i32\n" },
    };
    for (const auto & c : cases) {
        // A fresh capture for each case, so that a warning logged by an earlier row cannot satisfy
        // a later one.
        vk_test::log_capture log;
        model_fixture f;
        for (size_t i = 0; i < c.types.size(); i++) {
            f.add("t" + std::to_string(i), { 256 }, c.types[i]);
        }
        const auto ml = open(f.write(dir, "model.zekt"));
        EXPECT_EQ((int32_t) ml->file_type, c.file_type) << c.types.size();
        if (c.warning != nullptr) {
            EXPECT_NE(log.text().find(c.warning), std::string::npos) << c.warning;
        }
    }

    // A file that states its type is taken at its word, without the guessed bit.
    vk_test::log_capture log;
    model_fixture f;
    f.set_u32("general.file_type", 15).add("t", { 256 }, TEZO_TYPE_F16);
    EXPECT_EQ((int32_t) open(f.write(dir, "typed.zekt"))->file_type, 15);
}

TEST(ModelLoaderOpen, DumpsMetadataWithLongValuesCut) {
    vk_test::temp_dir dir;
    vk_test::log_capture log;
    model_fixture f;
    // Values of 40 and 41 characters sit on either side of the cut. The first prints whole; the
    // second keeps 37 characters and gets "...", which brings it back to 40.
    f.set_str("forty", std::string(40, 'a'))
        .set_str("forty.one", std::string(41, 'b'))
        .set_str("lines", "one\ntwo")
        .set_arr_str("tokens", { "x", "y", "z" })
        .set_f32("eps", 1e-5f)
        .add("t", { 4 }, TEZO_TYPE_F32)
        .add("u", { 4 }, TEZO_TYPE_F32);
    open(f.write(dir, "model.zekt"));
    const std::string text = log.text();

    char line[256];
    const auto has = [&](const std::string & expected) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
    };
    has("vemba_model_loader: Dumping metadata keys/values. Note: KV overrides do not apply in this output.\n");
    // The expected lines are built with the column widths written out here, so the padding is
    // checked as well. The first number is the key's position in the file, which follows the order
    // of the set calls above.
    snprintf(line, sizeof(line), "vemba_model_loader: - kv %3d: %42s %-16s = %s\n", 0, "forty", "str", std::string(40, 'a').c_str());
    has(line);
    snprintf(line, sizeof(line), "vemba_model_loader: - kv %3d: %42s %-16s = %s...\n", 1, "forty.one", "str", std::string(37, 'b').c_str());
    has(line);
    snprintf(line, sizeof(line), "vemba_model_loader: - kv %3d: %42s %-16s = %s\n", 2, "lines", "str", "one\\ntwo");
    has(line);
    snprintf(line, sizeof(line), "vemba_model_loader: - kv %3d: %42s %-16s = %s\n", 3, "tokens", "arr[str,3]", "[\"x\", \"y\", \"z\"]");
    has(line);
    snprintf(line, sizeof(line), "vemba_model_loader: - kv %3d: %42s %-16s = %s\n", 4, "eps", "f32", "0.000010");
    has(line);
    has("vemba_model_loader: - type  f32:    2 tensors\n");
    EXPECT_EQ(text.find("- tensor"), std::string::npos) << "per-weight lines need VEMBA_TRACE";
}

TEST(ModelLoaderOpen, TraceAddsWeightAndSplitLines) {
    vk_test::temp_dir dir;
    vk_test::log_capture log;
    const auto paths = vk_test::small_model().write_split(dir, "tr", 3);
    // The variable has to be set while the loader is being constructed. It is removed straight
    // afterwards because the environment belongs to the whole process, and
    // DumpsMetadataWithLongValuesCut requires that no per-weight lines appear.
    setenv("VEMBA_TRACE", "1", 1);
    open(paths[0]);
    unsetenv("VEMBA_TRACE");
    const std::string text = log.text();
    EXPECT_NE(text.find("vemba_model_loader: loading additional 2 ZEKTs\n"), std::string::npos);
    char line[256];
    // output_norm.weight is the sixth weight and lies in the third file, so with zero-based
    // numbers it shows as tensor 5, split 2. Its single dimension of 5 is filled up with ones to
    // four.
    snprintf(line, sizeof(line), "vemba_model_loader: - tensor %4d, split %2d: %32s %-8s [ %s ]\n", 5, 2,
             "output_norm.weight", "f32", "    5,     1,     1,     1");
    EXPECT_NE(text.find(line), std::string::npos) << text;
}
