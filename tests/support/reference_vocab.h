// The byte-pair vocabularies converted from the reference tokenizer package (see
// tests/reference/bpe_reference_vocab.js), made in the build folder on first use and again
// whenever the converter is newer than them. Several test processes may ask at once: one
// converts under a file lock while the others wait.
#pragma once

#include <string>

namespace vk_test {

// The folder of the reference scripts and their installed packages (tests/reference).
std::string reference_scripts_dir();

// Whether node and the reference packages are there; the reference tests skip without them.
bool reference_tools_available();

// Path of "<encoding>.zekt" (r50k_base or cl100k_base). Throws std::runtime_error when the
// converter cannot run.
std::string reference_vocab(const std::string & encoding);

} // namespace vk_test
