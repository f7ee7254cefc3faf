/*
 * Runs forward passes in a Python script and brings the numbers back for comparison. The factories
 * fill in jobs, run_reference writes them one per line to a text file, starts the script once on
 * that file and parses the blocks it prints. A job's index serves as its id, so blocks may arrive
 * in any order. When the run or the parsing fails, a test failure is recorded and the returned
 * vector is empty, so callers should check its size before indexing.
 */
#include "vemba/reference_client.h"

#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace vk_test {
namespace {

const char * const PYTHON = "/usr/bin/python3";
const std::string SCRIPT = std::string(VK_REFERENCE_DIR) + "/forward_reference.py";

// {1, 17, 42} gives "1,17,42"; an empty vector gives an empty string, which leaves the key with
// nothing after its equals sign.
std::string csv(const std::vector<int32_t> & v) {
    std::string s;
    for (size_t i = 0; i < v.size(); i++) {
        s += (i ? "," : "") + std::to_string(v[i]);
    }
    return s;
}

} // namespace

reference_job reference_job::decoder(const std::string & path, const std::vector<int32_t> & tokens, bool kv_f16,
                                     const std::string & mode) {
    reference_job j;
    j.model_path = path;
    j.mode = mode;
    j.tokens = tokens;
    j.kv_f16 = kv_f16;
    return j;
}

reference_job reference_job::encoder(const std::string & path, const std::vector<int32_t> & tokens,
                                     const std::vector<int32_t> & seq, const std::vector<int32_t> & pos,
                                     const std::string & pooling) {
    reference_job j;
    j.model_path = path;
    j.mode = "embd";
    j.tokens = tokens;
    j.seq = seq;
    j.pos = pos;
    j.pooling = pooling;
    return j;
}

bool have_reference() {
    // The exit status is zero only if the interpreter starts and the import succeeds, so one
    // command checks both.
    return std::system((std::string(PYTHON) + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0;
}

std::vector<reference_rows> run_reference(const std::vector<reference_job> & jobs) {
    temp_dir dir;
    std::ostringstream list;
    for (size_t i = 0; i < jobs.size(); i++) {
        const reference_job & j = jobs[i];
        list << "id=" << i << " model=" << j.model_path << " mode=" << j.mode << " tokens=" << csv(j.tokens);
        if (j.mode == "embd") list << " seq=" << csv(j.seq) << " pos=" << csv(j.pos) << " pooling=" << j.pooling;
        // The factories leave causal at true; a caller that wants full attention clears it on the
        // returned job.
        if (!j.causal) list << " causal=0";
        if (j.kv_f16) list << " kv=f16";
        list << "\n";
    }
    const std::string path = dir.write_file("jobs.txt", list.str());

    const std::string command = std::string(PYTHON) + " '" + SCRIPT + "' '" + path + "'";
    std::string text;
    if (!run_command(command, text)) {
        ADD_FAILURE() << command << " failed";
        return {};
    }

    std::vector<reference_rows> out(jobs.size());
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        size_t id = 0, n_rows = 0, n_cols = 0;
        if (word != "result" || !(in >> id >> n_rows >> n_cols) || id >= jobs.size()) {
            ADD_FAILURE() << "unreadable reference output near \"" << word << "\"";
            return {};
        }
        reference_rows & r = out[id];
        r.labels.resize(n_rows);
        r.rows.assign(n_rows, std::vector<double>(n_cols));
        for (size_t i = 0; i < n_rows; i++) {
            in >> r.labels[i];
            for (double & v : r.rows[i]) in >> v;
        }
        // A failed read leaves the stream failed, so this one check covers every label and value
        // of the block.
        if (!in) {
            ADD_FAILURE() << "the reference's result " << id << " is cut short";
            return {};
        }
    }
    return out;
}

double relative_error(const float * got, const std::vector<double> & want) {
    // The floor keeps an all-zero row from dividing by zero. For want {2, -4} and got {2.5, -4}
    // the result is 0.5 / 4 = 0.125.
    double err = 0.0, scale = 1e-30;
    for (size_t i = 0; i < want.size(); i++) {
        err = std::max(err, std::fabs((double) got[i] - want[i]));
        scale = std::max(scale, std::fabs(want[i]));
    }
    return err / scale;
}

double relative_error(const std::vector<float> & got, const std::vector<double> & want) {
    // The pointer overload reads want.size() values without knowing how many there are, so lengths
    // are compared here. Infinity then fails any upper bound the caller tests.
    if (got.size() != want.size()) {
        ADD_FAILURE() << "a row of " << got.size() << " values against one of " << want.size();
        return INFINITY;
    }
    return relative_error(got.data(), want);
}

} // namespace vk_test
