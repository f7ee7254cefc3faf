// One-graph comparisons of the GPU backend with the CPU backend. A builder makes the inputs
// (leafs) and the graph in a header-only context; every tensor is placed in one buffer of the
// "Metal" type, which both backends can compute on. Each backend runs the graph from the same
// inputs over a buffer first filled with 0xff (so an element neither backend writes compares
// equal, and one only one of them writes does not), and the bytes of the result's whole base
// tensor are compared.
#pragma once

#include "metal_test.h"
#include "support/rng.h"
#include "tezo-alloc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace metal_test {

// |gpu - cpu| <= abs + rel * |cpu| + gelu * (2^-11 (1.13 |x| + |cpu|)) per element, where x is
// the element's input (for the half-precision tables of the CPU's GELU kinds).
struct tolerance {
    float  abs = 0.0f;
    float  rel = 0.0f;
    bool   half_table = false;
    size_t x_shift = 0;  // result element i comes from input element i + x_shift
};

using builder = std::function<tezo_tensor *(tezo_context *, std::vector<tezo_tensor *> & inputs)>;

// Input values: uniform in [lo, hi), seeded by the input's index.
struct input_range {
    float lo = -4.0f;
    float hi = 4.0f;
};

class op_harness {
public:
    explicit op_harness(const builder & build, input_range range = {}) {
        ctx_ = tezo_init({ 256 * tezo_tensor_overhead() + tezo_graph_overhead(), nullptr, true });
        out_ = build(ctx_, inputs_);
        graph_ = tezo_new_graph(ctx_);
        tezo_build_forward_expand(graph_, out_);
        buffer_ = tezo_backend_alloc_ctx_tensors_from_buft(ctx_, tezo_backend_metal_buffer_type());
        vk_test::rng r(1234);
        for (tezo_tensor * in : inputs_) {
            std::vector<uint8_t> bytes(tezo_nbytes(in));
            if (in->type == TEZO_TYPE_F32) {
                std::vector<float> v = r.uniform_vector(bytes.size() / 4, range.lo, range.hi);
                memcpy(bytes.data(), v.data(), bytes.size());
            } else if (in->type == TEZO_TYPE_F16) {
                for (size_t i = 0; i < bytes.size() / 2; i++) {
                    const tezo_fp16_t h = tezo_fp32_to_fp16(r.uniform(range.lo, range.hi));
                    memcpy(bytes.data() + 2 * i, &h, 2);
                }
            } else {
                bytes = r.bytes(bytes.size());
            }
            data_.push_back(bytes);
        }
    }
    ~op_harness() {
        tezo_backend_buffer_free(buffer_);
        tezo_free(ctx_);
    }
    op_harness(const op_harness &) = delete;
    op_harness & operator=(const op_harness &) = delete;

    tezo_tensor * out() const { return out_; }
    tezo_cgraph * graph() const { return graph_; }
    const std::vector<tezo_tensor *> & inputs() const { return inputs_; }
    bool placed() const { return buffer_ != nullptr; }

    float input_f32(size_t input, size_t i) const {
        float v;
        memcpy(&v, data_[input].data() + 4 * i, 4);
        return v;
    }

    // Overrides input i's data.
    void set_input(size_t i, const void * bytes, size_t n) {
        data_[i].assign((const uint8_t *) bytes, (const uint8_t *) bytes + n);
    }

    // The result's base tensor after a run on backend, or empty when the run failed.
    std::vector<uint8_t> run(tezo_backend * backend, tezo_status * status = nullptr) {
        tezo_backend_buffer_clear(buffer_, 0xff);
        for (size_t i = 0; i < inputs_.size(); i++) {
            tezo_backend_tensor_set(inputs_[i], data_[i].data(), 0, data_[i].size());
        }
        const tezo_status s = tezo_backend_graph_compute(backend, graph_);
        if (status != nullptr) {
            *status = s;
        }
        if (s != TEZO_STATUS_SUCCESS) {
            return {};
        }
        const tezo_tensor * base = result_base();
        std::vector<uint8_t> bytes(tezo_nbytes(base));
        memcpy(bytes.data(), base->data, bytes.size());
        return bytes;
    }

    const tezo_tensor * result_base() const { return out_->view_src != nullptr ? out_->view_src : out_; }

private:
    tezo_context * ctx_ = nullptr;
    tezo_tensor * out_ = nullptr;
    tezo_cgraph * graph_ = nullptr;
    tezo_backend_buffer * buffer_ = nullptr;
    std::vector<tezo_tensor *> inputs_;
    std::vector<std::vector<uint8_t>> data_;
};

