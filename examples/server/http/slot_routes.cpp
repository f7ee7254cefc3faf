/*
 * Lets an HTTP client save, restore or erase one slot's cached prompt. The handler checks the slot
 * number, the action and, for save and restore, the file name, and answers an invalid request at
 * the first check that fails. What passes becomes a server_task for the engine's queue, and the
 * HTTP thread then blocks on the result channel until the engine answers.
 */
#include "http/slot_routes.h"

#include "http/http_hooks.h"
#include "http/request_json.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

// Clears errno first because strtoll leaves it alone on success, and parses as long long so that
// the 32-bit limits can be tested. "3" gives 3, "abc" gives none, and so does 2147483648.
std::optional<int32_t> parse_slot_id(const std::string & text) {
    const char * begin = text.c_str();
    char * end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return (int32_t) value;
}

namespace {

void handle_slots_action(server_context & engine, const std::string & slot_save_path, const httplib::Request & req,
                         httplib::Response & res) {
    res.set_header("Access-Control-Allow-Origin", request_origin(req));

    // The path's one segment after "/slots/" (the route's pattern captures it).
    const std::optional<int32_t> id_slot = parse_slot_id(req.matches.size() > 1 ? req.matches[1].str() : std::string());
    if (!id_slot) {
        res_error(res, format_error_response("Invalid slot ID", ERROR_INVALID_REQUEST));
        return;
    }

    const std::string action = req.get_param_value("action");
    server_task task;
    if (action == "save" || action == "restore") {
        const json body = parse_request_json(req.body);
        // The type is tested before get<std::string>(), which would throw on a number or null.
        if (!body.is_object() || !body.contains("filename") || !body.at("filename").is_string()) {
            res_error(res, format_error_response("\"filename\" must be a string", ERROR_INVALID_REQUEST));
            return;
        }
        const std::string filename = body.at("filename").get<std::string>();
        // Only a name that passed the check reaches the file system, and only inside the folder.
        if (!validate_file_name(filename)) {
            res_error(res, format_error_response("Invalid filename", ERROR_INVALID_REQUEST));
            return;
        }
        task.kind = action == "save" ? TASK_SLOT_SAVE : TASK_SLOT_RESTORE;
        task.data = {
            { "id_slot",  *id_slot },
            { "filename", filename },
            { "filepath", slot_save_path + filename },
        };
    } else if (action == "erase") {
        task.kind = TASK_SLOT_ERASE;
        task.data = { { "id_slot", *id_slot } };
    } else {
        res_error(res, format_error_response("Invalid action", ERROR_INVALID_REQUEST));
        return;
    }

    task.id       = engine.task_queue.get_new_id();
    task.id_multi = -1;
    // The id is registered before the task is posted, so the engine cannot finish before someone
    // is known to wait for the result. From here until removal, this thread depends on an answer
    // arriving for the id.
    engine.result_channel.add_waiting_task_id(task.id);
    const int32_t id = engine.task_queue.post(task);
    const server_task_result result = engine.result_channel.recv(id);
    engine.result_channel.remove_waiting_task_id(id);

    if (result.error) {
        res_error(res, result.data);
        return;
    }
    res.set_content(result.data.dump(-1, ' ', false, json::error_handler_t::strict), "application/json");
}

} // namespace

void register_slot_routes(httplib::Server & svr, server_context & engine, const std::string & slot_save_path) {
    // The pattern also matches an empty segment, which then fails as an invalid slot ID. The
    // folder is captured by value because the handler outlives this call.
    svr.Post(R"(/slots/([^/]*))", [&engine, slot_save_path](const httplib::Request & req, httplib::Response & res) {
        handle_slots_action(engine, slot_save_path, req, res);
    });
}
