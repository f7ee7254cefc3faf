// Graph import. The file may come from anywhere, so a first pass checks every count, type,
// operation, extent, stride and source index against the file and the format before anything
// is built; the second pass builds the graph and checks each view against the tensor it views.
#include "tezo.h"
#include "io/graph_file.h"
#include "core/tezo_impl.h"

#include <cinttypes>
#include <cstring>
#include <vector>

namespace {

// Loads a whole graph file into one I8 tensor in ctx_data, decodes it into record structs, and
// builds the tensors in ctx_eval from those. Leaf tensors point straight into the loaded bytes, so
// ctx_data has to live as long as the graph does. The first pass fills the records and adds up the
// memory that nodes will need; the second relies on those checks when it follows source indices.
// Failures print to stderr and return null, and a context created by then stays in its output
// parameter for the caller to free.
const char * const FN = "tezo_graph_import";

// A bounds-checked cursor over the file's bytes.
class mem_cursor {
public:
    mem_cursor(const uint8_t * p, size_t n) : p_(p), end_(p + n) {}

    size_t left() const { return (size_t) (end_ - p_); }

    const uint8_t * take(size_t n) {
        // Comparing with the bytes left, instead of forming p_ + n first, keeps a huge n from
        // overflowing the pointer. Taking 0 bytes at the very end succeeds, as an empty leaf
        // needs.
        if (n > left()) {
            return nullptr;
        }
        const uint8_t * result = p_;
        p_ += n;
        return result;
    }

