// A text listing of a graph: nodes with their timings, leafs, and time totals per operation.
#include "tezo.h"

// Prints one line per node with its shape, mark and timings, adding each node's time to a total
// for its operation, then lists the leafs and the totals. The graph is only read, and leafs add
// nothing to the totals.
void tezo_graph_print(const tezo_cgraph * cgraph) {
    int64_t perf_total_per_op_us[TEZO_OP_COUNT] = { 0 };

    printf("=== GRAPH ===\n");
    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const tezo_tensor * node = cgraph->nodes[i];
        // Every node counts for at least a microsecond, so that the totals list every op that ran.
        perf_total_per_op_us[node->op] += node->perf_time_us > 1 ? node->perf_time_us : 1;

        // The parameter flag wins: a parameter that also has a gradient shows x, not g.
        const char * mark = (node->flags & TEZO_TENSOR_FLAG_PARAM) ? "x" : node->grad ? "g" : " ";
        // A node that has not run divides by 1, so its averages come out without a division by
        // zero.
        const double runs = node->perf_runs > 0 ? (double) node->perf_runs : 1.0;
        printf(" - %3d: [ %5lld, %5lld, %5lld] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n",
               i, (long long) node->ne[0], (long long) node->ne[1], (long long) node->ne[2],
               tezo_op_name(node->op), mark, node->perf_runs,
               (double) node->perf_cycles / 1000.0, (double) node->perf_cycles / 1000.0 / runs,
               (double) node->perf_time_us / 1000.0, (double) node->perf_time_us / 1000.0 / runs);
    }

    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        const tezo_tensor * node = cgraph->leafs[i];
        printf(" - %3d: [ %5lld, %5lld] %8s %16s\n", i, (long long) node->ne[0], (long long) node->ne[1],
               tezo_op_name(node->op), tezo_get_name(node));
    }

    for (int i = 0; i < TEZO_OP_COUNT; i++) {
        // Zero means no node has this operation: even three untimed nodes total 3 microseconds and
        // print as 0.003 ms.
        if (perf_total_per_op_us[i] == 0) {
            continue;
        }
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", tezo_op_name((tezo_op) i), (double) perf_total_per_op_us[i] / 1000.0);
    }
    printf("========================================\n");
}
