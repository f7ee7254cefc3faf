list(APPEND VEMBA_SOURCES
  # library-wide: the log facility and set-up
  src/log.cpp
  src/setup.cpp
  # names of architectures, keys, tensors and file types
  src/model/strings.cpp
  src/model/names.cpp
  src/model/tensor-names.cpp
  src/model/ftype-name.cpp
  # model records
  src/model/hparams.cpp
  src/model/model.cpp
  # seams to services built elsewhere
  src/model/gpu-seam.cpp
  src/model/tezo-services.cpp
)
