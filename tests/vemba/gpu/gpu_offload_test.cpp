// Whole models on the GPU path: with the stand-in device switched on (TEZO_METAL_STANDIN, as a
// user switches it) a model offloads its layers, a context computes on the GPU backend beside
// the CPU, and greedy decoding picks the CPU's tokens; with it off the same runs use the CPU
// alone and nothing is offloaded.
//
// The GPU's products hold activations or tiles in half precision where the CPU rounds them to
// 8 bits or keeps f32, its norms and soft-max sum in other orders and its fused attention keeps
// a half-precision accumulator, so the logits of one step differ by a few thousandths of their
// scale: |gpu - cpu| <= 2e-2 max |cpu| over every step (the largest measured is 8.1e-3, on the
// default model with fused attention; the figures are printed).
#include "context/context.h"
#include "file/mmap.h"
#include "metal/metal_impl.h"
#include "metal/mtl/standin/standin.h"
#include "model/model.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "vemba/context_fixture.h"
#include "vemba/log_capture.h"

#include "tezo-backend.h"
#include "tezo-metal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

using testing::HasSubstr;
using testing::Not;

namespace {

constexpr double kLogitTol = 2e-2;  // of the largest |logit| of the step
constexpr int kSteps = 32;
// Single tokens run with 3 threads, batches with 2: the command-buffer count follows the
// thread count of the last decode.
constexpr uint32_t kThreads = 3;
constexpr uint32_t kThreadsBatch = 2;

// TEZO_METAL_STANDIN set to value (null: unset) for the life of the object, then restored.
class standin_env {
public:
    explicit standin_env(const char * value) {
        const char * old = getenv(kName);
        had_ = old != nullptr;
        if (had_) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(kName, value, 1);
        } else {
            unsetenv(kName);
        }
    }
    ~standin_env() {
        if (had_) {
            setenv(kName, old_.c_str(), 1);
        } else {
            unsetenv(kName);
        }
    }
    standin_env(const standin_env &) = delete;
    standin_env & operator=(const standin_env &) = delete;

private:
    static constexpr const char * kName = tezo::mtl::standin_env_name;
    bool had_ = false;
    std::string old_;
};

// The kernels the stand-in runs for the life of the object, with their counts.
struct kernel_counts {
    std::mutex mutex;
    std::map<std::string, int> counts;  // guarded by mutex

    kernel_counts() {
        tezo::mtl::standin_set_dispatch_observer([this](const tezo::mtl::dispatch_record & r) {
            std::lock_guard<std::mutex> lock(mutex);
            counts[r.kernel]++;
        });
    }
    ~kernel_counts() { tezo::mtl::standin_set_dispatch_observer({}); }
    kernel_counts(const kernel_counts &) = delete;
    kernel_counts & operator=(const kernel_counts &) = delete;
};

struct run_config {
    bool gpu = false;
    int n_gpu_layers = 999;
    bool use_mmap = true;
    bool flash_attn = false;
    tezo_type type_k = TEZO_TYPE_F16;
    tezo_type type_v = TEZO_TYPE_F16;
    // Halfway: drop 4 early positions, shift the later ones back over them and defragment, so
    // that the cache maintenance graphs run too.
    bool shift = false;
};

struct greedy_run {
    std::vector<vemba_token> tokens;         // picked, one per step
    std::vector<std::vector<float>> logits;  // the rows they were picked from
    size_t n_backends = 0;
    bool metal = false;
    int n_cb = 0;      // the GPU's command buffers per graph after the last decode
    int n_splits = 0;  // of the last graph
    bool supports_gpu_offload = false;
    // Where the last layer's query weights are: in a GPU buffer, and inside the mapped file.
    bool last_layer_on_gpu = false;
    bool last_layer_mapped = false;
    std::string log;
    std::map<std::string, int> kernels;  // run by the stand-in
};

vemba_token argmax(const std::vector<float> & row) {
    return (vemba_token) (std::max_element(row.begin(), row.end()) - row.begin());
}

