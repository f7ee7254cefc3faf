// The server's load state, read by the health route while start-up changes it.
#pragma once

#include <cstdint>

enum server_state : int32_t {
    SERVER_STATE_LOADING_MODEL = 0,
    SERVER_STATE_READY         = 1,
    SERVER_STATE_ERROR         = 2,
};
