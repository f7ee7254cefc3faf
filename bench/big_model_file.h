// The random models the benchmarks of large models run, at the two sizes of the reference
// architecture their figures are given for, written once per size and type: into a folder where
// they stay for the next run (a ".done" file beside each marks a complete one), or, without a
// folder, into a temporary one removed with the object.
#pragma once

#include "big_model.h"
#include "support/temp_dir.h"

#include "tezo.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace vk_bench {

struct model_size {
    const char * name;
    big_model_spec spec;
};

inline big_model_spec spec_125m() {
    big_model_spec s;
    s.n_embd = 768;
    s.n_head = 12;
    s.n_head_kv = 4;
    s.n_layer = 12;
    s.n_ff = 2048;
    return s;
}

// Size 0 has about 125M weights, size 1 about 1.1e9.
inline const model_size MODEL_SIZES[] = { { "125M", spec_125m() }, { "1.1e9", big_model_spec{} } };

inline bool file_exists(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class model_file {
public:
    // dir: the folder the model stays in (made when missing), or empty for a temporary one.
    model_file(const std::string & dir, const model_size & size, tezo_type type) {
        const std::string file = std::string(size.name) + "-" + tezo_type_name(type) + ".zekt";
        if (dir.empty()) {
            dir_.emplace();
            path_ = dir_->path() + "/" + file;
            ok_ = write_big_model(path_, size.spec, type);
            return;
        }
        mkdir(dir.c_str(), 0755);
        path_ = dir + "/" + file;
        ok_ = file_exists(path_ + ".done");
        if (!ok_) {
            fprintf(stderr, "writing %s\n", path_.c_str());
            ok_ = write_big_model(path_, size.spec, type) && (std::ofstream(path_ + ".done") << "1\n");
        }
    }
    bool ok() const { return ok_; }
    const std::string & path() const { return path_; }

private:
    std::optional<vk_test::temp_dir> dir_;
    std::string path_;
    bool ok_ = false;
};

} // namespace vk_bench
