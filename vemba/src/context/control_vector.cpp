#include "context/control_vector.h"

#include "tezo-backend.h"

vemba_control_vector::~vemba_control_vector() {
    for (tezo_context * ctx : ctxs) {
        tezo_free(ctx);
    }
    for (tezo_backend_buffer * buf : bufs) {
        tezo_backend_buffer_free(buf);
    }
}

tezo_tensor * vemba_control_vector::apply_to(tezo_context * ctx, tezo_tensor * cur, int il) const {
    if (il < 0 || il < layer_start || il > layer_end || (size_t) il >= tensors.size()) {
        return cur;
    }
    tezo_tensor * direction = tensors[il];
    return direction == nullptr ? cur : tezo_add(ctx, cur, direction);
}
