/*
 * Builds a random model file in two passes over one list of weights. The list gives names and
 * shapes, from which the header is written first; each tensor's bytes are then generated, encoded
 * row by row on several threads and appended in list order. The header and the data agree only
 * because both passes walk the same list and choose the element type by the same test, so a change
 * to one needs the other. The parameter count comes from that list too.
 */
#include "big_model.h"

#include "zekt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ne0 is the length of a row and ne1 the number of rows; rows are the unit of seeding, encoding
// and sharing among threads.
struct weight {
    std::string name;
    int64_t     ne0, ne1;  // ne1 1: a vector
};

std::vector<weight> weights_of(const big_model_spec & s) {
    // The division comes before the multiplication, giving the width of one head times the
    // key/value heads: 2048 / 32 * 4 = 256 with the defaults.
    const int64_t E = s.n_embd, G = (int64_t) s.n_embd / s.n_head * s.n_head_kv, F = s.n_ff, V = s.n_vocab;
    std::vector<weight> w = { { "token_embd.weight", E, V }, { "output_norm.weight", E, 1 }, { "output.weight", E, V } };
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        for (const weight & x : std::vector<weight>{ { "attn_norm.weight", E, 1 }, { "attn_q.weight", E, E },
                                                     { "attn_k.weight", E, G }, { "attn_v.weight", E, G },
                                                     { "attn_output.weight", E, E }, { "ffn_norm.weight", E, 1 },
                                                     { "ffn_gate.weight", E, F }, { "ffn_down.weight", F, E },
                                                     { "ffn_up.weight", E, F } }) {
            w.push_back({ p + x.name, x.ne0, x.ne1 });
        }
    }
    return w;
}

// A fast generator of uniform floats in [-1, 1), seeded per row, so rows fill in parallel and the
// values do not depend on the number of threads.
struct row_rng {
    uint64_t s;
    // Seeds of neighbouring rows differ by 1; the multiplication spreads them into distant
    // starting states.
    explicit row_rng(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull) {}
    float next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The top 24 bits, 0 to 2^24 - 1, are scaled by 2^-23 into [0, 2) and shifted down by 1. A
        // float holds 24 significant bits, so the cast does not round up to 2 and 1.0 stays
        // excluded.
        return (float) ((s >> 40) * (1.0 / 8388608.0)) - 1.0f;
    }
};

void parallel_rows(int64_t n_rows, const std::function<void(int64_t, int64_t)> & f) {
    const int n_threads = 4;
    std::vector<std::thread> threads;
    // Rounded up, so the last ranges may be short or empty: 10 rows split as 3, 3, 3, 1, and a
    // vector's single row starts just one thread.
    const int64_t per = (n_rows + n_threads - 1) / n_threads;
    for (int t = 0; t < n_threads; t++) {
        const int64_t r0 = t * per, r1 = std::min(n_rows, r0 + per);
        if (r0 < r1) threads.emplace_back(f, r0, r1);
    }
    for (std::thread & t : threads) t.join();
}

// The bytes of one weight in its type.
std::vector<uint8_t> encode(const weight & w, tezo_type type, uint64_t seed) {
    // The element type takes no part in the seed, so each type encodes the same floats. std::hash
    // differs between standard libraries, and the values with it.
    const uint64_t name_seed = std::hash<std::string>{}(w.name) ^ seed;
    const size_t row_bytes = tezo_row_size(type, w.ne0);
    std::vector<uint8_t> out(row_bytes * (size_t) w.ne1);
    const bool vector = w.ne1 == 1;
    const float scale = vector ? 0.25f : 1.0f / std::sqrt((float) w.ne0);
    parallel_rows(w.ne1, [&](int64_t r0, int64_t r1) {
        std::vector<float> row(w.ne0);
        for (int64_t r = r0; r < r1; r++) {
            row_rng g(name_seed + (uint64_t) r);
            for (float & x : row) {
                // Vectors fall in [0.75, 1.25); a matrix with rows of 2048 stays within about
                // 0.022 of zero.
                x = vector ? 1.0f + scale * g.next() : scale * g.next();
            }
            // Threads write disjoint row ranges of the shared buffer, so no lock is needed.
            uint8_t * dst = out.data() + (size_t) r * row_bytes;
            if (type == TEZO_TYPE_F32) {
                memcpy(dst, row.data(), row_bytes);
            } else if (type == TEZO_TYPE_F16) {
                tezo_fp32_to_fp16_row(row.data(), (tezo_fp16_t *) dst, w.ne0);
            } else {
                tezo_internal_get_type_traits(type).from_float(row.data(), dst, w.ne0);
            }
        }
    });
    return out;
}

} // namespace

