// Internal to the CPU engine: the kernels of the sequence operations (ranges, time-step
// embeddings, the per-row sort that picks experts, windows and relative positions).
#pragma once

#include "cpu/cpu_impl.h"

void tezo_compute_forward_arange(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_timestep_embedding(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_argsort(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_win_part(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_win_unpart(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_get_rel_pos(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_add_rel_pos(const tezo_compute_params * params, tezo_tensor * dst);

namespace tezo::cpu::scalar {
// The exchange sort of one row: idx[j] = j, then for every j and every k > j (both ascending)
// the pair is swapped when value[idx[j]] > value[idx[k]] (descending: <). The comparisons are
// strict and a NaN never compares true, so the order on ties and NaN is fixed by the values
// alone. val is scratch of n floats; x holds the n values with element stride sx.
void argsort_row(int64_t n, int32_t * idx, float * val, const float * x, int64_t sx, bool descending);
}
