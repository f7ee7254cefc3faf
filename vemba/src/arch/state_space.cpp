// The state-space architecture mamba: a selective-scan block in place of attention and the
// feed-forward network.
#include "arch/arch.h"
#include "arch/weight_builder.h"

#include <stdexcept>

namespace {

// Rows are created in the order written: it fixes which missing tensor a failed load names first.
void create_mamba(llm_weight_builder & b) {
    const vemba_hparams & hp = b.model.hparams;
    // The graph supports only this expansion; anything else is a file this system cannot run,
    // refused as a load error rather than stopping the process.
    if (2 * hp.n_embd != hp.ssm_d_inner) {
        // With n_embd 768 only a d_inner of 1536 passes. The throw comes before the first tensor
        // is created, so a refused file leaves nothing half built.
        throw std::runtime_error("2 * n_embd == d_inner");
    }
    // Widened to 64 bits first, so the sums and products in the shapes below are computed in the
    // type of the extents.
    const int64_t d_conv  = hp.ssm_d_conv;
    const int64_t d_inner = hp.ssm_d_inner;
    const int64_t d_state = hp.ssm_d_state;
    const int64_t dt_rank = hp.ssm_dt_rank;

    vemba_model & model = b.model;
    b.embd_and_output_norm();
    b.output_or_duplicate(b.ctx_output_split);

    for (int i = 0; i < b.n_layer; i++) {
        // Vectors (norms, biases, ssm_d) go to c and matrices to m; a new tensor must follow the
        // same division.
        tezo_context * c = b.ctx_layer[i];
        tezo_context * m = b.ctx_split[i];
        vemba_layer &  L = model.layers[i];
        L.attn_norm_weight  = b.layer(c, LLM_TENSOR_ATTN_NORM, "weight", i, {b.n_embd});
        // Twice d_inner because one projection feeds both streams of the mamba block, the
        // convolved one and its gate.
        L.ssm_in_weight     = b.layer(m, LLM_TENSOR_SSM_IN, "weight", i, {b.n_embd, 2 * d_inner});
        L.ssm_conv1d_weight = b.layer(m, LLM_TENSOR_SSM_CONV1D, "weight", i, {d_conv, d_inner});
        L.ssm_conv1d_bias   = b.layer(c, LLM_TENSOR_SSM_CONV1D, "bias", i, {d_inner});
        // One projection yields the time step input and the B and C parameters: dt_rank 48 and
        // d_state 16 give 80 rows.
        L.ssm_x_weight      = b.layer(m, LLM_TENSOR_SSM_X, "weight", i, {d_inner, dt_rank + 2 * d_state});
        L.ssm_dt_weight     = b.layer(m, LLM_TENSOR_SSM_DT, "weight", i, {dt_rank, d_inner});
        L.ssm_dt_bias       = b.layer(c, LLM_TENSOR_SSM_DT, "bias", i, {d_inner});
        L.ssm_a             = b.layer_bare(m, LLM_TENSOR_SSM_A, i, {d_state, d_inner});
        L.ssm_d             = b.layer_bare(c, LLM_TENSOR_SSM_D, i, {d_inner});
        L.ssm_out_weight    = b.layer(m, LLM_TENSOR_SSM_OUT, "weight", i, {d_inner, b.n_embd});
    }
}

// The kinds must cover each one create_mamba asks for, since LLM_TN answers LLM_TENSOR_MISSING for
// a kind left out.
constexpr llm_arch_desc DESCS[] = {
    {
        .arch    = LLM_ARCH_MAMBA,
        .name    = "mamba",
        .tensors = tensor_kinds({
            LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_NORM,
            LLM_TENSOR_SSM_IN, LLM_TENSOR_SSM_CONV1D, LLM_TENSOR_SSM_X, LLM_TENSOR_SSM_DT, LLM_TENSOR_SSM_A,
            LLM_TENSOR_SSM_D, LLM_TENSOR_SSM_OUT}),
        .keys = {hparam_key(LLM_KV_SSM_CONV_KERNEL, &vemba_hparams::ssm_d_conv),
                 hparam_key(LLM_KV_SSM_INNER_SIZE, &vemba_hparams::ssm_d_inner),
                 hparam_key(LLM_KV_SSM_STATE_SIZE, &vemba_hparams::ssm_d_state),
                 hparam_key(LLM_KV_SSM_TIME_STEP_RANK, &vemba_hparams::ssm_dt_rank), KEY_RMS_EPS},
        .size_class = [](const vemba_hparams & hp) {
            if (hp.n_layer == 24 && hp.n_embd == 768) {
                return VEMBA_SIZE_0_1B;
            }
            // Three sizes share 48 layers, so the width decides, and a width not listed ends here
            // as unknown.
            if (hp.n_layer == 48) {
                return hp.n_embd == 1024 ? VEMBA_SIZE_0_4B
                     : hp.n_embd == 1536 ? VEMBA_SIZE_0_8B
                     : hp.n_embd == 2048 ? VEMBA_SIZE_1_5B : VEMBA_SIZE_UNKNOWN;
            }
            // Also reached by 24 layers with a width other than 768, which yields unknown.
            return hp.n_layer == 64 && hp.n_embd == 2560 ? VEMBA_SIZE_3B : VEMBA_SIZE_UNKNOWN;
        },
        .create_tensors = create_mamba,
        .build_graph    = llm_build_graph_mamba,
    },
};

} // namespace

// The span only points at DESCS, whose static storage keeps it valid; constinit makes it ready
// before any dynamic initialiser runs.
extern constinit const std::span<const llm_arch_desc> LLM_ARCHS_STATE_SPACE = DESCS;
