# Model quantization: a model file written again in another file type.
list(APPEND VEMBA_SOURCES
  # the file-type table and the choice of each tensor's type
  src/quantize/ftype_table.cpp
  src/quantize/tensor_type.cpp
  # one tensor's data: read, expanded to floats, quantized in chunks by worker threads
  src/quantize/tensor_read.cpp
  src/quantize/tensor_convert.cpp
  src/quantize/tensor_quantize.cpp
  # the output files and their metadata, and the driver
  src/quantize/output_metadata.cpp
  src/quantize/output_files.cpp
  src/quantize/driver.cpp
)
