// Low-rank adapter files: a header (magic, version, rank r, alpha) and records of matrices named
// after model weights with the suffix ".loraA" or ".loraB", each record's data aligned to 32
// bytes. The reader checks every record and keeps where its data lies; the data itself is read
// when a weight is merged.
#pragma once

#include "tezo.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct vemba_file;

struct vemba_lora_tensor_meta {
    tezo_type type;    // F32 or F16
    int64_t   ne0;     // rank k
    int64_t   ne1;     // the weight's extent this matrix matches
    size_t    offset;  // of the data in the file
    size_t    nbytes;
};

struct vemba_lora_file {
    int32_t r     = 0;
    int32_t alpha = 0;
    // By full record name; of two records with one name the first is kept.
    std::map<std::string, vemba_lora_tensor_meta> tensors;
};

// Reads and checks the whole file: magic and version, r > 0, then every record's dimension
// count, extents, name (0 to 63 bytes, a weight name before the suffix), type and data, which
// must lie inside the file. Throws std::runtime_error with a message opened by fn.
vemba_lora_file vemba_lora_read(vemba_file & file, const char * fn);
