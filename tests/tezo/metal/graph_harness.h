// Graphs of many results, one per row of a case table, run on the GPU backend with 1, 2 and 4
// command buffers and compared with the CPU backend or with a reference of the test's own. The
// rows' nodes spread over the command buffers, which are encoded at the same time, so every
// table also runs the concurrent encoding and the order of the buffers.
//
// As in op_harness.h every tensor lies in one buffer of the "Metal" type, filled with 0xff
// before each run: an element neither backend writes compares equal, one that only one of them
// writes does not.
#pragma once

#include "op_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace metal_test {

class graph_harness {
public:
    struct output {
        tezo_tensor * t;
        std::string what;
        tolerance tol;
    };

    graph_harness() {
        ctx_ = tezo_init({ 2048 * tezo_tensor_overhead() + tezo_graph_overhead(), nullptr, true });
    }
    ~graph_harness() {
        tezo_backend_buffer_free(buffer_);
        tezo_free(ctx_);
    }
    graph_harness(const graph_harness &) = delete;
    graph_harness & operator=(const graph_harness &) = delete;

    tezo_context * ctx() const { return ctx_; }

    // An input of values uniform in [range.lo, range.hi) (f32, f16), or of zero bytes (other
    // types) until set().
    tezo_tensor * input(tezo_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1,
                        input_range range = {}) {
        tezo_tensor * t = tezo_new_tensor_4d(ctx_, type, ne0, ne1, ne2, ne3);
        tezo_format_name(t, "in%zu", inputs_.size());
        inputs_.push_back(t);
        ranges_.push_back(range);
        return t;
    }
    tezo_tensor * input(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1, input_range range = {}) {
        return input(TEZO_TYPE_F32, ne0, ne1, ne2, ne3, range);
    }

    void add(tezo_tensor * t, const std::string & what, tolerance tol = {}) { outputs_.push_back({ t, what, tol }); }
    const std::vector<output> & outputs() const { return outputs_; }

    // Builds the graph, places every tensor and makes the input values (once: later calls keep
    // them); false when the buffer cannot be made.
    bool place() {
        if (graph_ != nullptr) {
            return buffer_ != nullptr;
        }
        graph_ = tezo_new_graph(ctx_);
        for (const output & o : outputs_) {
            tezo_build_forward_expand(graph_, o.t);
        }
        buffer_ = tezo_backend_alloc_ctx_tensors_from_buft(ctx_, tezo_backend_metal_buffer_type());
        vk_test::rng r(4321);
        for (size_t i = 0; i < inputs_.size(); i++) {
            const tezo_tensor * in = inputs_[i];
            std::vector<uint8_t> bytes(tezo_nbytes(in));
            if (in->type == TEZO_TYPE_F32) {
                const std::vector<float> v = r.uniform_vector(bytes.size() / 4, ranges_[i].lo, ranges_[i].hi);
                memcpy(bytes.data(), v.data(), bytes.size());
            } else if (in->type == TEZO_TYPE_F16) {
                for (size_t k = 0; k < bytes.size() / 2; k++) {
                    const tezo_fp16_t h = tezo_fp32_to_fp16(r.uniform(ranges_[i].lo, ranges_[i].hi));
                    memcpy(bytes.data() + 2 * k, &h, 2);
                }
            }
            data_.push_back(bytes);
        }
        return buffer_ != nullptr;
    }

    tezo_cgraph * graph() const { return graph_; }

    // Input values: f32 and f16 from floats, i32 from ints.
    void set(tezo_tensor * in, const std::vector<float> & v) {
        std::vector<uint8_t> & bytes = data_of(in);
        ASSERT_EQ(v.size(), (size_t) tezo_nelements(in));
        if (in->type == TEZO_TYPE_F32) {
            memcpy(bytes.data(), v.data(), bytes.size());
        } else {
            ASSERT_EQ(in->type, TEZO_TYPE_F16);
            for (size_t k = 0; k < v.size(); k++) {
                const tezo_fp16_t h = tezo_fp32_to_fp16(v[k]);
                memcpy(bytes.data() + 2 * k, &h, 2);
            }
        }
    }
    // Input bytes as they are (any type).
    void set_bytes(tezo_tensor * in, const std::vector<uint8_t> & v) {
        std::vector<uint8_t> & bytes = data_of(in);
        ASSERT_EQ(v.size(), bytes.size());
        bytes = v;
    }
    void set(tezo_tensor * in, const std::vector<int32_t> & v) {
        std::vector<uint8_t> & bytes = data_of(in);
        ASSERT_EQ(in->type, TEZO_TYPE_I32);
        ASSERT_EQ(v.size() * 4, bytes.size());
        memcpy(bytes.data(), v.data(), bytes.size());
    }
    // An input's values as floats (f32, f16).
    std::vector<float> values(const tezo_tensor * in) {
        const std::vector<uint8_t> & bytes = data_of(in);
        std::vector<float> v((size_t) tezo_nelements(in));
        for (size_t k = 0; k < v.size(); k++) {
            if (in->type == TEZO_TYPE_F32) {
                memcpy(&v[k], bytes.data() + 4 * k, 4);
            } else {
                tezo_fp16_t h;
                memcpy(&h, bytes.data() + 2 * k, 2);
                v[k] = tezo_fp16_to_fp32(h);
            }
        }
        return v;
    }

