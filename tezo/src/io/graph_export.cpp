// Graph export: a table of the graph on standard output, then the graph file with its leafs'
// data. Everything that could stop the export is checked before the file is opened, so a failed
// export leaves no half-written file.
#include "tezo.h"
#include "io/graph_file.h"

#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

// Prints the graph as a table, turns every source pointer of a node into a number, then streams
// the graph to disk through file_writer. The numbering is shared by all records: leafs take 0 to
// n_leafs - 1 and nodes continue from n_leafs, so the importer can rebuild the links without
// pointers. Missing leaf data and unlisted sources are found while the numbers are being worked
// out, before tezo_fopen. Write errors are collected in the writer and looked at once, after the
// file is closed.
const char * const FN = "tezo_graph_export";

// Leafs pass a null arg, which drops the first column to match the leaf heading that starts at
// TYPE.
void print_row(const char * arg, const tezo_tensor * t) {
    if (arg != nullptr) {
        printf("%-6s ", arg);
    }
    printf("%-6s %-12s %8d %lld %lld %lld %lld %16zu %16zu %16zu %16zu %16p %32s\n",
           tezo_type_name(t->type), tezo_op_name(t->op), tezo_n_dims(t),
           (long long) t->ne[0], (long long) t->ne[1], (long long) t->ne[2], (long long) t->ne[3],
           t->nb[0], t->nb[1], t->nb[2], t->nb[3], t->data, t->name);
}

void print_table(const tezo_cgraph * cgraph, uint64_t size_eval) {
    printf("\n");
    printf("%-16s %8x\n", "magic", TEZO_GRAPH_FILE_MAGIC);
    printf("%-16s %8d\n", "version", (int) TEZO_GRAPH_FILE_VERSION);
    printf("%-16s %8d\n", "leafs", cgraph->n_leafs);
    printf("%-16s %8d\n", "nodes", cgraph->n_nodes);
    printf("%-16s %llu\n", "eval", (unsigned long long) size_eval);
    printf("\n");

    printf("%-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %16s %16s\n",
           "TYPE", "OP", "NDIMS", "NE0", "NE1", "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "DATA", "NAME");
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        print_row(nullptr, cgraph->leafs[i]);
        // A leaf record has no source slots, so a leaf that had an operation or sources would lose
        // them in the file.
        TEZO_ASSERT(cgraph->leafs[i]->op == TEZO_OP_NONE);
        TEZO_ASSERT(cgraph->leafs[i]->src[0] == NULL);
        TEZO_ASSERT(cgraph->leafs[i]->src[1] == NULL);
    }

    printf("\n");
    printf("%-6s %-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %8s %16s %16s\n",
           "ARG", "TYPE", "OP", "NDIMS", "NE0", "NE1", "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "NTASKS", "DATA", "NAME");
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const tezo_tensor * node = cgraph->nodes[i];
        print_row("DST", node);
        for (int j = 0; j < TEZO_MAX_SRC; ++j) {
            if (node->src[j] != nullptr) {
                print_row("SRC", node->src[j]);
            }
        }
        printf("\n");
    }
    printf("\n");
}

// Writes and remembers whether every write succeeded.
struct file_writer {
    FILE * file;
    bool ok = true;

    // After the first failure nothing more is written, so callers can chain writes and test ok at
    // the end. A zero n skips fwrite, which lets an empty leaf have null data.
    void bytes(const void * p, size_t n) {
        if (ok && n > 0 && fwrite(p, 1, n, file) != n) {
            ok = false;
        }
    }
    void u32(uint32_t v) { bytes(&v, sizeof(v)); }
    void u64(uint64_t v) { bytes(&v, sizeof(v)); }
    void i32(int32_t v) { bytes(&v, sizeof(v)); }

    // The field order, with ne and nb interleaved per dimension, is what read_head in the importer
    // decodes by offset; change both together. Name and op_params go out at full width, keeping
    // the head at 200 bytes.
    void record_head(const tezo_tensor * t) {
        u32((uint32_t) t->type);
        u32((uint32_t) t->op);
        for (int d = 0; d < TEZO_MAX_DIMS; ++d) {
            u64((uint64_t) t->ne[d]);
            u64((uint64_t) t->nb[d]);
        }
        bytes(t->name, TEZO_MAX_NAME);
        bytes(t->op_params, TEZO_MAX_OP_PARAMS);
    }
};

} // namespace

void tezo_graph_export(const tezo_cgraph * cgraph, const char * fname) {
    uint64_t size_eval = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        // Each node is rounded up to 16 bytes before adding: nodes of 20 and 16 bytes give 32 + 16
        // = 48.
        size_eval += TEZO_PAD(tezo_nbytes(cgraph->nodes[i]), 16);
    }

    print_table(cgraph, size_eval);

    // A tensor listed twice gets its first position; leafs come before nodes.
    std::unordered_map<const tezo_tensor *, int32_t> position;
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        position.emplace(cgraph->leafs[i], i);
    }
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        // With 3 leafs, node 0 gets position 3.
        position.emplace(cgraph->nodes[i], cgraph->n_leafs + i);
    }

    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const tezo_tensor * leaf = cgraph->leafs[i];
        if (leaf->data == nullptr && tezo_nbytes(leaf) > 0) {
            fprintf(stderr, "%s: leaf %d ('%s') has no data to export\n", FN, i, leaf->name);
            return;
        }
    }
    // One row of TEZO_MAX_SRC slots per node, where -1 marks an empty slot. With 10 slots, slot 1
    // of node 2 is element 21.
    std::vector<int32_t> sources((size_t) cgraph->n_nodes * TEZO_MAX_SRC, -1);
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        for (int j = 0; j < TEZO_MAX_SRC; ++j) {
            const tezo_tensor * src = cgraph->nodes[i]->src[j];
            if (src == nullptr) {
                continue;
            }
            const auto it = position.find(src);
            if (it == position.end()) {
                fprintf(stderr, "%s: failed to find tensor, arg = %d, node = %d\n", FN, j, i);
                return;
            }
            sources[(size_t) i * TEZO_MAX_SRC + (size_t) j] = it->second;
        }
    }

    FILE * file = tezo_fopen(fname, "wb");
    if (file == nullptr) {
        fprintf(stderr, "%s: failed to open %s\n", FN, fname);
        return;
    }
    file_writer w{ file };
    w.u32(TEZO_GRAPH_FILE_MAGIC);
    w.u32(TEZO_GRAPH_FILE_VERSION);
    w.u32((uint32_t) cgraph->n_leafs);
    w.u32((uint32_t) cgraph->n_nodes);
    // The importer skips this total and computes its own pool size.
    w.u64(size_eval);

    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const tezo_tensor * leaf = cgraph->leafs[i];
        w.record_head(leaf);
        w.bytes(leaf->data, tezo_nbytes(leaf));
    }
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        w.record_head(cgraph->nodes[i]);
        for (int j = 0; j < TEZO_MAX_SRC; ++j) {
            w.i32(sources[(size_t) i * TEZO_MAX_SRC + (size_t) j]);
        }
    }
    // fclose flushes buffered bytes, so a full disk may only show up here. It runs before w.ok is
    // tested, so the file is closed on either outcome.
    const bool closed = fclose(file) == 0;
    if (!w.ok || !closed) {
        fprintf(stderr, "%s: failed to write %s\n", FN, fname);
        remove(fname);   // a cut-off graph file is of no use to anyone
    }
}