    template <typename T>
    T get(const uint8_t * at) const {
        T v;
        // Leaf data of any length can precede a record, so fields may be unaligned and are copied
        // out. Bounds are not checked here: at must lie in a range that take returned.
        memcpy(&v, at, sizeof(v));
        return v;
    }

private:
    const uint8_t * p_;
    const uint8_t * end_;
};

// These operations share their source's bytes, so they add nothing to the pool's data size and are
// built by make_view.
bool is_view_op(tezo_op op) {
    return op == TEZO_OP_RESHAPE || op == TEZO_OP_VIEW || op == TEZO_OP_PERMUTE || op == TEZO_OP_TRANSPOSE;
}

// One record as read and checked.
struct record {
    tezo_type type;
    tezo_op   op;
    int64_t   ne[TEZO_MAX_DIMS];
    size_t    nb[TEZO_MAX_DIMS];
    // name, op_params and data point into the loaded file and hold no copy.
    const uint8_t * name;
    const uint8_t * op_params;
    int32_t   src[TEZO_MAX_SRC];
    uint64_t  span;        // tezo_nbytes with these extents and strides
    uint64_t  contiguous;  // bytes of a new tensor of these extents
    const uint8_t * data;  // leafs: the data in the file
};

bool mul_ok(uint64_t a, uint64_t b, uint64_t * out) { return !__builtin_mul_overflow(a, b, out); }
bool add_ok(uint64_t a, uint64_t b, uint64_t * out) { return !__builtin_add_overflow(a, b, out); }

// Computes span and contiguous size as tezo_nbytes and tensor creation would, refusing any
// extent, stride or product they could not represent.
bool sizes_ok(record & r) {
    // The block size divides below, so read_head turns away types where it is 0 before calling
    // this.
    const uint64_t blck = (uint64_t) tezo_blck_size(r.type);
    const uint64_t tsize = tezo_type_size(r.type);
    bool empty = false;
    for (int64_t e : r.ne) {
        if (e < 0) {
            return false;
        }
        // Only noted here, so that a negative extent after a zero one is still refused.
        empty = empty || e == 0;
    }
    if ((uint64_t) r.ne[0] % blck != 0) {
        return false;
    }
    uint64_t scratch;
    // Tests the product before division by the block size, a stricter limit than the divided value
    // below needs.
    if (!mul_ok((uint64_t) r.ne[0], tsize, &scratch)) {
        return false;
    }
    uint64_t contiguous = (uint64_t) r.ne[0] / blck * tsize;
    for (int d = 1; d < TEZO_MAX_DIMS; ++d) {
        if (!mul_ok(contiguous, (uint64_t) r.ne[d], &contiguous)) {
            return false;
        }
    }
    r.contiguous = contiguous;
    // Leaves before the ne - 1 terms, which would wrap round for an extent of 0.
    if (empty) {
        r.span = 0;
        return true;
    }
    uint64_t span;
    if (blck == 1) {
        // The span runs from the first byte to the end of the last element. With 4-byte elements,
        // extents 3, 2, 1, 1 and strides nb[0] = 4, nb[1] = 16, it is 4 + 2 * 4 + 1 * 16 = 28,
        // while the contiguous size is 24.
        span = tsize;
        uint64_t step;
        if (!mul_ok((uint64_t) (r.ne[0] - 1), r.nb[0], &step) || !add_ok(span, step, &span)) {
            return false;
        }
    } else {
        // For block types nb[0] is the size of a block: 64 elements in blocks of 32 with nb[0] =
        // 18 span 64 * 18 / 32 = 36 bytes.
        if (!mul_ok((uint64_t) r.ne[0], r.nb[0], &span)) {
            return false;
        }
        span /= blck;
    }
    for (int d = 1; d < TEZO_MAX_DIMS; ++d) {
        uint64_t step;
        if (!mul_ok((uint64_t) (r.ne[d] - 1), r.nb[d], &step) || !add_ok(span, step, &span)) {
            return false;
        }
    }
    r.span = span;
    return true;
}

// The 200 bytes every record starts with.
bool read_head(mem_cursor & cur, record & r) {
    const uint8_t * p = cur.take(TEZO_GRAPH_RECORD_HEAD);
    if (p == nullptr) {
        return false;
    }
    const uint32_t type = cur.get<uint32_t>(p);
    const uint32_t op = cur.get<uint32_t>(p + 4);
    // Both numbers are tested as raw integers before the casts to enums, and the type's range
    // comes first so that tezo_blck_size is asked only about types below TEZO_TYPE_COUNT.
    if (type >= TEZO_TYPE_COUNT || tezo_blck_size((tezo_type) type) == 0 || op >= TEZO_OP_COUNT) {
        return false;
    }
    r.type = (tezo_type) type;
    r.op = (tezo_op) op;
    for (int d = 0; d < TEZO_MAX_DIMS; ++d) {
        r.ne[d] = (int64_t) cur.get<uint64_t>(p + 8 + 16 * d);
        r.nb[d] = (size_t) cur.get<uint64_t>(p + 16 + 16 * d);
    }
    r.name = p + 8 + 16 * TEZO_MAX_DIMS;
    r.op_params = r.name + TEZO_MAX_NAME;
    for (int32_t & s : r.src) {
        // Leafs keep these empty slots; nodes overwrite them from the indices after their head.
        s = -1;
    }
    r.data = nullptr;
    return sizes_ok(r);
}

// Sets what the record carries on a tensor made for it.
void apply_record(tezo_tensor * t, const record & r) {
    t->op = r.op;
    for (int d = 0; d < TEZO_MAX_DIMS; ++d) {
        // Replaces the strides the tensor was created with, so this has to run after creation.
        t->nb[d] = r.nb[d];
    }
    memcpy(t->name, r.name, TEZO_MAX_NAME);
    // The file's name may fill all its bytes without a terminator.
    t->name[TEZO_MAX_NAME - 1] = '\0';
    memcpy(t->op_params, r.op_params, TEZO_MAX_OP_PARAMS);
}

// Makes the view of a view record, after checking that it stays inside what it views.
tezo_tensor * make_view(tezo_context * ctx, const record & r, tezo_tensor * src, uint32_t i) {
    // Reshape, permute and transpose start at their source's first byte, so their offset stays 0.
    uint64_t offset = 0;
    if (r.op == TEZO_OP_VIEW) {
        memcpy(&offset, r.op_params, sizeof(offset));   // the view's byte offset leads its parameters
    }
    const uint64_t src_bytes = tezo_nbytes(src);
    // Tensor creation checks its contiguous size against the base it folds the view onto.
    tezo_tensor * base = src->view_src != nullptr ? src->view_src : src;
    const uint64_t base_offs = src->view_src != nullptr ? src->view_offs : 0;
    uint64_t total_offs = 0;
    // The first test keeps src_bytes - offset from wrapping. Two limits apply: the strided span
    // must fit in the direct source, and the contiguous size must fit in the base. If the source
    // starts at byte 32 of a 128-byte base and offset is 48, total_offs is 80 and at most 48
    // contiguous bytes fit.
    const bool inside = offset <= src_bytes && r.span <= src_bytes - offset &&
                        add_ok(offset, base_offs, &total_offs) &&
                        (r.contiguous == 0 || (total_offs <= tezo_nbytes(base) && r.contiguous <= tezo_nbytes(base) - total_offs));
    if (!inside) {
        fprintf(stderr, "%s: node %u (%s) views bytes outside its source\n", FN, i, tezo_op_name(r.op));
        return nullptr;
    }
    return tezo_new_tensor_impl(ctx, r.type, TEZO_MAX_DIMS, r.ne, src, (size_t) offset);
}

} // namespace

