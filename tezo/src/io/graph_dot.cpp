// The Graphviz drawing of a graph. A gradient is drawn as the g port of the node it belongs to,
// not as a node of its own; with a forward graph given, nodes outside it show as gradient-only.
#include "tezo.h"
#include "core/tezo_impl.h"

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace {

// The first node of gb whose gradient is t, or null.
using owner_map = std::unordered_map<const tezo_tensor *, const tezo_tensor *>;

// A non-null result means t is drawn as part of its owner's box, so both the box pass and the edge
// pass ask this before they name a tensor.
const tezo_tensor * owner_of(const owner_map & owners, const tezo_tensor * t) {
    const auto it = owners.find(t);
    return it == owners.end() ? nullptr : it->second;
}

// The closing bar ends this field of the record label, so the caller must write another field
// right after it.
void write_name(FILE * fp, const tezo_tensor * t) {
    if (t->name[0] != '\0') {
        fprintf(fp, "%s (%s)|", t->name, tezo_type_name(t->type));
    } else {
        fprintf(fp, "(%s)|", tezo_type_name(t->type));
    }
}

// The values of a small leaf; types without a short text form show as "#".
void write_values(FILE * fp, const tezo_tensor * t) {
    const int64_t n = tezo_nelements(t);
    fprintf(fp, " | (");
    for (int64_t j = 0; j < n; j++) {
        int64_t i0, i1, i2, i3;
        tezo_unravel_index(t, j, &i0, &i1, &i2, &i3);
        // The address is built from the byte strides, so a leaf that is not contiguous is read
        // correctly too. With strides of 4 and 8 bytes, indices (1, 1) lie at byte 12.
        const char * p = (const char *) t->data + i0 * (int64_t) t->nb[0] + i1 * (int64_t) t->nb[1] +
                         i2 * (int64_t) t->nb[2] + i3 * (int64_t) t->nb[3];
        switch (t->type) {
            case TEZO_TYPE_I8:   fprintf(fp, "%d", *(const int8_t *) p); break;
            case TEZO_TYPE_I16:  { int16_t v; memcpy(&v, p, sizeof(v)); fprintf(fp, "%d", v); break; }
            case TEZO_TYPE_I32:  { int32_t v; memcpy(&v, p, sizeof(v)); fprintf(fp, "%d", v); break; }
            case TEZO_TYPE_F32:  { float v; memcpy(&v, p, sizeof(v)); fprintf(fp, "%.1e", (double) v); break; }
            case TEZO_TYPE_F16:  { tezo_fp16_t v; memcpy(&v, p, sizeof(v)); fprintf(fp, "%.1e", (double) tezo_compute_fp16_to_fp32(v)); break; }
            case TEZO_TYPE_BF16: { tezo_bf16_t v; memcpy(&v, p, sizeof(v)); fprintf(fp, "%.1e", (double) tezo_compute_bf16_to_fp32(v)); break; }
            default:             fprintf(fp, "#"); break;
        }
        if (j < n - 1) {
            fprintf(fp, ", ");
        }
    }
    fprintf(fp, ")");
}

} // namespace

