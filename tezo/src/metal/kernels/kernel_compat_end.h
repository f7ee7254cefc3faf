// Ends what kernel_compat.h renamed: after this the words of the shading language (kernel,
// device, constant, thread, threadgroup, the index attributes) are ordinary names again.
#undef kernel
#undef device
#undef constant
#undef thread
#undef threadgroup
#undef threadgroup_position_in_grid
#undef thread_position_in_threadgroup
#undef threads_per_threadgroup
#undef thread_position_in_grid
#undef thread_index_in_threadgroup
#undef thread_index_in_simdgroup
#undef simdgroup_index_in_threadgroup
#undef threads_per_simdgroup
#undef thread_execution_width
#undef simdgroups_per_threadgroup
#undef threadgroups_per_grid
#undef threads_per_grid
