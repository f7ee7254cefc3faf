list(APPEND TEZO_SOURCES
  src/io/graph_export.cpp
  src/io/graph_import.cpp
  src/io/graph_print.cpp
  src/io/graph_dot.cpp
)
