// The model library's one way to log: every message goes to the callback installed with
// vemba_log_set (standard error by default), whatever its level.
#pragma once

#include "vemba.h"

// Formats the message printf-style and hands it whole to the installed callback. Messages carry
// their own line ends. May be called from any thread.
void vemba_log_internal(tezo_log_level level, const char * format, ...)
    __attribute__((format(printf, 2, 3)));

#define VEMBA_LOG_INFO(...)  vemba_log_internal(TEZO_LOG_LEVEL_INFO,  __VA_ARGS__)
#define VEMBA_LOG_WARN(...)  vemba_log_internal(TEZO_LOG_LEVEL_WARN,  __VA_ARGS__)
#define VEMBA_LOG_ERROR(...) vemba_log_internal(TEZO_LOG_LEVEL_ERROR, __VA_ARGS__)
