// The metadata of a quantized model's first output file.
#pragma once

#include "vemba.h"
#include "zekt.h"

#include <vector>

// A new context (pair with zekt_free) holding every metadata record of input, the quantization
// version 2 and the file type ftype, without the split keys, and then the overrides in order up
// to the first empty key. The data is always laid out with 32-byte alignment, so a
// "general.alignment" record, from the input or an override, is written as 32.
zekt_context * quantize_output_metadata(const zekt_context * input, vemba_ftype ftype,
                                        const std::vector<vemba_model_kv_override> * overrides);
