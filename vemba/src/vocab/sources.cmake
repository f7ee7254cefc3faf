# The vocabulary: its loading from model metadata, the three tokenizers, token pieces.
list(APPEND VEMBA_SOURCES
  src/vocab/vocab_load.cpp
  src/vocab/special_tokens.cpp
  src/vocab/bpe_table.cpp
  src/vocab/spm_pairs.cpp
  src/vocab/pre_tokenizer.cpp
  src/vocab/pre_tokenize.cpp
  src/vocab/byte_map.cpp
  src/vocab/utf8_runs.cpp
  src/vocab/tokenize.cpp
  src/vocab/tokenizer_spm.cpp
  src/vocab/tokenizer_bpe.cpp
  src/vocab/tokenizer_wpm.cpp
  src/vocab/token_piece.cpp
  src/vocab/token_getters.cpp
  # chat templates and the model information print
  src/vocab/chat_template.cpp
  src/vocab/print_meta.cpp
)