    // Each output's base tensor after a run on backend; empty when the run failed.
    std::vector<std::vector<uint8_t>> run(tezo_backend * backend, tezo_status * status = nullptr) {
        tezo_backend_buffer_clear(buffer_, 0xff);
        for (size_t i = 0; i < inputs_.size(); i++) {
            tezo_backend_tensor_set(inputs_[i], data_[i].data(), 0, data_[i].size());
        }
        const tezo_status s = tezo_backend_graph_compute(backend, graph_);
        if (status != nullptr) {
            *status = s;
        }
        std::vector<std::vector<uint8_t>> results;
        if (s != TEZO_STATUS_SUCCESS) {
            return results;
        }
        for (const output & o : outputs_) {
            const tezo_tensor * base = base_of(o.t);
            const uint8_t * p = (const uint8_t *) base->data;
            results.emplace_back(p, p + tezo_nbytes(base));
        }
        return results;
    }

    static const tezo_tensor * base_of(const tezo_tensor * t) { return t->view_src != nullptr ? t->view_src : t; }

private:
    std::vector<uint8_t> & data_of(const tezo_tensor * in) {
        for (size_t i = 0; i < inputs_.size(); i++) {
            if (inputs_[i] == in) {
                return data_[i];
            }
        }
        ADD_FAILURE() << "not an input";
        return data_[0];
    }

    tezo_context * ctx_ = nullptr;
    tezo_cgraph * graph_ = nullptr;
    tezo_backend_buffer * buffer_ = nullptr;
    std::vector<tezo_tensor *> inputs_;
    std::vector<input_range> ranges_;
    std::vector<std::vector<uint8_t>> data_;
    std::vector<output> outputs_;
};

// Element-wise f32 or f16 of a result's bytes.
inline std::vector<float> as_floats(const tezo_tensor * base, const std::vector<uint8_t> & bytes) {
    std::vector<float> v;
    if (base->type == TEZO_TYPE_F32) {
        v.resize(bytes.size() / 4);
        memcpy(v.data(), bytes.data(), v.size() * 4);
    } else if (base->type == TEZO_TYPE_F16) {
        v.resize(bytes.size() / 2);
        for (size_t k = 0; k < v.size(); k++) {
            tezo_fp16_t h;
            memcpy(&h, bytes.data() + 2 * k, 2);
            v[k] = tezo_fp16_to_fp32(h);
        }
    }
    return v;
}

// The results of backend gpu with 1, 2 and 4 command buffers, which must agree bit for bit; the
// caller compares them with its own reference.
inline std::vector<std::vector<uint8_t>> run_gpu_all(graph_harness & h, tezo_backend * gpu) {
    EXPECT_TRUE(h.place());
    for (const graph_harness::output & o : h.outputs()) {
        EXPECT_TRUE(tezo_backend_supports_op(gpu, o.t)) << o.what;
    }
    std::vector<std::vector<uint8_t>> first;
    for (const int n_cb : { 1, 2, 4 }) {
        tezo_backend_metal_set_n_cb(gpu, n_cb);
        std::vector<std::vector<uint8_t>> got = h.run(gpu);
        EXPECT_EQ(got.size(), h.outputs().size()) << "n_cb " << n_cb;
        if (first.empty()) {
            first = std::move(got);
        } else {
            EXPECT_TRUE(got == first) << "n_cb " << n_cb << " differs from n_cb 1";
        }
    }
    tezo_backend_metal_set_n_cb(gpu, 4);
    return first;
}

// The GPU tests over graph_harness tables: the stand-in, a GPU and a CPU backend.
class GraphTest : public OpTest {
protected:
    static constexpr int command_buffer_counts[] = { 1, 2, 4 };

    // Every output node is offered to the GPU backend, and the GPU's results with 1, 2 and 4
    // command buffers equal the CPU's within each output's tolerance.
    static void compare_with_cpu(graph_harness & h) {
        ASSERT_TRUE(h.place());
        for (const graph_harness::output & o : h.outputs()) {
            EXPECT_TRUE(tezo_backend_supports_op(metal_, o.t)) << o.what;
        }
        const std::vector<std::vector<uint8_t>> cpu = h.run(cpu_);
        ASSERT_EQ(cpu.size(), h.outputs().size());
        for (const int n_cb : command_buffer_counts) {
            tezo_backend_metal_set_n_cb(metal_, n_cb);
            const std::vector<std::vector<uint8_t>> gpu = h.run(metal_);
            ASSERT_EQ(gpu.size(), h.outputs().size()) << "n_cb " << n_cb;
            for (size_t i = 0; i < gpu.size(); i++) {
                SCOPED_TRACE(h.outputs()[i].what + ", n_cb " + std::to_string(n_cb));
                expect_match(graph_harness::base_of(h.outputs()[i].t), gpu[i], cpu[i], h.outputs()[i].tol);
            }
        }
        tezo_backend_metal_set_n_cb(metal_, 4);
    }

    // The GPU's results with 1, 2 and 4 command buffers, which must agree bit for bit; the
    // test compares them with its own reference.
    static std::vector<std::vector<uint8_t>> run_gpu(graph_harness & h) { return run_gpu_all(h, metal_); }
};

// |got - want| <= abs + rel |want| element by element (NaN matches NaN, infinities match
// themselves); the first few differences are reported.
inline void expect_close(const std::vector<float> & got, const std::vector<float> & want, float abs, float rel,
                         const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int failures = 0;
    for (size_t i = 0; i < got.size() && failures < 5; i++) {
        const float g = got[i];
        const float w = want[i];
        if ((std::isnan(g) && std::isnan(w)) || g == w || std::fabs(g - w) <= abs + rel * std::fabs(w)) {
            continue;
        }
        ADD_FAILURE() << what << ": element " << i << ": gpu " << g << " reference " << w;
        failures++;
    }
}

} // namespace metal_test
