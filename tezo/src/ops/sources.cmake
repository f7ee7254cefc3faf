list(APPEND TEZO_SOURCES
  src/ops/elementwise.cpp
  src/ops/unary.cpp
  src/ops/reduce.cpp
  src/ops/norm.cpp
  src/ops/copy.cpp
  src/ops/view.cpp
  src/ops/matmul.cpp
  src/ops/rows.cpp
  src/ops/softmax.cpp
  src/ops/rope.cpp
  src/ops/conv.cpp
  src/ops/pool.cpp
  src/ops/sequence.cpp
  src/ops/loss.cpp
)
