// What an input of the model-load fuzz target means, shared with its seed writer: a small valid
// factory model of one architecture family, then a list of edits of its hyper-parameters, tensor
// shapes and tensor types. Byte 0 picks the family, byte 1 the vocabulary and flags; with
// FLAG_SIZES the next SIZES_SIZE bytes choose the model's sizes (the factory makes every weight
// agree with them, so that odd but consistent shapes reach the graphs). Every following record
// of EDIT_SIZE bytes is one edit; a record whose edit does not apply is skipped.
#pragma once

#include "arch/arch.h"
#include "model/names.h"
#include "support/model_fixture.h"
#include "support/tiny_model.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace model_fuzz {

// Every architecture family the factory can write, one model each; vemba twice, with and without
// experts.
struct family {
    const char * arch;
    uint32_t     n_expert;
};

inline constexpr family FAMILIES[] = {
    { "vemba", 0 },       { "vemba", 4 },      { "falcon", 0 },    { "baichuan", 0 },   { "refact", 0 },
    { "internlm2", 0 },   { "xverse", 0 },     { "grok", 4 },      { "gpt2", 0 },       { "mpt", 0 },
    { "starcoder", 0 },   { "bert", 0 },       { "nomic-bert", 0 }, { "jina-bert-v2", 0 }, { "bloom", 0 },
    { "stablelm", 0 },    { "qwen", 0 },       { "qwen2", 0 },     { "qwen2moe", 4 },   { "phi2", 0 },
    { "phi3", 0 },        { "plamo", 0 },      { "codeshell", 0 }, { "orion", 0 },      { "minicpm", 0 },
    { "gemma", 0 },       { "starcoder2", 0 }, { "mamba", 0 },     { "command-r", 0 },  { "dbrx", 4 },
    { "olmo", 0 },
};
inline constexpr size_t N_FAMILIES = sizeof(FAMILIES) / sizeof(FAMILIES[0]);

// Byte 1: the vocabulary kind (its two low bits).
inline constexpr vk_test::tiny_vocab VOCABS[] = { vk_test::tiny_vocab::none, vk_test::tiny_vocab::spm,
                                                  vk_test::tiny_vocab::bpe, vk_test::tiny_vocab::wpm };

inline vk_test::tiny_model_spec spec_of(size_t family_index, vk_test::tiny_vocab vocab) {
    const family & fam = FAMILIES[family_index % N_FAMILIES];
    vk_test::tiny_model_spec s;
    s.arch = fam.arch;
    s.n_embd = 16;
    s.n_head = 2;
    s.n_head_kv = s.arch == "qwen" ? 2 : 1;  // its fused projection holds whole key heads
    s.n_layer = 2;
    s.n_ff = 32;
    s.n_ctx_train = 32;
    s.n_expert = fam.n_expert;
    s.n_expert_used = fam.n_expert > 0 ? 2 : 0;
    s.ssm_d_inner = 32;
    s.ssm_d_state = 4;
    s.ssm_dt_rank = 2;
    s.vocab = vocab;
    // The smallest table each vocabulary kind allows.
    s.n_vocab = vocab == vk_test::tiny_vocab::bpe ? 260 : vocab == vk_test::tiny_vocab::wpm ? 140 : 32;
    return s;
}

// Byte 1: bit 2 loads without mapping the file, bit 3 is FLAG_SIZES.
inline constexpr uint8_t FLAG_SIZES = 8;
inline constexpr size_t  SIZES_SIZE = 8;

