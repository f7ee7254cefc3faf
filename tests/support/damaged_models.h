// Model files with one damaged hyper-parameter or weight each: values, weight types and shapes the
// graph builders and kernels could not compute with, which every entry point (the library, main,
// server) must refuse at load with the loader's message. Each starts from a small byte-pair model
// that loads and runs.
#pragma once

#include "support/model_fixture.h"
#include "support/tiny_model.h"

#include <string>
#include <vector>

namespace vk_test {

struct damaged_model {
    std::string   what;
    model_fixture model;
    std::string   message;  // the reason in the load's error, "invalid model: <what> = <value>: <reason>"
};

// The undamaged model the cases of an architecture start from.
tiny_model_spec damaged_base_spec(const std::string & arch = "vemba");

// Every case.
std::vector<damaged_model> damaged_models();

} // namespace vk_test
