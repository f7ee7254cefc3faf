# Graph building: the build record, the tensor callback, the blocks, the maintenance graphs and
# the architectures' builders.
list(APPEND VEMBA_SOURCES
  src/graph/build_context.cpp
  src/graph/build_graph.cpp
  src/graph/blocks.cpp
  src/graph/attention.cpp
  src/graph/maintenance.cpp
  src/graph/decoder.cpp
  src/graph/decoder_layer.cpp
  src/graph/decoder_descs.cpp
  src/graph/build_bert.cpp
  src/graph/build_mamba.cpp
)
