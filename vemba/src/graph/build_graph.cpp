// Building one graph: the tensor callback, the choice of builder by architecture, the record's
// lifetime around the build.
#include "graph/build_graph.h"
#include "graph/build_context.h"
#include "graph/decoder.h"
#include "model/size_class.h"

#include "tezo-backend.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Looks up an architecture's builder, runs it on a context and micro-batch, and reports beforehand
// whether a model has shapes the builder accepts. vemba_build_graph drives the build: it creates
// an llm_build_context, brackets the builder with init and free, and hands over a callback that
// names nodes and assigns some of them to a backend. llm_graph_unsupported returns text where the
// builders would assert, so a condition changed in build_decoder has to be changed in
// decoder_unsupported as well.
template <typename... Args> std::string format(const char * fmt, Args... args) {
    char buf[160];
    // Every argument is widened to long long, so formats passed here may use only %lld, whatever
    // integer type the field has. Text beyond 159 characters is cut.
    snprintf(buf, sizeof(buf), fmt, (long long) args...);
    return buf;
}

// The first check that fails supplies the message. The head size is chosen as in
// llm_decoder_build: the key size with head_from_k, otherwise the value size, and only in the
// second case must the two agree.
std::string decoder_unsupported(const vemba_model & model, const llm_decoder_desc & d) {
    const vemba_hparams & hp = model.hparams;
    const int64_t n_embd_head = d.head_from_k ? hp.n_embd_head_k : hp.n_embd_head_v;
    if (!d.head_from_k && hp.n_embd_head_k != hp.n_embd_head_v) {
        return format("keys of %lld and values of %lld per head", hp.n_embd_head_k, hp.n_embd_head_v);
    }
    if (d.rot_is_head && hp.n_rot != n_embd_head) {
        return format("a rotary width of %lld in heads of %lld", hp.n_rot, n_embd_head);
    }
    if (d.positions == llm_positions::by_size_class && model.type != VEMBA_SIZE_7B && model.type != VEMBA_SIZE_13B) {
        return format("only the shapes of 32 and 40 layers have a graph, not %lld layers", hp.n_layer);
    }
    if (!d.experts && hp.n_expert > 0) {
        return "no graph for expert layers";
    }
    // A fused projection is split by the head counts.
    const int64_t n_qkv = n_embd_head * hp.n_head + int64_t(hp.n_embd_head_k + hp.n_embd_head_v) * hp.n_head_kv;
    // With 32 heads of 128 and 8 key/value heads, Q takes 128 * 32 = 4096 rows and K and V take
    // 256 * 8 = 2048, so 6144 are expected. Layers without a fused projection are passed over.
    for (const vemba_layer & L : model.layers) {
        if (L.attn_qkv_weight != nullptr && L.attn_qkv_weight->ne[1] != n_qkv) {
            return format("a fused projection of %lld rows where the heads take %lld", L.attn_qkv_weight->ne[1],
                          n_qkv);
        }
    }
    return "";
}

} // namespace

tezo_cgraph * llm_build_graph_decoder(llm_build_context & b) {
    const llm_decoder_desc * desc = llm_decoder_desc_of(b.model.arch);
    TEZO_ASSERT(desc != nullptr);
    return b.build_decoder(*desc);
}

std::string llm_graph_unsupported(const vemba_model & model) {
    const vemba_hparams & hp = model.hparams;
    if (const llm_decoder_desc * d = llm_decoder_desc_of(model.arch)) {
        return decoder_unsupported(model, *d);
    }
    if (model.arch == LLM_ARCH_BERT || model.arch == LLM_ARCH_NOMIC_BERT || model.arch == LLM_ARCH_JINA_BERT_V2) {
        if (hp.n_embd_head_k != hp.n_embd_head_v) {
            return format("keys of %lld and values of %lld per head", hp.n_embd_head_k, hp.n_embd_head_v);
        }
    }
    // build_mamba asserts the same relation: embeddings of 768 need an inner width of 1536.
    if (model.arch == LLM_ARCH_MAMBA && 2 * hp.n_embd != hp.ssm_d_inner) {
        return format("an inner width of %lld for embeddings of %lld", hp.ssm_d_inner, hp.n_embd);
    }
    return "";
}

