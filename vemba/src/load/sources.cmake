# Loading a model: file access, the loader over one or several files, and the load steps.
list(APPEND VEMBA_SOURCES
  # files, mappings and locks
  src/load/file.cpp
  src/load/mmap.cpp
  src/load/mlock.cpp
  src/load/split_path.cpp
  # the loader: files, metadata, the weight index, weight tensors and their data
  src/load/loader_files.cpp
  src/load/loader_metadata.cpp
  src/load/metadata_text.cpp
  src/load/weight_index.cpp
  src/load/loader_tensors.cpp
  src/load/loader_data.cpp
  src/load/validation_pool.cpp
  # the load steps and the driver that runs them
  src/load/hparams_load.cpp
  src/load/hparams_check.cpp
  src/load/weight_builder.cpp
  src/load/placement.cpp
  src/load/driver.cpp
)
