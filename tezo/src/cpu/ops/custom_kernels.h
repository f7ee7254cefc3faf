// Internal to the CPU engine: the kernels of the caller-function operations and of the
// cross-entropy loss and its gradient.
#pragma once

#include "cpu/cpu_impl.h"

// The row maps: fun is the function stored in the node's parameters (the dispatcher reads it).
void tezo_compute_forward_map_unary(const tezo_compute_params * params, tezo_tensor * dst, tezo_map_unary_fn fun);
void tezo_compute_forward_map_binary(const tezo_compute_params * params, tezo_tensor * dst, tezo_map_binary_fn fun);

void tezo_compute_forward_map_custom1(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_map_custom2(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_map_custom3(const tezo_compute_params * params, tezo_tensor * dst);

void tezo_compute_forward_cross_entropy_loss(const tezo_compute_params * params, tezo_tensor * dst);
void tezo_compute_forward_cross_entropy_loss_back(const tezo_compute_params * params, tezo_tensor * dst);
