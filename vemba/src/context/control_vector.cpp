// The control vector of a context: its directions stored as one F32 tensor per layer from layer
// 1, made at the first use in the buffer type of its layer, then overwritten by later calls; and
// their addition to a layer's output while a graph is built.
#include "context/control_vector.h"
#include "context/context.h"
#include "log.h"
#include "model/model.h"

#include "tezo-alloc.h"
#include "tezo-backend.h"

#include <map>

namespace {

// Frees the tensors' contexts and buffers and forgets the tensors: the destructor's work, and a
// failed set-up's undoing.
void reset(vemba_control_vector & cvec) {
    for (tezo_context * ctx : cvec.ctxs) {
        tezo_free(ctx);
    }
    for (tezo_backend_buffer * buf : cvec.bufs) {
        tezo_backend_buffer_free(buf);
    }
    cvec.ctxs.clear();
    cvec.bufs.clear();
    cvec.tensors.clear();
}

// Creates the tensors, their contexts and buffers. On failure nothing is kept: a later call
// starts over instead of finding tensors without memory.
bool init(vemba_control_vector & cvec, const vemba_model & model) {
    const char * const fn = "vemba_control_vector_init";
    TEZO_ASSERT(cvec.ctxs.empty());
    TEZO_ASSERT(cvec.bufs.empty());
    const int n_layer = (int) model.hparams.n_layer;

    // Only the layers that get a direction count: a buffer type that serves layer 0 alone
    // would otherwise get a context with nothing to allocate.
    std::map<tezo_backend_buffer_type *, int> layers_per_buft;
    for (int il = 1; il < n_layer; il++) {
        layers_per_buft[model.buft_layer[il].buft]++;
    }
    std::map<tezo_backend_buffer_type *, tezo_context *> ctx_map;
    for (const auto & [buft, count] : layers_per_buft) {
        const tezo_init_params params = { (size_t) count * tezo_tensor_overhead(), nullptr, true };
        tezo_context * ctx = tezo_init(params);
        if (ctx == nullptr) {
            VEMBA_LOG_ERROR("%s: failed to allocate context for control vector\n", fn);
            for (const auto & [b, c] : ctx_map) {
                tezo_free(c);
            }
            return false;
        }
        ctx_map[buft] = ctx;
    }

    cvec.tensors.push_back(nullptr);  // layer 0 has no direction
    for (int il = 1; il < n_layer; il++) {
        tezo_context * ctx = ctx_map.at(model.buft_layer[il].buft);
        tezo_tensor * t = tezo_new_tensor_1d(ctx, TEZO_TYPE_F32, model.hparams.n_embd);
        tezo_format_name(t, "control_vector_l%d", il);
        cvec.tensors.push_back(t);
    }
    for (const auto & [buft, ctx] : ctx_map) {
        cvec.ctxs.push_back(ctx);  // owned by cvec from here on, freed by reset on failure
    }
    for (const auto & [buft, ctx] : ctx_map) {
        tezo_backend_buffer * buf = tezo_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        if (buf == nullptr) {
            VEMBA_LOG_ERROR("%s: failed to allocate buffer for control vector\n", fn);
            reset(cvec);
            return false;
        }
        tezo_backend_buffer_clear(buf, 0);
        cvec.bufs.push_back(buf);
    }
    return true;
}

} // namespace

vemba_control_vector::~vemba_control_vector() {
    reset(*this);
}

tezo_tensor * vemba_control_vector::apply_to(tezo_context * ctx, tezo_tensor * cur, int il) const {
    if (il < 0 || il < layer_start || il > layer_end || (size_t) il >= tensors.size()) {
        return cur;
    }
    tezo_tensor * direction = tensors[il];
    return direction == nullptr ? cur : tezo_add(ctx, cur, direction);
}

int32_t vemba_control_vector_apply(vemba_context * lctx, const float * data, size_t len, int32_t n_embd,
                                   int32_t il_start, int32_t il_end) {
    const vemba_model & model = lctx->model;
    vemba_control_vector & cvec = lctx->cvec;
    // The layers it reaches change what the next graph holds.
    lctx->kept.graph = nullptr;
    if (data == nullptr) {
        cvec.layer_start = -1;
        cvec.layer_end = -1;
        return 0;
    }
    if (n_embd != (int32_t) model.hparams.n_embd) {
        VEMBA_LOG_ERROR("%s: control vector n_embd does not match model\n", "vemba_control_vector_apply");
        return 1;
    }
    if (cvec.tensors.empty() && !init(cvec, model)) {
        return 1;
    }
    cvec.layer_start = il_start;
    cvec.layer_end = il_end;
    for (size_t il = 1; il < cvec.tensors.size(); il++) {
        const size_t off = (il - 1) * (size_t) n_embd;
        if (off + (size_t) n_embd <= len) {
            tezo_backend_tensor_set(cvec.tensors[il], data + off, 0, (size_t) n_embd * tezo_element_size(cvec.tensors[il]));
        }
    }
    return 0;
}
