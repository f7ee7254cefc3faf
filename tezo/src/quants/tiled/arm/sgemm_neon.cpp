// The tiles of the tiled matrix kernel with plain Advanced SIMD (quants/tiled/arm/sgemm_neon.h).
#include "quants/tiled/arm/sgemm_neon.h"

namespace tezo::cpu::arm {

constinit const sgemm_tile_set sgemm_tiles = arm_tile_set<i8_neon>();

} // namespace tezo::cpu::arm
