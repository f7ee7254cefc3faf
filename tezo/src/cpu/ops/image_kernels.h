// Internal to the CPU engine: the kernels of the image operations (transposed convolutions, patch
// extraction, pooling, nearest-neighbour upscaling and zero padding).
#pragma once

#include "cpu/cpu_impl.h"

void tezo_compute_forward_conv_transpose_1d(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_conv_transpose_2d(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_im2col(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_pool_1d(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_pool_2d(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_upscale(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_pad(const tezo_compute_params * params, tezo_tensor * dst);
