/*
 * Builds the models and importance data that the quantization tests share, runs the library's
 * quantizer and loader with the log captured, and reads back what they wrote. A spec becomes a
 * fixture, the fixture a file, and run_quantize turns that file into another one plus a status and
 * a log; load_model and tensor_bytes then give bytes to compare. quantized_fixture goes through
 * this whole chain once and returns the result as a new source model. The fixed seeds matter,
 * since several tests build the same model or data twice and expect equal results.
 */
#include "vemba/quantize/quantize_fixture.h"

#include "vemba/log_capture.h"
#include "support/rng.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vk_test {

tiny_model_spec dense_spec() {
    tiny_model_spec s;
    s.n_embd = 256;
    s.n_head = 4;
    s.n_head_kv = 2;
    s.n_layer = 1;
    s.n_ff = 4544;
    s.n_vocab = 256;
    s.seed = 7;
    return s;
}

tiny_model_spec moe_spec() {
    tiny_model_spec s;
    s.n_embd = 256;
    s.n_head = 4;
    s.n_head_kv = 4;
    s.n_layer = 2;
    s.n_ff = 256;
    s.n_vocab = 256;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.seed = 11;
    return s;
}

imatrix_map build_imatrix(const model_fixture & f) {
    imatrix_map m;
    rng r(99);
    for (const model_fixture::tensor & t : f.tensors()) {
        // Vectors such as the norms get no entry, so the size of the map equals the number of
        // matrices.
        if (t.ne.size() < 2) {
            continue;
        }
        const uint64_t n_expert = t.ne.size() > 2 ? t.ne[2] : 1;
        // The experts' values lie one after another: a 256 x 256 x 4 tensor gets 1024 of them, and
        // those of expert e start at e * 256.
        std::vector<float> v(t.ne[0] * n_expert, 0.0f);
        // Eight activation vectors per expert; column c's importance is the sum of its squares.
        for (int k = 0; k < 8; k++) {
            for (float & x : v) {
                const float a = r.uniform(-1.0f, 1.0f);
                x += a * a;
            }
        }
        m[t.name] = v;
    }
    return m;
}

quantize_run run_quantize(const std::string & in, const std::string & out, const vemba_model_quantize_params & p) {
    // The capture has to exist before the call, and its text is copied out before it ends with
    // this scope.
    log_capture log;
    quantize_run r;
    r.status = vemba_model_quantize(in.c_str(), out.c_str(), &p);
    r.log = log.text();
    return r;
}

model_fixture quantized_fixture(const tiny_model_spec & spec, vemba_ftype ftype) {
    temp_dir dir;
    const std::string in = write_tiny_model(dir, spec, "in.zekt");
    vemba_model_quantize_params p = vemba_model_quantize_default_params();
    p.target_ftype = ftype;
    const std::string out = dir.path() + "/out.zekt";
    if (run_quantize(in, out, p).status != 0) {
        // A throw, because the gtest ASSERT macros cannot be used in a function that returns a
        // value.
        throw std::runtime_error("quantized_fixture: the run failed");
    }
    const model_ptr m = load_model(out);
    model_fixture f = tiny_model(spec);
    // A copy of the list, because the loop drops and adds tensors in the fixture it would
    // otherwise be walking.
    const std::vector<model_fixture::tensor> ts = f.tensors();
    for (const model_fixture::tensor & t : ts) {
        const tezo_tensor * q = vemba_get_model_tensor(m.get(), t.name.c_str());
        // The type is taken from the loaded tensor and not from ftype, since tensors in one file
        // can differ and some keep their source type.
        f.drop(t.name).add_data(t.name, t.ne, (uint32_t) q->type, tensor_bytes(q));
    }
    return f;
}

std::vector<std::string> list_dir(const std::string & dir) {
    std::vector<std::string> names;
    DIR * d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (const dirent * e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") {
            names.push_back(n);
        }
    }
    closedir(d);
    // readdir gives no fixed order; sorting lets the tests compare against a written list.
    std::sort(names.begin(), names.end());
    return names;
}

// Takes the progress reports and drops them, answering true each time.
bool quiet_progress(float, void *) {
    return true;
}

model_ptr load_model(const std::string & path) {
    vemba_model_params p = vemba_model_default_params();
    p.check_tensors = true;
    p.progress_callback = quiet_progress;
    // Lives until the function returns, so the messages of the load go into it and are discarded.
    log_capture quiet;
    return model_ptr(vemba_load_model_from_file(path.c_str(), p));
}

std::vector<uint8_t> tensor_bytes(const tezo_tensor * t) {
    std::vector<uint8_t> out(tezo_nbytes(t));
    // Reads through the backend call instead of the data pointer, so it does not matter where the
    // tensor's memory lies.
    tezo_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace vk_test
