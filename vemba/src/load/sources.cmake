list(APPEND VEMBA_SOURCES
  src/load/file.cpp
  src/load/mmap.cpp
  src/load/mlock.cpp
  src/load/split-path.cpp
)
