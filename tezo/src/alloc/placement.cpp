// Context placement: every unplaced tensor of a header-only context gets its memory in new
// buffers of one type, a new buffer starting whenever the type's largest buffer would overflow.
#include "tezo-alloc.h"

#include <cstdio>
#include <vector>

namespace {

// One tensor this call gave memory to, with the data pointer it had before, so that a failed
// call can leave the context as it found it.
struct placed_tensor {
    tezo_tensor * tensor;
    void *        data_before;
};

struct placement {
    std::vector<tezo_backend_buffer *> buffers;
    std::vector<placed_tensor>         placed;

    // Undoes everything: no tensor may keep pointing into a buffer that is about to go.
    void release() {
        for (const placed_tensor & p : placed) {
            p.tensor->buffer = nullptr;
            p.tensor->data = p.data_before;
        }
        for (tezo_backend_buffer * buffer : buffers) {
            tezo_backend_buffer_free(buffer);
        }
        buffers.clear();
        placed.clear();
    }
};

// Places the tensors from first up to, not including, end (null: the context's end) in a new
// buffer of size bytes. False when the buffer cannot be allocated.
bool place_range(placement & state, tezo_context * ctx, tezo_backend_buffer_type * buft, tezo_tensor * first,
                 tezo_tensor * end, size_t size) {
    tezo_backend_buffer * buffer = tezo_backend_buft_alloc_buffer(buft, size);
    if (buffer == nullptr) {
        return false;
    }
    state.buffers.push_back(buffer);

    tezo_tallocr tallocr = tezo_tallocr_new(buffer);
    for (tezo_tensor * t = first; t != end; t = tezo_get_next_tensor(ctx, t)) {
        if (t->data == nullptr && t->view_src == nullptr) {
            state.placed.push_back({ t, t->data });
            tezo_tallocr_alloc(&tallocr, t);
        } else if (t->view_src != nullptr && t->buffer == nullptr) {
            // A view's source must come before it in the context so that it is placed by now.
            state.placed.push_back({ t, t->data });
            tezo_backend_view_init(buffer, t);
        }
    }
    return true;
}

} // namespace

tezo_backend_buffer * tezo_backend_alloc_ctx_tensors_from_buft(tezo_context * ctx, tezo_backend_buffer_type * buft) {
    TEZO_ASSERT(tezo_get_no_alloc(ctx) == true);

    const size_t alignment = tezo_backend_buft_get_alignment(buft);
    const size_t max_size = tezo_backend_buft_get_max_size(buft);

    placement state;
    tezo_tensor * first = tezo_get_first_tensor(ctx);
    size_t cur_size = 0;
    for (tezo_tensor * t = first; t != nullptr; t = tezo_get_next_tensor(ctx, t)) {
        size_t this_size = 0;
        if (t->data == nullptr && t->view_src == nullptr) {
            this_size = TEZO_PAD(tezo_backend_buft_get_alloc_size(buft, t), alignment);
        }

        if (this_size > max_size) {
            fprintf(stderr,
                    "%s: tensor %s is too large to fit in a %s buffer (tensor size: %zu, max buffer size: %zu)\n",
                    "tezo_backend_alloc_ctx_tensors_from_buft", t->name, tezo_backend_buft_name(buft), this_size,
                    max_size);
            state.release();
            return nullptr;
        }

        // Written as a difference: with no limit, max_size is SIZE_MAX and a sum could wrap.
        if (this_size > max_size - cur_size) {
            if (!place_range(state, ctx, buft, first, t, cur_size)) {
                state.release();
                return nullptr;
            }
            first = t;
            cur_size = this_size;
        } else {
            cur_size += this_size;
        }
    }

    if (cur_size > 0) {
        if (!place_range(state, ctx, buft, first, nullptr, cur_size)) {
            state.release();
            return nullptr;
        }
    }

    if (state.buffers.empty()) {
        return nullptr;
    }
    if (state.buffers.size() == 1) {
        return state.buffers[0];
    }
    return tezo_backend_multi_buffer_alloc_buffer(state.buffers.data(), state.buffers.size());
}

tezo_backend_buffer * tezo_backend_alloc_ctx_tensors(tezo_context * ctx, tezo_backend * backend) {
    return tezo_backend_alloc_ctx_tensors_from_buft(ctx, tezo_backend_get_default_buffer_type(backend));
}
