// Building and freeing the search tables of the grid i-quant quantizers. The neighbour lists
// depend only on the code lists, so every process builds the same tables.
#include "quants/iquant/iq_search.h"
#include "quants/iquant/iq_tables.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The builds compare every level vector with every grid entry; they stay optimised in debug and
// sanitizer builds, where they would otherwise take most of a test program's time.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

iq2_set iq2_data[4] = {};
iq3_set iq3_data[2] = {};

namespace {

std::atomic<uint64_t> g_builds{0};

// Defined here rather than taken from a header, so that debug builds optimise it too.
inline int16_t min16(int16_t a, int16_t b) { return b < a ? b : a; }

// One set: W weights of B bits per entry, NGRID entries of type T. The distance of a point to
// every entry is the sum of a part over its two lowest weights (looked up: one row per value of
// those two levels) and a part over the others, which changes only every (1 << 2B) points. The
// loops run over whole arrays of a known length without aliasing, so the compiler vectorises them.
template <typename T, int W, int B, int NGRID>
struct set_builder {
    static constexpr int MASK = (1 << B) - 1;
    static constexpr int LOW = 1 << (2 * B);   // values of the two lowest levels together
    static constexpr int16_t FAR = INT16_MAX;
    static constexpr int CHUNK = 16;

    const uint16_t * codes;
    int nwant;
    int map_size;

    // Squared distances over weights j0..j1-1 of the point index to every entry.
    static void partial(int index, int j0, int j1, const int16_t * __restrict coord, int16_t * __restrict out) {
        for (int k = 0; k < NGRID; k++) out[k] = 0;
        for (int j = j0; j < j1; j++) {
            const int16_t pj = (int16_t) (2 * ((index >> (B * j)) & MASK) + 1);
            const int16_t * __restrict c = coord + j * NGRID;
            for (int k = 0; k < NGRID; k++) {
                const int16_t d = (int16_t) (c[k] - pj);
                out[k] = (int16_t) (out[k] + d * d);
            }
        }
    }

    // The entries at the nwant smallest distinct distances (dist) of one point, in ascending
    // (distance, entry) order, after their count.
    void neighbours_of(const int16_t * __restrict dist, uint16_t * __restrict found, std::vector<uint16_t> & out) const {
        int16_t cls[3] = { 0, 0, 0 };
        int ncls = 0;
        int16_t below = -1;
        for (; ncls < nwant; ncls++) {
            // distances of the classes found already become FAR (they are far below it)
            int16_t m = FAR;
            for (int k = 0; k < NGRID; k++) {
                const int16_t v = (int16_t) (dist[k] | (dist[k] <= below ? FAR : 0));
                m = min16(m, v);
            }
            if (m == FAR) break;   // fewer distinct distances than classes wanted
            cls[ncls] = m;
            below = m;
        }
        const int16_t limit = cls[ncls - 1];
        int nfound[3] = { 0, 0, 0 };
        for (int k0 = 0; k0 < NGRID; k0 += CHUNK) {
            int16_t m = FAR;
            for (int k = k0; k < k0 + CHUNK; k++) m = min16(m, dist[k]);
            if (m > limit) continue;
            for (int k = k0; k < k0 + CHUNK; k++) {
                for (int c = 0; c < ncls; c++) {
                    if (dist[k] == cls[c]) found[c * NGRID + nfound[c]++] = (uint16_t) k;
                }
            }
        }
        const size_t at = out.size();
        out.resize(at + 1 + (size_t) (nfound[0] + nfound[1] + nfound[2]));
        out[at] = (uint16_t) (nfound[0] + nfound[1] + nfound[2]);
        uint16_t * o = out.data() + at + 1;
        for (int c = 0; c < ncls; c++) {
            memcpy(o, found + c * NGRID, sizeof(uint16_t) * (size_t) nfound[c]);
            o += nfound[c];
        }
    }

