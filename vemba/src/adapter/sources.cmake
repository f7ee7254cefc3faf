# Changing what a model computes: low-rank adapters merged into its weights. Control vectors,
# which a context adds to its layers' outputs, are the context's own (context/control_vector.cpp).
list(APPEND VEMBA_SOURCES
  src/adapter/lora_file.cpp
  src/adapter/lora_apply.cpp
)
