// The vocabulary step still includes the loader under this name; it goes when that step moves
// to its own area. Include load/model_loader.h.
#pragma once

#include "load/model_loader.h"
