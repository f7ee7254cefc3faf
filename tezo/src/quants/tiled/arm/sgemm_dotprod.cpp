// The tiles of the tiled matrix kernel with the 8-bit dot-product instructions for the block
// families (quants/tiled/arm/sgemm_neon.h); the float families are those of plain Advanced SIMD.
#include "quants/tiled/arm/sgemm_neon.h"

namespace tezo::cpu::arm_dotprod {

constinit const sgemm_tile_set sgemm_tiles = arm_tile_set<i8_dotprod>();

} // namespace tezo::cpu::arm_dotprod