// Loads the model file, decodes the prompt (null: the text's tokens) and then kSteps - 1 greedy
// tokens one at a time.
greedy_run run_greedy(const std::string & path, const std::vector<vemba_token> * prompt, const char * text,
                      const run_config & c) {
    greedy_run r;
    standin_env env(c.gpu ? "apple7" : nullptr);
    kernel_counts kernels;
    vk_test::log_capture log;
    r.supports_gpu_offload = vemba_supports_gpu_offload();
    vemba_model_params mp = vemba_model_default_params();
    mp.progress_callback = vk_test::quiet_progress;
    mp.n_gpu_layers = c.n_gpu_layers;
    mp.use_mmap = c.use_mmap;
    vk_test::model_handle model(vemba_load_model_from_file(path.c_str(), mp));
    if (model == nullptr) {
        ADD_FAILURE() << "the model does not load: " << log.text();
        return r;
    }
    std::vector<vemba_token> next;
    if (prompt != nullptr) {
        next = *prompt;
    } else {
        next.resize(64);
        const int32_t n = vemba_tokenize(model.get(), text, (int32_t) strlen(text), next.data(), 64, true, false);
        if (n <= 0) {
            ADD_FAILURE() << "the prompt does not tokenize: " << log.text();
            return r;
        }
        next.resize((size_t) n);
    }
    vemba_context_params cp = vk_test::small_context_params(128);
    cp.n_threads = kThreads;
    cp.n_threads_batch = kThreadsBatch;
    cp.flash_attn = c.flash_attn;
    cp.type_k = c.type_k;
    cp.type_v = c.type_v;
    vk_test::context_ptr ctx(vemba_new_context_with_model(model.get(), cp));
    if (ctx == nullptr) {
        ADD_FAILURE() << "no context: " << log.text();
        return r;
    }
    r.n_backends = ctx->backends.size();
    r.metal = ctx->backend_metal != nullptr;
    const tezo_tensor * wq = model->layers.back().attn_q_weight;
    r.last_layer_on_gpu = tezo_backend_buffer_get_type(wq->buffer) == tezo_backend_metal_buffer_type();
    for (const auto & m : model->mappings) {
        const char * base = static_cast<const char *>(m->addr);
        const char * data = static_cast<const char *>(wq->data);
        r.last_layer_mapped = r.last_layer_mapped || (data >= base && data < base + m->size);
    }

    const int32_t n_vocab = (int32_t) model->hparams.n_vocab;
    int32_t pos = 0;
    for (int step = 0; step < kSteps; step++) {
        if (c.shift && step == kSteps / 2) {
            EXPECT_TRUE(vemba_kv_cache_seq_rm(ctx.get(), 0, 1, 5));
            vemba_kv_cache_seq_add(ctx.get(), 0, 5, pos, -4);
            vemba_kv_cache_defrag(ctx.get());
            vemba_kv_cache_update(ctx.get());
            pos -= 4;
        }
        vk_test::one_sequence_batch b((int32_t) next.size(), pos, 0, next.data());
        if (vemba_decode(ctx.get(), b.batch) != 0) {
            ADD_FAILURE() << "decode failed at step " << step << ": " << log.text();
            return r;
        }
        pos += (int32_t) next.size();
        const float * l = vemba_get_logits_ith(ctx.get(), (int32_t) next.size() - 1);
        r.logits.emplace_back(l, l + n_vocab);
        r.tokens.push_back(argmax(r.logits.back()));
        next = { r.tokens.back() };
    }
    r.n_splits = tezo_backend_sched_get_n_splits(ctx->sched);
    if (r.metal) {
        r.n_cb = static_cast<const tezo_metal_context *>(ctx->backend_metal->context)->n_cb;
    }
    r.log = log.text();
    std::lock_guard<std::mutex> lock(kernels.mutex);
    r.kernels = kernels.counts;
    return r;
}

// The largest |gpu - cpu| of a step, absolute and relative to the step's largest |cpu|, over all
// steps.
struct logit_difference {
    double absolute = 0.0;
    double relative = 0.0;
};

logit_difference max_difference(const greedy_run & gpu, const greedy_run & cpu) {
    logit_difference worst;
    for (size_t s = 0; s < std::min(gpu.logits.size(), cpu.logits.size()); s++) {
        double diff = 0.0, scale = 0.0;
        for (size_t i = 0; i < cpu.logits[s].size(); i++) {
            diff = std::max(diff, (double) std::fabs(gpu.logits[s][i] - cpu.logits[s][i]));
            scale = std::max(scale, (double) std::fabs(cpu.logits[s][i]));
        }
        worst.absolute = std::max(worst.absolute, diff);
        worst.relative = std::max(worst.relative, diff / scale);
    }
    return worst;
}

int count_of(const greedy_run & r, const std::string & kernel) {
    const auto it = r.kernels.find(kernel);
    return it == r.kernels.end() ? 0 : it->second;
}

int fused_attention_kernels(const greedy_run & r) {
    int n = 0;
    for (const auto & [kernel, count] : r.kernels) {
        n += kernel.rfind("kernel_flash_attn_ext", 0) == 0 ? count : 0;
    }
    return n;
}

