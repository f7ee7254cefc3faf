// Size classes: the rough size a model's architecture and shape put it in, as the metadata
// printout and the model description name it.
#pragma once

#include <cstdint>

// The values are fixed: the hyper-parameter step assigns them by number. 1, 6 and 11 are
// assigned to some shapes but have no name of their own.
enum vemba_size_class : int32_t {
    VEMBA_SIZE_UNKNOWN  = 0,
    VEMBA_SIZE_CLASS_1  = 1,
    VEMBA_SIZE_22M      = 2,
    VEMBA_SIZE_33M      = 3,
    VEMBA_SIZE_109M     = 4,
    VEMBA_SIZE_137M     = 5,
    VEMBA_SIZE_CLASS_6  = 6,
    VEMBA_SIZE_0_5B     = 7,
    VEMBA_SIZE_1B       = 8,
    VEMBA_SIZE_2B       = 9,
    VEMBA_SIZE_3B       = 10,
    VEMBA_SIZE_CLASS_11 = 11,
    VEMBA_SIZE_7B       = 12,
    VEMBA_SIZE_8B       = 13,
    VEMBA_SIZE_12B      = 14,
    VEMBA_SIZE_13B      = 15,
    VEMBA_SIZE_14B      = 16,
    VEMBA_SIZE_15B      = 17,
    VEMBA_SIZE_20B      = 18,
    VEMBA_SIZE_30B      = 19,
    VEMBA_SIZE_34B      = 20,
    VEMBA_SIZE_35B      = 21,
    VEMBA_SIZE_40B      = 22,
    VEMBA_SIZE_65B      = 23,
    VEMBA_SIZE_70B      = 24,
    VEMBA_SIZE_314B     = 25,
    VEMBA_SIZE_0_1B     = 26,
    VEMBA_SIZE_0_4B     = 27,
    VEMBA_SIZE_0_8B     = 28,
    VEMBA_SIZE_1_5B     = 29,
    VEMBA_SIZE_A2_7B    = 30,
    VEMBA_SIZE_8x7B     = 31,
    VEMBA_SIZE_8x22B    = 32,
    VEMBA_SIZE_16x12B   = 33,
};

// The printed name; "?B" for the unknown class, the unnamed ones and any value outside the list.
const char * vemba_size_class_name(vemba_size_class type);
