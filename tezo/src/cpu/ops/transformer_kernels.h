// Internal to the CPU engine: the kernels of a transformer layer besides the matrix products
// (normalisation, scaling and rows, masks and soft-max, rotary embedding, fused attention,
// state-space). Their row kernels are in kernels/kernels.h.
#pragma once

#include "cpu/cpu_impl.h"
#include "kernels/kernels.h"

// Normalisation.
void tezo_compute_forward_norm(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_rms_norm(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_rms_norm_back(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_group_norm(const tezo_compute_params * params, tezo_tensor * dst);

// Scaling, windows, rows and diagonals.
void tezo_compute_forward_scale(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_set(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_get_rows(const tezo_compute_params * params, tezo_tensor * dst);
// The dispatch row of GET_ROWS: a bad index fails the computation instead of the process.
void tezo_compute_forward_get_rows_checked(const tezo_compute_params * params, tezo_tensor * dst,
                                           tezo_compute_state * state);
void tezo_compute_forward_get_rows_back(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_diag(const tezo_compute_params * params, tezo_tensor * dst);

// Masks and soft-max.
void tezo_compute_forward_diag_mask_f32(const tezo_compute_params * params, tezo_tensor * dst, float value);
void tezo_compute_forward_diag_mask_inf(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_diag_mask_zero(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_soft_max(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_soft_max_back(const tezo_compute_params * params, tezo_tensor * dst);

// Rotary position embedding; forward false inverts the rotation.
void tezo_compute_forward_rope(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_rope_back(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_rope_f32(const tezo_compute_params * params, tezo_tensor * dst, bool forward);
void tezo_compute_forward_rope_f16(const tezo_compute_params * params, tezo_tensor * dst, bool forward);

// Fused attention. The _node forms are the dispatch rows: they read the sources and the
// masking flag from the node.
void tezo_compute_forward_flash_attn_ext(const tezo_compute_params * params, const tezo_tensor * q,
                                         const tezo_tensor * k, const tezo_tensor * v, const tezo_tensor * mask,
                                         tezo_tensor * dst, tezo_compute_state * state = nullptr);
// FLASH_ATTN_EXT over f16 keys and values: whether it applies (an f32 query of a multiple of 32
// values up to TEZO_FA_MAX_D, f16 keys, values and mask, keys and values in the same heads), the
// work buffer it needs, and the computation after the common checks (alibi constants given).
bool tezo_flash_attn_ext_f16_applies(const tezo_tensor * q, const tezo_tensor * k, const tezo_tensor * v,
                                      const tezo_tensor * mask);
size_t tezo_flash_attn_ext_f16_work_size(const tezo_tensor * q, const tezo_tensor * k);
void tezo_flash_attn_ext_f16(const tezo_compute_params * params, const tezo_tensor * q, const tezo_tensor * k,
                             const tezo_tensor * v, const tezo_tensor * mask, tezo_tensor * dst,
                             tezo_compute_state * state, float scale, float max_bias, uint32_t n_head_log2, float m0,
                             float m1);
void tezo_compute_forward_flash_attn(const tezo_compute_params * params, bool masked, tezo_tensor * dst);
void tezo_compute_forward_flash_ff(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_flash_attn_back(const tezo_compute_params * params, bool masked, tezo_tensor * dst);
void tezo_compute_forward_flash_attn_ext_node(const tezo_compute_params * params, tezo_tensor * dst,
                                              tezo_compute_state * state);
void tezo_compute_forward_flash_attn_node(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_flash_attn_back_node(const tezo_compute_params * params, tezo_tensor * dst);

// State-space.
void tezo_compute_forward_ssm_conv(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_ssm_scan(const tezo_compute_params * params, tezo_tensor * dst);

// The exponential of the soft-max rows: the four-lane polynomial of SILU, whose denominator is
// exp(-x). The row kernels (kernels/kernels.h) share it.
namespace tezo::cpu::scalar {
float exp_lane(float x);

// Pairs i0 .. h - 1 of the halves rotation (h = n_dims / 2): the portable form from i0 = 0, and the
// tail of the vector forms after their last full step.
void rope_halves_tail_f32(int64_t i0, int64_t h, float * dst, const float * src, const float * cache);
void rope_halves_tail_f16(int64_t i0, int64_t h, tezo_fp16_t * dst, const tezo_fp16_t * src, const float * cache);
}
