// The size every graph of a context is built for: room for 8192 nodes, and header memory for
// 8192 tensors per build, so that deep models never run out of graph room. It stands with the
// context's records: the context sizes its graph memory and scheduler by it, and the
// defragmentation plan counts its moves against it.
#pragma once

#include <cstdint>

inline constexpr uint32_t VEMBA_GRAPH_MAX_NODES = 8192;
