// What the backend registry asks of the GPU backend.
#pragma once

#include "tezo-metal.h"

// Whether the process has a GPU device, so that the registry offers "Metal": here, whether the
// stand-in device is switched on.
bool tezo_metal_device_present(void);
