/*
 * Maps a size class to its printed name by using the value as table index, so 12 gives "7B"; a
 * bounds check turns other values into "?B".
 */
#include "model/size_class.h"

#include <array>

namespace {

constexpr std::array<const char *, 34> NAMES = {
    "?B",   "?B",   "22M",  "33M",  "109M", "137M", "?B",   "0.5B", "1B",    "2B",   "3B",    "?B",
    "7B",   "8B",   "12B",  "13B",  "14B",  "15B",  "20B",  "30B",  "34B",   "35B",  "40B",   "65B",
    "70B",  "314B", "0.1B", "0.4B", "0.8B", "1.5B", "A2.7B", "8x7B", "8x22B", "16x12B",
};

} // namespace

const char * vemba_size_class_name(vemba_size_class type) {
    const int32_t i = type;
    return i >= 0 && i < (int32_t) NAMES.size() ? NAMES[i] : "?B";
}
