# Automatic differentiation (the gradient rules, checkpointing) and the optimizers.
list(APPEND TEZO_SOURCES
  src/grad/backward.cpp
  src/grad/checkpoint.cpp
  src/grad/optimizer.cpp
  src/grad/adam.cpp
  src/grad/lbfgs.cpp
)
