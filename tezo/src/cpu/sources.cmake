list(APPEND TEZO_SOURCES
  src/cpu/isa.cpp
)
