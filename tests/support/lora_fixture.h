// Low-rank adapter files for tests, written field by field: a header and matrix records named
// after model weights, with the data of each record aligned to 32 bytes. Every field can be set
// to a wrong value, so that tests and fuzz seeds make the faulty files a reader must refuse.
#pragma once

#include "support/temp_dir.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vk_test {

struct lora_record {
    int32_t              n_dims = 2;
    int32_t              name_len = -2;  // -2: the name's length
    int32_t              type = 0;       // 0 F32, 1 F16
    std::vector<int32_t> ne;
    std::string          name;
    std::vector<uint8_t> data;
};

struct lora_fixture {
    uint32_t magic   = 0x776F736Bu;
    uint32_t version = 1;
    int32_t  r       = 4;
    int32_t  alpha   = 8;
    std::vector<lora_record> records;
    size_t   cut = 0;  // above 0: the file ends after this many bytes

    // A matrix of ne0 x ne1 values (rows of ne0), stored as type (0 F32, 1 F16); returns the
    // values as stored, so a reference can use exactly them.
    std::vector<float> add_matrix(const std::string & name, int32_t ne0, int32_t ne1, int32_t type,
                                  const std::vector<float> & values);

    std::vector<uint8_t> bytes() const;
    std::string write(const temp_dir & dir, const std::string & name = "adapter.bin") const;
};

} // namespace vk_test