// The same run on the CPU alone and with the stand-in on; the GPU run is returned after the
// checks every configuration shares.
greedy_run compare(const std::string & path, const std::vector<vemba_token> * prompt, const char * text,
                   run_config c, int n_layers_total, int n_offloaded, const char * what) {
    c.gpu = false;
    const greedy_run cpu = run_greedy(path, prompt, text, c);
    c.gpu = true;
    greedy_run gpu = run_greedy(path, prompt, text, c);

    // Stand-in off: the CPU alone, nothing offloaded whatever n_gpu_layers asks.
    EXPECT_FALSE(cpu.supports_gpu_offload);
    EXPECT_FALSE(cpu.metal);
    EXPECT_EQ(cpu.n_backends, 1u);
    EXPECT_EQ(cpu.n_splits, 1);
    EXPECT_TRUE(cpu.kernels.empty());
    EXPECT_FALSE(cpu.last_layer_on_gpu);
    EXPECT_EQ(cpu.last_layer_mapped, c.use_mmap);
    EXPECT_THAT(cpu.log, HasSubstr("offloaded 0/" + std::to_string(n_layers_total) + " layers to GPU"));

    // Stand-in on: the GPU first, the CPU last, and the GPU computes.
    EXPECT_TRUE(gpu.supports_gpu_offload);
    EXPECT_TRUE(gpu.metal);
    EXPECT_EQ(gpu.n_backends, 2u);
    EXPECT_EQ(gpu.n_cb, (int) kThreads);
    // The GPU's buffers wrap the mapped file, or hold the weights read into them.
    EXPECT_TRUE(gpu.last_layer_on_gpu);
    EXPECT_EQ(gpu.last_layer_mapped, c.use_mmap);
    EXPECT_THAT(gpu.log, HasSubstr("offloaded " + std::to_string(n_offloaded) + "/" + std::to_string(n_layers_total) +
                                   " layers to GPU"));
    EXPECT_THAT(gpu.log, HasSubstr("Metal compute buffer size"));
    EXPECT_GT(count_of(gpu, "kernel_rms_norm"), 0);

    EXPECT_EQ(cpu.tokens.size(), (size_t) kSteps);
    EXPECT_EQ(gpu.tokens, cpu.tokens);
    const logit_difference d = max_difference(gpu, cpu);
    EXPECT_LE(d.relative, kLogitTol);
    printf("%s: largest logit difference %.3g (%.3g of the step's largest logit), %d splits\n", what, d.absolute,
           d.relative, gpu.n_splits);
    return gpu;
}

// The factory model: heads of 128 (the vector attention kernel for single tokens, the block
// kernel for the prompt), two query heads over one key-value head, f16 matrices, 2 layers.
std::string factory_model(const vk_test::temp_dir & dir) {
    vk_test::tiny_model_spec spec;
    spec.n_embd = 256;
    spec.n_head = 2;
    spec.n_head_kv = 1;
    spec.n_ff = 256;
    spec.n_vocab = 256;
    spec.type = 1;
    spec.seed = 11;
    return vk_test::write_tiny_model(dir, spec);
}

const std::vector<vemba_token> kPrompt = { 1, 17, 42, 99, 200, 3 };

// One configuration of the factory model, with what its GPU run must show besides the CPU's
// tokens.
struct factory_case {
    const char * name;
    run_config config;
    int n_offloaded;  // of 3
    std::function<void(const greedy_run &)> check;
};

run_config with(std::function<void(run_config &)> edit) {
    run_config c;
    edit(c);
    return c;
}

