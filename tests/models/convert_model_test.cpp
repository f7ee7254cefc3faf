// The converter that writes the shipped model: what it stores for each type, and its refusals of
// bad input (a message, exit status 1, no output file).
#include "support/temp_dir.h"
#include "tezo-quants.h"
#include "zekt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// Builds a small manifest and a raw float file in a temporary directory, runs the converter on
// them as a child process, and judges it by its exit status, its captured stderr and the file it
// leaves. The base manifest and the 197 ramp values belong together: tensor offsets count floats,
// and the three tensors use up 128 + 64 + 5 values exactly. One test reads the output back through
// zekt and compares it with the library's own conversions. The other spoils one thing at a time
// and expects a refusal.
struct run_result {
    int         status;
    std::string err;
};

// The command goes through the shell, so the paths must not contain a single quote. Each run in
// the same directory overwrites stderr.txt, which leaves only the latest run's messages in the
// result.
run_result run_converter(const std::string & dir, const std::string & manifest, const std::string & weights,
                         const std::string & out) {
    const std::string err_path = dir + "/stderr.txt";
    const std::string cmd = std::string(VK_CONVERT_MODEL) + " '" + manifest + "' '" + weights + "' '" + out +
                            "' 2>'" + err_path + "'";
    const int rc = std::system(cmd.c_str());
    std::ifstream in(err_path);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // std::system returns a wait status, not an exit code. A run that did not exit normally
    // becomes -1, which matches neither of the statuses the tests expect, 0 and 1.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, err};
}

void write_text(const std::string & path, const std::string & text) {
    // The unnamed stream dies at the end of the statement, which flushes and closes the file
    // before the converter opens it.
    std::ofstream(path, std::ios::binary) << text;
}

void write_floats(const std::string & path, const std::vector<float> & v) {
    std::ofstream(path, std::ios::binary).write((const char *) v.data(), (std::streamsize) (v.size() * sizeof(float)));
}

bool exists(const std::string & path) {
    return std::ifstream(path).good();
}

std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        // The cast to int comes before the subtraction because size_t would wrap below zero. 37
        // and 101 share no factor, so 101 successive values all differ, between -0.5 and 0.5: i =
        // 1 gives -0.13, i = 3 gives 111 % 101 - 50 = -40, so -0.40. A tensor read from a wrong
        // offset therefore shows up.
        v[i] = 0.01f * (float) ((int) (i * 37 % 101) - 50);
    }
    return v;
}

// RefusesBadInput edits these records by index, so their order matters: metadata 0 and 1 are the
// architecture and the block count, tensors 0, 1 and 2 are m, h and n. Shapes give the row length
// first.
json good_manifest() {
    return {
        {"metadata", {{{"key", "general.architecture"}, {"type", "str"}, {"value", "vemba"}},
                      {{"key", "vemba.block_count"}, {"type", "u32"}, {"value", 1}},
                      {{"key", "vemba.attention.layer_norm_rms_epsilon"}, {"type", "f32"}, {"value", 1e-5}},
                      {{"key", "tokenizer.tezo.add_bos_token"}, {"type", "bool"}, {"value", true}},
                      {{"key", "tokenizer.tezo.tokens"}, {"type", "arr_str"}, {"value", {"a", "\u0120b"}}},
                      {{"key", "tokenizer.tezo.token_type"}, {"type", "arr_i32"}, {"value", {1, 3}}}}},
        {"tensors", {{{"name", "m"}, {"shape", {64, 2}}, {"type", "q8_0"}, {"offset", 0}},
                     {{"name", "h"}, {"shape", {32, 2}}, {"type", "f16"}, {"offset", 128}},
                     {{"name", "n"}, {"shape", {5}}, {"type", "f32"}, {"offset", 192}}}},
    };
}

