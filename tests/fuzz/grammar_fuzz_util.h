// What the two grammar fuzz targets share.
#pragma once

#include "vemba.h"

#include <cstddef>
#include <cstring>

namespace grammar_fuzz {

// A smaller work budget per filter keeps every input quick and reaches the budget's own path.
constexpr size_t budget = 1 << 16;

// Set when the engine refused a step as too ambiguous to follow, the one refusal of an admitted
// token that is allowed. Install note with vemba_log_set and clear the flag per input.
inline bool ambiguous = false;

inline void note(tezo_log_level, const char * text, void *) {
    ambiguous = ambiguous || strstr(text, "too ambiguous") != nullptr;
}

} // namespace grammar_fuzz
