// Loading a model file of every architecture through the public entry point: the weights each
// layout requires, the refusals of a missing, misshapen or extra weight, placement by
// n_gpu_layers, the two data routes, experts stored merged or one per tensor, cancellation.
#include "arch/arch.h"
#include "model/model.h"
#include "support/device_buffer.h"
#include "support/temp_dir.h"
#include "vemba/log_capture.h"
#include "vemba/arch_fixtures.h"

#include "gpu_seam.h"
#include "tezo-backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using testing::HasSubstr;
using vk_test::arch_case;
using vk_test::arch_dims;
using vk_test::model_fixture;

namespace {

// Lets unique_ptr release a model through vemba_free_model, so a test that stops at a failed
// ASSERT still frees it. unique_ptr skips the deleter for null, so a refused load needs no special
// handling.
struct model_deleter {
    void operator()(vemba_model * m) const { vemba_free_model(m); }
};
using model_ptr = std::unique_ptr<vemba_model, model_deleter>;

// Answering true lets the load go on, while false cancels it. params_for installs this callback
// because a null one makes the loader print progress dots into the log that the tests search.
bool quiet_progress(float, void *) {
    return true;
}

// Starts from the public defaults, so a field that a test does not set keeps the value an ordinary
// caller gets. Tests that need more, such as locking or overrides, change the returned copy before
// loading.
vemba_model_params params_for(bool mmap, int n_gpu_layers = 0) {
    vemba_model_params p = vemba_model_default_params();
    p.use_mmap          = mmap;
    p.n_gpu_layers      = n_gpu_layers;
    p.progress_callback = quiet_progress;
    return p;
}

struct load_result {
    model_ptr   model;
    std::string log;
};

// Writes the fixture to a fresh directory and loads it through the public entry point. The capture
// begins after the file is written, so the text covers the load alone. A null model is handed back
// rather than asserted on, because the refusal tests need the log that goes with it.
load_result load(const model_fixture & f, const vemba_model_params & params) {
    vk_test::temp_dir dir;
    const std::string path = f.write(dir, "model.zekt");
    vk_test::log_capture logs;
    model_ptr model(vemba_load_model_from_file(path.c_str(), params));
    return {std::move(model), logs.text()};
}

// Copies through the backend instead of reading t->data, because a tensor placed in the test GPU's
// buffer is not in host memory. The same comparison then works for mapped, read and device
// tensors.
std::vector<uint8_t> bytes_of(const tezo_tensor * t) {
    std::vector<uint8_t> out(tezo_nbytes(t));
    tezo_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

// The closing newline makes a match cover the end of the message as well as its beginning. Tests
// that know only the first part of a message build the prefix by hand and leave the newline out.
std::string load_error(const std::string & detail) {
    return "vemba_model_load: error loading model: " + detail + "\n";
}

// Each TEST_P below runs once for every entry of all_arch_cases, so an architecture added to that
// list gets the load, refusal and output tests without further code.
class EveryArchitecture : public testing::TestWithParam<arch_case> {};

// Test names may hold only letters, digits and underscores, so a dash in an architecture name is
// replaced: "a-b" becomes "a_b". Two names that differ only in dash and underscore would collide,
// and the names in a suite must be unique.
std::string case_name(const testing::TestParamInfo<arch_case> & info) {
    std::string name = info.param.arch;
    for (char & ch : name) {
        if (ch == '-') {
            ch = '_';
        }
    }
    return name;
}

} // namespace

TEST_P(EveryArchitecture, LoadsExactlyItsWeights) {
    const arch_case & c = GetParam();
    const model_fixture f = vk_test::arch_fixture(c);
    // Both settings must give the same tensors and bytes. The trace names the setting in a
    // failure, since the assertions themselves look alike in both passes.
    for (bool mmap : {true, false}) {
        SCOPED_TRACE(mmap ? "mapped" : "read");
        load_result r = load(f, params_for(mmap));
        ASSERT_NE(r.model, nullptr) << r.log;
        EXPECT_EQ(r.model->layers.size(), arch_dims::LAYERS);
        // Turns the parsed architecture back into its name, so a file taken for another
        // architecture with a compatible layout would still fail here.
        EXPECT_EQ(llm_arch_name(r.model->arch), c.arch);

        // Every stored weight is a model tensor with the file's bytes.
        for (const std::string & name : vk_test::arch_weight_names(c)) {
            tezo_tensor * t = vemba_get_model_tensor(r.model.get(), name.c_str());
            ASSERT_NE(t, nullptr) << name;
            EXPECT_EQ(bytes_of(t), f.get(name).data) << name;
        }
    }
}

TEST_P(EveryArchitecture, RefusesAMissingAMisshapenAndAnExtraWeight) {
    const arch_case & c = GetParam();
    const model_fixture base = vk_test::arch_fixture(c);
    const std::vector<uint64_t> shape = base.get(c.probe).ne;
    std::vector<uint64_t> wrong = shape;
    // Growing the first dimension by one keeps the number of dimensions, so the refusal comes from
    // the size alone and works for a probe of one dimension as well as for a matrix.
    wrong[0] += 1;
    const size_t n_stored = vk_test::arch_weight_names(c).size();

    // The message is the part after the common "error loading model: " prefix. For the misshapen
    // file it stops at "expected ", because the sizes that follow differ between architectures.
    struct refusal {
        const char *  what;
        model_fixture file;
        std::string   message;
    };
    model_fixture missing = base;
    missing.drop(c.probe);
    model_fixture misshapen = base;
    misshapen.reshape(c.probe, wrong);
    // No layout asks for this name, so every single shape check passes and only the final count
    // exposes it. "Expected" is the number in the file and "got" the number created: a layout of
    // 20 weights reports expected 21, got 20.
    model_fixture extra = base;
    extra.add("blk.0.unknown.weight", {4}, TEZO_TYPE_F32);
    const refusal cases[] = {
        {"missing", missing, "check_tensor_dims: tensor '" + c.probe + "' not found"},
        {"misshapen", misshapen, "check_tensor_dims: tensor '" + c.probe + "' has wrong shape; expected "},
        {"extra", extra, "done_getting_tensors: wrong number of tensors; expected " + std::to_string(n_stored + 1) +
                             ", got " + std::to_string(n_stored)},
    };
    for (const refusal & rc : cases) {
        SCOPED_TRACE(rc.what);
        load_result r = load(rc.file, params_for(true));
        EXPECT_EQ(r.model, nullptr);
        EXPECT_THAT(r.log, HasSubstr("vemba_model_load: error loading model: " + rc.message));
        // The entry point adds its own line after the loader's error. A cancelled load must not
        // have this line, which is how the log tells the two kinds of null apart.
        EXPECT_THAT(r.log, HasSubstr("vemba_load_model_from_file: failed to load model\n"));
    }
}

TEST_P(EveryArchitecture, TiesTheOutputToTheEmbeddingWhereTheLayoutAllows) {
    const arch_case & c = GetParam();
    model_fixture f = vk_test::arch_fixture(c);
    bool stores_output = false;
    for (const std::string & name : vk_test::arch_weight_names(c)) {
        // The comparison binds tighter than |=, so the flag becomes true at the first match and
        // stays true for the remaining names.
        stores_output |= name == "output.weight";
    }
    // Without a stored output weight there is nothing to drop, so the case is reported as skipped
    // instead of passing without having tested anything.
    if (!stores_output) {
        GTEST_SKIP() << "the layout has no output weight of its own";
    }
    f.drop("output.weight");
    load_result r = load(f, params_for(true));
    // The case table says whether a layout may go without its output weight. If it may not, the
    // dropped weight has to be reported like any other missing one, and the checks on the tied
    // tensor do not apply.
    if (!c.output_fallback) {
        EXPECT_EQ(r.model, nullptr);
        EXPECT_THAT(r.log, HasSubstr(load_error("check_tensor_dims: tensor 'output.weight' not found")));
        return;
    }
    ASSERT_NE(r.model, nullptr) << r.log;
    ASSERT_NE(r.model->output_weight, nullptr);
    // The output is a second tensor loaded from the embedding's data, not a pointer to the
    // embedding tensor. That leaves it free to live in another buffer, and it keeps the stored
    // name, as the next line checks.
    EXPECT_NE(r.model->output_weight, r.model->token_embd_weight);
    EXPECT_STREQ(tezo_get_name(r.model->output_weight), "token_embd.weight");
    EXPECT_EQ(bytes_of(r.model->output_weight), f.get("token_embd.weight").data);
    // Counts entries by walking the list, since a lookup by name would give one tensor and hide
    // the second. Both the embedding and the tied output are listed under "token_embd.weight",
    // hence two.
    int listed = 0;
    for (const auto & entry : r.model->tensors_by_name) {
        listed += entry.first == "token_embd.weight";
    }
    EXPECT_EQ(listed, 2);
}

// Tests appear as Model/EveryArchitecture.<test>/<case>, with the last part built by case_name, so
// a single architecture can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Model, EveryArchitecture, testing::ValuesIn(vk_test::all_arch_cases()), case_name);

TEST(ModelLoad, RefusesArchitecturesWithoutALayout) {
    struct refused {
        std::string arch;
        std::string message;
    };
    // Two different refusals: the first two names are accepted as architecture names but end in
    // "unknown architecture", while the last fails when the name itself is parsed, and that
    // message quotes it.
    const refused cases[] = {
        {"gptj", load_error("unknown architecture")},
        {"gptneox", load_error("unknown architecture")},
        {"no-such-arch", load_error("error loading model architecture: unknown model architecture: 'no-such-arch'")},
    };
    for (const refused & rc : cases) {
        SCOPED_TRACE(rc.arch);
        // Starts from the internlm2 case and changes only the architecture name, so the name is
        // the one intended difference from a case that loads.
        arch_case c = vk_test::arch_case_of("internlm2");
        c.arch = rc.arch;
        load_result r = load(vk_test::arch_fixture(c), params_for(true));
        EXPECT_EQ(r.model, nullptr);
        EXPECT_THAT(r.log, HasSubstr(rc.message));
    }
}

TEST(ModelLoad, LayoutRulesBeyondTheTables) {
    // One departure from a standard fixture. The edit is applied to a fresh copy, and the message
    // is matched as the beginning of the error, so a rule may give only the stable part, such as
    // the text of a failed condition.
    struct rule {
        const char *                                 what;
        std::string                                  arch;
        std::function<void(model_fixture &)>         edit;
        std::string                                  message;  // empty: loads
    };
    const rule cases[] = {
        {"phi3 without the fused projection", "phi3",
         [](model_fixture & f) {
             // The fused weight goes from both blocks, and the error names block 0 because its
             // weights are asked for first. Unlike phi2 below, phi3 has no separate projections to
             // fall back on.
             f.drop("blk.0.attn_qkv.weight").drop("blk.1.attn_qkv.weight");
         },
         "check_tensor_dims: tensor 'blk.0.attn_qkv.weight' not found"},
        {"mamba whose inner size is not twice the embedding", "mamba",
         [](model_fixture & f) { f.set_u32("mamba.ssm.inner_size", 3 * arch_dims::E); }, "2 * n_embd == d_inner"},
        {"dbrx without experts", "dbrx",
         [](model_fixture & f) { f.set_u32("dbrx.expert_count", 0).set_u32("dbrx.expert_used_count", 0); },
         "DBRX model cannot have zero experts"},
        {"grok without experts", "grok",
         [](model_fixture & f) { f.set_u32("grok.expert_count", 0).set_u32("grok.expert_used_count", 0); },
         "Grok model cannot have zero experts"},
        {"gemma storing its own output", "gemma",
         [](model_fixture & f) { f.add("output.weight", {arch_dims::E, arch_dims::V}, TEZO_TYPE_F32); },
         "done_getting_tensors: wrong number of tensors"},
        {"key width other than value width", "internlm2",
         [](model_fixture & f) { f.set_u32("internlm2.attention.key_length", 2); }, "n_embd_gqa == n_embd_k_gqa"},
        {"phi2 with separate projections", "phi2",
         [](model_fixture & f) {
             // Replaces the fused projection in both blocks. The query keeps the full width E,
             // while key and value have the narrower width G, and each of the three gets a bias.
             // The load must succeed, which shows that phi2 takes either form.
             for (const char * l : {"0", "1"}) {
                 const std::string b = std::string("blk.") + l + ".";
                 f.drop(b + "attn_qkv.weight").drop(b + "attn_qkv.bias");
                 f.add(b + "attn_q.weight", {arch_dims::E, arch_dims::E}, TEZO_TYPE_F32)
                     .add(b + "attn_q.bias", {arch_dims::E}, TEZO_TYPE_F32)
                     .add(b + "attn_k.weight", {arch_dims::E, arch_dims::G}, TEZO_TYPE_F32)
                     .add(b + "attn_k.bias", {arch_dims::G}, TEZO_TYPE_F32)
                     .add(b + "attn_v.weight", {arch_dims::E, arch_dims::G}, TEZO_TYPE_F32)
                     .add(b + "attn_v.bias", {arch_dims::G}, TEZO_TYPE_F32);
             }
         },
         ""},
        {"vemba with attention biases", "vemba",
         [](model_fixture & f) {
             // Only block 0 gets biases, and only for two of its weights, so each bias has to be
             // optional by itself. If the loader ignored them, the count of created tensors would
             // fall short of the file's and the load would be refused.
             f.add("blk.0.attn_q.bias", {arch_dims::E}, TEZO_TYPE_F32)
                 .add("blk.0.attn_output.bias", {arch_dims::E}, TEZO_TYPE_F32);
         },
         ""},
    };
    // Every rule is loaded with mapping on, and the fixture is rebuilt each time, so an edit made
    // for one rule cannot reach the next.
    for (const rule & rc : cases) {
        SCOPED_TRACE(rc.what);
        model_fixture f = vk_test::arch_fixture(vk_test::arch_case_of(rc.arch));
        rc.edit(f);
        load_result r = load(f, params_for(true));
        if (rc.message.empty()) {
            EXPECT_NE(r.model, nullptr) << r.log;
        } else {
            EXPECT_EQ(r.model, nullptr);
            EXPECT_THAT(r.log, HasSubstr("vemba_model_load: error loading model: " + rc.message));
        }
    }
}

TEST(ModelLoad, ExpertsStoredOnePerTensorAreMergedByteForByte) {
    arch_case c = vk_test::arch_case_of("vemba");
    c.experts = true;
    model_fixture merged = vk_test::arch_fixture(c);
    // Both files start out equal. The loop below removes the plain ffn_gate, ffn_down and ffn_up
    // weights from each and puts the experts back in two forms: one three-dimensional tensor per
    // kind, or X separate matrices per kind.
    model_fixture split = merged;
    const char * kinds[] = {"gate", "down", "up"};
    for (uint32_t i = 0; i < arch_dims::LAYERS; i++) {
        const std::string b = "blk." + std::to_string(i) + ".";
        for (const char * k : kinds) {
            merged.drop(b + "ffn_" + k + ".weight");
            split.drop(b + "ffn_" + k + ".weight");
            // The down weight leads from F back to E, so its dimensions are the reverse of those
            // of gate and up.
            const bool down = std::string(k) == "down";
            const std::vector<uint64_t> ne = down ? std::vector<uint64_t>{arch_dims::F, arch_dims::E}
                                                  : std::vector<uint64_t>{arch_dims::E, arch_dims::F};
            // The expert number is the last and slowest dimension. Each expert therefore fills one
            // unbroken run of bytes, which is what lets separate matrices be loaded into slices of
            // one tensor.
            merged.add(b + "ffn_" + k + "_exps.weight", {ne[0], ne[1], arch_dims::X}, TEZO_TYPE_F32);
            for (uint32_t x = 0; x < arch_dims::X; x++) {
                split.add(b + "ffn_" + k + "." + std::to_string(x) + ".weight", ne, TEZO_TYPE_F32);
            }
        }
        // Stored alike in both files, so the way the experts are stored is the only difference
        // between the two loads.
        merged.add(b + "ffn_gate_inp.weight", {arch_dims::E, arch_dims::X}, TEZO_TYPE_F32);
        split.add(b + "ffn_gate_inp.weight", {arch_dims::E, arch_dims::X}, TEZO_TYPE_F32);
    }

    load_result m = load(merged, params_for(true));
    load_result s = load(split, params_for(true));
    ASSERT_NE(m.model, nullptr) << m.log;
    ASSERT_NE(s.model, nullptr) << s.log;
    for (uint32_t i = 0; i < arch_dims::LAYERS; i++) {
        const vemba_layer & lm = m.model->layers[i];
        const vemba_layer & ls = s.model->layers[i];
        // With experts present the plain field stays null in both models, so code can tell the two
        // kinds of layer apart by which pointer is set.
        EXPECT_EQ(lm.ffn_gate_weight, nullptr);
        EXPECT_EQ(ls.ffn_gate_weight, nullptr);
        ASSERT_NE(lm.ffn_gate_inp_weight, nullptr);
        const tezo_tensor * pairs[][2] = {{lm.ffn_gate_exps_weight, ls.ffn_gate_exps_weight},
                                          {lm.ffn_down_exps_weight, ls.ffn_down_exps_weight},
                                          {lm.ffn_up_exps_weight, ls.ffn_up_exps_weight}};
        for (int k = 0; k < 3; k++) {
            const std::string b = "blk." + std::to_string(i) + ".ffn_" + kinds[k];
            ASSERT_NE(pairs[k][0], nullptr);
            ASSERT_NE(pairs[k][1], nullptr);
            // The loader gives the tensor it builds the name a merged file would have used, though
            // the split file holds no weight of that name. Code that looks tensors up by name sees
            // no difference.
            EXPECT_STREQ(tezo_get_name(pairs[k][1]), (b + "_exps.weight").c_str());
            EXPECT_TRUE(tezo_are_same_layout(pairs[k][0], pairs[k][1]));
            // Each model is compared with its own file, not with the other model, so the two
            // fixtures need not hold equal bytes. The layouts, on the other hand, must agree
            // between the models.
            EXPECT_EQ(bytes_of(pairs[k][0]), merged.get(b + "_exps.weight").data);
            // The merged tensor holds the experts one after another.
            std::vector<uint8_t> joined;
            for (uint32_t x = 0; x < arch_dims::X; x++) {
                const auto & d = split.get(b + "." + std::to_string(x) + ".weight").data;
                joined.insert(joined.end(), d.begin(), d.end());
            }
            EXPECT_EQ(bytes_of(pairs[k][1]), joined);
        }
    }
    // Merged tensors exist in no file: that model cannot be served from the mapping.
    EXPECT_FALSE(m.model->mappings.empty());
    EXPECT_TRUE(s.model->mappings.empty());
}

TEST(ModelLoad, CancellingThroughTheProgressCallbackGivesNull) {
    vemba_model_params p = params_for(true);
    // Refuses at the very first call. A lambda without captures converts to the plain function
    // pointer the parameter needs.
    p.progress_callback = [](float, void *) { return false; };
    load_result r = load(vk_test::arch_fixture(vk_test::arch_case_of("vemba")), p);
    EXPECT_EQ(r.model, nullptr);
    EXPECT_THAT(r.log, HasSubstr("vemba_load_model_from_file: cancelled model load\n"));
    // Cancelling returns null just as an error does, so the log is the only thing that separates
    // them. The failure line must be absent as well as the cancel line present.
    EXPECT_THAT(r.log, testing::Not(HasSubstr("failed to load model")));
}

TEST(ModelLoad, TheDefaultProgressPrintsDots) {
    vemba_model_params p = params_for(false);
    // Null selects the built-in progress output in place of quiet_progress. The test asks for a
    // run of dots and for a dot right before a line end, without fixing how many dots there are.
    p.progress_callback = nullptr;
    load_result r = load(vk_test::arch_fixture(vk_test::arch_case_of("vemba")), p);
    ASSERT_NE(r.model, nullptr) << r.log;
    EXPECT_THAT(r.log, HasSubstr("..."));
    EXPECT_THAT(r.log, HasSubstr(".\n"));
}

TEST(ModelLoad, RemoteServersSplitAtEveryComma) {
    vemba_model_params p = params_for(true);
    // Two commas in a row give an empty entry that is kept: "a:1,,b:2" becomes "a:1", "" and
    // "b:2". The list is recorded on the model in the order given.
    p.rpc_servers = "a:1,,b:2";
    load_result r = load(vk_test::arch_fixture(vk_test::arch_case_of("vemba")), p);
    ASSERT_NE(r.model, nullptr) << r.log;
    EXPECT_EQ(r.model->rpc_servers, (std::vector<std::string>{"a:1", "", "b:2"}));
}

namespace {

// A GPU-like buffer type for placement: non-host memory the loader must copy into.
struct test_gpu {
    vk_test::device_buffer_type device;
    vemba_gpu_hooks             hooks;

