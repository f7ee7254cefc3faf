list(APPEND VEMBA_SOURCES
  src/load/file.cpp
  src/load/mmap.cpp
  src/load/mlock.cpp
  src/load/split-path.cpp
  src/load/loader-files.cpp
  src/load/loader-metadata.cpp
  src/load/metadata-text.cpp
  src/load/weight-index.cpp
  src/load/loader-tensors.cpp
  src/load/loader-data.cpp
  src/load/validation-pool.cpp
)
