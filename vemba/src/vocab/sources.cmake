# The vocabulary: its record and special tokens, the three tokenizers, token pieces. Its loading
# from model metadata is a load step (load/), its entry points over a model are model/'s.
list(APPEND VEMBA_SOURCES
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
  # chat templates
  src/vocab/chat_template.cpp
)
