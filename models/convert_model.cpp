// Writes a zekt model file from what the training script exports: a JSON manifest (metadata
// records in file order, and the weights with their extents, stored type and place in the data
// file) and a data file of little-endian f32 values. Matrices are stored as q8_0 or f16, small
// vectors as f32, as the manifest says. The output depends only on the inputs: the scalar
// quantizer is used, so the same weights give the same bytes on every machine.
//
// Usage: convert_model <manifest.json> <weights.f32> <output.zekt>
// Exit status 0 on success; 1 with a message on standard error for bad input or a failed write.
#include "tezo-quants.h"
#include "tezo.h"
#include "zekt.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

struct bad_input : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<char> read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        throw bad_input("cannot open " + path);
    }
    const std::streamoff size = in.tellg();
    std::vector<char> data((size_t) size);
    in.seekg(0);
    if (size > 0 && !in.read(data.data(), size)) {
        throw bad_input("cannot read " + path);
    }
    return data;
}

struct zekt_deleter {
    void operator()(zekt_context * c) const { zekt_free(c); }
};
struct tezo_deleter {
    void operator()(tezo_context * c) const { tezo_free(c); }
};

uint32_t as_u32(const json & v, const std::string & key) {
    if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) {
        throw bad_input("metadata " + key + ": expected an unsigned 32-bit value");
    }
    return v.get<uint32_t>();
}

void add_record(zekt_context * ctx, const json & rec) {
    if (!rec.is_object() || !rec.contains("key") || !rec.contains("type") || !rec.contains("value")) {
        throw bad_input("a metadata record needs key, type and value");
    }
    const std::string key  = rec["key"].get<std::string>();
    const std::string type = rec["type"].get<std::string>();
    const json & v = rec["value"];
    if (type == "str") {
        zekt_set_val_str(ctx, key.c_str(), v.get<std::string>().c_str());
    } else if (type == "u32") {
        zekt_set_val_u32(ctx, key.c_str(), as_u32(v, key));
    } else if (type == "f32") {
        zekt_set_val_f32(ctx, key.c_str(), v.get<float>());
    } else if (type == "bool") {
        zekt_set_val_bool(ctx, key.c_str(), v.get<bool>());
    } else if (type == "arr_str") {
        std::vector<std::string> strs = v.get<std::vector<std::string>>();
        std::vector<const char *> ptrs;
        ptrs.reserve(strs.size());
        for (const std::string & s : strs) {
            ptrs.push_back(s.c_str());
        }
        zekt_set_arr_str(ctx, key.c_str(), ptrs.data(), (int) ptrs.size());
    } else if (type == "arr_i32") {
        std::vector<int32_t> vals = v.get<std::vector<int32_t>>();
        zekt_set_arr_data(ctx, key.c_str(), ZEKT_TYPE_INT32, vals.data(), (int) vals.size());
    } else {
        throw bad_input("metadata " + key + ": unknown type '" + type + "'");
    }
}

tezo_type stored_type(const std::string & name) {
    if (name == "f32") return TEZO_TYPE_F32;
    if (name == "f16") return TEZO_TYPE_F16;
    if (name == "q8_0") return TEZO_TYPE_Q8_0;
    throw bad_input("unknown tensor type '" + name + "'");
}

// The stored bytes of n f32 values (rows of ne0) in the given type.
std::vector<uint8_t> encode(const float * x, int64_t ne0, int64_t n, tezo_type type) {
    std::vector<uint8_t> out(tezo_row_size(type, ne0) * (size_t) (n / ne0));
    switch (type) {
        case TEZO_TYPE_F32:
            std::memcpy(out.data(), x, sizeof(float) * (size_t) n);
            break;
        case TEZO_TYPE_F16:
            for (int64_t i = 0; i < n; i++) {
                ((tezo_fp16_t *) out.data())[i] = tezo_fp32_to_fp16(x[i]);
            }
            break;
        case TEZO_TYPE_Q8_0:
            quantize_row_q8_0_reference(x, (block_q8_0 *) out.data(), n);
            break;
        default:
            throw bad_input("unsupported stored type");
    }
    return out;
}

int convert(const std::string & manifest_path, const std::string & weights_path, const std::string & out_path) {
    const std::vector<char> manifest_text = read_file(manifest_path);
    json manifest;
    try {
        manifest = json::parse(manifest_text.begin(), manifest_text.end());
    } catch (const json::exception & e) {
        throw bad_input(manifest_path + ": " + e.what());
    }
    const std::vector<char> weights = read_file(weights_path);
    if (weights.size() % sizeof(float) != 0) {
        throw bad_input(weights_path + ": size is not a whole number of f32 values");
    }
    const int64_t n_values = (int64_t) (weights.size() / sizeof(float));
    const float * values = (const float *) weights.data();

    std::unique_ptr<zekt_context, zekt_deleter> ctx(zekt_init_empty());
    for (const json & rec : manifest.at("metadata")) {
        add_record(ctx.get(), rec);
    }

    const json & tensors = manifest.at("tensors");
    std::unique_ptr<tezo_context, tezo_deleter> tctx(
        tezo_init({ (tensors.size() + 1) * tezo_tensor_overhead(), nullptr, true }));
    std::vector<std::vector<uint8_t>> stored;
    stored.reserve(tensors.size());
    for (const json & t : tensors) {
        const std::string name = t.at("name").get<std::string>();
        const std::vector<int64_t> ne = t.at("shape").get<std::vector<int64_t>>();
        const tezo_type type = stored_type(t.at("type").get<std::string>());
        const int64_t offset = t.at("offset").get<int64_t>();  // in f32 values
        if (ne.empty() || ne.size() > 2) {
            throw bad_input(name + ": expected one or two extents");
        }
        int64_t n = 1;
        for (int64_t e : ne) {
            if (e <= 0) {
                throw bad_input(name + ": extents must be positive");
            }
            n *= e;
        }
        if (offset < 0 || offset > n_values || n > n_values - offset) {
            throw bad_input(name + ": lies outside " + weights_path);
        }
        if (ne[0] % tezo_blck_size(type) != 0) {
            throw bad_input(name + ": rows of " + std::to_string(ne[0]) + " values do not fill whole blocks of " +
                            tezo_type_name(type));
        }
        tezo_tensor * tensor = ne.size() == 1 ? tezo_new_tensor_1d(tctx.get(), type, ne[0])
                                              : tezo_new_tensor_2d(tctx.get(), type, ne[0], ne[1]);
        tezo_set_name(tensor, name.c_str());
        zekt_add_tensor(ctx.get(), tensor);
        stored.push_back(encode(values + offset, ne[0], n, type));
        zekt_set_tensor_data(ctx.get(), name.c_str(), stored.back().data(), stored.back().size());
    }

    if (!zekt_write_to_file(ctx.get(), out_path.c_str(), false)) {
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <manifest.json> <weights.f32> <output.zekt>\n", argv[0]);
        return 1;
    }
    try {
        return convert(argv[1], argv[2], argv[3]);
    } catch (const std::exception & e) {
        fprintf(stderr, "convert_model: %s\n", e.what());
        return 1;
    }
}
