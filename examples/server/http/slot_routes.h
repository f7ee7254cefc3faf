// POST /slots/:id_slot?action=save|restore|erase: a slot's cached prompt written to, or read
// from, a file directly inside the slot-save folder, or dropped. Registered only with a folder.
#pragma once

#include "engine/server_context.h"

#include <httplib.h>

#include <optional>
#include <string>

// slot_save_path ends with "/". The engine must outlive the server.
void register_slot_routes(httplib::Server & svr, server_context & engine, const std::string & slot_save_path);

// The slot index of the path: decimal digits after optional white space and sign, read up to the
// first other character; none when no digit comes or the value leaves the 32-bit range.
std::optional<int32_t> parse_slot_id(const std::string & text);
