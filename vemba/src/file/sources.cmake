# File access, memory mapping and locking: the platform services under loading and state files.
list(APPEND VEMBA_SOURCES
  src/file/file.cpp
  src/file/mmap.cpp
  src/file/mlock.cpp
)
