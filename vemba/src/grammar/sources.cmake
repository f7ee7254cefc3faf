# The grammar engine. grammar_tokens.cpp (the per-token functions over a context's vocabulary)
# joins the list once the vocabulary and the inference context are part of the library.
list(APPEND VEMBA_SOURCES
  src/grammar/utf8_decode.cpp
  src/grammar/grammar_match.cpp
  src/grammar/grammar_init.cpp
  src/grammar/grammar_reject.cpp
  src/grammar/grammar_text.cpp
)
