// Control vectors: the steered layer's output is the unsteered one plus the direction, exactly,
// in the builders that steer; the others ignore it; a null vector switches it off; the tensors
// are made in each layer's buffer type, and a failed set-up keeps none of them.
#include "vemba/state/state_fixture.h"

#include "support/control_vector_fixture.h"
#include "support/device_buffer.h"

#include <cstring>

namespace vk_test {
namespace {

const std::vector<vemba_token> PROMPT = { 3, 14, 15, 92, 65, 35 };

// Copies the values of the node named want every time it is computed.
struct node_probe {
    std::string        want;
    std::vector<float> values;

    static bool observe(tezo_tensor * t, bool ask, void * user_data) {
        node_probe * p = static_cast<node_probe *>(user_data);
        if (ask) {
            return p->want == t->name;
        }
        p->values.resize((size_t) tezo_nelements(t));
        tezo_backend_tensor_get(t, p->values.data(), 0, p->values.size() * sizeof(float));
        return true;
    }
};

struct steer_case {
    const char * arch;
    bool         steers;
};

class ControlVector : public ::testing::TestWithParam<steer_case> {};

TEST_P(ControlVector, AddsItsDirectionToTheSteeredLayerExactly) {
    tiny_model_spec spec;
    spec.arch = GetParam().arch;
    if (spec.arch == "grok" || spec.arch == "dbrx") {
        spec.n_expert = 4;
        spec.n_expert_used = 2;
    }
    model_handle model = load_tiny_model(spec);
    ASSERT_NE(model, nullptr);
    const int32_t n_embd = (int32_t) spec.n_embd;
    const int32_t last = (int32_t) spec.n_layer - 1;
    node_probe probe{ "l_out-" + std::to_string(last), {} };
    vemba_context_params params = state_params();
    params.cb_eval = node_probe::observe;
    params.cb_eval_user_data = &probe;
    context_ptr ctx = new_quiet_context(model.get(), params);
    ASSERT_NE(ctx, nullptr);

    const auto run = [&](std::vector<float> & layer_out) {
        vemba_kv_cache_clear(ctx.get());
        probe.values.clear();
        std::vector<float> logits = decode_run(ctx.get(), PROMPT, 0);
        layer_out = probe.values;
        return logits;
    };
    std::vector<float> plain_out, steered_out, off_out;
    const std::vector<float> plain = run(plain_out);
    ASSERT_FALSE(plain_out.empty()) << "no node " << probe.want;

    // Directions for layers 1 .. last, as a control-vector file holds them; only the last is on.
    std::vector<float> data;
    for (int32_t il = 1; il <= last; il++) {
        const std::vector<float> row = control_vector_row(il, spec.n_embd);
        data.insert(data.end(), row.begin(), row.end());
    }
    ASSERT_EQ(vemba_control_vector_apply(ctx.get(), data.data(), data.size(), n_embd, last, last), 0);
    const std::vector<float> steered = run(steered_out);
    ASSERT_EQ(steered_out.size(), plain_out.size());
    if (GetParam().steers) {
        const std::vector<float> dir = control_vector_row(last, spec.n_embd);
        size_t bad = 0;
        for (size_t i = 0; i < plain_out.size(); i++) {
            bad += steered_out[i] != plain_out[i] + dir[i % n_embd];
        }
        EXPECT_EQ(bad, 0u);
        EXPECT_NE(steered, plain);
    } else {
        EXPECT_EQ(steered_out, plain_out);
        EXPECT_EQ(steered, plain);
    }

    // Off, and on again over layers the vector leaves alone.
    ASSERT_EQ(vemba_control_vector_apply(ctx.get(), nullptr, 0, n_embd, 0, 0), 0);
    EXPECT_EQ(run(off_out), plain);
    ASSERT_EQ(vemba_control_vector_apply(ctx.get(), data.data(), data.size(), n_embd, last + 1, last + 5), 0);
    EXPECT_EQ(run(off_out), plain);
}

INSTANTIATE_TEST_SUITE_P(Builders, ControlVector,
                         ::testing::Values(steer_case{ "vemba", true }, steer_case{ "olmo", true },
                                           steer_case{ "grok", true }, steer_case{ "dbrx", true },
                                           steer_case{ "gpt2", false }, steer_case{ "falcon", false }),
                         [](const ::testing::TestParamInfo<steer_case> & p) { return std::string(p.param.arch); });

TEST(ControlVectorApply, WidthMismatchAndShortDataAreHandledAsDecided) {
    tiny_model_spec spec;
    spec.n_layer = 3;
    model_handle model = load_tiny_model(spec);
    ASSERT_NE(model, nullptr);
    context_ptr ctx = new_quiet_context(model.get(), state_params());
    std::vector<float> data = control_vector_row(1, spec.n_embd);
    {
        log_capture log;
        EXPECT_EQ(vemba_control_vector_apply(ctx.get(), data.data(), data.size(), 63, 1, 2), 1);
        EXPECT_NE(log.text().find("control vector n_embd does not match model"), std::string::npos);
    }
    EXPECT_TRUE(ctx->cvec.tensors.empty());
    EXPECT_EQ(ctx->cvec.layer_start, -1);

    // Data for layer 1 only: layer 2 keeps its zero direction.
    ASSERT_EQ(vemba_control_vector_apply(ctx.get(), data.data(), data.size(), (int32_t) spec.n_embd, 1, 2), 0);
    ASSERT_EQ(ctx->cvec.tensors.size(), 3u);
    EXPECT_EQ(ctx->cvec.tensors[0], nullptr);
    std::vector<float> got(spec.n_embd);
    tezo_backend_tensor_get(ctx->cvec.tensors[1], got.data(), 0, got.size() * sizeof(float));
    EXPECT_EQ(got, data);
    tezo_backend_tensor_get(ctx->cvec.tensors[2], got.data(), 0, got.size() * sizeof(float));
    EXPECT_EQ(got, std::vector<float>(spec.n_embd, 0.0f));
}

TEST(ControlVectorApply, BufferTypesOfOneLayerWorkAndAFailedSetUpKeepsNothing) {
    tiny_model_spec spec;
    spec.n_layer = 3;
    model_handle model = load_tiny_model(spec);
    ASSERT_NE(model, nullptr);
    tezo_backend_buffer_type * cpu = model->buft_layer[0].buft;
    const std::vector<float> data(2 * spec.n_embd, 0.25f);
    const int32_t n_embd = (int32_t) spec.n_embd;

    // Layer 0, which gets no direction, alone in its buffer type.
    {
        device_buffer_type device;
        context_ptr ctx = new_quiet_context(model.get(), state_params());
        model->buft_layer[0].buft = device.get();
        EXPECT_EQ(vemba_control_vector_apply(ctx.get(), data.data(), data.size(), n_embd, 1, 2), 0);
        model->buft_layer[0].buft = cpu;
        EXPECT_EQ(device.calls.allocs, 0);
        EXPECT_EQ(ctx->cvec.bufs.size(), 1u);
    }
    // A steered layer alone in its buffer type gets a buffer of that type.
    {
        device_buffer_type device;
        context_ptr ctx = new_quiet_context(model.get(), state_params());
        model->buft_layer[2].buft = device.get();
        EXPECT_EQ(vemba_control_vector_apply(ctx.get(), data.data(), data.size(), n_embd, 1, 2), 0);
        model->buft_layer[2].buft = cpu;
        EXPECT_EQ(device.calls.allocs, 1);
        ASSERT_EQ(ctx->cvec.bufs.size(), 2u);
        EXPECT_EQ(tezo_backend_buffer_get_type(ctx->cvec.tensors[2]->buffer), device.get());
        ctx.reset();  // its buffers go before their type
    }
    // An allocation that fails leaves no tensor behind; the next call sets up afresh.
    {
        device_options opt;
        opt.fail_alloc_at = 0;
        device_buffer_type device(opt);
        context_ptr ctx = new_quiet_context(model.get(), state_params());
        model->buft_layer[2].buft = device.get();
        log_capture log;
        EXPECT_EQ(vemba_control_vector_apply(ctx.get(), data.data(), data.size(), n_embd, 1, 2), 1);
        model->buft_layer[2].buft = cpu;
        EXPECT_NE(log.text().find("vemba_control_vector_init: failed to allocate buffer for control vector"),
                  std::string::npos);
        EXPECT_TRUE(ctx->cvec.tensors.empty());
        EXPECT_TRUE(ctx->cvec.ctxs.empty());
        EXPECT_TRUE(ctx->cvec.bufs.empty());
        EXPECT_EQ(vemba_control_vector_apply(ctx.get(), data.data(), data.size(), n_embd, 1, 2), 0);
        for (size_t il = 1; il < ctx->cvec.tensors.size(); il++) {
            EXPECT_NE(ctx->cvec.tensors[il]->buffer, nullptr);
        }
        EXPECT_EQ(decode_run(ctx.get(), PROMPT, 0).size(), spec.n_vocab);
    }
}

} // namespace
} // namespace vk_test
