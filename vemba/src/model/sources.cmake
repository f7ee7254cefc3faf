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
list(APPEND VEMBA_SOURCES
  # loading a model: hyper-parameters, weights, the driver and its printout (the vocabulary step is in vocab/)
  src/model/size-class.cpp
  src/model/hparams-load.cpp
  src/model/arch-tensors.cpp
  src/model/arch-tensors-first.cpp
  src/model/arch-tensors-dense.cpp
  src/model/arch-tensors-experts.cpp
  src/model/placement.cpp
  src/model/print-meta.cpp
  src/model/driver.cpp
  # questions about a loaded model
  src/model/queries.cpp
)
