// The names of model file types, as the loader's log and the model description print them.
#pragma once

#include "vemba.h"

#include <string>

// The file type's name; a guessed type (VEMBA_FTYPE_GUESSED set) gets " (guessed)" after the
// name of the type without that bit, and a value without a name is "unknown, may not work".
std::string vemba_model_ftype_name(vemba_ftype ftype);