// The sizes of a spec from SIZES_SIZE bytes: heads of 1 to 16 values (odd ones too), 1 to 8
// heads grouped by a divisor of their count, 1 to 3 layers, experts and state-space widths.
inline void apply_sizes(vk_test::tiny_model_spec & s, const uint8_t * b) {
    const uint32_t head = b[0] % 16 + 1;
    s.n_head = b[1] % 8 + 1;
    s.n_head_kv = s.n_head;
    for (int d = b[2] % 8 + 1; d > 0; d--) {
        if (s.n_head % (uint32_t) d == 0) {
            s.n_head_kv = s.n_head / d;
            break;
        }
    }
    if (s.arch == "qwen") {
        s.n_head_kv = s.n_head;
    }
    s.n_embd = head * s.n_head;
    s.n_ff = 4 * (b[3] % 16 + 1);
    s.n_layer = b[4] % 3 + 1;
    if (s.n_expert > 0) {
        s.n_expert = b[5] % 8 + 1;
        s.n_expert_used = b[6] % s.n_expert + 1;
    }
    s.ssm_d_inner = 2 * s.n_embd;
    s.ssm_d_state = b[7] % 8 + 1;
    s.ssm_d_conv = (b[7] >> 3) % 5 + 1;
    s.ssm_dt_rank = b[6] % 4 + 1;
    s.n_ctx_train = 4 * (b[5] % 16 + 1);
}

inline constexpr size_t EDIT_SIZE = 6;  // kind, target, four value bytes
inline constexpr size_t MAX_EDITS = 24;

enum edit_kind : uint8_t {
    EDIT_U32,      // a key set to an unsigned value (kind bits 3-4 pick the form of the value)
    EDIT_F32,      // a key set to a float
    EDIT_OTHER,    // a key set to an i32, a bool or a string
    EDIT_REMOVE,   // a key removed
    EDIT_EXTENT,   // one extent of a tensor changed, or a dimension added or taken away
    EDIT_TYPE,     // a tensor's type changed
    EDIT_DROP,     // a tensor removed
    EDIT_RENAME,   // a tensor given another tensor's name
    EDIT_KINDS
};

// Values that break rules more often than random bits do.
inline constexpr uint32_t SPECIAL_U32[] = { 0, 1, 2, 3, 4, 5, 7, 8, 16, 17, 31, 32, 33, 60, 61, 64, 255, 256, 1023,
                                            65535, 65536, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF };
inline const float SPECIAL_F32[] = { 0.0f, -0.0f, -1.0f, 1e-30f, 1e-6f, 0.5f, 1.0f, 2.0f, 1e30f,
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::denorm_min() };

// The tensor types an edit may give: every one the fixture writer knows the block size of.
inline constexpr uint32_t TYPES[] = { 0, 1, 2, 3, 6, 7, 8, 10, 11, 12, 13, 14, 15, 20, 24, 25, 26, 27, 28, 30 };

// The file of the largest tensor an edit may make; larger shapes are skipped.
inline constexpr size_t MAX_TENSOR_BYTES = 1 << 18;

// The keys an edit can name: the file's own, then every key the library knows for the
// architecture (so that keys the file lacks can be added).
inline std::vector<std::string> key_names(const vk_test::model_fixture & f, const std::string & arch) {
    std::vector<std::string> keys;
    for (const auto & kv : f.kvs()) {
        keys.push_back(kv.key);
    }
    const llm_arch a = llm_arch_from_name(arch);
    for (int k = 0; k < LLM_KV_COUNT; k++) {
        keys.push_back(llm_kv_name(a, (llm_kv) k));
    }
    return keys;
}

