# The grammar engine, and its per-token functions over a context's vocabulary.
list(APPEND VEMBA_SOURCES
  src/grammar/utf8_decode.cpp
  src/grammar/grammar_match.cpp
  src/grammar/grammar_init.cpp
  src/grammar/grammar_reject.cpp
  src/grammar/grammar_text.cpp
  src/grammar/grammar_tokens.cpp
)
