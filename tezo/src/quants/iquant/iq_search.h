// The search tables of the grid i-quant quantizers and the searches over them. A set holds the
// decoded grid in level coordinates (byte j of entry k is 2 l + 1 for the level l of weight j),
// a map from every level vector to its grid entry (k >= 0) or to its neighbour list (-(p + 1):
// the list starts at neighbours[p] with its count), and the neighbour lists of every vector off
// the grid: the grid entries at the nwant smallest distinct squared distances, nearest first,
// the smaller entry first at equal distance.
//
// Sets are built and freed only under the process-wide lock (tezo_critical_section_start); the
// quantization entry does that. A built set is immutable and read without the lock.
#pragma once

#include "tezo.h"

#include <cstdint>

struct iq2_set {
    uint64_t * grid;
    int32_t *  map;
    uint16_t * neighbours;
};
struct iq3_set {
    uint32_t * grid;
    int32_t *  map;
    uint16_t * neighbours;
};

// 0: iq2_xxs (256 entries), 1: iq2_xs (512), 2: iq1_s and iq1_m (2048), 3: iq2_s (1024).
extern iq2_set iq2_data[4];
// 0: 256 entries (iq3_xxs), 1: 512 (iq3_s).
extern iq3_set iq3_data[2];

inline constexpr int IQ2_MAP_SIZE = 43692;   // every 8-weight index with 2 bits per level
inline constexpr int IQ3_MAP_SIZE = 4096;

// Build or free the set of a type (iq2_xxs, iq2_xs, iq1_s, iq1_m or iq2_s; fatal otherwise) or
// of a 4-weight grid size (256 or 512). A built set is left alone by init, an empty one by free.
// Callers hold the process-wide lock. An allocation failure leaves the set empty and says so.
void iq2xs_init_impl(tezo_type type);
void iq2xs_free_impl(tezo_type type);
void iq3xs_init_impl(int grid_size);
void iq3xs_free_impl(int grid_size);

// The set of a type among iq2_data (-1 for other types).
int iq2_set_index(tezo_type type);

// The neighbour ordering on (distance, entry) records of two int32: -1, 0 or +1.
int iq2_compare_func(const void * left, const void * right);
int iq3_compare_func(const void * left, const void * right);

// How many sets were built since the process started (for tests of the one-time build).
uint64_t iq_set_builds(void);

// The listed grid entry with the smallest sum of weight * (scale * grid - value)^2 (the first of
// equal sums); writes its levels to L and returns its number. Fatal when the list is empty or
// nothing scores below the largest float.
int iq2_find_best_neighbour(const uint16_t * neighbours, const uint64_t * grid, const float * xval,
                            const float * weight, float scale, int8_t * L);
int iq3_find_best_neighbour(const uint16_t * neighbours, const uint32_t * grid, const float * xval,
                            const float * weight, float scale, int8_t * L);
// The same for the 1-bit grid with levels standing for xg[0..2]; when no listed entry scores,
// the whole grid is searched.
int iq1_find_best_neighbour2(const uint16_t * neighbours, const uint64_t * grid, const float * xval,
                             const float * weight, float scale, const float * xg, int8_t * L, int ngrid);

// Ascending order of (f32 value, int32 position) records by value alone.
int iq1_sort_helper(const void * left, const void * right);

// The quantization entry's hold on the tables: builds the set type needs (if any) under the
// process-wide lock and counts the caller as a user until iq_tables_release, so that
// tezo_quantize_free waits for it. Returns whether a hold was taken.
bool iq_tables_hold(tezo_type type);
void iq_tables_release(void);
