// The small read-only questions callers ask of a context, and the public sequence operations of
// its cache.
#include "context/context.h"
#include "log.h"
#include "model/model.h"

#include "tezo-backend.h"

uint32_t vemba_n_ctx(const vemba_context * ctx) { return ctx->cparams.n_ctx; }
uint32_t vemba_n_batch(const vemba_context * ctx) { return ctx->cparams.n_batch; }
uint32_t vemba_n_ubatch(const vemba_context * ctx) { return ctx->cparams.n_ubatch; }
// The limit reported is the cache's size in cells, not a separate setting.
uint32_t vemba_n_seq_max(const vemba_context * ctx) { return ctx->kv_self.size; }
// The function hides the type of the same name, so the return type needs the enum keyword.
enum vemba_pooling_type vemba_pooling_type(const vemba_context * ctx) { return ctx->cparams.pooling_type; }

// Read from the model's hyper-parameters; the length this context runs with is vemba_n_ctx.
int32_t vemba_n_ctx_train(const vemba_model * model) { return (int32_t) model->hparams.n_ctx_train; }

const vemba_model * vemba_get_model(const vemba_context * ctx) { return &ctx->model; }

// Returns a reference to the model's own list, so it is valid only while the model lives and is
// shared by all its contexts.
const std::vector<std::pair<std::string, tezo_tensor *>> & vemba_internal_get_tensor_map(vemba_context * ctx) {
    return ctx->model.tensors_by_name;
}

int32_t vemba_get_kv_cache_token_count(const vemba_context * ctx) {
    return vemba_kv_cache_token_count(ctx->kv_self);
}

// Reads a counter kept in the cache, without scanning the cells.
int32_t vemba_get_kv_cache_used_cells(const vemba_context * ctx) {
    return (int32_t) ctx->kv_self.used;
}

void vemba_kv_cache_clear(vemba_context * ctx) {
    vemba_kv_cache_clear_cells(ctx->kv_self);
    // After the cell records, the tensor data is overwritten with zeros too, so the cost grows
    // with the size of the buffers.
    for (tezo_backend_buffer * buf : ctx->kv_self.bufs) {
        tezo_backend_buffer_clear(buf, 0);
    }
}

// Not a recursion: the first argument selects the overload that takes the cache. The other
// sequence operations forward in the same way.
bool vemba_kv_cache_seq_rm(vemba_context * ctx, int32_t seq_id, int32_t p0, int32_t p1) {
    return vemba_kv_cache_seq_rm(ctx->kv_self, seq_id, p0, p1);
}

// Source comes before destination; both are int32_t, so the compiler cannot catch a swap.
void vemba_kv_cache_seq_cp(vemba_context * ctx, int32_t seq_id_src, int32_t seq_id_dst, int32_t p0, int32_t p1) {
    vemba_kv_cache_seq_cp(ctx->kv_self, seq_id_src, seq_id_dst, p0, p1);
}

void vemba_kv_cache_seq_keep(vemba_context * ctx, int32_t seq_id) {
    vemba_kv_cache_seq_keep(ctx->kv_self, seq_id);
}

void vemba_kv_cache_seq_add(vemba_context * ctx, int32_t seq_id, int32_t p0, int32_t p1, int32_t delta) {
    vemba_kv_cache_seq_add(ctx->kv_self, seq_id, p0, p1, delta);
}

void vemba_kv_cache_seq_div(vemba_context * ctx, int32_t seq_id, int32_t p0, int32_t p1, int d) {
    vemba_kv_cache_seq_div(ctx->kv_self, seq_id, p0, p1, d);
}

int32_t vemba_kv_cache_seq_pos_max(vemba_context * ctx, int32_t seq_id) {
    return vemba_kv_cache_seq_pos_max(ctx->kv_self, seq_id);
}

// Only sets a request flag and moves no cell here, so repeated calls before it is handled amount
// to one request.
void vemba_kv_cache_defrag(vemba_context * ctx) {
    ctx->kv_self.do_defrag = true;
}
