// The layout of graph export files, shared by the exporter and the importer. Little-endian,
// no padding: a 24-byte header, then the leaf records (each followed by the leaf's data), then
// the node records.
#pragma once

#include "tezo.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t TEZO_GRAPH_FILE_MAGIC   = 0x74657A6F;
inline constexpr uint32_t TEZO_GRAPH_FILE_VERSION = 1;

inline constexpr size_t TEZO_GRAPH_HEADER_SIZE = 4 + 4 + 4 + 4 + 8;
// type, op, ne/nb pairs, name, op_params
inline constexpr size_t TEZO_GRAPH_RECORD_HEAD = 4 + 4 + 16 * TEZO_MAX_DIMS + TEZO_MAX_NAME + TEZO_MAX_OP_PARAMS;
inline constexpr size_t TEZO_GRAPH_NODE_RECORD = TEZO_GRAPH_RECORD_HEAD + 4 * TEZO_MAX_SRC;

static_assert(TEZO_GRAPH_RECORD_HEAD == 200 && TEZO_GRAPH_NODE_RECORD == 240, "graph file records are fixed");