bool llm_graph_rotates_keys(const vemba_model & model) {
    const llm_decoder_desc * d = llm_decoder_desc_of(model.arch);
    // The rule is resolved against the model because a description alone may not settle it:
    // by_size_class gives rope for 7B and none for 13B.
    return d != nullptr && llm_decoder_positions(*d, model) == llm_positions::rope;
}

tezo_cgraph * llm_build_graph_bert(llm_build_context & b) { return b.build_bert(); }

tezo_cgraph * llm_build_graph_mamba(llm_build_context & b) { return b.build_mamba(); }

llm_graph_builder llm_graph_builder_of(llm_arch arch) {
    const llm_arch_desc * desc = llm_arch_find(arch);
    return desc != nullptr ? desc->build_graph : nullptr;
}

void vemba_graph_name_and_pin(vemba_context & lctx, const vemba_batch & batch, tezo_tensor * cur, const char * name,
                              int il) {
    if (il >= 0) {
        // "name-il", cut to the name field as formatting would cut it; written by hand because
        // every named node of every build passes here.
        char buf[TEZO_MAX_NAME + 16];
        // n is at most TEZO_MAX_NAME, which leaves 16 bytes for the dash, up to 10 digits of a
        // non-negative int and the terminator. to_chars writes no terminator itself, so the range
        // given to it stops one byte short of the buffer's end.
        const size_t n = strnlen(name, TEZO_MAX_NAME);
        memcpy(buf, name, n);
        buf[n] = '-';
        char * end = std::to_chars(buf + n + 1, buf + sizeof(buf) - 1, il).ptr;
        *end = '\0';
        tezo_set_name(cur, buf);
    } else {
        tezo_set_name(cur, name);
    }

    // Without offloaded cache layers the whole attention, from the cache store to here, runs
    // where the cache lives.
    if (!lctx.cparams.offload_kqv && strcmp(name, "kqv_merged_cont") == 0) {
        // The comparison uses the bare name, not the suffixed copy, so it matches in whichever
        // layer the node belongs to.
        tezo_backend_sched_set_tensor_backend(lctx.sched, cur, lctx.backend_cpu);
    }

    // A layer norm's raw output stays with its layer's weights rather than with the previous
    // layer's backend, for small batches and when every layer is offloaded.
    const vemba_model & model = lctx.model;
    // Strictly greater: a model of 32 layers counts as fully offloaded from n_gpu_layers = 33.
    const bool full_offload = model.n_gpu_layers > (int) model.hparams.n_layer;
    // The test on il also guards the index into buft_layer below.
    if ((batch.n_tokens < 32 || full_offload) && il != -1 && strcmp(name, "norm") == 0) {
        tezo_backend_buffer_type * buft = model.buft_layer[il].buft;
        for (tezo_backend * backend : lctx.backends) {
            // The first backend in list order that supports the layer's buffer type wins. If none
            // does, no assignment is made here.
            if (tezo_backend_buft_supports_backend(buft, backend)) {
                tezo_backend_sched_set_tensor_backend(lctx.sched, cur, backend);
                break;
            }
        }
    }
}

tezo_cgraph * vemba_build_graph(vemba_context & lctx, const vemba_batch & batch, bool worst_case) {
    const llm_build_cb cb = [&](tezo_tensor * cur, const char * name, int il) {
        vemba_graph_name_and_pin(lctx, batch, cur, name, il);
    };

    const llm_graph_builder builder = llm_graph_builder_of(lctx.model.arch);
    if (builder == nullptr) {
        TEZO_ASSERT(false);
    }

    llm_build_context llm(lctx, batch, cb, worst_case);
    llm.init();
    // The graph is still valid after free, because its memory belongs to lctx and not to llm.
    tezo_cgraph * result = builder(llm);
    llm.free();
    return result;
}