// With the defaults, the 22 layers hold 44,044,288 weights each, and the embedding, output and
// final norm bring the sum to 1,100,048,384.
uint64_t big_model_n_params(const big_model_spec & spec) {
    uint64_t n = 0;
    for (const weight & w : weights_of(spec)) n += (uint64_t) w.ne0 * (uint64_t) w.ne1;
    return n;
}

bool write_big_model(const std::string & path, const big_model_spec & s, tezo_type type) {
    const std::vector<weight> ws = weights_of(s);
    zekt_context * z = zekt_init_empty();
    const std::string a = "vemba";
    zekt_set_val_str(z, "general.architecture", a.c_str());
    zekt_set_val_str(z, "general.name", "random benchmark model");
    zekt_set_val_u32(z, (a + ".vocab_size").c_str(), s.n_vocab);
    zekt_set_val_u32(z, (a + ".context_length").c_str(), s.n_ctx_train);
    zekt_set_val_u32(z, (a + ".embedding_length").c_str(), s.n_embd);
    zekt_set_val_u32(z, (a + ".feed_forward_length").c_str(), s.n_ff);
    zekt_set_val_u32(z, (a + ".attention.head_count").c_str(), s.n_head);
    zekt_set_val_u32(z, (a + ".attention.head_count_kv").c_str(), s.n_head_kv);
    zekt_set_val_u32(z, (a + ".block_count").c_str(), s.n_layer);
    zekt_set_val_f32(z, (a + ".rope.freq_base").c_str(), 10000.0f);
    zekt_set_val_f32(z, (a + ".attention.layer_norm_rms_epsilon").c_str(), 1e-5f);
    zekt_set_val_str(z, "tokenizer.tezo.model", "no_vocab");

    // Headers only: the descriptions need names, shapes and types; the data follows below.
    tezo_context * headers = tezo_init({ (ws.size() + 1) * tezo_tensor_overhead(), nullptr, true });
    for (const weight & w : ws) {
        const tezo_type t = w.ne1 == 1 ? TEZO_TYPE_F32 : type;
        tezo_tensor * x = w.ne1 == 1 ? tezo_new_tensor_1d(headers, t, w.ne0) : tezo_new_tensor_2d(headers, t, w.ne0, w.ne1);
        tezo_set_name(x, w.name.c_str());
        zekt_add_tensor(z, x);
    }
    bool ok = zekt_write_to_file(z, path.c_str(), true);
    // Read before the context is freed, as the padding below depends on it.
    const size_t alignment = zekt_get_alignment(z);
    zekt_free(z);
    tezo_free(headers);

    FILE * f = ok ? fopen(path.c_str(), "ab") : nullptr;
    // Also false when the header could not be written, since f is then null.
    ok = f != nullptr;
    const std::vector<uint8_t> zeros(alignment, 0);
    for (size_t i = 0; ok && i < ws.size(); i++) {
        const std::vector<uint8_t> bytes = encode(ws[i], ws[i].ne1 == 1 ? TEZO_TYPE_F32 : type, s.seed);
        // Zeros up to the next aligned offset: 100 bytes at an alignment of 32 get 28. The outer
        // remainder turns a full 32 into 0 when the size is already a multiple.
        const size_t pad = (alignment - bytes.size() % alignment) % alignment;
        ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fwrite(zeros.data(), 1, pad, f) == pad;
    }
    // On disk before anyone reads it: writeback running under a benchmark would be measured too.
    if (f != nullptr && (fflush(f) != 0 || fsync(fileno(f)) != 0)) {
        ok = false;
    }
    // Closed after an earlier failure too, and a failing close counts as a failed write.
    if (f != nullptr && fclose(f) != 0) {
        ok = false;
    }
    if (!ok) {
        fprintf(stderr, "write_big_model: cannot write %s\n", path.c_str());
    }
    return ok;
}
