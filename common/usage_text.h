// The help text of the common options, with the build's optional entries chosen by the caller so
// that every form of it can be checked on one machine.
#pragma once

#include "common.h"

#include <string>

// Which optional entries the help text carries.
struct usage_features {
    bool mlock;        // --mlock
    bool mmap;         // --no-mmap
    bool gpu_offload;  // -ngl, -ngld, -sm, -ts, -mg
};

// The features of this build, as the model library reports them.
usage_features usage_features_of_build();

// The whole help text for the program named program, showing the defaults of params.
std::string usage_text(const char * program, const gpt_params & params, const usage_features & features);
