// The neighbour searches of the grid quantizers: among the grid entries listed for an off-grid
// level vector, the one that fits the group best under the importance weights. A later entry
// replaces the kept one only when strictly better, so the first of equal candidates wins.
#include "quants/iquant/iq_search.h"

#include <cfloat>
#include <cstdio>

namespace {

// Weighted squared error of one grid entry (bytes g, mapped through q) against the group.
template <int N, typename Q>
float entry_error(const int8_t * g, const float * xval, const float * weight, float scale, Q q) {
    // The mapping q lets one loop serve both uses: iq2 and iq3 take the grid byte as the level
    // value itself, iq1 looks the value up in xg.
    float d2 = 0.0f;
    for (int i = 0; i < N; i++) {
        const float diff = scale * q(g[i]) - xval[i];
        d2 += weight[i] * diff * diff;
    }
    return d2;
}

template <int N, typename T>
int best_listed(const uint16_t * neighbours, const T * grid, const float * xval, const float * weight, float scale,
                int8_t * L) {
    // A neighbour list starts with its length, followed by that many grid indices, so the entries
    // run from 1 to num_neighbors inclusive.
    const int num_neighbors = neighbours[0];
    TEZO_ASSERT(num_neighbors > 0);
    float best = FLT_MAX;
    int grid_index = -1;
    for (int j = 1; j <= num_neighbors; j++) {
        // The grid word is viewed as N signed bytes, one per value of the group: 8 for the 64-bit
        // grids, 4 for the 32-bit one.
        const int8_t * g = (const int8_t *) (grid + neighbours[j]);
        const float d2 = entry_error<N>(g, xval, weight, scale, [](int8_t v) { return (float) v; });
        if (d2 < best) {
            best = d2;
            grid_index = neighbours[j];
        }
    }
    // An error that is NaN or not below FLT_MAX never replaces the start value. If that holds for
    // the whole list, the index is still -1 and the assertion stops here, before the grid is read.
    TEZO_ASSERT(grid_index >= 0);
    const int8_t * g = (const int8_t *) (grid + grid_index);
    // Grid bytes are the odd values 2 l + 1, so bytes 1, 3 and 5 become levels 0, 1 and 2. L is
    // written only once the winner is known.
    for (int i = 0; i < N; i++) L[i] = (int8_t) ((g[i] - 1) / 2);
    return grid_index;
}

} // namespace

int iq2_find_best_neighbour(const uint16_t * neighbours, const uint64_t * grid, const float * xval,
                            const float * weight, float scale, int8_t * L) {
    return best_listed<8>(neighbours, grid, xval, weight, scale, L);
}

int iq3_find_best_neighbour(const uint16_t * neighbours, const uint32_t * grid, const float * xval,
                            const float * weight, float scale, int8_t * L) {
    return best_listed<4>(neighbours, grid, xval, weight, scale, L);
}

int iq1_find_best_neighbour2(const uint16_t * neighbours, const uint64_t * grid, const float * xval,
                             const float * weight, float scale, const float * xg, int8_t * L, int ngrid) {
    const int num_neighbors = neighbours[0];
    TEZO_ASSERT(num_neighbors > 0);
    // Grid bytes 1, 3 and 5 pick xg[0], xg[1] and xg[2], so the error is measured against the
    // caller's level values, not the bytes themselves.
    const auto level_value = [xg](int8_t v) { return xg[(v - 1) / 2]; };
    float best = FLT_MAX;
    int grid_index = -1;
    for (int j = 1; j <= num_neighbors; j++) {
        const float d2 = entry_error<8>((const int8_t *) (grid + neighbours[j]), xval, weight, scale, level_value);
        if (d2 < best) {
            best = d2;
            grid_index = neighbours[j];
        }
    }
    // When no listed neighbour gives an error below FLT_MAX, the search widens to all ngrid
    // entries, under the same strict comparison. The result may then be an entry outside the list.
    if (grid_index < 0) {
        for (int k = 0; k < ngrid; k++) {
            const float d2 = entry_error<8>((const int8_t *) (grid + k), xval, weight, scale, level_value);
            if (d2 < best) {
                best = d2;
                grid_index = k;
            }
        }
    }
    // Even the full scan found nothing, so the weighted sums of each listed neighbour are printed
    // to help diagnosis before the assertion below stops the run.
    if (grid_index < 0) {
        printf("Oops, did not find grid point\n");
        printf("Have %d neighbours\n", num_neighbors);
        for (int j = 1; j <= num_neighbors; j++) {
            const int8_t * g = (const int8_t *) (grid + neighbours[j]);
            float sumqx = 0.0f, sumq2 = 0.0f;
            for (int i = 0; i < 8; i++) {
                const float q = level_value(g[i]);
                sumqx += weight[i] * q * xval[i];
                sumq2 += weight[i] * q * q;
            }
            printf("    neighbour %d: sumqx = %g sumq2 = %g\n", j, (double) sumqx, (double) sumq2);
        }
    }
    TEZO_ASSERT(grid_index >= 0);
    const int8_t * g = (const int8_t *) (grid + grid_index);
    // The levels stored are codes, not values from xg; the caller maps them back through xg
    // itself.
    for (int i = 0; i < 8; i++) L[i] = (int8_t) ((g[i] - 1) / 2);
    return grid_index;
}

int iq1_sort_helper(const void * left, const void * right) {
    const float l = *(const float *) left;
    const float r = *(const float *) right;
    // The signature is that of a qsort comparator, giving ascending order. Comparing avoids the
    // loss of a float difference cut to int, where 0.5 - 0.2 would become 0 and count as equal.
    // Just the leading float of each element is read, so an element may carry more data after it.
    return l < r ? -1 : (l > r ? 1 : 0);
}
