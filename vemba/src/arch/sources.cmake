# The architectures: one descriptor each, in family files, and the registry that lists them.
list(APPEND VEMBA_SOURCES
  src/arch/registry.cpp
  src/arch/names.cpp
  src/arch/tensor_names.cpp
  src/arch/vemba.cpp
  src/arch/standard.cpp
  src/arch/standard_variants.cpp
  src/arch/gpt2.cpp
  src/arch/fused.cpp
  src/arch/bert.cpp
  src/arch/experts.cpp
  src/arch/state_space.cpp
  src/arch/without_layout.cpp
)
