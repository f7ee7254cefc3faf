// The kernel source built as C++ for the stand-in device, and the table of its entry points in
// pipeline-slot order.
#include "metal/kernels/kernels_host.h"

#include "metal/kernels/kernel_compat.h"

namespace tezo_metal_kernels {
using namespace tezo::msl;
// The joined source the program embeds (metal_generated/kernels.metal, written by the build from
// the family files beside this one), so that both builds compile one text.
#include "kernels.metal"
} // namespace tezo_metal_kernels

#include "metal/kernels/kernel_compat_end.h"

namespace {

#define TEZO_METAL_KERNEL(id, name, req) tezo::mtl::sim::make_entry<tezo_metal_kernels::name>(#name),
constexpr tezo::mtl::sim::kernel_entry entries[] = {
#include "metal/kernel_list.inc"
};
#undef TEZO_METAL_KERNEL

} // namespace

const tezo::mtl::sim::kernel_entry * tezo_metal_kernel_entries(size_t * n) {
    *n = sizeof(entries) / sizeof(entries[0]);
    return entries;
}
