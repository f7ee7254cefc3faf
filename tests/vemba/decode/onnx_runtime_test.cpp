// The factory model through ONNX Runtime as the prompt and decoding benchmark runs the large ones
// (bench/onnx_compare_bench.cpp): exported by bench/onnx_export.py with past keys and values and
// run by bench/onnx/ort_run.js. The prompt's last logits, those of the first decoded step (which
// reads both engines' caches) and the greedy tokens agree with vembakit's. Skipped where PyTorch
// or the pinned ONNX Runtime (scripts/setup.sh) is not installed.
#include "support/run_command.h"
#include "vemba/decode/decode_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool exists(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// max |got - want| / max |want| over one row.
double relative_diff(const float * got, const float * want, size_t n) {
    double err = 0, scale = 0;
    for (size_t i = 0; i < n; i++) {
        err = std::max(err, (double) std::fabs(got[i] - want[i]));
        scale = std::max(scale, (double) std::fabs(want[i]));
    }
    return err / scale;
}

TEST(OnnxRuntime, TheFactoryModelsLogitsAgree) {
    const std::string bench = VK_BENCH_DIR;
    if (!exists(bench + "/onnx/node_modules/onnxruntime-node")) {
        GTEST_SKIP() << "ONNX Runtime (bench/onnx) is not installed";
    }
    vk_test::tiny_model_spec spec;  // 2 layers, 64 wide, grouped heads
    vk_test::model_on_disk m(spec);
    ASSERT_NE(m.model, nullptr);
    const std::string onnx = m.dir.path() + "/model.onnx", logits_file = m.dir.path() + "/logits.bin";
    std::string out;
    if (!vk_test::run_command("/usr/bin/python3 '" + bench + "/onnx_export.py' '" + m.path + "' '" + onnx + "' 2>&1", out)) {
        if (out.find("No module named 'torch'") != std::string::npos) GTEST_SKIP() << "PyTorch is not installed";
        FAIL() << "the export failed: " << out;
    }

    const std::vector<vemba_token> prompt = vk_test::random_tokens(40, spec.n_vocab, 5);
    const int steps = 4;
    const nlohmann::json req = { { "prompt", prompt }, { "decode", steps }, { "logits", logits_file } };
    ASSERT_TRUE(vk_test::run_command("printf '%s\\n' '" + req.dump() + "' | node '" + bench + "/onnx/ort_run.js' '" + onnx +
                                         "' 2",
                                     out))
        << out;
    const nlohmann::json answer = nlohmann::json::parse(out.substr(out.find('\n') + 1));
    const std::vector<int> ort_tokens = answer.at("tokens").get<std::vector<int>>();
    std::vector<float> ort_logits(2 * (size_t) spec.n_vocab);
    std::ifstream(logits_file, std::ios::binary)
        .read(reinterpret_cast<char *>(ort_logits.data()), (std::streamsize) (ort_logits.size() * sizeof(float)));

    // vembakit with an f32 cache, as ONNX Runtime keeps its keys and values
    vemba_context_params params = vk_test::small_context_params();
    params.type_k = params.type_v = TEZO_TYPE_F32;
    auto ctx = vk_test::new_quiet_context(m.model.get(), params);
    ASSERT_NE(ctx, nullptr);
    std::vector<vemba_token> p = prompt;
    ASSERT_EQ(vemba_decode(ctx.get(), vemba_batch_get_one(p.data(), (int32_t) p.size(), 0, 0)), 0);
    std::vector<int> tokens;
    for (int s = 0; s < steps; s++) {
        const float * logits = vemba_get_logits_ith(ctx.get(), -1);
        ASSERT_NE(logits, nullptr);
        if (s < 2) {
            // f32 on both sides: the engines' own rounding only, far inside the benchmark's 1e-3
            EXPECT_LE(relative_diff(logits, ort_logits.data() + (size_t) s * spec.n_vocab, spec.n_vocab), 1e-4)
                << (s == 0 ? "the prompt's last logits" : "the first step's logits");
        }
        vemba_token t = (vemba_token) (std::max_element(logits, logits + spec.n_vocab) - logits);
        tokens.push_back(t);
        ASSERT_EQ(vemba_decode(ctx.get(), vemba_batch_get_one(&t, 1, (int32_t) p.size() + s, 0)), 0);
    }
    EXPECT_EQ(tokens, ort_tokens);
}

} // namespace
