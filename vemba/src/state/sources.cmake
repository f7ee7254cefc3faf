# Saving and restoring evaluation state: the whole context as a blob or a session file, one
# sequence as a blob or a sequence file.
list(APPEND VEMBA_SOURCES
  src/state/data_context.cpp
  src/state/rng_text.cpp
  src/state/state_write.cpp
  src/state/state_read.cpp
  src/state/session_file.cpp
  src/state/seq_state_write.cpp
  src/state/seq_state_read.cpp
  src/state/seq_file.cpp
)
