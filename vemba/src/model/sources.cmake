# The model records and the fixed names of model files.
list(APPEND VEMBA_SOURCES
  # names of keys, size classes and file types
  src/model/names.cpp
  src/model/size_class.cpp
  src/model/ftype_name.cpp
  # model records
  src/model/hparams.cpp
  src/model/model.cpp
  # the vocabulary's entry points over a model
  src/model/vocab_api.cpp
)
