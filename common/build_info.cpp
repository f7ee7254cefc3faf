// The build's identity, given by the build system when the toolkit is configured.
#include "common.h"

#ifndef VK_BUILD_NUMBER
#define VK_BUILD_NUMBER 0
#endif
#ifndef VK_BUILD_COMMIT
#define VK_BUILD_COMMIT "unknown"
#endif
#ifndef VK_BUILD_COMPILER
#define VK_BUILD_COMPILER "unknown"
#endif
#ifndef VK_BUILD_TARGET
#define VK_BUILD_TARGET "unknown"
#endif

const int    VEMBA_BUILD_NUMBER = VK_BUILD_NUMBER;
const char * VEMBA_COMMIT       = VK_BUILD_COMMIT;
const char * VEMBA_COMPILER     = VK_BUILD_COMPILER;
const char * VEMBA_BUILD_TARGET = VK_BUILD_TARGET;
