# Text embedding: a file's bytes as a C++ source, so that a program carries the text whole.
#
# vk_embed_text(<output.cpp> <input> <symbol>) adds a build rule that writes output from input
# whenever input changes. The output defines, with C linkage,
#   const char <symbol>_start[]          the input's bytes (followed by one zero byte)
#   const char * const <symbol>_end      one past the last input byte
# so that the length is <symbol>_end - <symbol>_start. List the output among a target's sources.
#
# Run as a script (cmake -DVK_EMBED_INPUT=... -DVK_EMBED_OUTPUT=... -DVK_EMBED_SYMBOL=... -P) it
# writes one output.

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED VK_EMBED_INPUT)
  file(READ "${VK_EMBED_INPUT}" hex HEX)
  string(LENGTH "${hex}" n_hex)
  math(EXPR n_bytes "${n_hex} / 2")
  set(body "")
  set(pos 0)
  while(pos LESS n_hex)
    string(SUBSTRING "${hex}" ${pos} 64 chunk)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" chunk "${chunk}")
    string(APPEND body "    \"${chunk}\"\n")
    math(EXPR pos "${pos} + 64")
  endwhile()
  if(n_bytes EQUAL 0)
    set(body "    \"\"\n")
  endif()
  set(sym "${VK_EMBED_SYMBOL}")
  file(WRITE "${VK_EMBED_OUTPUT}.tmp"
    "// Generated from ${VK_EMBED_INPUT} by cmake/embed.cmake; do not edit.\n"
    "extern \"C\" {\n"
    "extern const char ${sym}_start[];\n"
    "extern const char * const ${sym}_end;\n"
    "const char ${sym}_start[] =\n${body};\n"
    "const char * const ${sym}_end = ${sym}_start + ${n_bytes};\n"
    "}\n")
  file(RENAME "${VK_EMBED_OUTPUT}.tmp" "${VK_EMBED_OUTPUT}")
  return()
endif()

set(VK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE} CACHE INTERNAL "the text-embedding script")

function(vk_embed_text out input symbol)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DVK_EMBED_INPUT=${input} -DVK_EMBED_OUTPUT=${out} -DVK_EMBED_SYMBOL=${symbol}
            -P ${VK_EMBED_SCRIPT}
    DEPENDS ${input} ${VK_EMBED_SCRIPT}
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()
