# The model records and the fixed names of model files.
list(APPEND VEMBA_SOURCES
  # names of architectures, keys, tensors, size classes and file types
  src/model/strings.cpp
  src/model/names.cpp
  src/model/tensor_names.cpp
  src/model/size_class.cpp
  src/model/ftype_name.cpp
  # model records and the questions callers ask of a loaded model
  src/model/hparams.cpp
  src/model/model.cpp
  src/model/queries.cpp
)