const factory_case kFactoryCases[] = {
    { "AttentionByProductsOverTheMappedFile", {}, 3,
      [](const greedy_run & gpu) {
          EXPECT_GT(count_of(gpu, "kernel_soft_max_f32_4"), 0);
          EXPECT_GT(count_of(gpu, "kernel_mul_mm_f16_f32"), 0);  // the prompt
          EXPECT_GT(count_of(gpu, "kernel_mul_mv_f16_f32_1row"), 0);
          EXPECT_EQ(fused_attention_kernels(gpu), 0);
          EXPECT_EQ(gpu.n_splits, 2);  // the token rows are gathered on the CPU
      } },
    { "FusedAttentionOverWeightsReadIntoGpuBuffers", with([](run_config & c) {
          c.flash_attn = true;
          c.use_mmap = false;
      }),
      3,
      [](const greedy_run & gpu) {
          // The prompt's 6 queries in the block kernel, then one query a step in the vector
          // one, in each of the 2 layers.
          EXPECT_EQ(count_of(gpu, "kernel_flash_attn_ext_f16_h128"), 2);
          EXPECT_EQ(count_of(gpu, "kernel_flash_attn_ext_vec_f16_h128"), 2 * (kSteps - 1));
          EXPECT_EQ(count_of(gpu, "kernel_soft_max_f32_4"), 0);
          EXPECT_EQ(gpu.n_splits, 2);
      } },
    { "FusedAttentionWithACacheShiftAndDefragmentation", with([](run_config & c) {
          c.flash_attn = true;
          c.shift = true;
      }),
      3, [](const greedy_run & gpu) { EXPECT_GT(fused_attention_kernels(gpu), 0); } },
    { "TheLastLayerOnlySplitsBetweenTheBackends", with([](run_config & c) { c.n_gpu_layers = 1; }), 1,
      [](const greedy_run & gpu) {
          EXPECT_GT(gpu.n_splits, 2);
          EXPECT_GT(count_of(gpu, "kernel_mul_mv_f16_f32_1row"), 0);
      } },
    // The fused kernels read f16 caches only: over a q8_0 cache the attention stays on the CPU,
    // which reads it right, and the context says so when it is made.
    { "FusedAttentionOverAQ8Cache", with([](run_config & c) {
          c.flash_attn = true;
          c.type_k = TEZO_TYPE_Q8_0;
          c.type_v = TEZO_TYPE_Q8_0;
      }),
      3,
      [](const greedy_run & gpu) {
          EXPECT_EQ(fused_attention_kernels(gpu), 0);
          EXPECT_GT(gpu.n_splits, 2);
          EXPECT_THAT(gpu.log, HasSubstr("the GPU computes flash attention over F16 caches only: attention over "
                                         "the q8_0 K and q8_0 V cache runs on the CPU"));
      } },
};

void PrintTo(const factory_case & c, std::ostream * os) {
    *os << c.name;
}

class FactoryModelOnTheStandIn : public testing::TestWithParam<factory_case> {};

} // namespace

TEST_P(FactoryModelOnTheStandIn, DecodesTheCpusGreedyTokens) {
    const factory_case & fc = GetParam();
    vk_test::temp_dir dir;
    const std::string path = factory_model(dir);
    const std::string what = std::string("factory model, ") + fc.name;
    fc.check(compare(path, &kPrompt, nullptr, fc.config, 3, fc.n_offloaded, what.c_str()));
}

INSTANTIATE_TEST_SUITE_P(GpuOffload, FactoryModelOnTheStandIn, testing::ValuesIn(kFactoryCases),
                         [](const testing::TestParamInfo<factory_case> & p) { return p.param.name; });

TEST(GpuOffload, TheStandInOffloadsNothingWhenNoLayerIsAsked) {
    vk_test::temp_dir dir;
    const std::string path = factory_model(dir);
    run_config c;
    c.gpu = true;
    c.n_gpu_layers = 0;
    const greedy_run r = run_greedy(path, &kPrompt, nullptr, c);
    EXPECT_TRUE(r.supports_gpu_offload);
    EXPECT_FALSE(r.metal);
    EXPECT_EQ(r.n_backends, 1u);
    EXPECT_TRUE(r.kernels.empty());
    EXPECT_THAT(r.log, HasSubstr("offloaded 0/3 layers to GPU"));
    EXPECT_THAT(r.log, Not(HasSubstr("Metal")));
}

class DefaultModelOnTheStandIn : public testing::TestWithParam<bool> {};  // flash attention

TEST_P(DefaultModelOnTheStandIn, DecodesTheCpusGreedyTokens) {
    const std::string path = std::string(VK_MODELS_DIR) + "/kjv-7m-q8_0.zekt";
    run_config c;
    c.flash_attn = GetParam();
    const greedy_run gpu = compare(path, nullptr, "In the beginning", c, 7, 7,
                                   c.flash_attn ? "default model, fused attention" : "default model");
    EXPECT_GT(count_of(gpu, "kernel_mul_mv_q8_0_f32"), 0);
    EXPECT_GT(count_of(gpu, "kernel_mul_mm_q8_0_f32"), 0);  // the prompt
    // Heads of 64: the block kernel for every query count, in each of the 6 layers.
    EXPECT_EQ(count_of(gpu, "kernel_flash_attn_ext_f16_h64"), c.flash_attn ? 6 * kSteps : 0);
    EXPECT_EQ(gpu.n_splits, 2);
}

INSTANTIATE_TEST_SUITE_P(GpuOffload, DefaultModelOnTheStandIn, testing::Bool(),
                         [](const testing::TestParamInfo<bool> & p) {
                             return p.param ? "FusedAttention" : "AttentionByProducts";
                         });
