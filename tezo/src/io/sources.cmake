list(APPEND TEZO_SOURCES
  src/io/pool_init.cpp
)
