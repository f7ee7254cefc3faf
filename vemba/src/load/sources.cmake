# Loading a model: the loader over one or several files, and the load steps.
list(APPEND VEMBA_SOURCES
  # the names of split files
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
  src/load/vocab_load.cpp
  src/load/print_meta.cpp
  src/load/hparams_check.cpp
  src/load/weight_builder.cpp
  src/load/placement.cpp
  src/load/driver.cpp
  # the questions callers ask of a loaded model
  src/load/queries.cpp
)