    // The hooks are plain function pointers, so their lambdas cannot capture the object and reach
    // it through a static pointer instead. The newest object replaces the older one there, so only
    // one test_gpu should be alive at a time.
    test_gpu() {
        static test_gpu * self = nullptr;
        self = this;
        hooks.buffer_type     = [] { return self->device.get(); };
        // Refuses to wrap any host memory. Tests that place layers on this device therefore have
        // to load with mapping off, except for the one that checks this very failure.
        hooks.buffer_from_ptr = [](void *, size_t, size_t) -> tezo_backend_buffer * { return nullptr; };
        hooks.log_set         = [](tezo_log_callback, void *) {};
        vemba_gpu_install(&hooks);
    }
    // Uninstalls the hooks before the members are destroyed, so later tests do not call into a
    // device that has gone.
    ~test_gpu() { vemba_gpu_install(nullptr); }
};

} // namespace

TEST(ModelLoad, PlacementFollowsTheGpuLayerCount) {
    const int n = (int) arch_dims::LAYERS;
    // Layers are filled from the end. With two layers, n_gpu_layers 1 puts only layer 1 on the
    // GPU, 2 puts both there, and 3 adds the output, which counts as the third layer in the "3/3"
    // of the log. A negative count places nothing.
    struct placement {
        int  n_gpu_layers;
        int  first_gpu_layer;  // n: none
        bool output_on_gpu;
        std::string lines;
    };
    const placement cases[] = {
        {0, n, false, "offloading 0 repeating layers to GPU\nllm_load_tensors: offloaded 0/3 layers to GPU\n"},
        {n, 0, false, "offloading 2 repeating layers to GPU\nllm_load_tensors: offloaded 2/3 layers to GPU\n"},
        {n + 1, 0, true, "offloading 2 repeating layers to GPU\nllm_load_tensors: offloading non-repeating layers "
                         "to GPU\nllm_load_tensors: offloaded 3/3 layers to GPU\n"},
        {1, 1, false, "offloaded 1/3 layers to GPU\n"},
        {-1, n, false, "offloading -1 repeating layers to GPU\n"},
    };
    const model_fixture f = vk_test::arch_fixture(vk_test::arch_case_of("vemba"));
    for (bool with_gpu : {true, false}) {
        // Declared outside the inner loop, so each model of the loop is freed before the device
        // that holds its buffers.
        std::unique_ptr<test_gpu> gpu(with_gpu ? new test_gpu : nullptr);
        tezo_backend_buffer_type * cpu = tezo_backend_cpu_buffer_type();
        // Without a GPU the device type is the CPU type, so the same table holds for both passes
        // and every placement collapses to the CPU.
        tezo_backend_buffer_type * dev = with_gpu ? gpu->device.get() : cpu;
        for (const placement & pc : cases) {
            SCOPED_TRACE(std::string(with_gpu ? "gpu, " : "no gpu, ") + std::to_string(pc.n_gpu_layers));
            // Mapping is off because the test device cannot wrap a mapping; its weights have to be
            // copied in.
            load_result r = load(f, params_for(false, pc.n_gpu_layers));
            ASSERT_NE(r.model, nullptr) << r.log;
            const vemba_model & m = *r.model;
            EXPECT_EQ(m.n_gpu_layers, pc.n_gpu_layers);
            // The token embedding stays on the CPU in every case, even when all three counted
            // layers are offloaded.
            EXPECT_EQ(m.buft_input.buft, cpu);
            EXPECT_EQ(tezo_backend_buffer_get_type(m.token_embd_weight->buffer), cpu);
            EXPECT_EQ(m.buft_output.buft, pc.output_on_gpu ? dev : cpu);
            EXPECT_EQ(tezo_backend_buffer_get_type(m.output_weight->buffer), pc.output_on_gpu ? dev : cpu);
            for (int i = 0; i < n; i++) {
                tezo_backend_buffer_type * want = i >= pc.first_gpu_layer ? dev : cpu;
                EXPECT_EQ(m.buft_layer[i].buft, want) << i;
                EXPECT_EQ(m.buft_layer[i].buft_matrix, want) << i;
                EXPECT_EQ(tezo_backend_buffer_get_type(m.layers[i].attn_q_weight->buffer), want) << i;
                EXPECT_EQ(bytes_of(m.layers[i].attn_q_weight),
                          f.get("blk." + std::to_string(i) + ".attn_q.weight").data);
            }
            if (with_gpu) {
                EXPECT_THAT(r.log, HasSubstr(pc.lines));
            } else {
                // Nothing can be offloaded without a GPU, and the log says so.
                EXPECT_THAT(r.log, HasSubstr("offloaded 0/3 layers to GPU\n"));
            }
            // The tensors are split over two contexts as soon as at least one layer is on the
            // device. With everything on the CPU, or with no GPU at all, a single context is
            // enough.
            EXPECT_EQ(m.ctxs.size(), with_gpu && pc.first_gpu_layer < n ? 2u : 1u);
        }
    }
}

TEST(ModelLoad, MappedBuffersCoverEachFileOfASplitModel) {
    const model_fixture f = vk_test::arch_fixture(vk_test::arch_case_of("qwen2"));
    vk_test::temp_dir dir;
    // Only the first path is passed to the load call; the loader has to find the second file from
    // it.
    const std::vector<std::string> paths = f.write_split(dir, "m", 2);
    for (bool mmap : {true, false}) {
        SCOPED_TRACE(mmap ? "mapped" : "read");
        vk_test::log_capture logs;
        model_ptr m(vemba_load_model_from_file(paths[0].c_str(), params_for(mmap)));
        ASSERT_NE(m, nullptr) << logs.text();
        // One window per file over the mapping, or one allocation for the whole context.
        EXPECT_EQ(m->bufs.size(), mmap ? 2u : 1u);
        EXPECT_EQ(m->mappings.size(), mmap ? 2u : 0u);
        for (const auto & [name, t] : m->tensors_by_name) {
            EXPECT_EQ(bytes_of(t), f.get(name).data) << name;
        }
        EXPECT_THAT(logs.text(), HasSubstr("llm_load_tensors:        CPU buffer size = "));
    }
}

TEST(ModelLoad, AFileAlignedFinerThanBuffersLoadsIntoAllocatedMemory) {
    model_fixture f = vk_test::arch_fixture(vk_test::arch_case_of("vemba"));
    // The file pads its weights to 8 bytes, while a buffer over the mapping needs 32. The guard
    // below confirms that the fixture really produces an offset off that grid, since otherwise the
    // test would prove nothing.
    f.alignment(8);
    // Two biases of 16 bytes: the second one falls off the 32-byte grid.
    f.add("blk.0.attn_k.bias", {arch_dims::G}, TEZO_TYPE_F32).add("blk.0.attn_v.bias", {arch_dims::G}, TEZO_TYPE_F32);
    ASSERT_NE(f.offset_of("blk.0.attn_v.bias") % 32, 0u);
    load_result r = load(f, params_for(true));
    ASSERT_NE(r.model, nullptr) << r.log;
    // Mapping was requested, yet the load succeeds without it. At this level the finer alignment
    // is a reason to fall back to reading, while the loader class used directly refuses to place
    // such data in the mapping.
    EXPECT_TRUE(r.model->mappings.empty());
    for (const auto & [name, t] : r.model->tensors_by_name) {
        EXPECT_EQ(bytes_of(t), f.get(name).data) << name;
    }
}

TEST(ModelLoad, ParametersReachTheLoader) {
    const model_fixture f = vk_test::arch_fixture(vk_test::arch_case_of("vemba"));
    model_fixture bad = f;
    bad.inject("blk.1.attn_q.weight", 3);

    // Only a pointer is passed on, with no count, so the zeroed second element marks the end of
    // the list.
    vemba_model_kv_override overrides[2] = {};
    overrides[0].value_type = VEMBA_KV_OVERRIDE_TYPE_STR;
    strcpy(overrides[0].key, "general.name");
    strcpy(overrides[0].str_value, "renamed");

    // The file is held by reference, so both fixtures must outlive the table. A failed ASSERT
    // inside a check leaves only that lambda, and the remaining cases still run.
    struct params_case {
        const char *                                 what;
        const model_fixture &                        file;
        std::function<void(vemba_model_params &)>    set;
        std::function<void(const load_result &)>     check;
    };
    const params_case cases[] = {
        {"invalid data unchecked", bad, [](vemba_model_params &) {},
         [](const load_result & r) { EXPECT_NE(r.model, nullptr) << r.log; }},
        {"invalid data checked", bad, [](vemba_model_params & p) { p.check_tensors = true; },
         [](const load_result & r) {
             EXPECT_EQ(r.model, nullptr);
             EXPECT_THAT(r.log, HasSubstr("tensor 'blk.1.attn_q.weight' has invalid data"));
         }},
        {"an override", f, [&](vemba_model_params & p) { p.kv_overrides = overrides; },
         [](const load_result & r) {
             ASSERT_NE(r.model, nullptr) << r.log;
             EXPECT_EQ(r.model->name, "renamed");
         }},
        {"locked, read", f, [](vemba_model_params & p) { p.use_mlock = true; p.use_mmap = false; },
         [](const load_result & r) {
             ASSERT_NE(r.model, nullptr) << r.log;
             // Weights that were read lie in allocated buffers, so there is one lock per buffer
             // and none over a mapping. The mapped case is the exact opposite: one lock per
             // mapping and none for buffers.
             EXPECT_EQ(r.model->mlock_bufs.size(), r.model->bufs.size());
             EXPECT_TRUE(r.model->mlock_mmaps.empty());
         }},
        {"locked, mapped", f, [](vemba_model_params & p) { p.use_mlock = true; },
         [](const load_result & r) {
             ASSERT_NE(r.model, nullptr) << r.log;
             EXPECT_TRUE(r.model->mlock_bufs.empty());
             EXPECT_EQ(r.model->mlock_mmaps.size(), r.model->mappings.size());
         }},
    };
    for (const params_case & pc : cases) {
        SCOPED_TRACE(pc.what);
        vemba_model_params p = params_for(true);
        pc.set(p);
        pc.check(load(pc.file, p));
    }
}

TEST(ModelLoad, AGpuThatCannotWrapTheMappingFailsTheLoad) {
    test_gpu gpu;  // its buffer_from_ptr refuses every range
    // 999 is far above the layer count, so all layers and the output go to the GPU. Their data
    // would have to be used from the mapping, which this device refuses to wrap.
    load_result r = load(vk_test::arch_fixture(vk_test::arch_case_of("vemba")), params_for(true, 999));
    EXPECT_EQ(r.model, nullptr);
    EXPECT_THAT(r.log, HasSubstr(load_error("unable to allocate backend metal buffer")));
}

TEST(ModelLoad, AnUnknownTokenizerFailsTheVocabularySizeCheck) {
    model_fixture f = vk_test::arch_fixture(vk_test::arch_case_of("vemba"));
    f.set_str("tokenizer.tezo.model", "morse");
    load_result r = load(f, params_for(true));
    EXPECT_EQ(r.model, nullptr);
    // The unknown name is only logged at first; the load is stopped later by the check of the
    // vocabulary size. Both lines must therefore be in the log.
    EXPECT_THAT(r.log, HasSubstr("llm_load_vocab: unknown tokenizer: 'morse'"));
    EXPECT_THAT(r.log, HasSubstr(load_error("vocab size mismatch")));
}