    // Builds into the three pointers; all three set, or all three null after a failed allocation.
    bool build(T ** grid_out, int32_t ** map_out, uint16_t ** neighbours_out) const {
        T * grid = (T *) malloc(sizeof(T) * (size_t) NGRID);
        int32_t * map = (int32_t *) malloc(sizeof(int32_t) * (size_t) map_size);
        if (!grid || !map) {
            free(grid);
            free(map);
            return false;
        }
        std::vector<int16_t> coord((size_t) W * NGRID);
        memset(map, 0xFF, sizeof(int32_t) * (size_t) map_size);
        for (int k = 0; k < NGRID; k++) {
            T e = 0;
            int index = 0;
            for (int j = 0; j < W; j++) {
                const int l = (codes[k] >> (B * j)) & MASK;
                e |= (T) (2 * l + 1) << (8 * j);
                coord[(size_t) j * NGRID + k] = (int16_t) (2 * l + 1);
                index |= l << (B * j);
            }
            grid[k] = e;
            map[index] = k;
        }
        std::vector<int16_t> low((size_t) LOW * NGRID), high((size_t) NGRID), dist((size_t) NGRID);
        std::vector<uint16_t> found((size_t) 3 * NGRID), lists;
        for (int c = 0; c < LOW; c++) partial(c, 0, 2, coord.data(), low.data() + (size_t) c * NGRID);
        int high_of = -1;
        for (int i = 0; i < map_size; i++) {
            if (map[i] >= 0) continue;
            if (i / LOW != high_of) {
                high_of = i / LOW;
                partial(i, 2, W, coord.data(), high.data());
            }
            const int16_t * __restrict lo = low.data() + (size_t) (i % LOW) * NGRID;
            const int16_t * __restrict hi = high.data();
            int16_t * __restrict d = dist.data();
            for (int k = 0; k < NGRID; k++) d[k] = (int16_t) (lo[k] + hi[k]);
            map[i] = -((int32_t) lists.size() + 1);
            neighbours_of(d, found.data(), lists);
        }
        uint16_t * neighbours = (uint16_t *) malloc(sizeof(uint16_t) * lists.size());
        if (!neighbours) {
            free(grid);
            free(map);
            return false;
        }
        memcpy(neighbours, lists.data(), sizeof(uint16_t) * lists.size());
        *grid_out = grid;
        *map_out = map;
        *neighbours_out = neighbours;
        g_builds.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
};

} // namespace

int iq2_set_index(tezo_type type) {
    switch (type) {
        case TEZO_TYPE_IQ2_XXS: return 0;
        case TEZO_TYPE_IQ2_XS: return 1;
        case TEZO_TYPE_IQ1_S:
        case TEZO_TYPE_IQ1_M: return 2;
        case TEZO_TYPE_IQ2_S: return 3;
        default: return -1;
    }
}

void iq2xs_init_impl(tezo_type type) {
    const int s = iq2_set_index(type);
    TEZO_ASSERT(type == TEZO_TYPE_IQ2_XXS || type == TEZO_TYPE_IQ2_XS || type == TEZO_TYPE_IQ1_S || type == TEZO_TYPE_IQ1_M || type == TEZO_TYPE_IQ2_S);
    iq2_set & set = iq2_data[s];
    if (set.grid) return;
    bool ok = false;
    switch (s) {
        case 0: ok = set_builder<uint64_t, 8, 2, 256>{ kgrid_2bit_256, 2, IQ2_MAP_SIZE }.build(&set.grid, &set.map, &set.neighbours); break;
        case 1: ok = set_builder<uint64_t, 8, 2, 512>{ kgrid_2bit_512, 2, IQ2_MAP_SIZE }.build(&set.grid, &set.map, &set.neighbours); break;
        case 2: ok = set_builder<uint64_t, 8, 2, NGRID_IQ1S>{ kgrid_1bit_2048, 3, IQ2_MAP_SIZE }.build(&set.grid, &set.map, &set.neighbours); break;
        default: ok = set_builder<uint64_t, 8, 2, 1024>{ kgrid_2bit_1024, 1, IQ2_MAP_SIZE }.build(&set.grid, &set.map, &set.neighbours); break;
    }
    if (!ok) {
        fprintf(stderr, "iq2xs_init_impl: not enough memory for the search tables of %s\n", tezo_type_name(type));
    }
}

void iq2xs_free_impl(tezo_type type) {
    const int s = iq2_set_index(type);
    TEZO_ASSERT(type == TEZO_TYPE_IQ2_XXS || type == TEZO_TYPE_IQ2_XS || type == TEZO_TYPE_IQ1_S || type == TEZO_TYPE_IQ1_M || type == TEZO_TYPE_IQ2_S);
    iq2_set & set = iq2_data[s];
    if (!set.grid) return;
    free(set.grid);
    free(set.map);
    free(set.neighbours);
    set = iq2_set{};
}

void iq3xs_init_impl(int grid_size) {
    TEZO_ASSERT(grid_size == 256 || grid_size == 512);
    iq3_set & set = iq3_data[grid_size == 256 ? 0 : 1];
    if (set.grid) return;
    const bool ok = grid_size == 256
                        ? set_builder<uint32_t, 4, 3, 256>{ kgrid_256, 2, IQ3_MAP_SIZE }.build(&set.grid, &set.map, &set.neighbours)
                        : set_builder<uint32_t, 4, 3, 512>{ kgrid_512, 3, IQ3_MAP_SIZE }.build(&set.grid, &set.map, &set.neighbours);
    if (!ok) {
        fprintf(stderr, "iq3xs_init_impl: not enough memory for the search tables of grid size %d\n", grid_size);
    }
}

void iq3xs_free_impl(int grid_size) {
    TEZO_ASSERT(grid_size == 256 || grid_size == 512);
    iq3_set & set = iq3_data[grid_size == 256 ? 0 : 1];
    if (!set.grid) return;
    free(set.grid);
    free(set.map);
    free(set.neighbours);
    set = iq3_set{};
}

int iq2_compare_func(const void * left, const void * right) {
    const int32_t * l = (const int32_t *) left;
    const int32_t * r = (const int32_t *) right;
    if (l[0] != r[0]) return l[0] < r[0] ? -1 : 1;
    return l[1] < r[1] ? -1 : (l[1] > r[1] ? 1 : 0);
}

int iq3_compare_func(const void * left, const void * right) { return iq2_compare_func(left, right); }

uint64_t iq_set_builds(void) { return g_builds.load(std::memory_order_relaxed); }