void tezo_graph_dump_dot(const tezo_cgraph * gb, const tezo_cgraph * gf, const char * filename) {
    FILE * fp = tezo_fopen(filename, "w");
    if (fp == nullptr) {
        fprintf(stderr, "%s: failed to open %s: %s\n", "tezo_graph_dump_dot", filename, strerror(errno));
        return;
    }

    // The map is filled before anything is drawn because a gradient and its owner may come in
    // either order among the nodes. emplace keeps an existing entry, so when two nodes share a
    // gradient the earlier one owns it.
    owner_map owners;
    for (int i = 0; i < gb->n_nodes; i++) {
        if (gb->nodes[i]->grad != nullptr) {
            owners.emplace(gb->nodes[i]->grad, gb->nodes[i]);
        }
    }
    std::unordered_set<const tezo_tensor *> forward;
    if (gf != nullptr) {
        forward.insert(gf->nodes, gf->nodes + gf->n_nodes);
    }

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; i++) {
        const tezo_tensor * node = gb->nodes[i];
        if (owner_of(owners, node) != nullptr) {
            // The skipped gradient keeps its index, so the numbers in the boxes can have gaps: if
            // node 2 is the gradient of node 0, only 0 and 1 are drawn.
            continue;
        }
        const char * color;
        // The order of the tests matters: a parameter stays yellow even though it has a gradient.
        // White is left for nodes that have none.
        if (node->flags & TEZO_TENSOR_FLAG_PARAM) {
            color = "yellow";
        } else if (node->grad != nullptr) {
            color = gf == nullptr || forward.count(node) ? "green" : "lightblue";
        } else {
            color = "white";
        }
        // The tensor's address serves as the box's identifier. The edges below print it in the
        // same form, which is what ties them to this box.
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"", (const void *) node, color);
        write_name(fp, node);
        // The fourth extent is never printed, but it does select the longer form: [2, 3, 1, 5]
        // shows as [2, 3, 1].
        if (node->ne[2] == 1 && node->ne[3] == 1) {
            fprintf(fp, "%d [%lld, %lld] | <x>%s", i, (long long) node->ne[0], (long long) node->ne[1], tezo_op_symbol(node->op));
        } else {
            fprintf(fp, "%d [%lld, %lld, %lld] | <x>%s", i, (long long) node->ne[0], (long long) node->ne[1],
                    (long long) node->ne[2], tezo_op_symbol(node->op));
        }
        if (node->grad != nullptr) {
            // The g port exists only on nodes with a gradient. Edges name it only for an owner
            // from the map, and an owner has a gradient by construction.
            fprintf(fp, " | <g>%s\"; ]\n", tezo_op_symbol(node->grad->op));
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        const tezo_tensor * node = gb->leafs[i];
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>", (const void *) node, "pink");
        write_name(fp, node);
        fprintf(fp, "CONST %d [%lld, %lld]", i, (long long) node->ne[0], (long long) node->ne[1]);
        // A leaf without data (a measuring context) has no values to show.
        if (tezo_nelements(node) < 5 && node->data != nullptr) {
            // At most four values reach this call, which keeps the boxes small.
            write_values(fp, node);
        }
        fprintf(fp, "\"; ]\n");
    }

    for (int i = 0; i < gb->n_nodes; i++) {
        const tezo_tensor * node = gb->nodes[i];
        // Both ends of an edge move to the owner's g port when they are gradients. If G is the
        // gradient of N and reads H, the gradient of P, the edge runs from P:g to N:g, dashed
        // because its target is a gradient; an ordinary source of G is joined from its x port.
        const tezo_tensor * parent = owner_of(owners, node);
        for (int j = 0; j < TEZO_MAX_SRC; j++) {
            const tezo_tensor * src = node->src[j];
            if (src == nullptr) {
                continue;
            }
            const tezo_tensor * src_parent = owner_of(owners, src);
            // Sixteen bytes hold "src ", the longest int of 11 characters and the terminator.
            char label[16];
            snprintf(label, sizeof(label), "src %d", j);
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
                    src_parent ? (const void *) src_parent : (const void *) src, src_parent ? "g" : "x",
                    parent ? (const void *) parent : (const void *) node, parent ? "g" : "x",
                    parent ? "empty" : "vee", parent ? "dashed" : "solid", label);
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        const tezo_tensor * node = gb->leafs[i];
        for (int j = 0; j < TEZO_MAX_SRC; j++) {
            const tezo_tensor * src = node->src[j];
            if (src == nullptr) {
                continue;
            }
            char label[16];
            snprintf(label, sizeof(label), "src %d", j);
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"%s\"; ]\n", (const void *) src, "x", (const void *) node, "x", label);
        }
    }

    fprintf(fp, "}\n");
    fclose(fp);

    // Prints a ready shell command for rendering the file. The suffix is added to the whole name,
    // so opt-forward.dot becomes opt-forward.dot.png.
    printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", "tezo_graph_dump_dot", filename, filename, filename);
}
