list(APPEND TEZO_SOURCES
  src/zekt/context.cpp
  src/zekt/cursor.cpp
  src/zekt/reader.cpp
  src/zekt/edit.cpp
  src/zekt/buffer.cpp
  src/zekt/writer.cpp
)
