# Writes OUTPUT: the kernel source SOURCE with its line `#include "kernel_tables.inc"` replaced
# by the text of TABLES, so that the embedded source stands alone. OUTPUT is rewritten only
# when its text changes.
file(READ ${SOURCE} source)
file(READ ${TABLES} tables)
set(line "#include \"kernel_tables.inc\"\n")
string(FIND "${source}" "${line}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${SOURCE} has no line ${line}")
endif()
string(REPLACE "${line}" "${tables}" spliced "${source}")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL spliced)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${spliced}")