inline bool same_bits_or_close(float g, float c, float x, const tolerance & tol, std::string & why) {
    if (std::isnan(g) && std::isnan(c)) {
        return true;
    }
    float bound = tol.abs + tol.rel * std::fabs(c);
    if (tol.half_table) {
        bound += 0x1p-11f * (1.13f * std::fabs(x) + std::fabs(c)) * 2.0f;
    }
    if (g == c || std::fabs(g - c) <= bound) {
        return true;
    }
    why = "gpu " + std::to_string(g) + " cpu " + std::to_string(c) + " bound " + std::to_string(bound);
    return false;
}

// Compares base tensors element by element (f32, f16) or byte by byte (other types).
// x_of(i) gives the input value behind f32 element i, for the table tolerance.
inline void expect_match(const tezo_tensor * base, const std::vector<uint8_t> & gpu, const std::vector<uint8_t> & cpu,
                         const tolerance & tol, const std::function<float(size_t)> & x_of = {}) {
    ASSERT_EQ(gpu.size(), cpu.size());
    ASSERT_FALSE(gpu.empty());
    int failures = 0;
    if (base->type == TEZO_TYPE_F32 || base->type == TEZO_TYPE_F16) {
        const size_t es = base->type == TEZO_TYPE_F32 ? 4 : 2;
        for (size_t i = 0; i < gpu.size() / es && failures < 5; i++) {
            float g, c;
            if (es == 4) {
                memcpy(&g, &gpu[4 * i], 4);
                memcpy(&c, &cpu[4 * i], 4);
            } else {
                tezo_fp16_t a, b;
                memcpy(&a, &gpu[2 * i], 2);
                memcpy(&b, &cpu[2 * i], 2);
                g = tezo_fp16_to_fp32(a);
                c = tezo_fp16_to_fp32(b);
            }
            std::string why;
            if (!same_bits_or_close(g, c, x_of ? x_of(i) : 0.0f, tol, why)) {
                ADD_FAILURE() << "element " << i << ": " << why;
                failures++;
            }
        }
    } else {
        for (size_t i = 0; i < gpu.size() && failures < 5; i++) {
            if (gpu[i] != cpu[i]) {
                ADD_FAILURE() << "byte " << i << ": gpu " << (int) gpu[i] << " cpu " << (int) cpu[i];
                failures++;
            }
        }
    }
}

inline void expect_match(const op_harness & h, const std::vector<uint8_t> & gpu, const std::vector<uint8_t> & cpu,
                         const tolerance & tol, const std::function<float(size_t)> & x_of = {}) {
    expect_match(h.result_base(), gpu, cpu, tol, x_of);
}

// The stand-in with all families, a GPU backend and a CPU backend, for a test suite.
class OpTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        standin_ = new scoped_standin(family("apple7"));
        tezo_backend_metal_log_set_callback(nullptr, nullptr);
        metal_ = tezo_backend_metal_init();
        tezo_backend_metal_log_set_callback(tezo_metal_default_log_callback, nullptr);
        cpu_ = tezo_backend_cpu_init();
    }
    static void TearDownTestSuite() {
        tezo_backend_metal_log_set_callback(nullptr, nullptr);
        tezo_backend_free(metal_);
        tezo_backend_metal_log_set_callback(tezo_metal_default_log_callback, nullptr);
        tezo_backend_free(cpu_);
        delete standin_;
    }

    // Runs build on both backends and compares.
    static void check(const builder & build, const tolerance & tol = {}, input_range range = {}) {
        op_harness h(build, range);
        ASSERT_TRUE(h.placed());
        ASSERT_TRUE(tezo_backend_supports_op(metal_, h.out())) << tezo_op_desc(h.out());
        const std::vector<uint8_t> gpu = h.run(metal_);
        const std::vector<uint8_t> cpu = h.run(cpu_);
        // The table tolerance looks at the first input, element for element.
        std::function<float(size_t)> x_of;
        if (tol.half_table) {
            x_of = [&h, &tol](size_t i) { return h.input_f32(0, i + tol.x_shift); };
        }
        expect_match(h, gpu, cpu, tol, x_of);
    }

    static inline scoped_standin * standin_ = nullptr;
    static inline tezo_backend * metal_ = nullptr;
    static inline tezo_backend * cpu_ = nullptr;
};

} // namespace metal_test
