# Changing what a model computes: low-rank adapters merged into its weights, control vectors
# added to its layers' outputs.
list(APPEND VEMBA_SOURCES
  src/adapter/lora_file.cpp
  src/adapter/lora_apply.cpp
  src/adapter/control_vector_apply.cpp
)
