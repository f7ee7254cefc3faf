// The text form of the context's random generator in state blobs: the 624 words of the 32-bit
// Mersenne Twister's window, oldest first, as unsigned decimal numbers separated by single
// spaces. Reading it back gives a generator that continues with the same numbers.
#pragma once

#include <cstddef>
#include <random>
#include <string>

std::string vemba_rng_to_text(const std::mt19937 & rng);

// False, with rng untouched, unless text holds exactly 624 decimal numbers below 2^32 separated
// by white space.
bool vemba_rng_from_text(const char * text, size_t len, std::mt19937 & rng);
