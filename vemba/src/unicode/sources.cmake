# Unicode code points, their generated tables and the pre-tokenizer splitter.
list(APPEND VEMBA_SOURCES
  src/unicode/unicode.cpp
  src/unicode/unicode_data.cpp
  src/unicode/unicode_split.cpp
  src/unicode/regex_matcher.cpp
)
