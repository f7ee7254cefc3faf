/*
 * Runs a Python script once over a list of jobs and parses the numbers it prints. run_reference
 * writes one line per job to a temporary file, starts the script through a pipe, reads its output
 * to the end and files each result under the id it carries. The ids are indices into the job list,
 * so the order of the output does not matter.
 */
#include "vemba/graph/reference_client.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vk_test {
namespace {

const char * const PYTHON = "/usr/bin/python3";
const std::string SCRIPT = std::string(VK_SOURCE_ROOT) + "/tests/reference/forward_reference.py";

std::string csv(const std::vector<int32_t> & v) {
    std::string s;
    for (size_t i = 0; i < v.size(); i++) {
        s += (i ? "," : "") + std::to_string(v[i]);
    }
    return s;
}

} // namespace

bool have_reference() {
    // The status is 0 only when the interpreter starts and the import succeeds, so one call covers
    // both needs.
    return std::system((std::string(PYTHON) + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0;
}

std::vector<reference_rows> run_reference(const std::vector<reference_job> & jobs) {
    temp_dir dir;
    std::ostringstream list;
    for (size_t i = 0; i < jobs.size(); i++) {
        const reference_job & j = jobs[i];
        list << "id=" << i << " model=" << j.model_path << " tokens=" << csv(j.tokens);
        // An empty pooling means a decoder job. An encoder without pooling has to say "none", or
        // its sequences and positions would not be passed on.
        if (j.pooling.empty()) {
            list << " mode=logits" << (j.kv_f16 ? " kv=f16" : "");
        } else {
            list << " mode=embd seq=" << csv(j.seq) << " pos=" << csv(j.pos) << " pooling=" << j.pooling;
        }
        list << "\n";
    }
    const std::string path = dir.write_file("jobs.txt", list.str());

    const std::string command = std::string(PYTHON) + " '" + SCRIPT + "' '" + path + "'";
    FILE * p = popen(command.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::string text;
    char buf[65536];
    size_t n;
    // The pipe is drained before pclose, which waits for the script; a script blocked on a full
    // pipe would not end.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        text.append(buf, n);
    }
    if (pclose(p) != 0) {
        ADD_FAILURE() << command << " failed";
        return {};
    }

    std::vector<reference_rows> out(jobs.size());
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        size_t id = 0, n_rows = 0, n_cols = 0;
        // A record is the word "result", an id and two sizes, followed by a label and n_cols
        // numbers per row. The id is checked before it is used as an index.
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
    }
    return out;
}

} // namespace vk_test
