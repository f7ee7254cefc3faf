// The simulator's test kernels built as C++, and their table.
#include "sim_kernels.h"

#include "metal/kernels/kernel_compat.h"

namespace sim_test_kernels {
using namespace tezo::msl;
#include "sim_kernels.metal"
} // namespace sim_test_kernels

#include "metal/kernels/kernel_compat_end.h"

namespace {

// Takes the function and its name from one token, so the string a test asks for cannot differ from
// the kernel it runs.
#define ENTRY(name) tezo::mtl::sim::make_entry<sim_test_kernels::name>(#name)
constexpr tezo::mtl::sim::kernel_entry entries[] = {
    ENTRY(test_indices),     ENTRY(test_reverse),        ENTRY(test_simd),   ENTRY(test_row_sum),
    ENTRY(test_early_return), ENTRY(test_divergent),     ENTRY(test_split_barrier), ENTRY(test_matrix),
    ENTRY(test_copy4),
};
#undef ENTRY

} // namespace

const tezo::mtl::sim::kernel_entry * sim_test_entries(size_t * n) {
    *n = sizeof(entries) / sizeof(entries[0]);
    // The table has static storage, so the pointer stays valid for the whole program.
    return entries;
}
