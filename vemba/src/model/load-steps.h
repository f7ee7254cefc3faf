// The vocabulary step still includes the load steps under this name; it goes when that step
// moves to its own area. Include load/load_steps.h.
#pragma once

#include "load/load_steps.h"