tezo_cgraph * tezo_graph_import(const char * fname, tezo_context ** ctx_data, tezo_context ** ctx_eval) {
    *ctx_data = nullptr;
    *ctx_eval = nullptr;

    FILE * file = tezo_fopen(fname, "rb");
    if (file == nullptr) {
        fprintf(stderr, "%s: failed to open %s\n", FN, fname);
        return nullptr;
    }
    // Stays -1 if the seek fails, so one test below covers both calls.
    off_t file_size = -1;
    if (fseeko(file, 0, SEEK_END) == 0) {
        file_size = ftello(file);
    }
    if (file_size < 0 || fseeko(file, 0, SEEK_SET) != 0) {
        fprintf(stderr, "%s: failed to read %s\n", FN, fname);
        fclose(file);
        return nullptr;
    }

    *ctx_data = tezo_init_or_null((uint64_t) file_size + tezo_tensor_overhead(), false);
    if (*ctx_data == nullptr) {
        fprintf(stderr, "%s: failed to create tezo context\n", FN);
        fclose(file);
        return nullptr;
    }
    tezo_tensor * data = tezo_new_tensor_1d(*ctx_data, TEZO_TYPE_I8, (int64_t) file_size);
    const bool read_ok = file_size == 0 || fread(data->data, 1, (size_t) file_size, file) == (size_t) file_size;
    fclose(file);
    if (!read_ok) {
        fprintf(stderr, "%s: failed to read %s\n", FN, fname);
        return nullptr;
    }

    mem_cursor cur((const uint8_t *) data->data, (size_t) file_size);
    const uint8_t * head = cur.take(TEZO_GRAPH_HEADER_SIZE);
    if (head == nullptr) {
        fprintf(stderr, "%s: %s is too short for a graph file\n", FN, fname);
        return nullptr;
    }
    const uint32_t magic = cur.get<uint32_t>(head);
    if (magic != TEZO_GRAPH_FILE_MAGIC) {
        fprintf(stderr, "%s: invalid magic number, got %08x\n", FN, magic);
        return nullptr;
    }
    if (cur.get<uint32_t>(head + 4) != TEZO_GRAPH_FILE_VERSION) {
        fprintf(stderr, "%s: invalid version number\n", FN);
        return nullptr;
    }
    const uint32_t n_leafs = cur.get<uint32_t>(head + 8);
    const uint32_t n_nodes = cur.get<uint32_t>(head + 12);
    // Dividing the bytes left bounds the counts before the vectors are allocated. Each count is
    // tested alone: 2400 bytes admit 12 leafs and 10 nodes here, and the first pass then stops
    // when the cursor runs out. The INT32_MAX limits also keep n_leafs + i from wrapping.
    if (n_leafs > cur.left() / TEZO_GRAPH_RECORD_HEAD || n_nodes > cur.left() / TEZO_GRAPH_NODE_RECORD ||
        n_leafs > (uint32_t) INT32_MAX || n_nodes > (uint32_t) INT32_MAX) {
        fprintf(stderr, "%s: %u leafs and %u nodes do not fit in %s\n", FN, n_leafs, n_nodes, fname);
        return nullptr;
    }

    // First pass: every record is read and checked; nothing is built yet.
    std::vector<record> leafs(n_leafs);
    std::vector<record> nodes(n_nodes);
    uint64_t eval_bytes = 0;
    for (uint32_t i = 0; i < n_leafs; ++i) {
        record & r = leafs[i];
        // The span decides how many data bytes follow the head, so it must be computed before this
        // take.
        if (!read_head(cur, r) || (r.data = cur.take((size_t) r.span)) == nullptr) {
            fprintf(stderr, "%s: invalid or cut-off record of leaf %u\n", FN, i);
            return nullptr;
        }
    }
    for (uint32_t i = 0; i < n_nodes; ++i) {
        record & r = nodes[i];
        const bool head_ok = read_head(cur, r);
        const uint8_t * srcs = head_ok ? cur.take(4 * TEZO_MAX_SRC) : nullptr;
        if (srcs == nullptr) {
            fprintf(stderr, "%s: invalid or cut-off record of node %u\n", FN, i);
            return nullptr;
        }
        // With 3 leafs, node 2 may name 0 to 4, or -1 for none. This order lets the second pass
        // find every source already built, and rules out cycles.
        for (int j = 0; j < TEZO_MAX_SRC; ++j) {
            r.src[j] = cur.get<int32_t>(srcs + 4 * j);
            // A source is a leaf or an earlier node.
            if (r.src[j] < -1 || (r.src[j] >= 0 && (uint32_t) r.src[j] >= n_leafs + i)) {
                fprintf(stderr, "%s: node %u has invalid source index %d in slot %d\n", FN, i, r.src[j], j);
                return nullptr;
            }
        }
        // A view needs something in slot 0. Any other node gets its own memory of r.contiguous
        // bytes, so strides reaching past that are refused.
        if (is_view_op(r.op)) {
            if (r.src[0] < 0) {
                fprintf(stderr, "%s: node %u (%s) has no source to view\n", FN, i, tezo_op_name(r.op));
                return nullptr;
            }
        } else if (r.span > r.contiguous ||
                   !add_ok(eval_bytes, TEZO_PAD(r.contiguous, (uint64_t) TEZO_MEM_ALIGN), &eval_bytes)) {
            fprintf(stderr, "%s: node %u has strides beyond its own data\n", FN, i);
            return nullptr;
        }
    }

    // The pool is sized from the records themselves, not from the header's claim.
    const uint32_t graph_size = n_leafs > n_nodes ? n_leafs : n_nodes;
    uint64_t eval_size = 0;
    // The context is created only if the sum fits; it starts with no_alloc on for the leafs.
    if (!add_ok(eval_bytes, (uint64_t) (n_leafs + (uint64_t) n_nodes) * tezo_tensor_overhead() +
                                tezo_graph_overhead_custom(graph_size, false), &eval_size) ||
        (*ctx_eval = tezo_init_or_null(eval_size, true)) == nullptr) {
        fprintf(stderr, "%s: failed to create tezo context\n", FN);
        return nullptr;
    }

    tezo_cgraph * graph = tezo_new_graph_custom(*ctx_eval, graph_size, false);
    graph->n_leafs = (int32_t) n_leafs;
    graph->n_nodes = (int32_t) n_nodes;

    for (uint32_t i = 0; i < n_leafs; ++i) {
        const record & r = leafs[i];
        tezo_tensor * t = tezo_new_tensor(*ctx_eval, r.type, TEZO_MAX_DIMS, r.ne);
        apply_record(t, r);
        // The leaf was created without pool data and uses the file's bytes in ctx_data.
        t->data = (void *) r.data;
        graph->leafs[i] = t;
        fprintf(stderr, "%s: loaded leaf %u: '%16s', %9zu bytes\n", FN, i, t->name, tezo_nbytes(t));
    }

    // From here new tensors take their data from the pool. Switching earlier would give leafs
    // memory that eval_bytes does not count.
    tezo_set_no_alloc(*ctx_eval, false);

    for (uint32_t i = 0; i < n_nodes; ++i) {
        const record & r = nodes[i];
        tezo_tensor * srcs[TEZO_MAX_SRC] = {};
        for (int j = 0; j < TEZO_MAX_SRC; ++j) {
            if (r.src[j] >= 0) {
                const uint32_t s = (uint32_t) r.src[j];
                srcs[j] = s < n_leafs ? graph->leafs[s] : graph->nodes[s - n_leafs];
            }
        }
        tezo_tensor * t = is_view_op(r.op) ? make_view(*ctx_eval, r, srcs[0], i)
                                           : tezo_new_tensor(*ctx_eval, r.type, TEZO_MAX_DIMS, r.ne);
        // make_view has already printed the reason.
        if (t == nullptr) {
            return nullptr;
        }
        apply_record(t, r);
        for (int j = 0; j < TEZO_MAX_SRC; ++j) {
            t->src[j] = srcs[j];
        }
        graph->nodes[i] = t;
        fprintf(stderr, "%s: loaded node %u: '%16s', %9zu bytes\n", FN, i, t->name, tezo_nbytes(t));
    }
    return graph;
}