TEST(ConvertModel, StoresEachTypeAsTheLibraryDoes) {
    vk_test::temp_dir dir;
    const std::vector<float> values = ramp(197);
    write_text(dir.path() + "/m.json", good_manifest().dump());
    write_floats(dir.path() + "/w.f32", values);
    const std::string out = dir.path() + "/out.zekt";
    const run_result r = run_converter(dir.path(), dir.path() + "/m.json", dir.path() + "/w.f32", out);
    ASSERT_EQ(r.status, 0) << r.err;

    tezo_context * data = nullptr;
    // With false and a context pointer the tensor data is loaded too, into a second context that
    // the test must free beside z.
    zekt_context * z = zekt_init_from_file(out.c_str(), {false, &data});
    ASSERT_NE(z, nullptr);
    EXPECT_STREQ(zekt_get_val_str(z, zekt_find_key(z, "general.architecture")), "vemba");
    EXPECT_EQ(zekt_get_val_u32(z, zekt_find_key(z, "vemba.block_count")), 1u);
    EXPECT_FLOAT_EQ(zekt_get_val_f32(z, zekt_find_key(z, "vemba.attention.layer_norm_rms_epsilon")), 1e-5f);
    EXPECT_TRUE(zekt_get_val_bool(z, zekt_find_key(z, "tokenizer.tezo.add_bos_token")));
    const int tokens = zekt_find_key(z, "tokenizer.tezo.tokens");
    ASSERT_EQ(zekt_get_arr_n(z, tokens), 2);
    EXPECT_STREQ(zekt_get_arr_str(z, tokens, 1), "\u0120b");
    const int types = zekt_find_key(z, "tokenizer.tezo.token_type");
    EXPECT_EQ(((const int32_t *) zekt_get_arr_data(z, types))[1], 3);

    const tezo_tensor * m = tezo_get_tensor(data, "m");
    ASSERT_EQ(m->type, TEZO_TYPE_Q8_0);
    EXPECT_EQ(m->ne[0], 64);
    EXPECT_EQ(m->ne[1], 2);
    // 128 values make four blocks of 32. Each row of 64 is two whole blocks, so quantizing both
    // rows in one call gives the same bytes as row by row.
    std::vector<block_q8_0> want(4);
    quantize_row_q8_0_reference(values.data(), want.data(), 128);
    EXPECT_EQ(std::memcmp(m->data, want.data(), sizeof(block_q8_0) * want.size()), 0);

    const tezo_tensor * h = tezo_get_tensor(data, "h");
    ASSERT_EQ(h->type, TEZO_TYPE_F16);
    for (int i = 0; i < 64; i++) {
        // Compares the stored half-precision bits, not rounded values; h starts at float 128,
        // right behind m.
        EXPECT_EQ(((const tezo_fp16_t *) h->data)[i], tezo_fp32_to_fp16(values[128 + i])) << i;
    }
    const tezo_tensor * n = tezo_get_tensor(data, "n");
    ASSERT_EQ(n->type, TEZO_TYPE_F32);
    EXPECT_EQ(std::memcmp(n->data, values.data() + 192, 5 * sizeof(float)), 0);
    zekt_free(z);
    tezo_free(data);
}

TEST(ConvertModel, RefusesBadInput) {
    struct bad_case {
        const char * what;
        void (*edit)(json &);
        const char * message;
    };
    // The numbers sit just past a limit. Offset 193 plus 5 values ends at 198 of 197. Shape 48 x 2
    // has 96 values, three blocks in total, yet each row is one and a half, so the rule is per
    // row. 1 x 1 x 5 still holds five values and only its rank is wrong. 1 << 33 needs more than
    // 32 bits.
    const bad_case cases[] = {
        {"tensor past the data", [](json & j) { j["tensors"][2]["offset"] = 193; }, "n: lies outside"},
        {"negative offset", [](json & j) { j["tensors"][0]["offset"] = -1; }, "m: lies outside"},
        {"partial block", [](json & j) { j["tensors"][0]["shape"] = {48, 2}; }, "do not fill whole blocks of q8_0"},
        {"unknown tensor type", [](json & j) { j["tensors"][1]["type"] = "q4_k"; }, "unknown tensor type 'q4_k'"},
        {"three extents", [](json & j) { j["tensors"][2]["shape"] = {1, 1, 5}; }, "n: expected one or two extents"},
        {"zero extent", [](json & j) { j["tensors"][2]["shape"] = {0}; }, "n: extents must be positive"},
        {"unknown value type", [](json & j) { j["metadata"][1]["type"] = "u128"; }, "unknown type 'u128'"},
        {"u32 out of range", [](json & j) { j["metadata"][1]["value"] = 1ll << 33; }, "unsigned 32-bit"},
        {"record without value", [](json & j) { j["metadata"][0].erase("value"); }, "needs key, type and value"},
        {"no tensor list", [](json & j) { j.erase("tensors"); }, "convert_model:"},
    };
    for (const bad_case & c : cases) {
        // A fresh directory for each case keeps an output file from one case out of the next one's
        // check.
        vk_test::temp_dir dir;
        json j = good_manifest();
        c.edit(j);
        write_text(dir.path() + "/m.json", j.dump());
        write_floats(dir.path() + "/w.f32", ramp(197));
        const std::string out = dir.path() + "/out.zekt";
        const run_result r = run_converter(dir.path(), dir.path() + "/m.json", dir.path() + "/w.f32", out);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_FALSE(exists(out)) << c.what;
    }

    vk_test::temp_dir dir;
    const std::string out = dir.path() + "/out.zekt";
    write_text(dir.path() + "/m.json", "{ not json");
    write_floats(dir.path() + "/w.f32", ramp(197));
    run_result r = run_converter(dir.path(), dir.path() + "/m.json", dir.path() + "/w.f32", out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("m.json: "), std::string::npos) << r.err;

    // The manifest is made valid again, so that only the weights file can be the cause of the next
    // two refusals.
    write_text(dir.path() + "/m.json", good_manifest().dump());
    r = run_converter(dir.path(), dir.path() + "/m.json", dir.path() + "/missing.f32", out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;

    // Three bytes cannot be split into four-byte floats.
    write_text(dir.path() + "/odd.f32", "abc");
    r = run_converter(dir.path(), dir.path() + "/m.json", dir.path() + "/odd.f32", out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("whole number of f32 values"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(out));
}

} // namespace