inline uint32_t read_u32(const uint8_t * p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The current unsigned value of a key, or 0.
inline uint32_t current_u32(const vk_test::model_fixture & f, const std::string & key) {
    for (const auto & kv : f.kvs()) {
        if (kv.key == key && kv.type == 4 && kv.value.size() == 4) {
            return read_u32(kv.value.data());
        }
    }
    return 0;
}

// Applies one edit record; throws std::invalid_argument when the fixture refuses it.
inline void apply_edit(vk_test::model_fixture & f, const std::vector<std::string> & keys, const uint8_t * e) {
    const uint8_t kind = (uint8_t) (e[0] % EDIT_KINDS);
    const uint8_t form = (uint8_t) ((e[0] >> 3) & 3);
    const uint32_t v = read_u32(e + 2);
    const std::string & key = keys[e[1] % keys.size()];
    const auto & ts = f.tensors();
    switch (kind) {
        case EDIT_U32: {
            uint32_t value = v;
            if (form == 1) {
                value = v & 15;
            } else if (form == 2) {
                value = current_u32(f, key) + (uint32_t) (int32_t) (int8_t) (v & 0xFF);
            } else if (form == 3) {
                value = SPECIAL_U32[v % (sizeof(SPECIAL_U32) / sizeof(SPECIAL_U32[0]))];
            }
            f.set_u32(key, value);
            return;
        }
        case EDIT_F32: {
            float value;
            memcpy(&value, &v, 4);
            if (form >= 2) {
                value = SPECIAL_F32[v % (sizeof(SPECIAL_F32) / sizeof(SPECIAL_F32[0]))];
            }
            f.set_f32(key, value);
            return;
        }
        case EDIT_OTHER:
            if (form == 0) {
                f.set_i32(key, (int32_t) v);
            } else if (form == 1) {
                f.set_bool(key, (v & 1) != 0);
            } else {
                f.set_str(key, form == 2 ? std::string("x") : std::string());
            }
            return;
        case EDIT_REMOVE:
            f.remove_key(key);
            return;
        default:
            break;
    }
    if (ts.empty()) {
        throw std::invalid_argument("no tensor");
    }
    const vk_test::model_fixture::tensor & t = ts[e[1] % ts.size()];
    const std::string name = t.name;
    switch (kind) {
        case EDIT_EXTENT: {
            std::vector<uint64_t> ne = t.ne;
            const size_t dim = (v >> 8) & 3;
            const uint64_t extent = form == 3 ? SPECIAL_U32[(v & 0xFF) % 12] : (uint64_t) (v & 0xFF);
            if (form == 2 && !ne.empty()) {
                ne.pop_back();
            } else if (dim < ne.size()) {
                ne[dim] = extent;
            } else if (ne.size() < 4) {
                ne.push_back(extent);
            }
            uint64_t n = 1;
            for (uint64_t x : ne) {
                n *= x;
                if (n > MAX_TENSOR_BYTES) {
                    throw std::invalid_argument("too large");
                }
            }
            f.reshape(name, ne);
            return;
        }
        case EDIT_TYPE:
            f.retype(name, TYPES[v % (sizeof(TYPES) / sizeof(TYPES[0]))]);
            return;
        case EDIT_DROP:
            f.drop(name);
            return;
        case EDIT_RENAME:
            f.rename(name, ts[(v & 0xFF) % ts.size()].name);
            return;
        default:
            return;
    }
}

// The factory model of an input with its edits applied; false when the input is too short to
// name a family.
inline bool model_of(const uint8_t * data, size_t size, vk_test::model_fixture & out) {
    if (size < 2) {
        return false;
    }
    const size_t family_index = data[0] % N_FAMILIES;
    const vk_test::tiny_vocab vocab = VOCABS[data[1] & 3];
    size_t at = 2;
    if ((data[1] & FLAG_SIZES) != 0 && size >= at + SIZES_SIZE) {
        vk_test::tiny_model_spec spec = spec_of(family_index, vocab);
        apply_sizes(spec, data + at);
        at += SIZES_SIZE;
        try {
            out = vk_test::tiny_model(spec);
        } catch (const std::invalid_argument &) {
            return false;  // sizes the factory has no layout for
        }
    } else {
        // The factory is the slow part: each plain base model is made once.
        static std::map<std::pair<size_t, int>, vk_test::model_fixture> bases;
        const auto key = std::make_pair(family_index, (int) (data[1] & 3));
        auto it = bases.find(key);
        if (it == bases.end()) {
            it = bases.emplace(key, vk_test::tiny_model(spec_of(family_index, vocab))).first;
        }
        out = it->second;
    }
    const std::vector<std::string> keys = key_names(out, FAMILIES[family_index].arch);
    const size_t n_edits = std::min(MAX_EDITS, (size - at) / EDIT_SIZE);
    for (size_t i = 0; i < n_edits; i++) {
        try {
            apply_edit(out, keys, data + at + i * EDIT_SIZE);
        } catch (const std::invalid_argument &) {
            // an edit the fixture cannot write (a shape that is not whole blocks, say)
        }
    }
    return true;
}

} // namespace model_fuzz
