# Unicode code points, their generated tables and the pre-tokenizer splitter.
list(APPEND VEMBA_SOURCES
  src/unicode/unicode.cpp
  src/unicode/unicode-data.cpp
  src/unicode/unicode-split.cpp
  src/unicode/regex-matcher.cpp
)
